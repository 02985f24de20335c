import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { ExportButton } from '../export/ExportButton';
import { itemCells, itemColumns, type ExportSource, type Table } from '../export/tables';
import { freedSummary, listedOf } from '../home/logic';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { addToBasket, setState, watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { RichText } from '../widgets/RichText';
import {
  addButtonState,
  riskLabel,
  countingPct,
  ItemLine,
  KeepButton,
  MiB50,
  RiskChip,
  sharedWorthNoting,
  tickRange,
  UndoAddButton,
  type ListRow,
  type Suggestion,
  type SuggestionsResult,
} from './common';

const REFETCH_MS = 700;
const OPEN_ROWS = 100;

interface Items {
  total: number;
  ids: number[];
  rows: ListRow[];
}

/** Clicks on controls inside a card's head do their own thing and never fold the card. */
function fromControl(target: EventTarget | null, head: HTMLElement): boolean {
  for (let el = target as HTMLElement | null; el && el !== head; el = el.parentElement)
    if (/^(BUTTON|A|INPUT|SELECT|LABEL)$/.test(el.tagName)) return true;
  return false;
}

const EXPORT_ROWS = 100_000;

/** The shown groups as one table, each item under its group's title and risk; built when chosen. */
export function suggestionsSource(groups: Suggestion[], reportRoot: number): ExportSource {
  return {
    kind: 'table',
    name: t('tab.suggest'),
    reportRoot,
    table: async (): Promise<Table> => {
      const rows: Table['rows'] = [];
      for (const g of groups) {
        const r: Items = await api.suggestionItems(g.id, EXPORT_ROWS);
        for (const row of r?.rows ?? [])
          rows.push([g.title, riskLabel(g.risk), ...itemCells({ ...row, mtime: row.mtime ?? 0 })]);
      }
      return {
        title: t('tab.suggest'),
        columns: [
          { name: t('col.suggestion'), kind: 'text' },
          { name: t('col.verdict'), kind: 'text' },
          ...itemColumns(),
        ],
        rows,
      };
    },
  };
}

export function SuggestionsPanel() {
  const tick = watchStore((s) => s.tick);
  const done = watchStore((s) => !!s.progress?.done);
  const mode = watchStore((s) => s.mode);
  const current = watchStore((s) => s.current);
  const metric = watchStore((s) => s.metric);
  const [result, setResult] = useState<SuggestionsResult | null>(null);
  // Only a panel that never got an answer says why; later failures keep the last result.
  const [failed, setFailed] = useState<string | null>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const autoOpened = useRef(false);

  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () => {
      api.suggestions().then(
        (r: SuggestionsResult) => {
          if (gone || !r) return;
          setResult(r);
          setFailed(null);
          if (r.honest?.running) timer = setTimeout(ask, REFETCH_MS);
        },
        (e) => !gone && setFailed(failureText(e)),
      );
    };
    ask();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
    };
  }, [tick, done]);

  useEffect(() => {
    if (autoOpened.current || !result?.ready || !result.groups?.length) return;
    autoOpened.current = true;
    setOpen((o) => (o.size ? o : new Set([result.groups[0].id])));
  }, [result]);

  if (!result || !result.ready)
    return (
      <div class="sg-panel" data-testid="suggest-panel">
        {!result && failed && done ? (
          <p class="fail-text" role="alert" data-testid="sg-error">
            {failed}
          </p>
        ) : (
          <p class="sg-wait muted" data-testid="sg-wait">
            {t('sg.wait')}
          </p>
        )}
      </div>
    );

  const groups = Array.isArray(result.groups) ? result.groups : [];
  const shown = mode === 'advanced' ? groups : groups.filter((g) => g.risk !== 'risky');
  const risky = groups.filter((g) => g.risk === 'risky').length;
  const sum = freedSummary(shown, metric);
  const toggle = (id: string, clicks: number) => {
    if (clicks > 1) return;
    setOpen((o) => {
      const n = new Set(o);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });
  };

  return (
    <div class="sg-panel" data-testid="suggest-panel">
      <div class="sg-summary" data-testid="sg-summary">
        {sum.ready ? (
          <>
            <span class="sg-big">
              {t('home.reclaimHonest')} <b data-testid="sg-summary-size">{sizeText(sum.freed)}</b>
            </span>
            <span class="muted">
              {t('sg.freedNote', {
                shared:
                  sum.shared > MiB50
                    ? t('sg.freedShared', { listed: sizeText(sum.listed), shared: sizeText(sum.shared) })
                    : '',
              })}
            </span>
          </>
        ) : (
          <>
            <span class="sg-big" data-testid="sg-summary-size">
              {t('sg.listedBig', { size: sizeText(sum.listed) })}
            </span>
            <span class="muted" role="status" data-testid="sg-counting">
              {t('sg.counting', { pct: countingPct(result.honest?.done ?? 0, result.honest?.total ?? 0) })}
            </span>
          </>
        )}
      </div>
      <div class="sg-intro">
        <p class="muted">{t('sg.intro')}</p>
        <ExportButton small testid="sg-export" source={() => suggestionsSource(shown, current)} />
      </div>
      {shown.map((g) => (
        <SuggestionCard key={g.id} group={g} open={open.has(g.id)} onToggle={(n) => toggle(g.id, n)} />
      ))}
      {mode === 'simple' && risky > 0 && (
        <p class="muted" data-testid="sg-hidden-risky">
          {t('sg.hiddenRisky', { count: risky })}
        </p>
      )}
      {!shown.length && (
        <p class="muted" data-testid="sg-nothing">
          {t('sg.nothing')}
        </p>
      )}
    </div>
  );
}

export function SuggestionCard({
  group,
  open,
  onToggle,
}: {
  group: Suggestion;
  open: boolean;
  onToggle: (clickCount: number) => void;
}) {
  const tick = watchStore((s) => s.tick);
  const basket = watchStore((s) => s.basket);
  const hasBasket = basket.length > 0;
  const [allIds, setAllIds] = useState<number[] | null>(null);
  const [items, setItems] = useState<Items | null>(null);
  const [ticked, setTicked] = useState<Set<number>>(new Set());
  const [anchor, setAnchor] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const head = useRef<HTMLDivElement>(null);
  const metric = watchStore((s) => s.metric);
  const canDelete = !group.noDelete;
  const listed = listedOf(group, metric);

  // The full id list is only needed to tell what is already in a non-empty basket.
  useEffect(() => {
    if (!hasBasket || !canDelete) {
      setAllIds(null);
      return;
    }
    let gone = false;
    api.suggestionItems(group.id, 0).then(
      (r: Items) => !gone && setAllIds(Array.isArray(r?.ids) ? r.ids : []),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [group.id, tick, hasBasket, canDelete]);

  useEffect(() => {
    if (!open) {
      setItems(null);
      return;
    }
    let gone = false;
    api.suggestionItems(group.id, OPEN_ROWS).then(
      (r: Items) => {
        if (gone || !r) return;
        setItems(r);
        const listed = new Set((r.rows ?? []).map((x) => x.id));
        setTicked((tk) => new Set([...tk].filter((id) => listed.has(id))));
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [group.id, open, tick]);

  const fetchIds = async (): Promise<number[]> => {
    if (allIds) return allIds;
    const r: Items = await api.suggestionItems(group.id, 0);
    return Array.isArray(r?.ids) ? r.ids : [];
  };
  const add = addButtonState(allIds, basket, t('basket.add'));
  const onAdd = async () => {
    setBusy(true);
    try {
      await addToBasket(add.toAdd ?? (await fetchIds()));
    } catch {
      /* the ids could not be fetched: nothing was added */
    } finally {
      setBusy(false);
    }
  };

  const rows = items?.rows ?? [];
  const order = rows.map((r) => r.id);
  const tickedIds = order.filter((id) => ticked.has(id));
  const inBasket = new Set(basket);
  const groupInBasket = (allIds ?? []).filter((id) => inBasket.has(id)).length;
  const clickRow = (id: number, shift: boolean) => {
    if (!canDelete) return;
    setTicked(tickRange(order, ticked, anchor, id, shift));
    setAnchor(id);
  };

  return (
    <section class={`sg-card risk-border-${group.risk}`} data-testid="sg-card" data-rule={group.id}>
      <div
        ref={head}
        class="sg-head"
        data-testid="sg-card-head"
        onClick={(e) => head.current && !fromControl(e.target, head.current) && onToggle(e.detail)}
      >
        <button
          type="button"
          class="icon-btn sg-chev"
          aria-expanded={open}
          title={open ? t('common.collapse') : t('sg.toggleOpen')}
          data-testid="sg-chevron"
          onClick={(e) => onToggle(e.detail)}
        >
          <Icon name="chevron" />
        </button>
        <div class="sg-what">
          <div class="sg-title">
            <b>{group.title}</b> <RiskChip risk={group.risk} />
          </div>
          <p class="sg-explain">{group.explain}</p>
          {group.evidence && <p class="muted">{t('sg.evidence', { e: group.evidence })}</p>}
          {sharedWorthNoting(group.shared, group.total) && (
            <p class="rich-note" data-testid="sg-shared">
              <RichText
                text={t('sg.shared', {
                  shared: sizeText(group.shared ?? 0),
                  est: group.estimated ? t('del.sampled') : '',
                })}
              />
            </p>
          )}
          {group.link === 'dupes-models' && (
            <button
              type="button"
              class="btn btn-sm"
              data-testid="sg-model-dupes"
              onClick={() => setState({ tab: 'dupes', dupesModels: true })}
            >
              {t('sg.modelDupes')}
            </button>
          )}
        </div>
        <div class="sg-size" data-testid="sg-size">
          {group.freed != null && canDelete ? (
            <>
              <span class="muted">{t('home.reclaimHonest')}</span>
              <b class="sg-num" data-testid="sg-freed">
                {sizeText(group.freed)}
              </b>
              <span class="muted">
                {t('sg.count', {
                  count: group.count,
                  listed: group.freed < listed ? t('sg.listed', { size: sizeText(listed) }) : '',
                })}
              </span>
            </>
          ) : (
            <>
              <b class="sg-num" data-testid="sg-total">
                {sizeText(listed)}
              </b>
              <span class="muted">{t('sg.countOnly', { count: group.count })}</span>
            </>
          )}
        </div>
        <div class="sg-actions">
          {canDelete ? (
            <>
              <button
                type="button"
                class="btn btn-sm btn-primary"
                disabled={busy || add.disabled}
                data-testid="sg-add"
                onClick={() => void onAdd()}
              >
                {busy ? (
                  <>
                    <span class="spinner" aria-hidden="true" />
                    {t('sg.adding')}
                  </>
                ) : (
                  add.text
                )}
              </button>
              <UndoAddButton ids={add.inBasket} all={add.disabled} />
              <KeepButton ids={fetchIds} kept={false} />
            </>
          ) : (
            <span class="sg-nodelete" title={t('sg.noDeleteTip')} data-testid="sg-nodelete">
              {t('sg.noDelete')}
            </span>
          )}
        </div>
      </div>
      {open && items && (
        <div class="sg-items" data-testid="sg-items">
          {rows.map((r) => (
            <div
              key={r.id}
              class={ticked.has(r.id) ? 'sg-row ticked' : 'sg-row'}
              aria-disabled={!canDelete}
              data-testid="sg-row"
              data-id={r.id}
              onClick={(e) => {
                const el = e.target as HTMLElement;
                if (el.closest('button') || el.tagName === 'INPUT') return;
                clickRow(r.id, e.shiftKey);
              }}
            >
              <input
                type="checkbox"
                checked={ticked.has(r.id)}
                disabled={!canDelete}
                data-testid="sg-tick"
                onClick={(e) => clickRow(r.id, e.shiftKey)}
              />
              <ItemLine
                row={r}
                action={
                  <>
                    {inBasket.has(r.id) && <span class="badge">{t('sg.inBasket')}</span>}
                    <KeepButton ids={[r.id]} kept={r.tag === 1 || r.kept} />
                  </>
                }
              />
            </div>
          ))}
          {items.total > rows.length && (
            <p class="muted" data-testid="sg-more">
              {t('sg.more', { count: items.total - rows.length })}
            </p>
          )}
          <div class="sg-foot">
            <button
              type="button"
              class="link-btn"
              disabled={!canDelete}
              data-testid="sg-all"
              onClick={() => setTicked(new Set(order))}
            >
              {t('sg.all')}
            </button>
            <button
              type="button"
              class="link-btn"
              disabled={!tickedIds.length}
              data-testid="sg-none"
              onClick={() => setTicked(new Set())}
            >
              {t('sg.none')}
            </button>
            <span class="muted" data-testid="sg-checked">
              {t('sg.checked', { n: tickedIds.length, total: rows.length })}
            </span>
            <button
              type="button"
              class="btn btn-sm"
              disabled={!tickedIds.length || !canDelete}
              data-testid="sg-add-checked"
              onClick={() => void addToBasket(tickedIds)}
            >
              {t('sg.addChecked', { count: tickedIds.length })}
            </button>
            <KeepButton ids={tickedIds} kept={false} disabled={!tickedIds.length} />
            {groupInBasket > 0 && (
              <span class="muted" data-testid="sg-group-in-basket">
                {t('sg.groupInBasket', { count: groupInBasket })}
              </span>
            )}
          </div>
        </div>
      )}
    </section>
  );
}
