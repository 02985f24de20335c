import { useEffect } from 'preact/hooks';
import { setState, watchStore } from '../store';

/** How long a toast stays: longer texts get more time, and one with an action waits for the user. */
export function toastDuration(text: string, hasAction: boolean): number {
  if (hasAction) return 6000;
  return 2600 + 60 * Math.max(0, Array.from(text).length - 30);
}

export function Toast() {
  const toast = watchStore((s) => s.toast);
  const action = watchStore((s) => s.toastAction);
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setState({ toast: null, toastAction: null }), toastDuration(toast, !!action));
    return () => clearTimeout(timer);
  }, [toast, action]);
  if (!toast) return null;
  return (
    <div class="toast" role="status" data-testid="toast">
      <span class="toast-text">{toast}</span>
      {action && (
        <button class="toast-action" data-testid="toast-action" onClick={() => action.run()}>
          {action.label}
        </button>
      )}
    </div>
  );
}
