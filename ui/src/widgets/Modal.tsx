import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = (el as HTMLInputElement).type;
  return type !== 'radio' && type !== 'checkbox' && type !== 'button' && type !== 'submit';
}

const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

// What Tab reaches inside the box: of a radio group only its checked button (or its first).
function tabbable(box: HTMLElement): HTMLElement[] {
  // Sorted, because not every document implementation answers a selector list in document order.
  const all = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].sort((a, b) =>
    a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1,
  );
  return all.filter((el) => {
    if (!(el instanceof HTMLInputElement) || el.type !== 'radio' || !el.name) return true;
    const group = all.filter((o) => o instanceof HTMLInputElement && o.type === 'radio' && o.name === el.name);
    const on = group.find((o) => (o as HTMLInputElement).checked);
    return on ? on === el : group[0] === el;
  });
}

// The control that had the focus before the first dialog opened; a dialog that replaces another
// hands it on, and the last one to close gives the focus back to it (or to its new copy when the
// view was drawn again, as after a change of language).
let opener: { el: HTMLElement; testid: string | null } | null = null;
let mounted = 0;

function useDialogFocus(box: { current: HTMLDivElement | null }) {
  useLayoutEffect(() => {
    mounted++;
    const active = document.activeElement as HTMLElement | null;
    if (active && active !== document.body && !active.closest('.modal'))
      opener = { el: active, testid: active.getAttribute('data-testid') };
    const el = box.current;
    if (el) (el.querySelector<HTMLElement>('[data-autofocus]') ?? tabbable(el)[0] ?? el).focus({ preventScroll: true });
    return () => {
      mounted--;
      const o = opener;
      const back =
        o &&
        (o.el.isConnected
          ? o.el
          : o.testid
            ? document.querySelector<HTMLElement>(`[data-testid="${o.testid}"]`)
            : null);
      back?.focus();
      setTimeout(() => {
        if (!mounted) opener = null;
      }, 0);
    };
  }, []);
}

export interface ModalProps {
  title: string;
  children: ComponentChildren;
  onClose: () => void;
  wide?: boolean;
  onEnter?: () => void;
  testid?: string;
}

export function Modal({ title, children, onClose, wide, onEnter, testid }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Tab' && box.current) {
        const list = tabbable(box.current);
        if (!list.length) return;
        const at = list.indexOf(document.activeElement as HTMLElement);
        if (e.shiftKey && at <= 0) {
          e.preventDefault();
          list[list.length - 1].focus();
        } else if (!e.shiftKey && (at === -1 || at === list.length - 1)) {
          e.preventDefault();
          list[0].focus();
        }
      } else if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      } else if (e.key === 'Enter' && onEnter && !isTextEntry(document.activeElement)) {
        e.preventDefault();
        onEnter();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose, onEnter]);
  return (
    <div
      class="modal-backdrop"
      onMouseDown={(e) => {
        if (box.current && !box.current.contains(e.target as Node)) onClose();
      }}
    >
      <div
        ref={box}
        class={wide ? 'modal modal-wide' : 'modal'}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        data-testid={testid}
      >
        <h2 class="modal-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}
