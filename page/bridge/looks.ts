/** Baked colour looks: the native side renders a look's RGB stage into a cached 3D LUT file. */
import { invokeCoded } from './index';

/**
 * The .cube path for each stage that could be baked, keyed by the stage's
 * filter text. A stage that fails is left out and renders as written, so a
 * missing cache folder costs speed, never the render.
 */
export async function bakeLookLuts(stages: readonly string[]): Promise<Record<string, string>> {
  const luts: Record<string, string> = {};
  for (const stage of stages) {
    try {
      luts[stage] = await invokeCoded<string>('bake_look_lut', { filter: stage });
    } catch {
      // Rendered as written.
    }
  }
  return luts;
}
