import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type SortKey } from '../client';
import { t } from '../i18n/runtime';
import { countText, dateText, shareText, sizeText } from '../i18n/format';
import { shownName } from '../names';
import {
  addToBasket,
  getState,
  goUp,
  navigateTo,
  requestDelete,
  selectItem,
  selectedIds,
  setSort,
  watchStore,
} from '../store';
import { FileGlyph, FolderGlyph } from '../widgets/icons';
import { Badges } from './badges';
import { ColumnMenu, visibleColumns, type Column } from './columns';
import { categoryColor, categoryLabel } from './palette';
import { rowEmphasis, valueOf, type ChildrenPage, type Row } from './rows';
import { clickPick, dragOut, idsFor, keyHandled, openMenu } from './pick';
import { useVirtualWindow } from './virtual';

export const PAGE = 200;
export const ROW_H = 28;

interface Facts {
  total: number;
  parentSize: number;
  top5: Set<number>;
  maxSize: number;
  parentValue: number;
  maxValue: number;
}

/** Pages a virtual window needs: always the first, then every page the drawn rows fall into. */
export function neededPages(start: number, end: number): number[] {
  const first = Math.floor(start / PAGE);
  const last = Math.floor(Math.max(end - 1, 0) / PAGE);
  const out: number[] = [];
  for (let p = Math.min(first, last); p <= last; p++) out.push(p);
  return out.length ? out : [0];
}

export function FolderList() {
  const scanId = watchStore((s) => s.scanId);
  const current = watchStore((s) => s.current);
  const sort = watchStore((s) => s.sort);
  const desc = watchStore((s) => s.desc);
  const metric = watchStore((s) => s.metric);
  const tick = watchStore((s) => s.tick);
  const selected = watchStore((s) => s.selected);
  const selectedPath = watchStore((s) => s.selectedPath);
  const selectSource = watchStore((s) => s.selectSource);
  const multi = watchStore((s) => s.multi);
  const mode = watchStore((s) => s.mode);
  const hiddenCols = watchStore((s) => s.hiddenCols);

  const pageKey = `${scanId}|${current}|${sort}|${desc}|${metric}`;
  const body = useRef<HTMLDivElement>(null);
  const pages = useRef(new Map<number, Row[]>());
  const pageTick = useRef(new Map<number, number>());
  const inflight = useRef(new Map<string, number>());
  const keyRef = useRef(pageKey);
  const [facts, setFacts] = useState<Facts | null>(null);
  const [, redraw] = useState(0);
  const [cursor, setCursor] = useState(-1);
  const [colMenu, setColMenu] = useState<{ x: number; y: number } | null>(null);

  // Another folder, order or metric: drop everything and start at the top.
  if (keyRef.current !== pageKey) {
    keyRef.current = pageKey;
    pages.current = new Map();
    pageTick.current = new Map();
  }
  useEffect(() => {
    setFacts(null);
    setCursor(-1);
    if (body.current) body.current.scrollTop = 0;
  }, [pageKey]);

  // The folder record knows the row count before the first page answers, so a jump can land anywhere.
  const folderTotal = watchStore((s) =>
    s.folder?.scanId === scanId && s.folder?.id === current ? s.folder.total : null,
  );
  const total = facts?.total ?? folderTotal ?? 0;
  const win = useVirtualWindow(body, total, ROW_H);

  useEffect(() => {
    if (scanId === null) return;
    for (const p of neededPages(win.start, win.end)) {
      const flight = `${pageKey}#${p}`;
      if (pageTick.current.get(p) === tick || inflight.current.get(flight) === tick) continue;
      inflight.current.set(flight, tick);
      const key = pageKey;
      const asked = tick;
      api.children(current, sort, desc, p * PAGE, PAGE, metric).then(
        (page: ChildrenPage) => {
          if (inflight.current.get(flight) === asked) inflight.current.delete(flight);
          if (keyRef.current !== key) return;
          const had = pageTick.current.get(p);
          if (had !== undefined && had > asked) return;
          pages.current.set(p, page.rows ?? []);
          pageTick.current.set(p, asked);
          setFacts({
            total: page.total,
            parentSize: page.parentSize,
            top5: new Set(page.top5Ids ?? []),
            maxSize: page.maxSize,
            parentValue: page.parentValue,
            maxValue: page.maxValue,
          });
          redraw((n) => n + 1);
        },
        (e) => {
          if (inflight.current.get(flight) === asked) inflight.current.delete(flight);
          console.warn('children failed', e);
        },
      );
    }
  }, [pageKey, tick, win.start, win.end, scanId]);

  const rowAt = (i: number): Row | undefined => pages.current.get(Math.floor(i / PAGE))?.[i % PAGE];

  // Show a selection made elsewhere (map, tree, search): find its row in this order and centre it.
  const child = selectedPath[selectedPath.indexOf(current) + 1];
  const inside = selectedPath.includes(current) ? child : undefined;
  useEffect(() => {
    if (inside === undefined || selectSource === 'list' || scanId === null) return;
    let gone = false;
    api.indexOf(current, inside, sort, desc).then(
      (idx) => {
        if (gone || idx === null || idx === undefined) return;
        setCursor(idx);
        const el = body.current;
        if (!el) return;
        const top = idx * ROW_H;
        if (top < el.scrollTop || top + ROW_H > el.scrollTop + el.clientHeight)
          el.scrollTop = Math.max(0, idx * ROW_H - el.clientHeight / 2 + 14);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [selected, inside, current, sort, desc, selectSource]);

  const cols = visibleColumns(mode, hiddenCols);
  const grid = cols.map((c) => c.width).join(' ');
  const multiSet = new Set(multi);

  const moveTo = (i: number) => {
    if (i < 0 || i > total - 1) return;
    setCursor(i);
    const r = rowAt(i);
    if (r) void selectItem(r.id, 'list');
    const el = body.current;
    if (!el) return;
    if (i * ROW_H < el.scrollTop) el.scrollTop = i * ROW_H;
    else if ((i + 1) * ROW_H > el.scrollTop + el.clientHeight) el.scrollTop = (i + 1) * ROW_H - el.clientHeight;
  };

  const onKey = (e: KeyboardEvent) => {
    const k = e.key;
    let handled = true;
    if (k === 'ArrowDown') moveTo(cursor < 0 ? 0 : cursor + 1);
    else if (k === 'ArrowUp') moveTo(Math.max(0, cursor - 1));
    else if (k === 'Home') moveTo(0);
    else if (k === 'End') moveTo(total - 1);
    else if (k === 'PageDown') moveTo(cursor + 15);
    else if (k === 'PageUp') moveTo(Math.max(0, cursor - 15));
    else if (k === 'Enter') {
      const r = rowAt(cursor);
      if (r?.isDir) navigateTo(r.id);
    } else if (k === 'Backspace') void goUp();
    else if (k === 'Delete') void requestDelete(selectedIds());
    else if (k === ' ') void addToBasket(selectedIds());
    else handled = false;
    if (handled) keyHandled(e);
  };

  const clickRow = (e: MouseEvent, i: number, r: Row) => {
    clickPick(e, r.id, i, cursor, 'list', (j) => rowAt(j)?.id);
    setCursor(i);
  };

  const rows = [];
  for (let i = win.start; i < win.end; i++) {
    const r = rowAt(i);
    const style = { top: `${i * ROW_H}px`, gridTemplateColumns: grid };
    if (!r || !facts) {
      rows.push(
        <div key={`p${i}`} class="list-row placeholder" style={style} aria-hidden="true">
          <span class="ph-bar" />
        </div>,
      );
      continue;
    }
    rows.push(
      <ListRow
        key={r.id}
        row={r}
        index={i}
        cols={cols}
        style={style}
        facts={facts}
        selected={r.id === selected || multiSet.has(r.id)}
        contains={r.id === inside && r.id !== selected}
        isCursor={i === cursor}
        onClick={(e) => clickRow(e, i, r)}
        onOpen={() => r.isDir && navigateTo(r.id)}
        onDrag={(e) => dragOut(e, idsFor(r.id, multi))}
        onMenu={(e) => openMenu(e, r.id, idsFor(r.id, multi), 'list')}
      />,
    );
  }

  return (
    <div class="folder-list" data-testid="folder-list">
      <div
        class="list-head"
        style={{ gridTemplateColumns: grid }}
        title={mode === 'advanced' ? t('list.colsTip') : undefined}
        onContextMenu={(e) => {
          e.preventDefault();
          if (mode === 'advanced') setColMenu({ x: e.clientX, y: e.clientY });
        }}
      >
        {cols.map((c) => (
          <HeaderCell key={c.id} col={c} sort={sort} desc={desc} />
        ))}
      </div>
      <div
        ref={body}
        class="list-body"
        role="grid"
        aria-label={t('list.label')}
        aria-rowcount={total}
        tabIndex={0}
        data-testid="list-body"
        onKeyDown={onKey}
      >
        <div class="list-spacer" style={{ height: `${win.total}px` }}>
          {rows}
        </div>
        {(facts || folderTotal !== null) && total === 0 && <div class="list-empty">{t('list.empty')}</div>}
      </div>
      {colMenu && <ColumnMenu pos={colMenu} hidden={hiddenCols} onClose={() => setColMenu(null)} />}
    </div>
  );
}

function HeaderCell({ col, sort, desc }: { col: Column; sort: SortKey; desc: boolean }) {
  const label = t(col.label);
  const active = col.id !== 'pct' && col.sort === sort;
  return (
    <button
      class={active ? 'col-head active' : 'col-head'}
      data-testid={`col-${col.id}`}
      title={col.tip ? t(col.tip) : t('list.sortBy', { col: label })}
      onClick={() => setSort(col.sort)}
    >
      {label}
      {active && <span class="sort-mark">{desc ? '▼' : '▲'}</span>}
    </button>
  );
}

interface RowProps {
  row: Row;
  index: number;
  cols: Column[];
  style: Record<string, string>;
  facts: Facts;
  selected: boolean;
  contains: boolean;
  isCursor: boolean;
  onClick: (e: MouseEvent) => void;
  onOpen: () => void;
  onDrag: (e: DragEvent) => void;
  onMenu: (e: MouseEvent) => void;
}

function ListRow({
  row,
  index,
  cols,
  style,
  facts,
  selected,
  contains,
  isCursor,
  onClick,
  onOpen,
  onDrag,
  onMenu,
}: RowProps) {
  const metric = getState().metric;
  const value = valueOf(row, metric);
  const emph =
    metric === 'size'
      ? rowEmphasis(row.size, facts.parentSize, facts.top5.has(row.id))
      : rowEmphasis(value, facts.parentValue, index < 5);
  const cls = [
    'list-row',
    selected ? 'selected' : contains ? 'contains' : '',
    emph ? `emph-${emph}` : '',
    isCursor ? 'cursor' : '',
  ]
    .filter(Boolean)
    .join(' ');
  const name = shownName(row.name);
  const tip = row.isDir ? t('list.dirTip', { name }) : t('list.fileTip', { name, cat: categoryLabel(row.cat) });
  const barW = facts.maxValue > 0 ? Math.min(100, (value / facts.maxValue) * 100) : 0;
  return (
    <div
      class={cls}
      style={style}
      role="row"
      aria-selected={selected}
      title={tip}
      draggable
      data-testid="list-row"
      data-id={row.id}
      onClick={onClick}
      onDblClick={onOpen}
      onDragStart={onDrag}
      onContextMenu={onMenu}
    >
      {cols.map((c) => {
        switch (c.id) {
          case 'name':
            return (
              <span key="name" class="cell cell-name" role="gridcell">
                {row.isDir ? <FolderGlyph /> : <FileGlyph color={categoryColor(row.cat)} />}
                <span class="name-text">{name}</span>
                <Badges row={row} inTree={false} />
              </span>
            );
          case 'size':
            return (
              <span key="size" class="cell num cell-size" role="gridcell">
                {sizeText(row.size)}
              </span>
            );
          case 'pct':
            return (
              <span key="pct" class="cell cell-pct" role="gridcell">
                <span class="share-track">
                  <span class="share-fill" style={{ width: `${barW}%` }} />
                </span>
                <span class="num">{shareText(value, facts.parentValue)}</span>
              </span>
            );
          case 'alloc':
            return (
              <span key="alloc" class="cell num cell-alloc" role="gridcell">
                {sizeText(row.alloc)}
              </span>
            );
          case 'files':
            return (
              <span key="files" class="cell num" role="gridcell">
                {row.isDir ? countText(row.files) : ''}
              </span>
            );
          case 'dirs':
            return (
              <span key="dirs" class="cell num" role="gridcell">
                {row.isDir ? countText(row.dirs) : ''}
              </span>
            );
          default:
            return (
              <span key="mtime" class="cell num" role="gridcell">
                {dateText(row.mtime)}
              </span>
            );
        }
      })}
    </div>
  );
}
