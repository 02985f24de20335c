import { useEffect, useRef } from 'preact/hooks';
import type { SortKey } from '../client';
import { t } from '../i18n/runtime';
import { onDiskOffered } from '../platform';
import { toggleColumn } from '../store';

export interface Column {
  id: string;
  sort: SortKey;
  label: string;
  tip: string | null;
  width: string;
  simple: boolean;
}

export const COLUMNS: Column[] = [
  { id: 'name', sort: 'name', label: 'col.name', tip: null, width: 'minmax(120px, 1fr)', simple: true },
  { id: 'size', sort: 'size', label: 'col.size', tip: null, width: '84px', simple: true },
  { id: 'pct', sort: 'size', label: 'col.share', tip: 'col.shareTip', width: '112px', simple: true },
  { id: 'alloc', sort: 'alloc', label: 'metric.alloc', tip: 'col.allocTip', width: '84px', simple: false },
  { id: 'files', sort: 'files', label: 'col.files', tip: null, width: '70px', simple: true },
  { id: 'dirs', sort: 'dirs', label: 'col.dirs', tip: null, width: '70px', simple: false },
  { id: 'mtime', sort: 'mtime', label: 'col.modified', tip: null, width: '100px', simple: true },
];

export function visibleColumns(mode: string, hidden: string[]): Column[] {
  if (mode !== 'advanced') return COLUMNS.filter((c) => c.simple || (c.id === 'alloc' && onDiskOffered(mode)));
  return COLUMNS.filter((c) => c.id === 'name' || !hidden.includes(c.id));
}

export function ColumnMenu({
  pos,
  hidden,
  onClose,
}: {
  pos: { x: number; y: number };
  hidden: string[];
  onClose: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('mousedown', down);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('mousedown', down);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
  return (
    <div
      ref={box}
      class="menu col-menu"
      role="menu"
      style={{ left: `${Math.min(pos.x, window.innerWidth - 220)}px`, top: `${pos.y}px` }}
      data-testid="column-menu"
    >
      <div class="menu-head muted">{t('list.colsHead')}</div>
      {COLUMNS.filter((c) => c.id !== 'name').map((c) => (
        <label key={c.id} class="menu-item" role="menuitemcheckbox" aria-checked={!hidden.includes(c.id)}>
          <input type="checkbox" checked={!hidden.includes(c.id)} onChange={() => toggleColumn(c.id)} />
          {t(c.label)}
        </label>
      ))}
      <div class="menu-foot muted">{t('list.colsFoot')}</div>
    </div>
  );
}
