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

/** A look's colours as a table: `size`³ RGB triples (0–255), red varying fastest. */
export interface LookTable {
  size: number;
  rgb: Uint8Array;
}

/**
 * The per-pixel part of a look (`filter`: its RGB stages and eq) as a table
 * the preview can draw through, made by the same FFmpeg filters a render
 * runs. Rejects when it cannot be made; the caller then approximates.
 */
export async function lookPreviewTable(filter: string): Promise<LookTable> {
  const answer = await invokeCoded<{ size: number; rgb: string }>('look_preview_lut', { filter });
  const bytes = Uint8Array.from(atob(answer.rgb), (c) => c.charCodeAt(0));
  if (!(answer.size >= 2) || bytes.length !== answer.size ** 3 * 3) throw new Error('the look table has the wrong size');
  return { size: answer.size, rgb: bytes };
}
