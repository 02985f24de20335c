import { api } from '../client';
import { markHandled } from '../keys';
import { selectItem, setState } from '../store';

type Source = 'list' | 'tree';

/** Drag and right click act on the multiple selection a row belongs to, else on the row alone. */
export function idsFor(id: number, multi: number[]): number[] {
  return multi.includes(id) ? multi : [id];
}

/**
 * A click on row `i`: Shift selects the rows from the cursor to it, Ctrl or Meta toggles it, a
 * plain click selects it alone. `idAt` names the item of a row, or nothing for a row not loaded.
 */
export function clickPick(
  e: MouseEvent,
  id: number,
  i: number,
  cursor: number,
  source: Source,
  idAt: (j: number) => number | undefined,
): void {
  if (e.shiftKey && cursor >= 0) {
    const ids: number[] = [];
    for (let j = Math.min(cursor, i); j <= Math.max(cursor, i); j++) {
      const x = idAt(j);
      if (x !== undefined) ids.push(x);
    }
    void selectItem(id, source, 'range', ids);
  } else if (e.ctrlKey || e.metaKey) void selectItem(id, source, 'toggle');
  else void selectItem(id, source);
}

/** The window drags the real files out; the page only names them. */
export function dragOut(e: DragEvent, ids: number[]): void {
  e.preventDefault();
  api.startDrag(ids).catch(() => {});
}

/** Right click: a row outside the selection becomes the selection, then the one menu opens. */
export function openMenu(e: MouseEvent, id: number, ids: number[], source: Source): void {
  e.preventDefault();
  if (ids.length === 1) void selectItem(id, source);
  setState({ menu: { x: e.clientX, y: e.clientY, ids } });
}

/** A key a view dealt with: nothing else in the page acts on it. */
export function keyHandled(e: KeyboardEvent): void {
  e.preventDefault();
  e.stopPropagation();
  markHandled(e);
}
