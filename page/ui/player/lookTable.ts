// A colour look drawn over the preview's video the way a render colours it:
// the look's per-pixel filters baked by FFmpeg into a 3D table (the same
// filters and the same identity grid the render's own LUTs come from), looked
// up per pixel with trilinear interpolation in WebGL 2. Where WebGL 2 is not
// there, or the video cannot be read (a cross-origin answer without CORS),
// the caller falls back to a CSS approximation.
import { lookPreviewTable } from '../../bridge/looks';
import type { LookTable } from './lookColours';
import { lookPreviewParts } from '../../render/index';

const tables = new Map<string, Promise<LookTable | null>>();

/** The preview table of `look`, asked for once per run; null when it cannot be made. */
export function loadLookTable(look: string): Promise<LookTable | null> {
  const { perPixel } = lookPreviewParts(look);
  if (perPixel === '') return Promise.resolve(null);
  let table = tables.get(perPixel);
  if (!table) {
    table = lookPreviewTable(perPixel).catch(() => null);
    tables.set(perPixel, table);
  }
  return table;
}

const VERTEX = `#version 300 es
in vec2 corner;
out vec2 uv;
void main() {
  // The video's first row is its top; the canvas's first row is its bottom.
  uv = vec2((corner.x + 1.0) * 0.5, (1.0 - corner.y) * 0.5);
  gl_Position = vec4(corner, 0.0, 1.0);
}`;

const FRAGMENT = `#version 300 es
precision highp float;
precision highp sampler3D;
uniform sampler2D frame;
uniform sampler3D look;
uniform float size;
in vec2 uv;
out vec4 color;
void main() {
  vec3 rgb = texture(frame, uv).rgb;
  // Grid point i sits at the centre of texel i.
  color = vec4(texture(look, (rgb * (size - 1.0) + 0.5) / size).rgb, 1.0);
}`;

/** Draws video frames through a look table into one canvas. */
export class LookPainter {
  private tableSize = 0;

  private constructor(
    private readonly gl: WebGL2RenderingContext,
    private readonly program: WebGLProgram,
    private readonly frameTexture: WebGLTexture,
    private readonly lookTexture: WebGLTexture,
  ) {}

  /** A painter for `canvas`, or null where WebGL 2 is not available. */
  static create(canvas: HTMLCanvasElement): LookPainter | null {
    const gl = canvas.getContext('webgl2', { alpha: false, antialias: false, preserveDrawingBuffer: true });
    if (!gl) return null;
    const compile = (type: number, text: string) => {
      const shader = gl.createShader(type);
      if (!shader) return null;
      gl.shaderSource(shader, text);
      gl.compileShader(shader);
      return gl.getShaderParameter(shader, gl.COMPILE_STATUS) ? shader : null;
    };
    const vertex = compile(gl.VERTEX_SHADER, VERTEX);
    const fragment = compile(gl.FRAGMENT_SHADER, FRAGMENT);
    const program = gl.createProgram();
    if (!vertex || !fragment || !program) return null;
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return null;
    gl.useProgram(program);

    const corners = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, corners);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const cornerAt = gl.getAttribLocation(program, 'corner');
    gl.enableVertexAttribArray(cornerAt);
    gl.vertexAttribPointer(cornerAt, 2, gl.FLOAT, false, 0, 0);

    const texture = (target: number, unit: number) => {
      const made = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(target, made);
      for (const wrap of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T, gl.TEXTURE_WRAP_R]) gl.texParameteri(target, wrap, gl.CLAMP_TO_EDGE);
      gl.texParameteri(target, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(target, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      return made;
    };
    const frameTexture = texture(gl.TEXTURE_2D, 0);
    const lookTexture = texture(gl.TEXTURE_3D, 1);
    if (!frameTexture || !lookTexture) return null;
    gl.uniform1i(gl.getUniformLocation(program, 'frame'), 0);
    gl.uniform1i(gl.getUniformLocation(program, 'look'), 1);
    return new LookPainter(gl, program, frameTexture, lookTexture);
  }

  setTable(table: LookTable): void {
    const gl = this.gl;
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_3D, this.lookTexture);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texImage3D(gl.TEXTURE_3D, 0, gl.RGB8, table.size, table.size, table.size, 0, gl.RGB, gl.UNSIGNED_BYTE, table.rgb);
    gl.useProgram(this.program);
    gl.uniform1f(gl.getUniformLocation(this.program, 'size'), table.size);
    this.tableSize = table.size;
  }

  /**
   * Draws the frame `video` shows now. False when it cannot: no table yet,
   * no frame yet, or a video the page may not read (the browser refuses
   * to upload it).
   */
  paint(video: HTMLVideoElement): boolean | 'refused' {
    const gl = this.gl;
    if (this.tableSize === 0 || video.readyState < 2 || video.videoWidth === 0) return false;
    const canvas = gl.canvas as HTMLCanvasElement;
    if (canvas.width !== video.videoWidth || canvas.height !== video.videoHeight) {
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
    }
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.frameTexture);
    try {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, video);
    } catch {
      return 'refused';
    }
    gl.useProgram(this.program);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    return true;
  }
}
