import type { Metric } from './client';
import { t } from './i18n/runtime';
import { pathStyle } from './paths';

/**
 * The measure a session starts on. Outside Windows, sparse files (disk images, databases, ISO
 * downloads) are everyday content, so the space on disk comes first, as du shows it.
 */
export function defaultMetric(): Metric {
  return pathStyle().windows ? 'size' : 'alloc';
}

/** The bytes of an item that the chosen measure shows: on disk under "alloc", else its size. */
export function bytesOf(r: { size: number; alloc?: number }, metric: Metric): number {
  return metric === 'alloc' && typeof r.alloc === 'number' ? r.alloc : r.size;
}

/** The label of the byte figure under the chosen measure. */
export function bytesLabel(metric: Metric): string {
  return metric === 'alloc' ? t('metric.alloc') : t('col.size');
}
