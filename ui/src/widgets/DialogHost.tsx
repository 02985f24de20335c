import type { ComponentType } from 'preact';
import { useEffect } from 'preact/hooks';
import { setState, watchStore, type Dialog } from '../store';

// Dialogs register themselves by kind as their features land; a kind without a dialog shows nothing.
const dialogs = new Map<string, ComponentType<{ dialog: Dialog }>>();

export function registerDialog(kind: string, view: ComponentType<{ dialog: Dialog }>): void {
  dialogs.set(kind, view);
}

export function DialogHost() {
  const dialog = watchStore((s) => s.dialog);
  const View = dialog ? (dialogs.get(dialog.kind) ?? dialogs.get('settings')) : undefined;
  // Nobody can close a dialog that is not drawn, and an open dialog silences the explorer's keys:
  // one without a view is closed at once.
  useEffect(() => {
    if (dialog && !View) setState({ dialog: null });
  }, [dialog, View]);
  return dialog && View ? <View dialog={dialog} /> : null;
}
