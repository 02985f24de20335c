import { panel } from '../explorer/slots';
import { t } from '../i18n/runtime';
import { setState, watchStore } from '../store';
import '../widgets/subtabs.css';

const SUBS = ['same', 'dupfolders', 'folders', 'images', 'videos'] as const;

function subLabel(id: string): string {
  if (id === 'same') return t('sim.sub.same');
  if (id === 'dupfolders') return t('sim.sub.dupfolders');
  if (id === 'folders') return t('sim.sub.folders');
  if (id === 'images') return t('sim.sub.images');
  return t('sim.sub.videos');
}

/** The finder pages; each registers as the panel "dupes.<sub>" and is offered once it exists. */
export function DupesPage() {
  const sub = watchStore((s) => s.dupesSub);
  const offered = SUBS.filter((x) => panel(`dupes.${x}`));
  const shown = offered.includes(sub as (typeof SUBS)[number]) ? sub : 'same';
  const View = panel(`dupes.${shown}`);
  return (
    <section class="subtab-page dupes-page" data-testid="dupes-page">
      <div role="tablist" aria-label={t('sim.what')} class="seg sub-tabs">
        {offered.map((x) => (
          <button
            key={x}
            role="tab"
            aria-selected={shown === x}
            class={shown === x ? 'on' : ''}
            data-testid={`dp-sub-${x}`}
            onClick={() => setState({ dupesSub: x })}
          >
            {subLabel(x)}
          </button>
        ))}
      </div>
      <div class="subtab-body dupes-body">{View && <View key={shown} />}</div>
    </section>
  );
}
