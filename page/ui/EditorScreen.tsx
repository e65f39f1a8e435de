// The one screen of the page: title bar plus a body that is empty while the
// session is read, the sign-in form when signed out, and the editor otherwise.
// It only wires the hooks together; the edit lives in the edit store.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { takeLaunchFile } from '../bridge/launch';
import type { CloudClient } from '../cloud/types';
import { createEditStore, EditStoreContext, useEditSelector, useEditStore } from './edit/store';
import { useAccount } from './hooks/useAccount';
import { useEditorKeys } from './hooks/useEditorKeys';
import { useEditorOperations } from './hooks/useEditorOperations';
import { usePersistence } from './hooks/usePersistence';
import { useI18n } from './common/i18n';
import { SignInForm } from './SignInForm';
import { TitleBar } from './TitleBar';
import { fileNameOf } from './common/format';
import './EditorScreen.css';

export { VIDEO_EXTENSIONS } from './hooks/useEditorOperations';

type EditorSectionsModule = typeof import('./EditorSections');
let editorSections: Promise<EditorSectionsModule> | null = null;

/**
 * The editor's sections (player, timeline, cards) are most of the page's
 * code and only shown to someone signed in, so they load apart from the
 * first screen; every call answers the same load.
 */
export function loadEditorSections(): Promise<EditorSectionsModule> {
  editorSections ??= import('./EditorSections');
  return editorSections;
}

/** The sections once loaded; null until then (and while `wanted` is false). */
function useEditorSections(wanted: boolean): EditorSectionsModule['EditorSections'] | null {
  const [loaded, setLoaded] = useState<EditorSectionsModule | null>(null);
  useLayoutEffect(() => {
    if (!wanted || loaded) return;
    let live = true;
    void loadEditorSections().then((module) => {
      if (live) setLoaded(module);
    });
    return () => {
      live = false;
    };
  }, [wanted, loaded]);
  return loaded?.EditorSections ?? null;
}

interface EditorScreenProps {
  cloud: CloudClient;
  /** Nobody is signed in on this computer: the sign-in form shows at once. */
  signedOut?: boolean;
  /**
   * Called once, when the screen shows what the session allows (the sign-in
   * form, or the editor with its sections loaded).
   */
  onShown?: () => void;
}

export function EditorScreen(props: EditorScreenProps) {
  const [store] = useState(createEditStore);
  return (
    <EditStoreContext.Provider value={store}>
      <EditorBody {...props} />
    </EditStoreContext.Provider>
  );
}

function EditorBody({ cloud, signedOut = false, onShown }: EditorScreenProps) {
  const i18n = useI18n();
  const store = useEditStore();
  const account = useAccount(
    cloud,
    () => {
      // This user's last change is written before the screen empties for the next one.
      persistence.flush();
      editor.operations.reset();
    },
    signedOut,
  );
  const persistence = usePersistence(store, account.userId);
  const editor = useEditorOperations({ cloud, store, i18n, savedEditOf: (path) => persistence.savedEditOf(path) });
  const signedIn = account.sessionState.kind === 'present';
  useEditorKeys(store, signedIn, { onEscape: () => editor.operations.askToCancel() });
  const sourcePath = useEditSelector((document) => document.source?.path ?? null);

  // A restored edit (after a restart, or a sign-in) names a file this run has not opened yet.
  useEffect(() => {
    if (!signedIn || sourcePath === null || editor.operations.isOpened(sourcePath)) return;
    void editor.operations.reopen(sourcePath);
  }, [signedIn, sourcePath]);

  // A video named on the command line opens once someone is signed in.
  useEffect(() => {
    if (account.userId === null) return;
    const path = takeLaunchFile();
    if (path !== null) void editor.operations.openPath(path);
  }, [account.userId]);

  const EditorSections = useEditorSections(signedIn);
  const shown = account.sessionState.kind === 'none' || (signedIn && EditorSections !== null);
  const reportedShown = useRef(false);
  useLayoutEffect(() => {
    if (!shown || reportedShown.current) return;
    reportedShown.current = true;
    onShown?.();
  }, [shown]);

  const session = account.sessionState.kind === 'present' ? account.sessionState.session : null;
  return (
    <div dir={i18n.dir} class="ql-screen">
      <TitleBar
        fileName={signedIn && sourcePath ? fileNameOf(sourcePath) : null}
        email={session ? (session.user.email ?? '') : null}
        onSignOut={session ? account.signOut : null}
      />
      {account.sessionState.kind === 'pending' && <main class="ql-grow" />}
      {account.sessionState.kind === 'none' && (
        <main class="ql-screen-centred">
          <SignInForm
            mode={account.form.mode}
            name={account.form.name}
            email={account.form.email}
            password={account.form.password}
            problem={account.form.problem}
            busy={account.form.busy}
            onName={(value) => account.setField('name', value)}
            onEmail={(value) => account.setField('email', value)}
            onPassword={(value) => account.setField('password', value)}
            onSubmit={() => void account.submit()}
            onSwitchMode={account.switchMode}
          />
        </main>
      )}
      {signedIn && (
        <main class="ql-screen-scroll">
          {/* With a file loaded the editor uses the window's width: player and timeline beside the controls. */}
          <div class={sourcePath ? 'ql-screen-page ql-screen-page-wide' : 'ql-screen-page'}>
            {EditorSections && (
              <EditorSections
                activity={editor.activity}
                operations={editor.operations}
                projects={account.projects}
                recent={persistence.recent}
                saveFailed={persistence.saveFailed}
              />
            )}
          </div>
        </main>
      )}
    </div>
  );
}
