import type { ConfigProblem } from '../cloud/index';

export function ConfigurationScreen({ problems }: { problems: ConfigProblem[] }) {
  return (
    <ul>
      {problems.map((problem) => (
        <li key={problem.setting}>
          {problem.setting}: {problem.reason} ({problem.where})
        </li>
      ))}
    </ul>
  );
}
