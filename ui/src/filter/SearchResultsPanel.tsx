import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type Metric } from '../client';
import { exposeAutomation } from '../automation';
import { t } from '../i18n/runtime';
import { dateText, sizeText } from '../i18n/format';
import { bytesOf } from '../measure';
import { categoryColor } from '../explorer/palette';
import { shownName } from '../names';
import { ExportButton } from '../export/ExportButton';
import { itemTable } from '../export/tables';
import { addToBasket, emptyFilter, getState, selectItem, setState, watchStore } from '../store';
import { CutName } from '../widgets/CutName';
import { TagChip } from '../widgets/TagChip';
import { FileGlyph, FolderGlyph, Icon } from '../widgets/icons';
import { applyFilter } from './apply';
import { addButtonState, BasketToggleButton, KeepButton, UndoAddButton } from './basketButtons';
import { LoosenHints } from './LoosenHints';
import './filter.css';

export interface ResultRow {
  id: number;
  name: string;
  folder: string;
  isDir: boolean;
  cat: number;
  size: number;
  alloc?: number;
  files: number;
  mtime: number;
  tag: number;
  kept: boolean;
}

interface Answer {
  total: number;
  totalSize: number;
  totalAlloc?: number;
  elapsedMs: number;
  rows: ResultRow[];
}

/** The name with the filter's text marked; pieces go in as text, never as markup. */
export function MarkedName({ name, text }: { name: string; text: string }) {
  return <CutName class="sr-name" name={name} mark={text} />;
}

function ResultLine({ row, text, metric }: { row: ResultRow; text: string; metric: Metric }) {
  const kept = row.tag === 1 || row.kept;
  return (
    <div
      class="sr-row cut-host"
      role="row"
      data-testid="sr-row"
      data-id={row.id}
      onClick={() => void selectItem(row.id, 'other', 'replace')}
      onContextMenu={(e) => {
        e.preventDefault();
        setState({ menu: { x: e.clientX, y: e.clientY, ids: [row.id] } });
      }}
    >
      {row.isDir ? <FolderGlyph /> : <FileGlyph color={categoryColor(row.cat)} />}
      <span class="sr-main">
        <MarkedName name={row.name} text={text} />
        <TagChip kind={row.tag || (row.kept ? 1 : 0)} />
      </span>
      <span class="sr-folder" title={shownName(row.folder)}>
        <bdi>{shownName(row.folder)}</bdi>
      </span>
      <span class="sr-date">{dateText(row.mtime)}</span>
      <span class="sr-size">{sizeText(bytesOf(row, metric))}</span>
      <button
        type="button"
        class="icon-btn"
        title={t('ctx.reveal')}
        aria-label={t('ctx.reveal')}
        data-testid="sr-reveal"
        onClick={(e) => {
          e.stopPropagation();
          api.revealItem(row.id).catch((err) => setState({ toast: String(err), toastAction: null }));
        }}
      >
        <Icon name="reveal" />
      </button>
      <BasketToggleButton id={row.id} stop icon />
      <KeepButton ids={[row.id]} kept={kept} />
    </div>
  );
}

export function SearchResultsPanel() {
  const search = watchStore((s) => s.search);
  const tick = watchStore((s) => s.tick);
  const text = watchStore((s) => s.filter.text);
  const basket = watchStore((s) => s.basket);
  const metric = watchStore((s) => s.metric);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);

  useEffect(() => {
    if (!search) return;
    const n = ++seq.current;
    const started = performance.now();
    api.search(search.query).then(
      (r: Answer) => {
        if (n !== seq.current) return;
        const roundTripMs = performance.now() - started;
        console.log(
          `search: ${search.label} -> ${r.total} hits, core ${Number(r.elapsedMs).toFixed(1)} ms, round trip ${roundTripMs.toFixed(1)} ms`,
        );
        exposeAutomation({
          lastSearch: { label: search.label, total: r.total, backendMs: r.elapsedMs, roundTripMs },
        });
        setAnswer(r);
        setError(null);
      },
      (e) => n === seq.current && setError(String(e)),
    );
  }, [search, tick]);

  if (!search)
    return (
      <div class="sr-panel" data-testid="search-results">
        <p class="sr-empty">{t('search.empty')}</p>
      </div>
    );

  const rows = answer?.rows ?? [];
  const ids = rows.map((r) => r.id);
  const add = addButtonState(answer ? ids : null, basket, t('search.addShown', { count: rows.length }));
  const none = !rows.length;
  return (
    <div class="sr-panel" data-testid="search-results">
      <div class="sr-head">
        <strong data-testid="sr-label">{t('search.label', { label: search.label })}</strong>
        {answer && (
          <span class="muted" data-testid="sr-found">
            {t('search.found', {
              count: answer.total,
              size: sizeText(bytesOf({ size: answer.totalSize, alloc: answer.totalAlloc }, metric)),
              ms: Math.round(answer.elapsedMs),
            })}
            {answer.total > rows.length && ' ' + t('search.biggest', { count: rows.length })}
          </span>
        )}
        <span class="spacer" />
        <button
          type="button"
          class="btn btn-sm"
          title={t('search.mapTip')}
          disabled={none}
          data-testid="sr-on-map"
          onClick={() => setState({ tab: 'map', mapFilter: true })}
        >
          {t('search.onMap')}
        </button>
        <button
          type="button"
          class="btn btn-sm"
          disabled={none || add.disabled}
          data-testid="sr-add"
          onClick={() => add.toAdd && void addToBasket(add.toAdd)}
        >
          {add.text}
        </button>
        <UndoAddButton ids={add.inBasket} all={add.disabled} />
        <KeepButton ids={ids} kept={false} disabled={none} />
        <ExportButton
          small
          testid="sr-export"
          source={() =>
            rows.length
              ? {
                  kind: 'table',
                  name: Array.from(t('search.exportName', { label: search.label }))
                    .slice(0, 40)
                    .join(''),
                  reportRoot: getState().current,
                  table: () => itemTable(t('tab.search'), rows),
                }
              : null
          }
        />
        <button
          type="button"
          class="btn btn-sm btn-quiet"
          data-testid="sr-clear"
          onClick={() => applyFilter(emptyFilter())}
        >
          {t('fbar.clear')}
        </button>
      </div>
      {error && (
        <p class="error-text" role="alert" data-testid="sr-error">
          {error}
        </p>
      )}
      {answer && none ? (
        <LoosenHints />
      ) : (
        <div class="sr-list" role="grid" data-testid="sr-list">
          {rows.map((r) => (
            <ResultLine key={r.id} row={r} text={text} metric={metric} />
          ))}
        </div>
      )}
    </div>
  );
}
