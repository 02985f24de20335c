import type { Metric } from '../../client';
import { t } from '../../i18n/runtime';
import { writePref } from '../../prefs';
import { onDiskOffered } from '../../platform';
import { setMetric, setState, watchStore } from '../../store';
import { panel } from '../slots';

const TABS = ['map', 'suggest', 'analysis', 'dupes', 'changes'] as const;

export function SubBar() {
  const tab = watchStore((s) => s.tab);
  const search = watchStore((s) => s.search);
  const mapKind = watchStore((s) => s.mapKind);
  const metric = watchStore((s) => s.metric);
  const mode = watchStore((s) => s.mode);
  const MapExport = panel('subbar.export');
  // A tab is offered once its panel exists; the map tab always is, for the folder list.
  const tabs: string[] = TABS.filter((x) => x === 'map' || panel(`tab.${x}`));
  if (search) tabs.push('search');
  const metrics: { v: Metric; label: string; tip: string }[] = [
    { v: 'size', label: t('metric.size'), tip: t('metric.sizeTip') },
    ...(onDiskOffered(mode) ? [{ v: 'alloc' as Metric, label: t('metric.alloc'), tip: t('metric.allocTip') }] : []),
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
      {tab === 'map' && MapExport && <MapExport />}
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
                    writePref('kvq.mapKind', k);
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
