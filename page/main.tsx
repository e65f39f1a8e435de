import { render } from 'preact';

const root = document.getElementById('root');
if (!root) throw new Error('Root element not found');
render(<div>Quarlo</div>, root);
