import { render } from 'preact';
import './assets/theme.css';
import { installDragRegion } from './bridge/drag';
import { startCloud } from './cloud/index';
import { ConfigurationScreen } from './ui/ConfigurationScreen';
import { EditorScreen } from './ui/EditorScreen';
import { I18nProvider } from './ui/i18n';

const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');

installDragRegion();
const cloud = startCloud();
render(
  <I18nProvider>
    {cloud.kind === 'ready' ? <EditorScreen cloud={cloud.client} /> : <ConfigurationScreen problems={cloud.problems} />}
  </I18nProvider>,
  root,
);
