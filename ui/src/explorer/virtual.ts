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
    const read = () =>
      setView((v) =>
        v.top === node.scrollTop && v.height === node.clientHeight
          ? v
          : { top: node.scrollTop, height: node.clientHeight },
      );
    read();
    node.addEventListener('scroll', read, { passive: true });
    // Rows drawn inside the observer's callback would resize the box again in the same frame,
    // which the browser reports as a loop error; the next frame reads the settled size instead.
    let frame = 0;
    const later = () => {
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), read()));
    };
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(later) : null;
    ro?.observe(node);
    return () => {
      node.removeEventListener('scroll', read);
      ro?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [el.current]);
  return { ...windowRange(view.top, view.height, count, rowH), scrollTop: view.top, viewport: view.height };
}
