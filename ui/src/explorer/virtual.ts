import { useEffect, useState, type MutableRef } from 'preact/hooks';

export const OVERSCAN = 10;

export function windowRange(scrollTop: number, viewport: number, count: number, rowH: number, overscan = OVERSCAN) {
  const start = Math.max(0, Math.floor(scrollTop / rowH) - overscan);
  const end = Math.min(count, Math.ceil((scrollTop + viewport) / rowH) + overscan);
  return { start, end, total: count * rowH };
}

/** Rows to draw for a scrolling element: only the visible ones plus a margin above and below. */
export function useVirtualWindow(el: MutableRef<HTMLElement | null>, count: number, rowH: number) {
  const [view, setView] = useState({ top: 0, height: 0 });
  useEffect(() => {
    const node = el.current;
    if (!node) return;
    const read = () => setView({ top: node.scrollTop, height: node.clientHeight });
    read();
    node.addEventListener('scroll', read, { passive: true });
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(read) : null;
    ro?.observe(node);
    return () => {
      node.removeEventListener('scroll', read);
      ro?.disconnect();
    };
  }, [el.current]);
  return { ...windowRange(view.top, view.height, count, rowH), scrollTop: view.top, viewport: view.height };
}
