import type { Metric, Row } from '../client';

export type { ChildrenPage, Row } from '../client';

export function valueOf(r: Pick<Row, 'isDir' | 'files' | 'alloc' | 'size'>, metric: Metric): number {
  if (metric === 'files') return r.isDir ? r.files : 1;
  if (metric === 'alloc') return r.alloc;
  return r.size;
}

export type Emphasis = 'top' | 'minor' | null;

export function rowEmphasis(value: number, parentValue: number, top: boolean): Emphasis {
  if (top && value > 0) return 'top';
  if (parentValue > 0 && value / parentValue < 0.01) return 'minor';
  return null;
}

/** Sort key the tree uses for a metric: it always lists the largest first. */
export function treeSortFor(metric: Metric): 'files' | 'alloc' | 'size' {
  return metric === 'files' ? 'files' : metric === 'alloc' ? 'alloc' : 'size';
}
