import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { t } from '../i18n/runtime';
import { watchStore } from '../store';
import { applyFilter } from './apply';
import { chooseLoosened, loosenCandidates, type Relaxation } from './loosen';
import { filterToQuery, isEmptyFilter } from './syntax';

type Found = Relaxation & { count: number };

/** What to relax when a filter finds nothing: every candidate is probed at once, one row each. */
export function LoosenHints() {
  const filter = watchStore((s) => s.filter);
  const current = watchStore((s) => s.current);
  const tick = watchStore((s) => s.tick);
  const [chips, setChips] = useState<Found[]>([]);

  useEffect(() => {
    setChips([]);
    if (isEmptyFilter(filter)) return;
    let stale = false;
    const cands = loosenCandidates(filter);
    Promise.all(
      cands.map((c) =>
        api.search(filterToQuery(c.filter, current, 1)).then((r) => ({ ...c, count: Number(r?.total) || 0 })),
      ),
    ).then(
      (found) => !stale && setChips(chooseLoosened(found)),
      () => !stale && setChips([]),
    );
    return () => {
      stale = true;
    };
  }, [filter, current, tick]);

  return (
    <div class="loosen" data-testid="loosen">
      <p>{t('loosen.none')}</p>
      {chips.length > 0 && (
        <div class="loosen-chips">
          <span class="fbar-label">{t('loosen.tryLabel')}</span>
          {chips.map((c) => (
            <button
              type="button"
              key={c.label}
              class="chip"
              data-testid="loosen-chip"
              onClick={() => applyFilter(c.filter)}
            >
              {t('loosen.try', { label: c.label, count: c.count })}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
