import { t } from '../i18n/runtime';
import type { Table } from '../export/tables';

export interface ListRow {
  id: number;
  name: string;
  folder: string;
  isDir: boolean;
  cat: number;
  size: number;
  alloc?: number;
  files?: number;
  mtime: number;
  tag: number;
  kept: boolean;
}

export interface ExtRow {
  ext: string;
  size: number;
  files: number;
}
export interface CategoryRow {
  cat: number;
  size: number;
  files: number;
  exts: ExtRow[];
}
export interface AgeRow {
  label: string;
  size: number;
  files: number;
}
export interface LongPathRow extends ListRow {
  path: string;
  len: number;
}
export interface LongPaths {
  total: number;
  rows: LongPathRow[];
}
export interface IdRowsPage<R = ListRow> {
  total: number;
  bytes: number;
  ids: number[];
  rows: R[];
}
export interface SmallStuffResult {
  emptyDirs: IdRowsPage;
  zeroFiles: IdRowsPage;
  checkable: number;
  elapsedMs: number;
}
export interface DamageStatus {
  running: boolean;
  done: number;
  total: number;
  readBytes: number;
  elapsedMs: number | null;
  found: number | null;
}
export interface HiddenRow {
  key: string;
  title: string;
  explain: string;
  size: number | null;
  inScan: boolean;
  action: '' | 'protection' | 'cleanmgr' | 'storagesense';
  needsAdmin: boolean;
  id: number | null;
  count: number;
}
export interface HiddenSummary {
  drive: string;
  used: number;
  scanned: number;
  gap: number;
  doubleCounted?: number;
  items: HiddenRow[];
  unexplained: number;
}
export interface OwnerRow {
  owner: number;
  name: string;
  bytes: number;
  files: number;
}
export interface OwnersStatus {
  running: boolean;
  done: number;
  total: number;
  elapsedMs: number | null;
  result: { root: number; rows: OwnerRow[]; unreadable: number } | null;
}

export const LIMITS = {
  ageTop: 50,
  top: 100,
  longPaths: 2000,
  smallRows: 200,
  ownerFiles: 100,
  brokenPollMs: 300,
  ownersPollMs: 400,
} as const;

export const SUBS = [
  { id: 'types', key: 'an.types' },
  { id: 'ages', key: 'an.ages' },
  { id: 'top', key: 'an.top' },
  { id: 'small', key: 'an.small' },
  { id: 'hidden', key: 'an.hidden' },
  { id: 'long', key: 'an.long' },
  { id: 'owners', key: 'an.owners', advanced: true },
] as const;

export type SubId = (typeof SUBS)[number]['id'];

export function subTabs(mode: 'simple' | 'advanced') {
  return SUBS.filter((s) => !('advanced' in s) || mode === 'advanced');
}

/** The view a sub tab value shows: any value not offered in this mode shows the hidden space. */
export function shownSub(sub: string, mode: 'simple' | 'advanced'): SubId {
  if (sub === 'owners') return mode === 'advanced' ? 'owners' : 'hidden';
  return (['types', 'ages', 'top', 'small', 'long'] as string[]).includes(sub) ? (sub as SubId) : 'hidden';
}

/** A bar's fill as a fraction of its track: never below half a percent when anything is measured. */
export function barFraction(value: number, max: number): number {
  if (!(max > 0)) return 0;
  return Math.min(1, Math.max(0.005, value / max));
}

/** A job's progress as a fraction, 0 while its total is unknown. */
export function progressFraction(done: number, total: number): number {
  return total > 0 ? Math.min(1, done / total) : 0;
}

export function hiddenFigures(h: HiddenSummary): { gap: number; dbl: number; real: number } {
  const gap = Math.max(0, h.gap);
  const dbl = h.doubleCounted ?? 0;
  return { gap, dbl, real: h.scanned - dbl };
}

export const oneDecimalSecs = (ms: number | null) => ((ms ?? 0) / 1000).toFixed(1);

export function longPathsTable(rows: LongPathRow[]): Table {
  return {
    title: t('an.long'),
    columns: [
      { name: t('col.path'), kind: 'text' },
      { name: t('col.pathLen'), kind: 'count' },
      { name: t('col.size'), kind: 'bytes' },
      { name: t('col.modified'), kind: 'date' },
    ],
    rows: rows.map((r) => [r.path, r.len, r.size, r.mtime]),
  };
}

export function ownersTotals(rows: OwnerRow[]): { files: number; bytes: number } {
  let files = 0;
  let bytes = 0;
  for (const r of rows) {
    files += r.files;
    bytes += r.bytes;
  }
  return { files, bytes };
}

// The measure the breakdowns follow: the space on disk when the page shows it, else the size
// (a file count has no breakdown of its own, so it shows sizes).
export function analysisMeasure(metric: string): 'alloc' | 'size' {
  return metric === 'alloc' ? 'alloc' : 'size';
}

// A row's figure in that measure.
export function measuredBytes(row: { size: number; alloc?: number }, measure: 'alloc' | 'size'): number {
  return measure === 'alloc' ? (row.alloc ?? row.size) : row.size;
}
