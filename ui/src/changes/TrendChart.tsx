import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../client';
import { t } from '../i18n/runtime';
import { sizeText, whenText } from '../i18n/format';
import { isDark, watchStore } from '../store';
import { CHART_HEIGHT, chartGeometry, pickAfterKey, seriesColour, timeLabels, type TrendResult } from './chart';

/** The root's total and biggest folders over its earlier scans, as a line chart that is a slider. */
export function TrendChart() {
  const scanId = watchStore((s) => s.scanId);
  const tick = watchStore((s) => s.tick);
  const dark = watchStore(isDark);
  const [trend, setTrend] = useState<TrendResult | null>(null);
  const [failed, setFailed] = useState(false);
  const [picked, setPicked] = useState<number | null>(null);
  const [focused, setFocused] = useState(false);
  const [width, setWidth] = useState(600);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let gone = false;
    api.trend().then(
      (r: TrendResult) => {
        if (gone) return;
        setTrend(r);
        setFailed(false);
        setPicked(r.snaps.length ? r.snaps.length - 1 : null);
      },
      () => !gone && setFailed(true),
    );
    return () => {
      gone = true;
    };
  }, [scanId, tick]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => el.clientWidth > 0 && setWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => requestAnimationFrame(measure));
    ro.observe(el);
    return () => ro.disconnect();
  }, [trend]);

  if (failed || !trend) return null;
  const snaps = trend.snaps;
  const n = snaps.length;
  if (n < 2)
    return (
      <div class="trend-card" data-testid="trend-chart">
        <div class="trend-title">{t('trend.title')}</div>
        <div class="muted" data-testid="trend-empty">
          {t('trend.empty')}
        </div>
      </div>
    );

  const g = chartGeometry(width, trend.series, n);
  const labels = timeLabels(snaps.map((s) => s.at));
  const pick = picked ?? n - 1;
  const snap = snaps[pick];
  const total = trend.series[0]?.[1] ?? [];
  const move = (i: number) => setPicked(i);

  return (
    <div class="trend-card" data-testid="trend-chart">
      <div class="trend-title">
        {t('trend.title')} <span class="muted">{t('trend.scans', { count: n })}</span>
      </div>
      <div class="trend-box" ref={box}>
        <svg
          class="trend-svg"
          width={width}
          height={CHART_HEIGHT}
          tabIndex={0}
          role="slider"
          aria-label={t('trend.label')}
          aria-valuemin={1}
          aria-valuemax={n}
          aria-valuenow={pick + 1}
          aria-valuetext={t('trend.valueText', { when: whenText(snap.at), size: sizeText(snap.size) })}
          data-testid="trend-slider"
          onFocus={() => {
            setFocused(true);
            if (picked === null) setPicked(n - 1);
          }}
          onBlur={() => setFocused(false)}
          onKeyDown={(e) => {
            const next = pickAfterKey(e.key, pick, n);
            if (next === null) return;
            e.preventDefault();
            move(next);
          }}
        >
          {g.grid.map((line, i) => (
            <g key={`grid${i}`}>
              <line class="trend-grid" x1={64} x2={64 + g.plotWidth} y1={line.y} y2={line.y} />
              <text class="trend-axis" x={58} y={line.y + 4} text-anchor="end">
                {line.label}
              </text>
            </g>
          ))}
          {labels.map((l, i) => (
            <text key={`t${i}`} class="trend-axis" x={g.x(i)} y={CHART_HEIGHT - 8} text-anchor={l.anchor}>
              {l.text}
            </text>
          ))}
          <line class="trend-pick" data-testid="trend-pick" x1={g.x(pick)} x2={g.x(pick)} y1={12} y2={12 + 180} />
          {trend.series.map(([name, values], si) => (
            <g key={`s${si}`} data-testid="trend-series">
              <polyline
                fill="none"
                stroke={seriesColour(si, dark)}
                stroke-width={si === 0 ? 2.5 : 1.75}
                points={values.map((v, i) => `${g.x(i)},${g.y(v)}`).join(' ')}
              />
              {values.map((v, i) => (
                <circle
                  key={`p${i}`}
                  class="trend-dot"
                  data-testid="trend-dot"
                  cx={g.x(i)}
                  cy={g.y(v)}
                  r={i === pick ? 5 : 3.5}
                  fill={seriesColour(si, dark)}
                  onClick={() => move(i)}
                >
                  <title>{t('trend.pointTitle', { name, size: sizeText(v), when: whenText(snaps[i].at) })}</title>
                </circle>
              ))}
            </g>
          ))}
          {focused && (
            <circle class="trend-ring" data-testid="trend-ring" cx={g.x(pick)} cy={g.y(total[pick] ?? 0)} r={9} />
          )}
        </svg>
      </div>
      <div class="trend-legend">
        {trend.series.map(([name, values], si) => (
          <span key={`l${si}`} class="trend-key">
            <i style={{ background: seriesColour(si, dark) }} />
            {name} {sizeText(values[values.length - 1] ?? 0)}
          </span>
        ))}
      </div>
      <div class="trend-snap" data-testid="trend-snap">
        <div>
          {t('trend.snapWhen', { when: whenText(snap.at) })}{' '}
          {t('trend.snapRest', { size: sizeText(snap.size), count: snap.files })}
        </div>
        {snap.top.slice(0, 8).map(([name, size], i) => (
          <div key={`top${i}`}>
            {name} {sizeText(size)}
          </div>
        ))}
        <div class="muted">{t('trend.pickOther')}</div>
      </div>
    </div>
  );
}
