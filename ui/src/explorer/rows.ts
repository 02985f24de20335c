import type { Metric } from '../client';

export interface Row {
  id: number;
  name: string;
  size: number;
  alloc: number;
  files: number;
  dirs: number;
  mtime: number;
  isDir: boolean;
  childCount: number;
  cat: number;
  pending: boolean;
  denied: boolean;
  reparse: boolean;
  tag: number;
  linkTarget: string | null;
  excluded: boolean;
  compressed: boolean;
}

export interface ChildrenPage {
  total: number;
  offset: number;
  rows: Row[];
  parentSize: number;
  top5Ids: number[];
  top5Sum: number;
  maxSize: number;
  parentValue: number;
  maxValue: number;
  generation: number;
}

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
