import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type Metric } from '../client';
import { t } from '../i18n/runtime';
import { countText, dateTimeText, durationText, shareText, sizeText, whenText } from '../i18n/format';
import { EtaEstimator } from '../i18n/eta';
import { driveOf, splitPath } from '../paths';
import {
  dismissFor,
  goBack,
  goForward,
  goUp,
  isDismissed,
  navigateTo,
  openScan,
  setMetric,
  setState,
  watchStore,
} from '../store';
import { RichText } from '../widgets/RichText';
import { FolderGlyph, Icon } from '../widgets/icons';
import { panel } from './slots';
import type { Row } from './rows';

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

/** Reopens the program with administrator rights; hidden where the platform cannot elevate. */
export function AdminOffer({ compact = false, quiet = false }: { compact?: boolean; quiet?: boolean }) {
  const elevated = watchStore((s) => s.elevated);
  const canElevate = watchStore((s) => s.canElevate);
  const root = watchStore((s) => s.root);
  if (elevated || !canElevate) return null;
  const go = () => api.restartAsAdmin(root).catch((e) => console.warn(`restart as admin: ${e}`));
  if (quiet)
    return (
      <button class="link-btn admin-quiet" title={t('scan.adminTip')} data-testid="admin-offer" onClick={go}>
        {t('scan.adminQuiet')}
      </button>
    );
  return (
    <button
      class={compact ? 'btn btn-sm admin-btn' : 'btn admin-btn'}
      title={t('scan.adminTip')}
      data-testid="admin-offer"
      onClick={go}
    >
      <Icon name="shield" />
      {t('scan.admin')}
    </button>
  );
}

export function Breadcrumbs() {
  const root = watchStore((s) => s.root);
  const current = watchStore((s) => s.current);
  const scanId = watchStore((s) => s.scanId);
  const [chain, setChain] = useState<{ id: number; name: string }[]>([]);
  useEffect(() => {
    if (scanId === null) return;
    let gone = false;
    api.ancestors(current).then(
      (c) => !gone && setChain(Array.isArray(c) ? c : []),
      () => !gone && setChain([]),
    );
    return () => {
      gone = true;
    };
  }, [current, scanId]);
  if (!root) return null;
  const segs = splitPath(root);
  const outside = segs.slice(0, -1);
  const rootLabel = segs[segs.length - 1] ?? root;
  return (
    <nav class="crumbs" aria-label={t('top.path')} data-testid="breadcrumbs">
      {outside.map((s, i) => (
        <span key={`o${i}`} class="crumb-outside muted" title={t('top.outside')}>
          {s}
          <Icon name="chevron" size={12} />
        </span>
      ))}
      {chain.map((a, i) => {
        const last = i === chain.length - 1;
        return (
          <span key={a.id} class="crumb-wrap">
            {i > 0 && <Icon name="chevron" size={12} />}
            <button
              class={last ? 'crumb current' : 'crumb'}
              disabled={last}
              data-testid="crumb"
              onClick={() => navigateTo(a.id)}
            >
              {i === 0 ? rootLabel : a.name}
            </button>
          </span>
        );
      })}
    </nav>
  );
}

export function TopBar() {
  const histIndex = watchStore((s) => s.histIndex);
  const histLen = watchStore((s) => s.history.length);
  const current = watchStore((s) => s.current);
  const root = watchStore((s) => s.root);
  const running = watchStore((s) => !!s.progress && !s.progress.done);
  return (
    <header class="top-bar" data-testid="top-bar">
      <div class="nav-group">
        <button
          class="icon-btn"
          title={t('top.home')}
          aria-label={t('top.home')}
          data-testid="top-home"
          onClick={() => setState({ view: 'home' })}
        >
          <Icon name="home" />
        </button>
        <span class="divider" />
        <button
          class="icon-btn"
          title={t('top.back')}
          aria-label={t('top.back')}
          data-testid="top-back"
          disabled={histIndex <= 0}
          onClick={goBack}
        >
          <Icon name="back" />
        </button>
        <button
          class="icon-btn"
          title={t('top.fwd')}
          aria-label={t('top.fwd')}
          data-testid="top-fwd"
          disabled={histIndex >= histLen - 1}
          onClick={goForward}
        >
          <Icon name="forward" />
        </button>
        <button
          class="icon-btn"
          title={t('top.up')}
          aria-label={t('top.up')}
          data-testid="top-up"
          disabled={current === 0}
          onClick={() => void goUp()}
        >
          <Icon name="up" />
        </button>
      </div>
      <Breadcrumbs />
      <span class="spacer" />
      <button
        class="btn"
        title={t('top.rescan')}
        data-testid="top-rescan"
        disabled={!root || running}
        onClick={() => root && void openScan(root)}
      >
        <Icon name="refresh" />
        {t('top.rescan')}
      </button>
      <button
        class="btn btn-quiet"
        title={t('top.settingsTip')}
        data-testid="top-settings"
        onClick={() => setState({ dialog: { kind: 'settings' } })}
      >
        <Icon name="gear" />
        {t('top.settings')}
      </button>
    </header>
  );
}

let eta: { scanId: number; est: EtaEstimator } | null = null;

export function ScanStrip() {
  const p = watchStore((s) => s.progress);
  const root = watchStore((s) => s.root);
  if (p && p.done) return null;
  if (!p)
    return (
      <div class="scan-strip" role="status" data-testid="scan-strip">
        <div class="bar-indet">
          <span />
        </div>
        <div class="strip-row">
          <b>{t('scan.starting', { root: root ?? '' })}</b>
        </div>
      </div>
    );
  let pct: number | null = null;
  let etaText = '';
  if (p.workTotal > 0) {
    if (!eta || eta.scanId !== p.scanId) eta = { scanId: p.scanId, est: new EtaEstimator() };
    const r = eta.est.update(p.elapsedMs, p.workDone || 0, p.workTotal);
    pct = r.pct;
    etaText = r.text;
  }
  const current = p.current || '…';
  return (
    <div class="scan-strip" role="status" data-testid="scan-strip">
      {pct === null ? (
        <div class="bar-indet">
          <span />
        </div>
      ) : (
        <div
          class="bar-det"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct}
          aria-label={t('scan.progressLabel')}
        >
          <span style={{ width: `${pct}%` }} />
        </div>
      )}
      <div class="strip-row" aria-live="polite">
        <b>{t('scan.scanning')}</b>
        {pct !== null && (
          <span class="strip-pct" data-testid="scan-pct">
            <b class="big">{pct}</b>%<span class="muted">{etaText}</span>
          </span>
        )}
        {p.lowLoad && (
          <span class="chip chip-good" title={t('scan.lowLoadTip')}>
            {t('scan.lowLoad')}
          </span>
        )}
        <Fact label={t('common.files')} value={countText(p.files)} />
        <Fact label={t('common.folders')} value={countText(p.dirs)} />
        <Fact label={t('scan.totalSize')} value={sizeText(p.bytes)} />
        <Fact label={t('scan.speed')} value={t('scan.speedValue', { n: countText(Math.round(p.filesPerSec || 0)) })} />
        <Fact label={t('scan.elapsed')} value={durationText(p.elapsedMs)} />
        <span class="strip-current" title={current}>
          <span class="muted">{t('scan.current')}</span> {current}
        </span>
        <AdminOffer compact />
        <button
          class="btn btn-sm btn-quiet danger-text"
          data-testid="scan-cancel"
          onClick={() => api.cancelScan().catch(() => {})}
        >
          <Icon name="close" />
          {t('common.cancel')}
        </button>
      </div>
    </div>
  );
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <span class="fact">
      <span class="muted">{label}</span> <b>{value}</b>
    </span>
  );
}

function BannerCloseButton({ k }: { k: string }) {
  return (
    <button
      class="icon-btn"
      aria-label={t('banner.close')}
      title={t('banner.closeTip')}
      data-testid={`banner-close-${k}`}
      onClick={() => dismissFor(k)}
    >
      <Icon name="close" />
    </button>
  );
}

export function SavedScanBanner() {
  const p = watchStore((s) => s.progress);
  const root = watchStore((s) => s.root);
  const dismissed = isDismissed('saved');
  if (dismissed || !p || p.mode !== 'saved' || !p.scannedAt || !root) return null;
  return (
    <div class="banner banner-note" data-testid="banner-saved">
      <span class="banner-text">
        <RichText text={t('saved.banner', { when: whenText(p.scannedAt), dur: durationText(p.elapsedMs) })} />
      </span>
      <button class="btn btn-sm" onClick={() => void openScan(root)}>
        {t('top.rescan')}
      </button>
      <BannerCloseButton k="saved" />
    </div>
  );
}

export function LostRootBanner() {
  const p = watchStore((s) => s.progress);
  const root = watchStore((s) => s.root);
  if (!p || !p.done || !p.lost || !root) return null;
  return (
    <div class="banner banner-alert" role="alert" data-testid="banner-lost">
      <Icon name="warning" />
      <span class="banner-text">
        <RichText text={t('lost.banner', { root })} />
      </span>
      <button class="btn btn-sm" onClick={() => void openScan(root)}>
        {t('top.rescan')}
      </button>
    </div>
  );
}

/** The latest comparison with the previous scan of the same root, or null while there is none. */
export function useChangesPoller(): any {
  // eslint-disable-line @typescript-eslint/no-explicit-any
  const done = watchStore((s) => !!s.progress?.done);
  const tick = watchStore((s) => s.tick);
  const scanId = watchStore((s) => s.scanId);
  const [diff, setDiff] = useState<unknown>(null);
  useEffect(() => {
    if (!done) {
      setDiff(null);
      return;
    }
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let nones = 0;
    const ask = () => {
      api.scanChanges().then(
        (d) => {
          if (gone) return;
          setDiff(d);
          if (d?.state === 'computing') timer = setTimeout(ask, 800);
          else if (d?.state === 'none' && ++nones < 6) timer = setTimeout(ask, 800);
        },
        () => {},
      );
    };
    ask();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
    };
  }, [done, tick, scanId]);
  return diff;
}

function signedSize(delta: number): string {
  return (delta >= 0 ? '+' : '\u2212') + sizeText(Math.abs(delta));
}

export function ChangesBanner() {
  const d = useChangesPoller();
  const tab = watchStore((s) => s.tab);
  const dismissed = isDismissed('changes');
  if (dismissed || !d || d.state !== 'ready' || d.prevAt == null || d.delta == null) return null;
  const added = d.addedFiles ?? 0;
  const removed = d.removedFiles ?? 0;
  const resized = d.resizedFiles ?? 0;
  if (d.delta === 0 && !added && !removed && !resized) return null;
  return (
    <div class="banner banner-note" data-testid="banner-changes">
      <span class="banner-text">
        {t('chg.vsLast', { when: whenText(d.prevAt) })}{' '}
        <b class={d.delta > 0 ? 'delta-grow' : 'delta-shrink'}>{signedSize(d.delta)}</b>{' '}
        <span class="muted">{t('chg.counts', { added, removed, resized })}</span>
      </span>
      {tab !== 'changes' && panel('tab.changes') && (
        <button class="btn btn-sm" onClick={() => setState({ tab: 'changes' })}>
          {t('chg.see')}
        </button>
      )}
      <BannerCloseButton k="changes" />
    </div>
  );
}

const GIB = 1073741824;

export function hiddenBannerShown(sum: { used: number; gap: number } | null | undefined): boolean {
  return !!sum && sum.gap >= Math.max(GIB, 0.03 * sum.used);
}

export function HiddenSpaceBanner() {
  const done = watchStore((s) => !!s.progress?.done);
  const tick = watchStore((s) => s.tick);
  const dismissed = isDismissed('hidden');
  const [sum, setSum] = useState<any>(null); // eslint-disable-line @typescript-eslint/no-explicit-any
  useEffect(() => {
    if (!done) return;
    api.hiddenSpace().then(
      (r) => setSum(r?.summary ?? null),
      () => setSum(null),
    );
  }, [done, tick]);
  if (dismissed || !done || !hiddenBannerShown(sum)) return null;
  const text = t('hid.banner', {
    drive: sum.drive,
    used: sizeText(sum.used),
    found: sizeText((sum.scanned ?? 0) - (sum.doubleCounted ?? 0)),
    gap: sizeText(sum.gap),
  });
  return (
    <div class="banner banner-warn" data-testid="banner-hidden">
      <span class="banner-text">
        <RichText text={text} />
      </span>
      {panel('tab.analysis') && (
        <button class="btn btn-sm" onClick={() => setState({ tab: 'analysis', analysisSub: 'hidden' })}>
          {t('hid.see')}
        </button>
      )}
      <BannerCloseButton k="hidden" />
    </div>
  );
}

const TABS = ['map', 'suggest', 'analysis', 'dupes', 'changes'] as const;

export function SubBar() {
  const tab = watchStore((s) => s.tab);
  const search = watchStore((s) => s.search);
  const mapKind = watchStore((s) => s.mapKind);
  const metric = watchStore((s) => s.metric);
  const mode = watchStore((s) => s.mode);
  // A tab is offered once its panel exists; the map tab always is, for the folder list.
  const tabs: string[] = TABS.filter((x) => x === 'map' || panel(`tab.${x}`));
  if (search) tabs.push('search');
  const metrics: { v: Metric; label: string; tip: string }[] = [
    { v: 'size', label: t('metric.size'), tip: t('metric.sizeTip') },
    ...(mode === 'advanced' ? [{ v: 'alloc' as Metric, label: t('metric.alloc'), tip: t('metric.allocTip') }] : []),
    { v: 'files', label: t('metric.files'), tip: t('metric.filesTip') },
  ];
  return (
    <div class="sub-bar" data-testid="sub-bar">
      <div role="tablist" class="tabs">
        {tabs.map((x) => (
          <button
            key={x}
            role="tab"
            aria-selected={tab === x}
            class={tab === x ? 'tab on' : 'tab'}
            data-testid={`tab-${x}`}
            onClick={() => setState({ tab: x })}
          >
            {t(`tab.${x}`)}
          </button>
        ))}
      </div>
      <span class="spacer" />
      {tab === 'map' && (panel('map.treemap') || panel('map.sunburst')) && (
        <>
          <span class="muted">{t('map.chartLabel')}</span>
          <div class="seg" role="radiogroup" aria-label={t('map.chart')}>
            {(['treemap', 'sunburst'] as const).map((k) => (
              <label key={k} class={mapKind === k ? 'on' : ''}>
                <input
                  type="radio"
                  name="map-kind"
                  checked={mapKind === k}
                  onChange={() => {
                    localStorage.setItem('kvq.mapKind', k);
                    setState({ mapKind: k });
                  }}
                />
                {t(`map.kind.${k}`)}
              </label>
            ))}
          </div>
        </>
      )}
      <span class="muted">{t('map.viewLabel')}</span>
      <div class="seg" role="radiogroup" aria-label={t('map.view')} data-testid="metric-switch">
        {metrics.map((m) => (
          <label key={m.v} class={metric === m.v ? 'on' : ''} title={m.tip} data-testid={`metric-${m.v}`}>
            <input type="radio" name="metric" checked={metric === m.v} onChange={() => setMetric(m.v)} />
            {m.label}
          </label>
        ))}
      </div>
    </div>
  );
}

export function SummaryBar() {
  const current = watchStore((s) => s.current);
  const scanId = watchStore((s) => s.scanId);
  const tick = watchStore((s) => s.tick);
  const mode = watchStore((s) => s.mode);
  const [info, setInfo] = useState<Row | null>(null);
  const [top5, setTop5] = useState<{ sum: number; total: number } | null>(null);
  const req = useRef(0);
  useEffect(() => {
    if (scanId === null) return;
    const n = ++req.current;
    api.nodeInfo(current).then(
      (r: Row) => n === req.current && setInfo(r),
      () => {},
    );
    api.children(current, 'size', true, 0, 0).then(
      (p) => n === req.current && setTop5({ sum: p.top5Sum, total: p.total }),
      () => n === req.current && setTop5(null),
    );
  }, [current, scanId, tick]);
  if (!info) return <div class="summary-bar" aria-label={t('sum.label')} data-testid="summary-bar" />;
  return (
    <div class="summary-bar" aria-label={t('sum.label')} data-testid="summary-bar">
      <FolderGlyph open />
      <b class="sum-name">{info.name}</b>
      <span>
        {t('col.size')} <strong>{sizeText(info.size)}</strong>
      </span>
      {mode === 'advanced' && (
        <span>
          {t('metric.alloc')} {sizeText(info.alloc)}
        </span>
      )}
      <span>
        {t('common.files')} {countText(info.files)}
      </span>
      {mode === 'advanced' && (
        <span>
          {t('common.folders')} {countText(info.dirs)}
        </span>
      )}
      <span>
        {t('sum.modified')} {dateTimeText(info.mtime)}
      </span>
      {top5 && top5.total > 5 && info.size > 0 && (
        <span title={t('sum.top5Tip')} data-testid="sum-top5">
          {t('sum.top5')} <b>{shareText(top5.sum, info.size)}</b>
        </span>
      )}
    </div>
  );
}

export function StatusBar() {
  const p = watchStore((s) => s.progress);
  const root = watchStore((s) => s.root);
  const tick = watchStore((s) => s.tick);
  const mode = watchStore((s) => s.mode);
  const elevated = watchStore((s) => s.elevated);
  const scanId = watchStore((s) => s.scanId);
  const done = !!p?.done;
  const [rootInfo, setRootInfo] = useState<Row | null>(null);
  const [free, setFree] = useState<{ drive: string; free: number } | null>(null);
  const req = useRef(0);
  // The root's facts of the last tick stay until the next answer: the progress record would show
  // the totals from before later deletions and refreshes.
  useEffect(() => setRootInfo(null), [done, scanId]);
  useEffect(() => {
    if (!done) return;
    const n = ++req.current;
    api.nodeInfo(0).then(
      (r: Row) => n === req.current && setRootInfo(r),
      () => {},
    );
  }, [done, tick, scanId]);
  useEffect(() => {
    setFree(null);
    if (!done || !root) return;
    let gone = false;
    // The drive of the root comes from the mount table, as the home view shows it.
    api.driveRoots().then(
      (ds) => {
        const d = driveOf(root, Array.isArray(ds) ? ds : []);
        if (!d || d.kind === 'network' || gone) return;
        api.volumeInfo(d.root).then(
          (v) => !gone && v?.ready && setFree({ drive: d.letter, free: v.free }),
          () => {},
        );
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [root, done, tick]);
  const dur = p ? durationText(p.elapsedMs) : '';
  const state = !p
    ? t('sb.ready')
    : !p.done
      ? t('sb.scanning', { dur })
      : p.cancelled
        ? t('sb.stopped', { dur })
        : t('sb.done', { dur });
  const files = done && rootInfo ? rootInfo.files : p?.files;
  const dirs = done && rootInfo ? rootInfo.dirs : p?.dirs;
  const bytes = done && rootInfo ? rootInfo.size : p?.bytes;
  return (
    <footer class="status-bar" data-testid="status-bar">
      <span data-testid="sb-state">{state}</span>
      {p && (
        <>
          <span class="sep" />
          <span>{t('sb.files', { count: files ?? 0 })}</span>
          {mode === 'advanced' && <span>{t('sb.dirs', { count: dirs ?? 0 })}</span>}
          <span>{t('sb.total', { size: sizeText(bytes ?? 0) })}</span>
        </>
      )}
      {p?.excluded > 0 && (
        <>
          <span class="sep" />
          <span title={t('sb.excludedTip')}>{t('sb.excluded', { count: p.excluded })}</span>
        </>
      )}
      {p?.errors > 0 && (
        <>
          <span class="sep" />
          <span class="warn-ink" title={p.lost ? t('sb.lostTip') : t('sb.deniedTip')}>
            <Icon name="warning" size={13} />
            {p.lost ? t('sb.errLost', { count: p.errors }) : t('sb.errDenied', { count: p.errors })}
          </span>
        </>
      )}
      <span class="spacer" />
      {free && <span data-testid="sb-free">{t('sb.free', { drive: free.drive, free: sizeText(free.free) })}</span>}
      {root && (
        <span class="sb-root" title={root}>
          {root}
        </span>
      )}
      {p?.mode === 'mft' && (
        <span class="badge badge-good" title={t('sb.mftTip')}>
          {t('sb.mft')}
        </span>
      )}
      {!elevated && done && <AdminOffer compact quiet={!p?.slow} />}
      {mode === 'advanced' && (
        <span class={elevated ? 'good-ink' : ''} title={t('sb.permTip')}>
          <Icon name="shield" size={13} />
          {elevated ? t('sb.admin') : t('sb.normal')}
        </span>
      )}
    </footer>
  );
}
