import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { categoryColor } from '../explorer/palette';
import { freedSummary } from '../home/logic';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { bytesOf } from '../measure';
import { joinPath } from '../paths';
import { getState, setState, watchStore } from '../store';
import { FolderGlyph, Icon } from '../widgets/icons';
import { CutName } from '../widgets/CutName';
import { TagChip } from '../widgets/TagChip';

export { addButtonState, BasketToggleButton, KeepButton, UndoAddButton } from '../filter/basketButtons';

/** A list row as the core sends it for deletable items. */
export interface ListRow {
  id: number;
  name: string;
  folder: string;
  isDir: boolean;
  cat: number;
  size: number;
  alloc?: number;
  files?: number;
  mtime?: number;
  tag: number;
  kept: boolean;
}

export type Risk = 'safe' | 'review' | 'risky';

/** One group of the cleanup suggestions. */
export interface Suggestion {
  id: string;
  title: string;
  risk: Risk;
  explain: string;
  freed: number | null;
  shared: number | null;
  estimated: boolean;
  /** The items' space on disk; `total` is their size. */
  alloc?: number;
  evidence: string;
  noDelete: boolean;
  link: string;
  total: number;
  count: number;
}

export interface SuggestionsResult {
  ready: boolean;
  groups: Suggestion[];
  honest: { running: boolean; done: number; total: number };
}

export const MiB50 = 52_428_800;

/** A shared part worth a note: above 50 MiB and above 1% of what is listed. */
export const sharedWorthNoting = (shared: number | null | undefined, total: number) =>
  shared != null && shared > MiB50 && shared > total * 0.01;

/** The counting percentage of the really-freed job: capped at 99 until it has finished. */
export function countingPct(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(99, Math.floor((done / total) * 100));
}

/** The ticked set after a click; with shift the clicked state spreads over the range from the anchor. */
export function tickRange(
  order: number[],
  ticked: Set<number>,
  anchor: number | null,
  clicked: number,
  shift: boolean,
): Set<number> {
  const tick = !ticked.has(clicked);
  const out = new Set(ticked);
  const a = anchor === null ? -1 : order.indexOf(anchor);
  const b = order.indexOf(clicked);
  const span = shift && a >= 0 && b >= 0 ? order.slice(Math.min(a, b), Math.max(a, b) + 1) : [clicked];
  for (const id of span) {
    if (tick) out.add(id);
    else out.delete(id);
  }
  return out;
}

const RISK_KEYS: Record<string, string> = { safe: 'risk.safe', review: 'risk.review', risky: 'risk.risky' };

export const riskLabel = (risk: string) => t(RISK_KEYS[risk] ?? 'risk.review');

export function RiskChip({ risk }: { risk: string }) {
  const r = RISK_KEYS[risk] ? risk : 'review';
  return (
    <span class={`risk-chip risk-${r}`} data-testid="risk-chip" data-risk={r}>
      <Icon name={r === 'safe' ? 'shield' : 'warning'} size={12} />
      {riskLabel(r)}
    </span>
  );
}

export function ItemLine({
  row,
  onRemove,
  action,
}: {
  row: ListRow;
  onRemove?: () => void;
  action?: ComponentChildren;
}) {
  const name = shownName(row.name);
  const folder = shownName(row.folder);
  const metric = watchStore((s) => s.metric);
  return (
    <div
      class="item-line cut-host"
      data-testid="item-line"
      data-id={row.id}
      title={joinPath(folder, name)}
      onContextMenu={(e) => {
        e.preventDefault();
        setState({ menu: { x: e.clientX, y: e.clientY, ids: [row.id] } });
      }}
    >
      <span class="item-icon">
        {row.isDir ? <FolderGlyph size={14} /> : <span class="dot" style={{ background: categoryColor(row.cat) }} />}
      </span>
      <span class="item-text">
        <span class="item-name">
          <CutName name={row.name} />
          <TagChip kind={row.tag || (row.kept ? 1 : 0)} />
        </span>
        <span class="item-folder muted">{folder}</span>
      </span>
      <span class="item-size num">{sizeText(bytesOf(row, metric))}</span>
      {action}
      {onRemove && (
        <button
          type="button"
          class="icon-btn"
          title={t('basket.removeTip')}
          aria-label={t('basket.removeTip')}
          data-testid="item-remove"
          onClick={(e) => {
            e.stopPropagation();
            onRemove();
          }}
        >
          <Icon name="close" size={12} />
        </button>
      )}
    </div>
  );
}

const CALLOUT_POLL_MS = 1500;
const CALLOUT_MAX = 200;

/** The empty basket's way to the suggestions, with the space they really free. */
export function SuggestionsCallout() {
  const tick = watchStore((s) => s.tick);
  const done = watchStore((s) => !!s.progress?.done);
  const [shown, setShown] = useState<{ freed: number; ready: boolean } | null>(null);
  useEffect(() => {
    if (!done) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let asked = 0;
    const ask = () => {
      asked++;
      api.suggestions().then(
        (r: SuggestionsResult) => {
          if (gone) return;
          const f = freedSummary(Array.isArray(r?.groups) ? r.groups : [], getState().metric);
          const ready = !!r?.ready && f.ready;
          setShown({ freed: f.freed, ready });
          if (!ready && asked < CALLOUT_MAX) timer = setTimeout(ask, CALLOUT_POLL_MS);
        },
        () => {},
      );
    };
    ask();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
    };
  }, [tick, done]);
  if (!shown || !(shown.freed > 0)) return null;
  return (
    <button type="button" class="sg-callout" data-testid="sg-callout" onClick={() => setState({ tab: 'suggest' })}>
      <span class="muted">{shown.ready ? t('home.reclaimHonest') : t('basket.counting')}</span>
      <span class="big-num">{sizeText(shown.freed)}</span>
      <span class="link-text">{t('basket.seeSuggest')}</span>
    </button>
  );
}
