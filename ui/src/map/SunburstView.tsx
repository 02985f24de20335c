import { useEffect, useRef, useState } from 'preact/hooks';
import { exposeAutomation } from '../automation';
import { api } from '../client';
import { categoryColor } from '../explorer/palette';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { goUp, isDark, navigateTo, selectItem, setState, watchStore } from '../store';
import { arcKeyMove, arcPath, rings, type SunArc } from './geometry';
import { MapLegend, MERGED_ARC } from './MapLegend';
import { useBoxSize } from './useBoxSize';

let arcCount = 0;
exposeAutomation({ sunburstArcs: () => arcCount, sunburstMs: null });

export const sortArcs = (arcs: SunArc[]) =>
  [...arcs].sort((a, b) => (a.depth !== b.depth ? a.depth - b.depth : a.a0 - b.a0));

export function SunburstView() {
  const scanId = watchStore((s) => s.scanId);
  const current = watchStore((s) => s.current);
  const tick = watchStore((s) => s.tick);
  const metric = watchStore((s) => s.metric);
  const dark = watchStore((s) => isDark(s));
  const selected = watchStore((s) => s.selected);
  const isolateCat = watchStore((s) => s.isolateCat);
  const box = useRef<HTMLDivElement>(null);
  const { width, height } = useBoxSize(box);
  const [arcs, setArcs] = useState<SunArc[]>([]);
  const [focus, setFocus] = useState<number | null>(null);
  const [ringShown, setRingShown] = useState(false);
  const [tip, setTip] = useState<{ arc: SunArc; x: number; y: number } | null>(null);
  const [hover, setHover] = useState<number | null>(null);

  useEffect(() => {
    if (scanId === null) return;
    let gone = false;
    const t0 = performance.now();
    api.sunburst(current, 4, metric).then(
      (list: SunArc[]) => {
        if (gone) return;
        const sorted = sortArcs(Array.isArray(list) ? list : []);
        arcCount = sorted.length;
        setArcs(sorted);
        setFocus(null);
        setRingShown(false);
        requestAnimationFrame(() => {
          if (window.__kvq) window.__kvq.sunburstMs = Math.round(performance.now() - t0);
        });
      },
      (e) => !gone && console.warn('sunburst failed', String(e)),
    );
    return () => {
      gone = true;
    };
  }, [scanId, current, metric, tick]);

  const g = rings(width, height);
  const value = (v: number) => (metric === 'files' ? t('map.nFiles', { count: v }) : sizeText(v));
  const total = arcs.filter((a) => a.depth === 1).reduce((s, a) => s + a.value, 0);
  const label = (a: SunArc) => `${a.name} ${value(a.value)}`;

  const tipAt = (a: SunArc) => {
    const mid = (a.a0 + a.a1) / 2;
    const r = g.R0 + (a.depth - 0.5) * g.K;
    const ang = 2 * Math.PI * mid - Math.PI / 2;
    return { arc: a, x: g.cx + r * Math.cos(ang), y: g.cy + r * Math.sin(ang) };
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      const a = focus !== null ? arcs[focus] : null;
      if (!a || a.merged) return;
      e.stopPropagation();
      if (e.key === 'Enter' && a.dir) navigateTo(a.id);
      else void selectItem(a.id, 'sunburst', 'replace');
      return;
    }
    const to = arcKeyMove(arcs, focus, e.key);
    if (to === null) return;
    e.preventDefault();
    e.stopPropagation();
    setFocus(to);
    setRingShown(true);
    setTip(tipAt(arcs[to]));
  };

  const local = (e: MouseEvent) => {
    const b = box.current!.getBoundingClientRect();
    return { x: e.clientX - b.left, y: e.clientY - b.top };
  };
  const focused = focus !== null ? arcs[focus] : null;

  return (
    <div class="map-pane" data-testid="sunburst-pane">
      <div class="map-box" ref={box}>
        <svg
          class="sunburst"
          width={width}
          height={height}
          tabIndex={0}
          role="application"
          aria-label={t('sun.label')}
          aria-activedescendant={focused ? `sb-arc-${focus}` : undefined}
          data-testid="sunburst"
          onKeyDown={onKey}
          onFocus={() => {
            if (focus === null && arcs.length) {
              setFocus(0);
              setRingShown(true);
              setTip(tipAt(arcs[0]));
            }
          }}
          onBlur={() => {
            setRingShown(false);
            setTip(null);
          }}
          onMouseDown={() => setRingShown(false)}
          onMouseLeave={() => {
            setTip(null);
            setHover(null);
          }}
          onContextMenu={(e) => e.preventDefault()}
        >
          {arcs.map((a, i) => (
            <path
              key={`${a.id}-${a.depth}-${a.merged}`}
              id={`sb-arc-${i}`}
              d={arcPath(g, a.depth, a.a0, a.a1)}
              fill={a.merged ? (dark ? MERGED_ARC.dark : MERGED_ARC.light) : categoryColor(a.cat, dark)}
              class={`sb-arc${hover === i ? ' hot' : ''}${!a.merged && a.id === selected ? ' sb-sel' : ''}${
                isolateCat !== null && (a.merged || a.cat !== isolateCat) ? ' faded' : ''
              }`}
              fill-rule="evenodd"
              aria-label={label(a)}
              data-arc={i}
              onMouseMove={(e) => {
                const p = local(e);
                setHover(i);
                setTip({ arc: a, x: p.x, y: p.y });
              }}
              onClick={(e) => {
                if (a.merged) return;
                void selectItem(a.id, 'sunburst', e.ctrlKey || e.shiftKey ? 'toggle' : 'replace');
              }}
              onDblClick={() => a.dir && navigateTo(a.id)}
              onContextMenu={(e) => {
                e.preventDefault();
                if (a.merged) return;
                void selectItem(a.id, 'sunburst', 'replace');
                setState({ menu: { x: e.clientX, y: e.clientY, ids: [a.id] } });
              }}
            />
          ))}
          {ringShown && focused && (
            <path class="sb-focus" data-testid="sb-focus" d={arcPath(g, focused.depth, focused.a0, focused.a1)} />
          )}
          {g.R0 > 2 && (
            // The scan root has nothing above it, so its centre offers no way up.
            <g
              class={current === 0 ? 'sb-centre at-root' : 'sb-centre'}
              data-testid="sb-centre"
              onClick={current === 0 ? undefined : () => void goUp()}
              onMouseMove={() => {
                setTip(null);
                setHover(null);
              }}
            >
              {current !== 0 && <title>{t('sun.up')}</title>}
              <circle cx={g.cx} cy={g.cy} r={g.R0 - 2} />
              <text x={g.cx} y={current === 0 ? g.cy + 4 : g.cy - 4} class="sb-total" text-anchor="middle">
                {value(total)}
              </text>
              {current !== 0 && (
                <text x={g.cx} y={g.cy + 14} class="sb-hint" text-anchor="middle">
                  {t('sun.centerUp')}
                </text>
              )}
            </g>
          )}
        </svg>
        {tip && (
          <div
            class="tm-tip sb-tip"
            data-testid="sb-tip"
            style={{ left: `${Math.min(tip.x + 14, width - 240)}px`, top: `${Math.min(tip.y + 14, height - 60)}px` }}
          >
            <b>{tip.arc.name}</b>
            <div>
              {value(tip.arc.value)}
              {tip.arc.merged ? t('sun.merged') : tip.arc.dir ? t('sun.dirHint') : ''}
            </div>
          </div>
        )}
      </div>
      <MapLegend kind="sunburst" />
    </div>
  );
}
