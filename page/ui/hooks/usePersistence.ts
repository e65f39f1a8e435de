// Saves the edit as the user works and brings it back: after a restart, when
// the same user signs in again, or when a file with a saved edit is opened.
import { useEffect, useRef, useState } from 'preact/hooks';
import { EMPTY_DOCUMENT, type EditDocument } from '../edit/document';
import { loadEdit, loadLatestEdit, recentEdits, saveEdit, type EditStorage, type RecentEdit } from '../edit/persistence';
import type { EditStore } from '../edit/store';

/** Quiet time after the last change before the edit is written. */
export const SAVE_DELAY_MS = 400;

export interface Persistence {
  recent: RecentEdit[];
  /** True when the last save was refused (storage full or unavailable). */
  saveFailed: boolean;
  savedEditOf(path: string): EditDocument | null;
  /** Writes a pending change now (before sign-out or quitting). */
  flush(): void;
}

function pageStorage(): EditStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function usePersistence(store: EditStore, userId: string | null): Persistence {
  const [recent, setRecent] = useState<RecentEdit[]>([]);
  const [saveFailed, setSaveFailed] = useState(false);
  const pending = useRef<{ timer: ReturnType<typeof setTimeout>; write: () => void } | null>(null);

  const flush = () => {
    const job = pending.current;
    if (!job) return;
    pending.current = null;
    clearTimeout(job.timer);
    job.write();
  };

  // A new user gets their own last edit, or an empty editor; never the previous user's.
  useEffect(() => {
    const storage = pageStorage();
    if (userId === null || !storage) {
      if (userId === null) store.dispatch({ type: 'load', document: EMPTY_DOCUMENT });
      setRecent([]);
      return undefined;
    }
    const restored = loadLatestEdit(storage, userId);
    store.dispatch({ type: 'load', document: restored ?? EMPTY_DOCUMENT });
    setRecent(recentEdits(storage, userId));

    let saved = store.document();
    const stop = store.subscribe((history) => {
      const document = history.present;
      if (document === saved || !document.source) return;
      saved = document;
      if (pending.current) clearTimeout(pending.current.timer);
      const write = () => {
        try {
          saveEdit(storage, userId, document, Date.now());
          setSaveFailed(false);
        } catch {
          setSaveFailed(true);
        }
        setRecent(recentEdits(storage, userId));
      };
      pending.current = {
        write,
        timer: setTimeout(() => {
          pending.current = null;
          write();
        }, SAVE_DELAY_MS),
      };
    });
    const onLeave = () => flush();
    globalThis.addEventListener?.('pagehide', onLeave);
    return () => {
      // Whatever this user changed last is written before anyone else's edit loads.
      flush();
      stop();
      globalThis.removeEventListener?.('pagehide', onLeave);
    };
  }, [store, userId]);

  return {
    recent,
    saveFailed,
    savedEditOf(path) {
      const storage = pageStorage();
      return storage && userId !== null ? loadEdit(storage, userId, path) : null;
    },
    flush,
  };
}
