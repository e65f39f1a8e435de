import { render } from 'preact';
import './assets/theme.css';
// Before every component's own sheet, so those refine the shared classes.
import './ui/common/styles.css';
import { installDragRegion } from './bridge/drag';
import type { CloudStart } from './cloud/index';
import { ConfigurationScreen } from './ui/ConfigurationScreen';
import { EditorScreen } from './ui/EditorScreen';
import { I18nProvider } from './ui/common/i18n';

const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');

installDragRegion();

// The account client is the largest part of the page, so it loads as a chunk
// of its own after the entry script. `vite build --mode memory` swaps in an
// in-memory account for development; in every other mode that branch and its
// module are left out of the build.
const cloud: CloudStart =
  import.meta.env.MODE === 'memory'
    ? { kind: 'ready', client: (await import('./dev/memoryCloud')).createMemoryCloud() }
    : (await import('./cloud/index')).startCloud();

render(
  <I18nProvider>
    {cloud.kind === 'ready' ? <EditorScreen cloud={cloud.client} /> : <ConfigurationScreen problems={cloud.problems} />}
  </I18nProvider>,
  root,
);

// Start-up is measured to this mark: the first frame has been painted (the
// timeout queued from the frame callback runs after the paint) and the main
// thread has gone idle.
requestAnimationFrame(() => {
  setTimeout(() => {
    const markInteractive = () => performance.mark('quarlo-interactive');
    if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(markInteractive);
    else setTimeout(markInteractive, 0);
  }, 0);
});
