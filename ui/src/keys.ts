import {
  copyRowsToClipboard,
  getState,
  goBack,
  goForward,
  goUp,
  requestDelete,
  selectItem,
  selectedIds,
  setState,
  stepTextSize,
} from './store';

function inTextInput(): boolean {
  const el = document.activeElement as HTMLElement | null;
  if (!el) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  if (el.tagName !== 'INPUT') return false;
  const type = (el as HTMLInputElement).type;
  return !['radio', 'checkbox', 'button', 'submit', 'range'].includes(type);
}

/** Marks a key as dealt with by a view, so the page-wide handler leaves it alone. */
export function markHandled(e: KeyboardEvent): void {
  (e as KeyboardEvent & { kvHandled?: boolean }).kvHandled = true;
}

export function handleGlobalKey(e: KeyboardEvent): boolean {
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && !e.altKey && ['+', '=', '-', '0'].includes(e.key)) {
    stepTextSize(e.key === '-' ? -1 : e.key === '0' ? 0 : 1);
    return true;
  }
  if (e.key === 'F1') {
    setState({ dialog: { kind: 'help' } });
    return true;
  }
  const s = getState();
  if (s.view !== 'explore' || s.dialog) return false;
  if (ctrl && !e.altKey && e.key.toLowerCase() === 'f') {
    const box = document.querySelector<HTMLInputElement>('[data-testid="search-box"]');
    if (!box) return false;
    box.focus();
    box.select();
    return true;
  }
  if (e.altKey && e.key === 'ArrowLeft') {
    goBack();
    return true;
  }
  if (e.altKey && e.key === 'ArrowRight') {
    goForward();
    return true;
  }
  if (inTextInput()) return false;
  if (e.key === 'Backspace') {
    void goUp();
    return true;
  }
  if (e.key === 'Delete' && !(e as KeyboardEvent & { kvHandled?: boolean }).kvHandled) {
    void requestDelete(selectedIds());
    return true;
  }
  if (e.key === 'Escape' && !s.menu && (s.selected !== null || s.multi.length)) {
    void selectItem(null, 'other');
    return true;
  }
  if (ctrl && e.key.toLowerCase() === 'c' && !String(window.getSelection?.() ?? '') && selectedIds().length) {
    void copyRowsToClipboard(selectedIds());
    return true;
  }
  return false;
}

export function installKeys(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (handleGlobalKey(e)) e.preventDefault();
  };
  window.addEventListener('keydown', onKey);
  return () => window.removeEventListener('keydown', onKey);
}
