import { t } from '../i18n/runtime';
import type { Filter } from '../store';
import { AGE_CHIPS, filterSizeText, SIZE_CHIPS } from './syntax';

export interface Relaxation {
  label: string;
  filter: Filter;
  /** How many conditions were relaxed: 1 or 2. */
  level: number;
}

export const sizeChipLabel = (bytes: number) => t('fbar.atLeast', { size: filterSizeText(bytes, true) });

interface Step {
  kind: 'age' | 'noAge' | 'size' | 'all' | 'anyType';
  label: string;
  apply: (f: Filter) => Filter;
}

function steps(f: Filter): Step[] {
  const out: Step[] = [];
  if (f.ageDays !== null) {
    const below = AGE_CHIPS.filter((c) => c.days < f.ageDays!).pop();
    if (below)
      out.push({
        kind: 'age',
        label: t('loosen.age', { age: t(below.key) }),
        apply: (x) => ({ ...x, ageDays: below.days }),
      });
    out.push({ kind: 'noAge', label: t('loosen.noAge'), apply: (x) => ({ ...x, ageDays: null }) });
  }
  if (f.minSize !== null) {
    const below = SIZE_CHIPS.filter((b) => b < f.minSize!).pop();
    if (below !== undefined)
      out.push({
        kind: 'size',
        label: t('loosen.size', { size: sizeChipLabel(below) }),
        apply: (x) => ({ ...x, minSize: below }),
      });
  }
  if (f.scope === 'current') out.push({ kind: 'all', label: t('loosen.all'), apply: (x) => ({ ...x, scope: 'all' }) });
  if (f.cats.length) out.push({ kind: 'anyType', label: t('loosen.anyType'), apply: (x) => ({ ...x, cats: [] }) });
  return out;
}

/** The single relaxations of a filter, then every pair of them; text, extensions, maximum and flags stay. */
export function loosenCandidates(f: Filter): Relaxation[] {
  const one = steps(f);
  const out: Relaxation[] = one.map((s) => ({ label: s.label, filter: s.apply(f), level: 1 }));
  for (let i = 0; i < one.length; i++)
    for (let j = i + 1; j < one.length; j++) {
      if (one[i].kind === 'age' && one[j].kind === 'noAge') continue;
      out.push({
        label: one[i].label + t('filter.typeSep') + one[j].label,
        filter: one[j].apply(one[i].apply(f)),
        level: 2,
      });
    }
  return out;
}

/** Of the candidates that found something, those of the fewest relaxations, at most four, in order. */
export function chooseLoosened<T extends Relaxation>(found: (T & { count: number })[]): (T & { count: number })[] {
  const hits = found.filter((c) => c.count > 0);
  if (!hits.length) return [];
  const level = Math.min(...hits.map((c) => c.level));
  return hits.filter((c) => c.level === level).slice(0, 4);
}
