import type { ComponentType } from 'preact';
import { watchStore, type Dialog } from '../store';

// Dialogs register themselves by kind as their features land; a kind without a dialog shows nothing.
const dialogs = new Map<string, ComponentType<{ dialog: Dialog }>>();

export function registerDialog(kind: string, view: ComponentType<{ dialog: Dialog }>): void {
  dialogs.set(kind, view);
}

export function DialogHost() {
  const dialog = watchStore((s) => s.dialog);
  if (!dialog) return null;
  const View = dialogs.get(dialog.kind) ?? dialogs.get('settings');
  return View ? <View dialog={dialog} /> : null;
}
