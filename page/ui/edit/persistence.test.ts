import { describe, expect, it } from 'vitest';
import { EMPTY_DOCUMENT, editReducer, type EditDocument } from './document';
import { plainMedia } from './testMedia';
import { loadEdit, loadLatestEdit, RECENT_LIMIT, recentEdits, reviveDocument, saveEdit, storageKeyFor } from './persistence';

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const docFor = (path: string, caption = ''): EditDocument =>
  editReducer(
    editReducer(EMPTY_DOCUMENT, {
      type: 'sourceImported',
      source: { ...plainMedia({ durationSec: 8, width: 640, height: 360, fps: 25 }), path },
    }),
    { type: 'captionTextSet', text: caption },
  );

describe('saved edits', () => {
  it('gives each user only their own edits, most recent first, one per file', () => {
    const storage = new MemoryStorage();
    saveEdit(storage, 'ana', docFor('/a.mp4', 'first'), 1);
    saveEdit(storage, 'ana', docFor('/b.mp4'), 2);
    saveEdit(storage, 'ana', docFor('/a.mp4', 'second'), 3);
    saveEdit(storage, 'ben', docFor('/c.mp4'), 4);

    expect(recentEdits(storage, 'ana')).toEqual([
      { path: '/a.mp4', savedAt: 3 },
      { path: '/b.mp4', savedAt: 2 },
    ]);
    expect(loadLatestEdit(storage, 'ana')?.captionText).toBe('second');
    expect(loadEdit(storage, 'ben', '/a.mp4')).toBeNull();
    expect(loadLatestEdit(storage, 'carl')).toBeNull();
  });

  it(`forgets the oldest file beyond ${RECENT_LIMIT}`, () => {
    const storage = new MemoryStorage();
    for (let i = 0; i <= RECENT_LIMIT; i += 1) saveEdit(storage, 'ana', docFor(`/${i}.mp4`), i);
    expect(recentEdits(storage, 'ana')).toHaveLength(RECENT_LIMIT);
    expect(loadEdit(storage, 'ana', '/0.mp4')).toBeNull();
  });

  it('reads a saved document back equal, and a damaged one as new-document values or nothing', () => {
    const document = { ...docFor('/a.mp4', 'hi'), deletedWords: [], words: [{ text: 'w', startMs: 0, endMs: 5 }] };
    expect(reviveDocument(JSON.parse(JSON.stringify(document)))).toEqual(document);
    expect(reviveDocument({ ...document, quality: '8k', zoomOn: 'yes', deletedWords: [0, 7, -1, 'x'] })).toEqual({
      ...document,
      quality: EMPTY_DOCUMENT.quality,
      zoomOn: EMPTY_DOCUMENT.zoomOn,
      deletedWords: [0],
    });
    expect(reviveDocument({ ...document, source: { path: '/a.mp4' } })).toBeNull();

    const storage = new MemoryStorage();
    storage.setItem(storageKeyFor('ana'), '{not json');
    expect(recentEdits(storage, 'ana')).toEqual([]);
    saveEdit(storage, 'ana', document, 1);
    expect(loadLatestEdit(storage, 'ana')).toEqual(document);
  });
});
