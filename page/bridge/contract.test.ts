/**
 * The page's command wrappers against the native registry's own description
 * (native-commands.json, which a native test keeps equal to the registry):
 * every call names a native command, sends only described keys, every
 * required one, each of its described type.
 */
import { describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({ invoked: [] as Array<{ name: string; args: Record<string, unknown> }> }));

vi.mock('./index', () => ({
  invokeCoded: async (name: string, args: Record<string, unknown> = {}) => {
    native.invoked.push({ name, args });
    if (name === 'import_media') return '{"format":{"duration":"3"},"streams":[{"codec_type":"video","width":2,"height":2}]}';
    if (name === 'look_preview_lut') return { size: 2, rgb: btoa('\0'.repeat(24)) };
    if (name === 'media_thumbnails' || name === 'media_waveform' || name === 'render_log' || name === 'import_log') return [];
    return '/tmp/answer';
  },
  subscribeEvent: async () => async () => undefined,
}));

import description from './native-commands.json';
import * as commands from './commands';
import { bakeLookLuts, lookPreviewTable } from './looks';
import * as preview from './preview';

interface DescribedKey {
  key: string;
  type: 'path' | 'string' | 'integer' | 'string list';
  required: boolean;
}

const described = new Map(description.commands.map((command) => [command.name, command.args as DescribedKey[]]));

function typeProblem(type: DescribedKey['type'], value: unknown): string | null {
  const fits =
    type === 'integer'
      ? Number.isInteger(value) && (value as number) >= 0
      : type === 'string list'
        ? Array.isArray(value) && value.every((item) => typeof item === 'string')
        : type === 'path'
          ? typeof value === 'string' && value.startsWith('/')
          : typeof value === 'string';
  return fits ? null : `expected ${type}, sent ${JSON.stringify(value)}`;
}

function contractProblems(call: { name: string; args: Record<string, unknown> }): string[] {
  const keys = described.get(call.name);
  if (!keys) return [`${call.name}: not a native command`];
  const problems: string[] = [];
  for (const [key, value] of Object.entries(call.args)) {
    const spec = keys.find((candidate) => candidate.key === key);
    if (!spec) problems.push(`${call.name}: sends undescribed key ${key}`);
    else if (!(value === null && !spec.required)) {
      const problem = typeProblem(spec.type, value);
      if (problem) problems.push(`${call.name}.${key}: ${problem}`);
    }
  }
  for (const spec of keys) {
    if (spec.required && !(spec.key in call.args)) problems.push(`${call.name}: leaves out required key ${spec.key}`);
  }
  return problems;
}

describe('page ↔ native command contract', () => {
  it('every wrapper sends what the native registry decodes', async () => {
    native.invoked.length = 0;
    await commands.importMedia('/videos/clip.mp4');
    await commands.extractAudio('/videos/clip.mp4');
    await commands.readAudio('/tmp/audio.mp3');
    await commands.runPlan({ args: ['-i', '/videos/clip.mp4', '/videos/out.mp4'], totalMs: 1200, assPath: null, assContent: null });
    await commands.runSmartPlan(
      { args: ['-i', '/videos/clip.mp4', '/videos/out.mp4'], totalMs: 1200, assPath: null, assContent: null, srtContent: '1\n' },
      { source: '/videos/clip.mp4', plannerGraph: '[fi0]null[v]', plannerVideo: '[v]', plannerAudio: '[a]', pictureOutputs: 1, frameRate: '30/1' },
    );
    await commands.runPlan({
      args: ['/videos/out.mp4'],
      totalMs: 0,
      assPath: '/tmp/captions.ass',
      assContent: '[Script Info]',
      srtContent: '1\n',
    });
    await commands.cancelRender();
    await commands.renderLog();
    await commands.importLog();
    await commands.subtitleTempPath();
    await preview.mediaUrl('/videos/clip.mp4');
    await preview.mediaThumbnails('/videos/clip.mp4', 12, 64);
    await preview.mediaWaveform('/videos/clip.mp4', 400);
    await preview.mediaThumbnails('/videos/clip.mp4', 12, 64, { fromMs: 1000, toMs: 5000 });
    await preview.mediaWaveform('/videos/clip.mp4', 400, { fromMs: 0, toMs: 250 });
    await preview.showInFolder('/videos/out.mp4');
    await preview.mediaProxy('/videos/clip.mp4');
    await preview.clearProxies();
    await preview.sceneChanges('/videos/clip.mp4');
    await bakeLookLuts(['curves=all=0/0 1/1']);
    await lookPreviewTable('curves=all=0/0 1/1,eq=contrast=1.1');
    // Asked only inside the program, which sets up the transport first.
    const globals = globalThis as { __QUARLO_BRIDGE__?: unknown };
    globals.__QUARLO_BRIDGE__ = {};
    await commands.serviceCheck();
    delete globals.__QUARLO_BRIDGE__;

    expect(native.invoked.flatMap(contractProblems)).toEqual([]);
    // A native command the page never calls is a decision, not an accident.
    const called = new Set(native.invoked.map((call) => call.name));
    expect([...described.keys()].filter((name) => !called.has(name))).toEqual(['export_file', 'render_progress']);
  });

  it('the page decides only by error codes the registry describes', () => {
    const codes = new Set(description.errors.map((entry) => entry.code));
    // importMedia: unreadable, not_found, still_writing; a refused render: disk_full, not_writable.
    const decided = ['unreadable', 'not_found', 'still_writing', 'disk_full', 'not_writable'];
    expect(decided.filter((code) => !codes.has(code))).toEqual([]);
    expect(description.errors.every((entry) => /^[a-z_]+$/.test(entry.code) && entry.meaning !== '')).toBe(true);
  });

    it('catches a wrapper that drifts from the description', () => {
    expect(contractProblems({ name: 'media_thumbnails', args: { path: '/v.mp4', count: 12 } })).toEqual([
      'media_thumbnails: leaves out required key height',
    ]);
    expect(contractProblems({ name: 'media_url', args: { path: 'v.mp4', file: '/v.mp4' } })).toEqual([
      'media_url.path: expected path, sent "v.mp4"',
      'media_url: sends undescribed key file',
    ]);
    expect(contractProblems({ name: 'open_window', args: {} })).toEqual(['open_window: not a native command']);
  });
});
