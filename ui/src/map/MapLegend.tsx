import { CategoryPalette, categoryColor, categoryLabel } from '../explorer/palette';
import { t } from '../i18n/runtime';
import { isDark, setState, watchStore } from '../store';

export const MERGED_ARC = { light: '#d9d8d2', dark: '#3a3a37' };

/** The category legend beside a chart; on the treemap a hovered row isolates its category. */
export function MapLegend(props: {
  kind: 'treemap' | 'sunburst';
  hovered?: number | null;
  onHover?: (c: number | null) => void;
}) {
  const isolateCat = watchStore((s) => s.isolateCat);
  const dark = watchStore((s) => isDark(s));
  const tm = props.kind === 'treemap';
  const active = tm ? (props.hovered ?? isolateCat) : isolateCat;
  return (
    <aside class="map-legend" aria-label={t('legend.label')} data-testid="map-legend">
      <div class="legend-title">{t('legend.title')}</div>
      {CategoryPalette.map((c) => (
        <div
          key={c.code}
          class={`legend-row${active === c.code ? ' active' : ''}`}
          data-cat={c.code}
          onMouseEnter={tm ? () => props.onHover?.(c.code) : undefined}
          onMouseLeave={tm ? () => props.onHover?.(null) : undefined}
        >
          <span class="swatch" style={{ background: categoryColor(c.code, dark) }} />
          {categoryLabel(c.code)}
        </div>
      ))}
      {tm ? (
        <div class="legend-row">
          <span class="swatch hatched" />
          {t('tm.manySmall')}
        </div>
      ) : (
        <div class="legend-row">
          <span class="swatch" style={{ background: dark ? MERGED_ARC.dark : MERGED_ARC.light }} />
          {t('sun.small')}
        </div>
      )}
      {isolateCat !== null && (
        <button type="button" class="link" data-testid="legend-all" onClick={() => setState({ isolateCat: null })}>
          {t('tm.allCats')}
        </button>
      )}
      <div class="legend-hint">{t(tm ? 'tm.hint' : 'sun.hint')}</div>
    </aside>
  );
}
