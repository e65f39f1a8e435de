import './startup';
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './assets/theme.css';
// Before every component's own sheet, so those refine the shared classes.
import './ui/common/styles.css';
import { installDragRegion } from './bridge/drag';
import { deferredCloud } from './cloud/deferred';
import { startCloud, type CloudStart } from './cloud/index';
import { EditorScreen, loadEditorSections } from './ui/EditorScreen';
import { I18nProvider } from './ui/common/i18n';
import { markInteractiveAfterPaint, markStartup } from './startup';

const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');

installDragRegion();

// The screen mounts at once; the account client's code (the largest part of
// the page) is a chunk of its own that loads beside it, or after the first
// paint when nobody is signed in here. `vite build --mode memory`
// swaps in an in-memory account for development; in every other mode that
// branch and its module are left out of the build.
function cloudStart(): CloudStart {
  if (import.meta.env.MODE !== 'memory') return startCloud();
  const loading = import('./dev/memoryCloud').then(({ createMemoryCloud }) => createMemoryCloud());
  return { kind: 'ready', client: deferredCloud(loading), loaded: loading, signedOut: false, load: () => {} };
}
const cloud = cloudStart();
if (cloud.kind === 'ready') {
  cloud.loaded.then(
    () => markStartup('cloud'),
    () => {},
  );
  // Someone is signed in here: the editor's code is needed as soon as the session is confirmed.
  if (!cloud.signedOut) void loadEditorSections();
}

// Once the first screen is usable, the account client (when nobody is signed
// in) and the editor's own code load in the background, so that signing in
// does not wait for them.
const onScreenShown = () => {
  markStartup('screen');
  markInteractiveAfterPaint(() => {
    if (cloud.kind === 'ready') cloud.load();
    void loadEditorSections();
  });
};

// The screen that explains missing settings is rarely shown, so it loads only then.
type ConfigurationScreenView = (typeof import('./ui/ConfigurationScreen'))['ConfigurationScreen'];

function Misconfigured({ problems }: { problems: Extract<CloudStart, { kind: 'misconfigured' }>['problems'] }) {
  const [Screen, setScreen] = useState<ConfigurationScreenView | null>(null);
  useEffect(() => {
    void import('./ui/ConfigurationScreen').then((module) => setScreen(() => module.ConfigurationScreen));
  }, []);
  useEffect(() => {
    if (Screen) onScreenShown();
  }, [Screen]);
  return Screen ? <Screen problems={problems} /> : null;
}

render(
  <I18nProvider>
    {cloud.kind === 'ready' ? (
      <EditorScreen cloud={cloud.client} signedOut={cloud.signedOut} onShown={onScreenShown} />
    ) : (
      <Misconfigured problems={cloud.problems} />
    )}
  </I18nProvider>,
  root,
);
markStartup('shell');
