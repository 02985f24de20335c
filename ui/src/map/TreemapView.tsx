import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { exposeAutomation } from '../automation';
import { api, type Metric } from '../client';
import { categoryColor, categoryLabel } from '../explorer/palette';
import { countText, shareText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { bytesLabel, bytesOf } from '../measure';
import { getState, isDark, navigateTo, selectItem, setState, takeNavigationMark, watchStore } from '../store';
import { KIND_FILE, KIND_MERGED, type TmRect } from './decode';
import { drawBase, drawUpper, mergedLabel, prepareCanvas } from './draw';
import { hitTest, openTarget, outlineTargets, tipPosition } from './geometry';
import { MapLegend } from './MapLegend';
import { TreemapRequester, type Layout } from './requests';
import { useBoxSize } from './useBoxSize';

export interface MapPerf {
  lastTreemapMs: number | null;
  lastFetchMs: number | null;
  lastDrawMs: number | null;
  rects: number;
  samples: number[];
}

export const perf: MapPerf = { lastTreemapMs: null, lastFetchMs: null, lastDrawMs: null, rects: 0, samples: [] };

let rectsInUse: TmRect[] = [];
let upperBox: HTMLCanvasElement | null = null;
exposeAutomation({
  treemapRects: () => rectsInUse,
  treemapBox: () => {
    const b = upperBox?.getBoundingClientRect();
    return b ? { x: b.x, y: b.y, width: b.width, height: b.height } : null;
  },
  perf,
});

const ratioNow = () => (typeof window !== 'undefined' && window.devicePixelRatio) || 1;

/** The filter the map lights: the search's query while the map filter is on. */
export function mapQuery(s: { mapFilter: boolean; search: { query: unknown } | null }): unknown {
  return s.mapFilter && s.search ? s.search.query : null;
}

export function TreemapView() {
  const scanId = watchStore((s) => s.scanId);
  const current = watchStore((s) => s.current);
  const tick = watchStore((s) => s.tick);
  const scanning = watchStore((s) => !!s.progress && !s.progress.done);
  const metric = watchStore((s) => s.metric);
  const mapFilter = watchStore((s) => s.mapFilter);
  const search = watchStore((s) => s.search);
  const isolateCat = watchStore((s) => s.isolateCat);
  const dark = watchStore((s) => isDark(s));
  const selectedPath = watchStore((s) => s.selectedPath);
  const multi = watchStore((s) => s.multi);

  const box = useRef<HTMLDivElement>(null);
  const base = useRef<HTMLCanvasElement>(null);
  const upper = useRef<HTMLCanvasElement>(null);
  const { width, height } = useBoxSize(box);
  const [layout, setLayout] = useState<Layout | null>(null);
  const [point, setPoint] = useState<{ x: number; y: number } | null>(null);
  const [legendCat, setLegendCat] = useState<number | null>(null);
  const [hoverPath, setHoverPath] = useState<{ node: number; path: string } | null>(null);
  const [folder, setFolder] = useState<FolderFacts | null>(null);
  const pathReq = useRef(-1);
  const navStart = useRef<number | null>(null);

  const filter = mapQuery({ mapFilter, search });
  const key = `${metric}|${filter === null ? '' : JSON.stringify(filter)}`;

  const requester = useMemo(
    () =>
      new TreemapRequester(
        (w) => api.treemap(w.node, w.w, w.h, w.metric as never, w.filter),
        (l) => {
          perf.lastFetchMs = l.fetchMs;
          setLayout(l);
        },
      ),
    [],
  );
  useEffect(() => () => requester.dispose(), [requester]);

  useEffect(() => {
    if (scanId === null || width < 8 || height < 8) return;
    const mark = takeNavigationMark();
    if (mark !== null) navStart.current = mark;
    // The metric and the filter reach the request through its key.
    requester.update({ node: current, w: width, h: height, key, metric, filter }, scanning);
  }, [scanId, current, width, height, tick, scanning, key]);

  useEffect(() => {
    if (scanId === null) return;
    let gone = false;
    setFolder(null);
    api.nodeInfo(current).then(
      (r: FolderFacts) => !gone && setFolder(r),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [scanId, current, tick]);

  const shown = layout && layout.node === current ? layout : null;
  const atSize = shown && shown.w === width && shown.h === height ? shown.rects : [];
  rectsInUse = shown ? shown.rects : [];
  const isolate = legendCat ?? isolateCat;

  useLayoutEffect(() => {
    const c = base.current;
    if (!c || width <= 0 || height <= 0) return;
    const ctx = prepareCanvas(c, width, height, ratioNow());
    if (!ctx) return;
    const t0 = performance.now();
    const drawn = drawBase(ctx, shown ? shown.rects : [], {
      width,
      height,
      ratio: ratioNow(),
      dark,
      layoutW: shown ? shown.w : width,
      layoutH: shown ? shown.h : height,
      isolate,
      filesMetric: metric === 'files',
    });
    const now = performance.now();
    if (shown) {
      perf.lastDrawMs = now - t0;
      perf.rects = drawn;
      if (navStart.current !== null) {
        perf.lastTreemapMs = now - navStart.current;
        perf.samples.push(perf.lastTreemapMs);
        navStart.current = null;
      }
    }
  }, [shown, width, height, dark, isolate, metric]);

  const hovered = point ? hitTest(atSize, point.x, point.y) : null;
  const targets = useMemo(
    () => outlineTargets(atSize, current, selectedPath, multi),
    [atSize, current, selectedPath, multi],
  );

  useLayoutEffect(() => {
    const c = upper.current;
    upperBox = c;
    if (!c || width <= 0 || height <= 0) return;
    const ctx = prepareCanvas(c, width, height, ratioNow());
    if (!ctx) return;
    drawUpper(ctx, width, height, targets, hovered, targets.length > 0, dark);
  }, [targets, hovered, width, height, dark]);

  useEffect(() => {
    if (!hovered || hovered.node === pathReq.current) return;
    const n = hovered.node;
    pathReq.current = n;
    api.nodeInfo(n).then(
      (r: { path?: string }) => pathReq.current === n && setHoverPath({ node: n, path: String(r.path ?? '') }),
      () => {},
    );
  }, [hovered?.node]);

  const local = (e: MouseEvent) => {
    const b = (e.currentTarget as HTMLElement).getBoundingClientRect();
    return { x: e.clientX - b.left, y: e.clientY - b.top };
  };

  return (
    <div class="map-pane" data-testid="treemap-pane">
      <div class="map-box" ref={box} aria-label={t('map.label')}>
        <canvas ref={base} class="map-canvas" data-testid="treemap-canvas" />
        <canvas
          ref={upper}
          class="map-canvas map-upper"
          data-testid="treemap-upper"
          onMouseMove={(e) => setPoint(local(e))}
          onMouseLeave={() => setPoint(null)}
          onClick={(e) => {
            const p = local(e);
            const r = hitTest(atSize, p.x, p.y);
            if (!r) return;
            void selectItem(r.node, 'treemap', e.ctrlKey || e.metaKey || e.shiftKey ? 'toggle' : 'replace');
          }}
          onDblClick={(e) => {
            const p = local(e);
            const r = hitTest(atSize, p.x, p.y);
            const to = r && openTarget(r, current);
            if (to !== null && to !== undefined) navigateTo(to);
          }}
          onContextMenu={(e) => {
            e.preventDefault();
            const p = local(e);
            const r = hitTest(atSize, p.x, p.y);
            if (!r) return;
            const s = getState();
            const ids = s.multi.includes(r.node) ? s.multi : [r.node];
            if (!s.multi.includes(r.node)) void selectItem(r.node, 'treemap', 'replace');
            setState({ menu: { x: e.clientX, y: e.clientY, ids } });
          }}
        />
        {filter !== null && search && (
          <div class="tm-filter-banner" data-testid="tm-filter-banner">
            {t('tm.filterOnlyA')}
            <b>{search.label}</b>
            {t('tm.filterOnlyB')}
            <button type="button" class="link-btn" onClick={() => setState({ tab: 'search' })}>
              {t('tm.list')}
            </button>
            <button type="button" class="link-btn" onClick={() => setState({ mapFilter: false })}>
              {t('tm.showAll')}
            </button>
          </div>
        )}
        {shown && shown.rects.length === 0 && folder?.size === 0 && (
          <div class="tm-empty muted" data-testid="tm-empty">
            {t('tm.empty')}
          </div>
        )}
        {hovered && point && (
          <Tip
            r={hovered}
            point={point}
            width={width}
            height={height}
            path={hoverPath}
            folder={folder}
            metric={metric}
          />
        )}
      </div>
      <MapLegend kind="treemap" hovered={legendCat} onHover={setLegendCat} />
    </div>
  );
}

interface FolderFacts {
  size: number;
  alloc: number;
  files: number;
}

/** An item's share of the folder in the measure the map is drawn by, as the list gives it. */
export function shareOfFolder(r: TmRect, folder: FolderFacts, metric: Metric): string {
  if (metric === 'files') return shareText(r.kind === KIND_FILE ? 1 : r.count, folder.files);
  return shareText(r.size, bytesOf(folder, metric));
}

function Tip(props: {
  r: TmRect;
  point: { x: number; y: number };
  width: number;
  height: number;
  path: { node: number; path: string } | null;
  folder: FolderFacts | null;
  metric: Metric;
}) {
  const { r } = props;
  const pos = tipPosition(props.point.x, props.point.y, props.width, props.height);
  const path = props.path && props.path.node === r.node ? props.path.path : '…';
  const merged = r.kind === KIND_MERGED;
  const mark = r.mark === 1 ? t('tm.markedKeep') : r.mark === 2 ? t('tm.markedReview') : '';
  const label = categoryLabel(r.cat);
  return (
    <div class="tm-tip" data-testid="tm-tip" style={{ left: `${pos.left}px`, top: `${pos.top}px` }}>
      <div class="tm-tip-path" data-testid="tm-tip-path">
        {merged ? t('tm.aggTip', { path, label: mergedLabel(r) }) : path}
      </div>
      <dl class="tm-tip-facts">
        <dt>{bytesLabel(props.metric)}</dt>
        <dd data-testid="tm-tip-bytes">
          {sizeText(r.size)}
          {mark}
        </dd>
        <dt>{t('tm.shareOfFolder')}</dt>
        <dd data-testid="tm-tip-share">{props.folder ? shareOfFolder(r, props.folder, props.metric) : ''}</dd>
        <dt>{t('col.files')}</dt>
        <dd>{r.kind === KIND_FILE ? '1' : countText(r.count)}</dd>
        <dt>{t('tm.cat')}</dt>
        <dd>
          <span class="swatch" style={{ background: categoryColor(r.cat) }} />
          {r.kind === KIND_FILE || merged ? label : t('tm.mostly', { cat: label })}
        </dd>
      </dl>
    </div>
  );
}
