import { useState } from 'preact/hooks';

export function Splitter({ dir, onMove }: { dir: 'v' | 'h'; onMove: (pos: number) => void }) {
  const [drag, setDrag] = useState(false);
  return (
    <div
      class={`splitter splitter-${dir}${drag ? ' dragging' : ''}`}
      role="separator"
      aria-orientation={dir === 'v' ? 'vertical' : 'horizontal'}
      data-testid={`splitter-${dir}`}
      onPointerDown={(e) => {
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        setDrag(true);
      }}
      onPointerMove={(e) => drag && onMove(dir === 'v' ? e.clientX : e.clientY)}
      onPointerUp={(e) => {
        (e.currentTarget as HTMLElement).releasePointerCapture?.(e.pointerId);
        setDrag(false);
      }}
    />
  );
}
