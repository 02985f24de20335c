import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { categoryColor, categoryLabel } from '../explorer/palette';
import { AdminOffer } from '../explorer/frame';
import { ExportButton } from '../export/ExportButton';
import { sizeText } from '../i18n/format';
import { cached, localeTag, t } from '../i18n/runtime';
import { shownName } from '../names';
import { copyPathsToClipboard, reveal, setState, watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { RichText } from '../widgets/RichText';
import {
  analysisMeasure,
  hiddenFigures,
  LIMITS,
  longPathsTable,
  measuredBytes,
  ownersTotals,
  progressFraction,
  type AgeRow,
  type CategoryRow,
  type DamageStatus,
  type HiddenRow,
  type HiddenSummary,
  type IdRowsPage,
  type ListRow,
  type LongPaths,
  type OwnersStatus,
  type OwnerRow,
  type SmallStuffResult,
} from './logic';
import { ItemListSection, openMenu, RankedFileList, RevealButton, ShareBar } from './common';
import { useAnswer } from './useAnswer';

const secsText = (ms: number | null) =>
  cached(
    `an1|${localeTag()}`,
    () => new Intl.NumberFormat(localeTag(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }),
  ).format((ms ?? 0) / 1000);

const asArray = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function ProgressBar({ fraction, testid }: { fraction: number; testid: string }) {
  return (
    <div class="an-progress" data-testid={testid}>
      <span style={{ width: `${(fraction * 100).toFixed(1)}%` }} />
    </div>
  );
}

export function TypesView({ folder }: { folder: number }) {
  const tick = watchStore((s) => s.tick);
  const measure = analysisMeasure(watchStore((s) => s.metric));
  const rows = useAnswer(() => api.analysisTypes(folder, measure).then(asArray<CategoryRow>), [folder, tick, measure]);
  const [open, setOpen] = useState<number | null>(null);
  useEffect(() => {
    if (rows && open === null && rows.length) setOpen(rows[0].cat);
  }, [rows]);
  if (!rows) return null;
  const max = rows.length ? rows[0].size : 0;
  return (
    <div class="an-view" data-testid="an-types">
      <p class="muted">{t('an.typesHint')}</p>
      {rows.map((r) => {
        const isOpen = open === r.cat;
        const extMax = r.exts.length ? r.exts[0].size : 0;
        return (
          <div key={r.cat} class="an-cat" data-testid="an-cat" data-cat={r.cat}>
            <div class="an-line">
              <button
                class="icon-btn an-chevron"
                title={t('an.extTip')}
                aria-expanded={isOpen}
                data-testid="an-cat-toggle"
                onClick={() => setOpen(isOpen ? null : r.cat)}
              >
                <span class={isOpen ? 'chev open' : 'chev'}>
                  <Icon name="chevron" size={14} />
                </span>
              </button>
              <span class="an-swatch" style={{ background: categoryColor(r.cat) }} />
              <b class="an-label">{categoryLabel(r.cat)}</b>
              <ShareBar value={r.size} max={max} color={categoryColor(r.cat)} />
              <span class="an-size">{sizeText(r.size)}</span>
              <span class="muted an-count">{t('an.nFiles', { count: r.files })}</span>
              <button
                class="link-btn"
                data-testid="an-cat-map"
                onClick={() => setState({ isolateCat: r.cat, tab: 'map' })}
              >
                {t('search.onMap')}
              </button>
            </div>
            {isOpen && (
              <div class="an-exts">
                {r.exts.map((e) => (
                  <div key={e.ext} class="an-line an-ext" data-testid="an-ext">
                    <span />
                    <span />
                    <span class="an-label">{e.ext ? `.${e.ext}` : t('an.noExt')}</span>
                    <ShareBar value={e.size} max={extMax} color={categoryColor(r.cat)} />
                    <span class="an-size">{sizeText(e.size)}</span>
                    <span class="muted an-count">{t('sg.countOnly', { count: e.files })}</span>
                  </div>
                ))}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

export function AgesView({ folder }: { folder: number }) {
  const tick = watchStore((s) => s.tick);
  const measure = analysisMeasure(watchStore((s) => s.metric));
  const rows = useAnswer(() => api.analysisAges(folder, measure).then(asArray<AgeRow>), [folder, tick, measure]);
  const [bucket, setBucket] = useState<number | null>(null);
  const top = useAnswer(
    bucket === null
      ? null
      : () => api.analysisTop(folder, LIMITS.ageTop, bucket, undefined, measure).then(asArray<ListRow>),
    [folder, tick, bucket, measure],
  );
  if (!rows) return null;
  const max = Math.max(0, ...rows.map((r) => r.size));
  return (
    <div class="an-view" data-testid="an-ages">
      <p class="muted">{t('an.agesHint')}</p>
      {rows.map((r, i) => (
        <button
          key={i}
          class={bucket === i ? 'an-line an-age on' : 'an-line an-age'}
          aria-pressed={bucket === i}
          data-testid="an-age"
          onClick={() => setBucket(i)}
        >
          <b class="an-label">{r.label}</b>
          <ShareBar value={r.size} max={max} color="var(--bar-top)" />
          <span class="an-size">{sizeText(r.size)}</span>
          <span class="muted an-count">{t('an.nFiles', { count: r.files })}</span>
        </button>
      ))}
      {bucket !== null && rows[bucket] && top && (
        <>
          <h3 class="an-heading" data-testid="an-biggest-of">
            {t('an.biggestOf', { label: rows[bucket].label })}
          </h3>
          <RankedFileList rows={top} measure={measure} />
        </>
      )}
    </div>
  );
}

export function TopFilesView({ folder }: { folder: number }) {
  const tick = watchStore((s) => s.tick);
  const measure = analysisMeasure(watchStore((s) => s.metric));
  const rows = useAnswer(
    () => api.analysisTop(folder, LIMITS.top, undefined, undefined, measure).then(asArray<ListRow>),
    [folder, tick, measure],
  );
  if (!rows) return null;
  return (
    <div class="an-view" data-testid="an-top">
      <p class="muted">{t('an.topHint')}</p>
      <RankedFileList rows={rows} measure={measure} />
    </div>
  );
}

export function LongPathsView({ folder }: { folder: number }) {
  const tick = watchStore((s) => s.tick);
  const measure = analysisMeasure(watchStore((s) => s.metric));
  const data = useAnswer(() => api.longPaths(folder, LIMITS.longPaths) as Promise<LongPaths>, [folder, tick]);
  if (!data) return null;
  const rows = asArray<LongPaths['rows'][number]>(data.rows);
  return (
    <div class="an-view" data-testid="an-long">
      <div class="an-long-head">
        <span data-testid="an-long-text">
          <RichText text={t('an.longText', { count: data.total })} />
        </span>
        {data.total > 0 && (
          <>
            <span class="spacer" />
            <button
              class="btn btn-sm"
              data-testid="an-copy-all"
              onClick={() => void copyPathsToClipboard(rows.map((r) => r.id))}
            >
              {t('an.copyAll')}
            </button>
            <ExportButton
              small
              testid="an-long-export"
              source={() => ({
                kind: 'table',
                name: t('an.long'),
                reportRoot: folder,
                table: () => longPathsTable(rows),
              })}
            />
          </>
        )}
      </div>
      {data.total === 0 && <p class="muted">{t('an.longNone')}</p>}
      <div class="an-long-rows">
        {rows.map((r) => (
          <div key={r.id} class="an-long-row" data-testid="an-long-row" onContextMenu={(e) => openMenu(e, r.id)}>
            <span class="an-len warn-ink" title={t('an.pathLenTip')}>
              {r.len}
            </span>
            <span class="an-cell-main">
              <span class="an-name">{shownName(r.name)}</span>
              <span class="an-path">{shownName(r.path)}</span>
            </span>
            <span class="an-size">{sizeText(measuredBytes(r, measure))}</span>
            <RevealButton id={r.id} />
            <button class="btn btn-sm" onClick={() => void copyPathsToClipboard([r.id])}>
              {t('ctx.copyPath')}
            </button>
          </div>
        ))}
      </div>
      {data.total > rows.length && (
        <p class="muted" data-testid="an-long-only">
          {t('an.longOnly', { count: rows.length })}
        </p>
      )}
    </div>
  );
}

type BrokenList = IdRowsPage<ListRow & { why?: string }>;

export function SmallStuffView({ folder }: { folder: number }) {
  const tick = watchStore((s) => s.tick);
  const small = useAnswer(() => api.smallStuff(folder, LIMITS.smallRows) as Promise<SmallStuffResult>, [folder, tick]);
  const [status, setStatus] = useState<DamageStatus | null>(null);
  const [list, setList] = useState<BrokenList | null>(null);
  const poll = useRef<{ seq: number; timer: ReturnType<typeof setTimeout> | null }>({ seq: 0, timer: null });

  const askStatus = () => {
    const p = poll.current;
    if (p.timer) clearTimeout(p.timer);
    p.timer = null;
    const n = ++p.seq;
    api.brokenStatus().then(
      (s: DamageStatus | null) => {
        if (n !== p.seq || !s) return;
        setStatus(s);
        if (s.running) p.timer = setTimeout(askStatus, LIMITS.brokenPollMs);
        else if (s.found !== null && s.found !== undefined)
          api.brokenList(LIMITS.smallRows).then(
            (l: BrokenList) => {
              if (n === p.seq) setList(l);
            },
            () => {},
          );
      },
      () => {},
    );
  };
  useEffect(askStatus, [tick]);
  useEffect(
    () => () => {
      const p = poll.current;
      p.seq++;
      if (p.timer) clearTimeout(p.timer);
    },
    [],
  );

  if (!small) return null;
  const running = !!status?.running;
  const checkable = Number(small.checkable ?? 0);
  const start = () => {
    setList(null);
    api.brokenStart(folder).then(askStatus, (e) => setState({ toast: failureText(e), toastAction: null }));
  };
  return (
    <div class="an-view" data-testid="an-small">
      <p class="muted">{t('small.intro')}</p>
      <ItemListSection
        title={t('filter.tpl.empty')}
        hint={t('small.emptyHint')}
        list={small.emptyDirs}
        review
        testid="an-empty-dirs"
      />
      <ItemListSection
        title={t('small.zero')}
        hint={t('small.zeroHint')}
        list={small.zeroFiles}
        testid="an-zero-files"
      />
      <section class="an-section" data-testid="an-broken">
        <div class="an-section-head">
          <b>{t('small.broken')}</b>
          {list && <span class="muted">{t('sg.countOnly', { count: list.total })}</span>}
        </div>
        <p class="muted an-hint">{t('small.brokenNote')}</p>
        <div class="an-line">
          {running ? (
            <button class="btn btn-sm" data-testid="an-broken-stop" onClick={() => api.brokenCancel().catch(() => {})}>
              {t('del.stop')}
            </button>
          ) : list ? (
            <button class="btn btn-sm btn-primary" data-testid="an-broken-start" onClick={start}>
              {t('small.recheck')}
            </button>
          ) : (
            <button class="btn btn-sm" data-testid="an-broken-start" disabled={checkable === 0} onClick={start}>
              {t('small.check', { count: checkable })}
            </button>
          )}
        </div>
        {running && status && (
          <>
            <ProgressBar fraction={progressFraction(status.done, status.total)} testid="an-broken-bar" />
            <p class="muted">
              {t('small.checking', { n: status.done, total: status.total, size: sizeText(status.readBytes) })}
            </p>
          </>
        )}
        {!running && status && status.found !== null && list && (
          <p class="muted" data-testid="an-broken-checked">
            {t('small.checked', { count: status.done, secs: secsText(status.elapsedMs) })}
          </p>
        )}
        {list && list.total > 0 && (
          <ItemListSection
            title={t('small.found')}
            hint={t('small.foundHint')}
            list={list}
            showWhy
            testid="an-broken-list"
          />
        )}
      </section>
    </div>
  );
}

function HiddenLine({ row, drive }: { row: HiddenRow; drive: string }) {
  // Rights the program already has are never asked for.
  const elevated = watchStore((s) => s.elevated);
  return (
    <div class="an-hidden-row" data-testid="an-hidden-row" data-key={row.key}>
      <span class="an-cell-main">
        <b>
          {row.title}
          {row.count > 0 && t('common.paren', { x: t('sg.countOnly', { count: row.count }) })}
        </b>
        <span class="muted">{row.explain}</span>
      </span>
      <span class="an-size">
        {row.size !== null && row.size !== undefined ? (
          sizeText(row.size)
        ) : row.needsAdmin && !elevated ? (
          <span class="muted">{t('hid.needsAdmin')}</span>
        ) : (
          '—'
        )}
      </span>
      {row.action && (
        <button
          class="btn btn-sm"
          data-testid="an-hidden-tool"
          onClick={() => api.openSystemTool(row.action, drive).catch((e) => setState({ error: failureText(e) }))}
        >
          {t(`hid.tool.${row.action}`)}
        </button>
      )}
      {row.id !== null && row.id !== undefined && row.inScan && (
        <button
          class="icon-btn"
          title={t('search.onMap')}
          aria-label={t('search.onMap')}
          onClick={() => {
            setState({ tab: 'map' });
            void reveal(row.id as number);
          }}
        >
          <Icon name="search" />
        </button>
      )}
    </div>
  );
}

export function HiddenSpaceView() {
  const tick = watchStore((s) => s.tick);
  const done = watchStore((s) => !!s.progress?.done);
  const root = watchStore((s) => s.root);
  // undefined: not answered yet; null: a failure or no summary for this scan.
  const [h, setH] = useState<HiddenSummary | null | undefined>(undefined);
  const seq = useRef(0);
  useEffect(() => {
    const n = ++seq.current;
    if (!done) return;
    api.hiddenSpace().then(
      (v: HiddenSummary | null) => n === seq.current && setH(v ?? null),
      () => n === seq.current && setH(null),
    );
  }, [tick, done]);
  useEffect(
    () => () => {
      seq.current++;
    },
    [],
  );
  if (h === undefined) return <p class="muted an-view">{t('common.loading')}</p>;
  if (h === null)
    return (
      <p class="an-view" data-testid="an-hidden-only-drive">
        {t('hid.onlyDrive', { root: root ?? '' })}
      </p>
    );
  const { gap, dbl, real } = hiddenFigures(h);
  const items = asArray<HiddenRow>(h.items);
  const whole = Math.max(0, real) + gap;
  return (
    <div class="an-view" data-testid="an-hidden">
      <div class="an-hidden-bar" aria-label={t('hid.barLabel')} role="img">
        <span class="an-hidden-real" style={{ flexGrow: whole > 0 ? Math.max(0, real) : 1 }} />
        <span class="an-hidden-gap" data-testid="an-hidden-gap" style={{ flexGrow: gap }} />
      </div>
      <p>
        <RichText text={t('hid.used', { drive: h.drive, used: sizeText(h.used), found: sizeText(h.scanned) })} />{' '}
        {dbl > 0 && <>{t('hid.dbl', { dbl: sizeText(dbl), real: sizeText(real) })} </>}
        {gap > 0 ? (
          <>
            {t('hid.gapA')}
            <b class="warn-ink">{sizeText(gap)}</b>
            {t('hid.gapB')}
          </>
        ) : (
          <span data-testid="an-hidden-more">{t('hid.more')}</span>
        )}{' '}
        {t('hid.noDelete')}
      </p>
      <h3 class="an-heading">{t('hid.unseen')}</h3>
      {items
        .filter((r) => !r.inScan)
        .map((r) => (
          <HiddenLine key={r.key} row={r} drive={h.drive} />
        ))}
      <div class="an-hidden-row an-hidden-other">
        <span class="an-cell-main">
          <b>{t('hid.other')}</b>
          <span class="muted">{t('hid.otherText')}</span>
        </span>
        <span class="an-size">{h.unexplained > 0 ? sizeText(h.unexplained) : '—'}</span>
        <AdminOffer compact quiet />
      </div>
      <h3 class="an-heading">{t('hid.windows')}</h3>
      {items
        .filter((r) => r.inScan)
        .map((r) => (
          <HiddenLine key={r.key} row={r} drive={h.drive} />
        ))}
    </div>
  );
}

export function OwnersView({ folder }: { folder: number }) {
  const scanId = watchStore((s) => s.scanId);
  const [status, setStatus] = useState<OwnersStatus | null>(null);
  const [owner, setOwner] = useState<number | null>(null);
  const [files, setFiles] = useState<ListRow[] | null>(null);
  const poll = useRef<{ seq: number; timer: ReturnType<typeof setTimeout> | null }>({ seq: 0, timer: null });

  const askStatus = () => {
    const p = poll.current;
    if (p.timer) clearTimeout(p.timer);
    p.timer = null;
    const n = ++p.seq;
    const after = (s: OwnersStatus | null) => {
      if (n !== p.seq) return;
      setStatus(s);
      if (s?.running) p.timer = setTimeout(askStatus, LIMITS.ownersPollMs);
    };
    api.ownersStatus().then(
      (s: OwnersStatus | null) => after(s ?? null),
      () => after(null),
    );
  };
  useEffect(() => {
    setStatus(null);
    setOwner(null);
    askStatus();
  }, [scanId]);
  useEffect(
    () => () => {
      const p = poll.current;
      p.seq++;
      if (p.timer) clearTimeout(p.timer);
    },
    [],
  );

  const result = status?.result ?? null;
  const running = !!status?.running;
  const fileSeq = useRef(0);
  useEffect(() => {
    const n = ++fileSeq.current;
    setFiles(null);
    if (owner === null || !result) return;
    api.ownerFiles(owner, LIMITS.ownerFiles).then(
      (rows) => n === fileSeq.current && setFiles(asArray<ListRow>(rows)),
      () => n === fileSeq.current && setFiles([]),
    );
  }, [owner, result]);

  const start = () => {
    setOwner(null);
    api.ownersStart(folder).then(askStatus, (e) => setState({ toast: failureText(e), toastAction: null }));
  };
  const ownerRows = result ? asArray<OwnerRow>(result.rows) : [];
  const totals = ownersTotals(ownerRows);
  const chosen = ownerRows.find((r) => r.owner === owner);
  return (
    <div class="an-view" data-testid="an-owners">
      <div class="an-line">
        <span class="muted">{t('ow.intro')}</span>
        <span class="spacer" />
        {running ? (
          <button class="btn btn-sm" data-testid="an-owners-stop" onClick={() => api.ownersCancel().catch(() => {})}>
            {t('del.stop')}
          </button>
        ) : (
          <button class="btn btn-sm btn-primary" data-testid="an-owners-start" onClick={start}>
            {result ? t('ow.again') : t('ow.start')}
          </button>
        )}
      </div>
      {running && status && (
        <>
          <ProgressBar fraction={progressFraction(status.done, status.total)} testid="an-owners-bar" />
          <p class="muted">{t('ow.reading', { n: status.done, total: status.total })}</p>
        </>
      )}
      {!running && result && (
        <>
          <p data-testid="an-owners-summary">
            {t('ow.summary', {
              count: totals.files,
              secs: secsText(status?.elapsedMs ?? 0),
              unreadable: result.unreadable > 0 ? t('ow.unreadable', { count: result.unreadable }) : '',
            })}
          </p>
          <div role="listbox" aria-label={t('ow.label')} class="an-owner-list">
            {ownerRows.map((r) => (
              <div
                key={r.owner}
                role="option"
                aria-selected={owner === r.owner}
                tabIndex={0}
                class={owner === r.owner ? 'an-line an-owner on' : 'an-line an-owner'}
                data-testid="an-owner"
                onClick={() => setOwner(owner === r.owner ? null : r.owner)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') {
                    e.preventDefault();
                    setOwner(owner === r.owner ? null : r.owner);
                  }
                }}
              >
                <b class="an-label">{shownName(r.name)}</b>
                <ShareBar value={r.bytes} max={totals.bytes} color="var(--bar-top)" />
                <span class="an-size">{sizeText(r.bytes)}</span>
                <span class="muted an-count">{t('an.nFiles', { count: r.files })}</span>
              </div>
            ))}
          </div>
        </>
      )}
      {chosen && files && (
        <>
          <h3 class="an-heading" data-testid="an-owner-biggest">
            {t('ow.biggest', { name: shownName(chosen.name), count: files.length })}
          </h3>
          <RankedFileList rows={files} />
        </>
      )}
    </div>
  );
}
