/**
 * The page's one way to the native side: commands, events and file dialogs.
 * Invocations made before the shell's transport exists are held, then sent.
 */
import { createBridge } from './bridge';
import { whenTransportReady } from './transport';

export {
  CommandFailure,
  createBridge,
  SHELL_OPERATIONS,
  type Bridge,
  type DialogFilter,
  type EventMessage,
  type OpenDialogOptions,
  type SaveDialogOptions,
  type Unsubscribe,
} from './bridge';
export type { BridgeTransport } from './transport';

const bridge = createBridge();
whenTransportReady((transport) => bridge.attach(transport));

export const invokeCommand = bridge.invokeCommand;
export const invokeCoded = bridge.invokeCoded;
export const bridgeCallback = bridge.bridgeCallback;
export const openFileDialog = bridge.openFileDialog;
export const saveFileDialog = bridge.saveFileDialog;
export const subscribeEvent = bridge.subscribeEvent;
