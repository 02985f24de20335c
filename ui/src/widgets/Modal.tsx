import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const type = (el as HTMLInputElement).type;
  return type !== 'radio' && type !== 'checkbox' && type !== 'button' && type !== 'submit';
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
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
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
        data-testid={testid}
      >
        <h2 class="modal-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}
