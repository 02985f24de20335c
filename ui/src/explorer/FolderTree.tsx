import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, type Metric } from '../client';
import { exposeAutomation } from '../automation';
import { t } from '../i18n/runtime';
import { bytesOf } from '../measure';
import { countText, shareText, sizeText } from '../i18n/format';
import { shownName } from '../names';
import { addToBasket, navigateTo, requestDelete, selectItem, selectedIds, watchStore } from '../store';
import { CutName } from '../widgets/CutName';
import { FileGlyph, FolderGlyph, Icon } from '../widgets/icons';
import { Badges } from './badges';
import { categoryColor } from './palette';
import { rowEmphasis, treeSortFor, valueOf, type ChildrenPage, type Row } from './rows';
import { clickPick, dragOut, idsFor, keyHandled, openMenu } from './pick';
import { useVirtualWindow } from './virtual';

export const TREE_ROW_H = 26;
export const TREE_LIMIT = 1000;

interface Loaded {
  rows: Row[];
  total: number;
  parentValue: number;
  maxValue: number;
}

export type TreeLine =
  | { kind: 'node'; row: Row; depth: number; parentValue: number; max: number; top: boolean; parent: number | null }
  | { kind: 'more'; parent: number; depth: number; count: number; size: number; max: number };

/** The visible lines of the tree: the root, then every loaded child of each expanded folder, depth first. */
export function flattenTree(
  root: Row | null,
  expanded: Set<number>,
  loaded: Map<number, Loaded>,
  metric: Metric,
): TreeLine[] {
  if (!root) return [];
  const rv = valueOf(root, metric);
  const out: TreeLine[] = [{ kind: 'node', row: root, depth: 0, parentValue: rv, max: rv, top: true, parent: null }];
  const walk = (id: number, depth: number) => {
    const l = loaded.get(id);
    if (!l) return;
    l.rows.forEach((r, i) => {
      out.push({ kind: 'node', row: r, depth, parentValue: l.parentValue, max: l.maxValue, top: i < 5, parent: id });
      if (expanded.has(r.id)) walk(r.id, depth + 1);
    });
    if (l.total > l.rows.length) {
      const sum = l.rows.reduce((a, r) => a + valueOf(r, metric), 0);
      out.push({
        kind: 'more',
        parent: id,
        depth,
        count: l.total - l.rows.length,
        size: Math.max(0, l.parentValue - sum),
        max: l.maxValue,
      });
    }
  };
  if (expanded.has(root.id)) walk(root.id, 1);
  return out;
}

const canExpand = (r: Row) => r.isDir && (r.childCount > 0 || r.pending);

export function FolderTree() {
  const scanId = watchStore((s) => s.scanId);
  const tick = watchStore((s) => s.tick);
  const metric = watchStore((s) => s.metric);
  const current = watchStore((s) => s.current);
  const selected = watchStore((s) => s.selected);
  const selectedPath = watchStore((s) => s.selectedPath);
  const selectSource = watchStore((s) => s.selectSource);
  const multi = watchStore((s) => s.multi);
  const running = watchStore((s) => !s.progress?.done);

  const [expanded, setExpanded] = useState<Set<number>>(() => new Set([0]));
  const [loaded, setLoaded] = useState<Map<number, Loaded>>(() => new Map());
  const rootInfo = watchStore((s) => (s.rootInfo && s.rootInfo.scanId === s.scanId ? s.rootInfo.info : null));
  const chain = watchStore((s) => (s.folder && s.folder.scanId === s.scanId ? s.folder.ancestors : null));
  const asked = useRef(new Map<number, number>());
  const accepted = useRef(new Map<number, number>());
  const scrollTarget = useRef<number | null>(null);
  const body = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setExpanded(new Set([0]));
    setLoaded(new Map());
    asked.current = new Map();
    accepted.current = new Map();
  }, [scanId]);
  useEffect(() => {
    setLoaded(new Map());
    asked.current = new Map();
    accepted.current = new Map();
  }, [metric]);

  // Expanded folders follow the index: every tick once the scan is done, every second tick while it runs.
  useEffect(() => {
    if (scanId === null) return;
    for (const id of expanded) {
      const last = asked.current.get(id);
      if (last !== undefined && (last === tick || (running && tick - last < 2))) continue;
      asked.current.set(id, tick);
      const at = tick;
      const t0 = performance.now();
      api.children(id, treeSortFor(metric), true, 0, TREE_LIMIT, metric).then(
        (page: ChildrenPage) => {
          const prev = accepted.current.get(id);
          if (prev !== undefined && prev > at) return;
          accepted.current.set(id, at);
          const rows = page.rows ?? [];
          setLoaded((m) =>
            new Map(m).set(id, { rows, total: page.total, parentValue: page.parentValue, maxValue: page.maxValue }),
          );
          exposeAutomation({ lastTreeLoad: { id, rows: rows.length, ms: performance.now() - t0 } });
        },
        () => {
          if (asked.current.get(id) === at) asked.current.delete(id);
        },
      );
    }
  }, [expanded, tick, scanId, metric, running]);

  // Navigation elsewhere opens the way to the current folder.
  useEffect(() => {
    if (!chain) return;
    setExpanded((s) => {
      const n = new Set(s);
      for (const a of chain) n.add(a.id);
      return n;
    });
    if (scrollTarget.current === null) scrollTarget.current = chain[chain.length - 1]?.id ?? null;
  }, [chain]);

  useEffect(() => {
    if (selected === null || selectSource === 'tree') return;
    setExpanded((s) => {
      const n = new Set(s);
      for (const id of selectedPath.slice(0, -1)) n.add(id);
      return n;
    });
    scrollTarget.current = selected;
  }, [selected, selectedPath, selectSource]);

  const lines = useMemo(() => flattenTree(rootInfo, expanded, loaded, metric), [rootInfo, expanded, loaded, metric]);
  const win = useVirtualWindow(body, lines.length, TREE_ROW_H);

  useEffect(() => {
    const target = scrollTarget.current;
    const el = body.current;
    if (target === null || !el) return;
    const idx = lines.findIndex((l) => l.kind === 'node' && l.row.id === target);
    if (idx < 0) return;
    scrollTarget.current = null;
    const top = idx * TREE_ROW_H;
    if (top < el.scrollTop || top + TREE_ROW_H > el.scrollTop + el.clientHeight)
      el.scrollTop = Math.max(0, top - el.clientHeight / 3);
  }, [lines]);

  const toggle = (id: number) =>
    setExpanded((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  const multiSet = new Set(multi);
  const cursorIndex = lines.findIndex((l) => l.kind === 'node' && l.row.id === selected);

  const moveTo = (i: number) => {
    const l = lines[i];
    if (!l || l.kind !== 'node') return;
    void selectItem(l.row.id, 'tree');
    const el = body.current;
    if (!el) return;
    if (i * TREE_ROW_H < el.scrollTop) el.scrollTop = i * TREE_ROW_H;
    else if ((i + 1) * TREE_ROW_H > el.scrollTop + el.clientHeight)
      el.scrollTop = (i + 1) * TREE_ROW_H - el.clientHeight;
  };

  const onKey = (e: KeyboardEvent) => {
    const i = cursorIndex;
    const l = lines[i];
    const node = l && l.kind === 'node' ? l : null;
    let handled = true;
    if (e.key === 'ArrowDown') moveTo(i < 0 ? 0 : i + 1);
    else if (e.key === 'ArrowUp') moveTo(Math.max(0, i - 1));
    else if (e.key === 'ArrowRight' && node) {
      if (canExpand(node.row) && !expanded.has(node.row.id)) toggle(node.row.id);
      else moveTo(i + 1);
    } else if (e.key === 'ArrowLeft' && node) {
      if (canExpand(node.row) && expanded.has(node.row.id)) toggle(node.row.id);
      else moveTo(lines.findIndex((x) => x.kind === 'node' && x.row.id === node.parent));
    } else if (e.key === 'Enter' && node?.row.isDir) navigateTo(node.row.id);
    else if (e.key === 'Backspace' && node)
      moveTo(lines.findIndex((x) => x.kind === 'node' && x.row.id === node.parent));
    else if (e.key === 'Delete') void requestDelete(selectedIds());
    else if (e.key === ' ') void addToBasket(selectedIds());
    else handled = false;
    if (handled) keyHandled(e);
  };

  const nodeAt = (j: number) => {
    const x = lines[j];
    return x?.kind === 'node' ? x.row.id : undefined;
  };

  const drawn = [];
  for (let i = win.start; i < win.end; i++) {
    const l = lines[i];
    const pad = `${6 + 16 * l.depth}px`;
    const style = { top: `${i * TREE_ROW_H}px`, paddingLeft: pad };
    if (l.kind === 'more') {
      const w = l.max > 0 ? Math.min(100, (l.size / l.max) * 100) : 0;
      drawn.push(
        <div
          key={`more-${l.parent}`}
          class="tree-row tree-more"
          style={style}
          title={t('tree.restTip')}
          data-testid="tree-more"
          onClick={() => navigateTo(l.parent)}
        >
          <span class="tree-chev" />
          <span class="tree-name">
            <i>{t('tree.rest', { count: l.count })}</i>
          </span>
          <span class="tree-bar">
            <span style={{ width: `${w}%` }} />
          </span>
          <span class="tree-val">{metric === 'files' ? countText(l.size) : sizeText(l.size)}</span>
        </div>,
      );
      continue;
    }
    const r = l.row;
    const value = valueOf(r, metric);
    const emph = rowEmphasis(value, l.parentValue, l.top);
    const open = expanded.has(r.id);
    const w = l.max > 0 ? Math.min(100, (value / l.max) * 100) : 0;
    const cls = [
      'tree-row',
      emph ? `emph-${emph}` : '',
      r.id === selected || multiSet.has(r.id) ? 'selected' : '',
      r.id === current ? 'current' : '',
    ]
      .filter(Boolean)
      .join(' ');
    const ids = idsFor(r.id, multi);
    drawn.push(
      <div
        key={r.id}
        class={cls}
        style={style}
        role="treeitem"
        aria-level={l.depth + 1}
        aria-expanded={canExpand(r) ? open : undefined}
        aria-selected={r.id === selected}
        title={t('tree.rowTip', {
          name: shownName(r.name),
          size: sizeText(bytesOf(r, metric)),
          pct: shareText(value, l.parentValue),
        })}
        draggable
        data-testid="tree-row"
        data-id={r.id}
        onClick={(e) => clickPick(e, r.id, i, cursorIndex, 'tree', nodeAt)}
        onDblClick={() => r.isDir && navigateTo(r.id)}
        onDragStart={(e) => dragOut(e, ids)}
        onContextMenu={(e) => openMenu(e, r.id, ids, 'tree')}
      >
        <span
          class={canExpand(r) ? (open ? 'tree-chev open' : 'tree-chev') : 'tree-chev none'}
          data-testid="tree-toggle"
          onClick={(e) => {
            e.stopPropagation();
            if (canExpand(r)) toggle(r.id);
          }}
        >
          {canExpand(r) && <Icon name="chevron" size={12} />}
        </span>
        {r.isDir ? <FolderGlyph open={open} /> : <FileGlyph color={categoryColor(r.cat)} />}
        <span class="tree-name">
          <CutName name={r.name} />
        </span>
        <Badges row={r} inTree />
        <span class="tree-bar">
          <span style={{ width: `${w}%` }} />
        </span>
        <span class="tree-val">
          {metric === 'files' ? countText(value) : metric === 'alloc' ? sizeText(r.alloc) : sizeText(r.size)}
        </span>
      </div>,
    );
  }

  return (
    <div
      ref={body}
      class="folder-tree"
      role="tree"
      aria-label={t('tree.label')}
      tabIndex={0}
      data-testid="folder-tree"
      onKeyDown={onKey}
    >
      <div class="tree-spacer" style={{ height: `${win.total}px` }}>
        {drawn}
      </div>
    </div>
  );
}
