#!/usr/bin/env bash
# Runs every test group and prints one summary. Exits non-zero if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -a names=() results=() durations=()

run_group() {
  local name=$1; shift
  echo
  echo "=== $name ==="
  local start=$SECONDS
  "$@"
  local status=$?
  names+=("$name"); durations+=($((SECONDS - start)))
  if ((status == 0)); then results+=("passed"); else results+=("FAILED ($status)"); fi
}

run_group "native (unit + integration)" ctest --test-dir build --output-on-failure -j2
run_group "page (types + unit)" npm run --silent check
run_group "render compiler with real FFmpeg" npx vitest run --config page/vitest.slow.config.ts
run_group "cloud client against the local cloud" npx vitest run --config page/vitest.cloud.config.ts
run_group "end-to-end (real program under Xvfb)" tests/e2e/run.sh
# Installs the package system-wide: only on the throw-away CI machine.
if [[ ${CI:-} == true ]]; then
  run_group "Debian package (lintian, apt install, start)" tools/package-smoke.sh
fi

echo
echo "=== summary ==="
failed=0
for i in "${!names[@]}"; do
  printf '  %-45s %-12s %4ss\n' "${names[$i]}" "${results[$i]}" "${durations[$i]}"
  [[ ${results[$i]} == passed ]] || failed=1
done
if ((failed)); then echo "SOME TESTS FAILED"; exit 1; fi
echo "ALL TESTS PASSED"
