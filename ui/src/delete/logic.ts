import { sep as pathSep } from '../paths';

export interface BinInfo {
  items: number;
  bytes: number;
  capacity: number | null;
  disabled: boolean;
}

export interface PlanRow {
  id: number;
  name: string;
  folder: string;
  size: number;
  alloc?: number;
  isDir?: boolean;
}

export interface BlockedRow {
  id: number;
  path: string;
  reason: string;
  warnOnly: boolean;
}

export interface DeletePlan {
  ids: number[];
  total: number;
  rows: PlanRow[];
  blocked: BlockedRow[];
  drive: string;
  bin: BinInfo;
  tooBigForBin: number[];
  closeApps: string[];
  freed: number | null;
  shared: number | null;
}

export interface DeleteProgress {
  doneBytes: number;
  totalBytes: number;
  done: number;
  index: number;
  total: number;
  doneFiles?: number | null;
  totalFiles?: number | null;
  current: string;
  currentBytes: number;
  currentFiles: number;
  currentCount: number;
  currentFilesDone: number;
  permanent: boolean;
  phase: 'working' | 'probing' | 'listing';
  phaseN: number;
  phaseTotal: number;
}

export interface DeleteResult {
  permanent: boolean;
  done: number;
  bytes: number;
  failed: { id: number; path: string; reason: string }[];
  stopped: number[];
  stoppedBytes: number;
  partial: { id: number; path: string; bytesDone: number; filesLeft: number; bytesLeft: number; reason: string }[];
  freeBefore: number | null;
  freeAfter: number | null;
  drive: string;
  bin: BinInfo;
}

export interface ItemGroup<T extends { path: string; reason: string }> {
  reason: string;
  items: T[];
  folder: string;
}

function parentOf(path: string, sep: string): string {
  const at = path.lastIndexOf(sep);
  return at > 0 ? path.slice(0, at) : path;
}

/** The leading folder all the paths share, when it is more than a root; else "". */
export function commonFolder(paths: string[], sep: string = pathSep()): string {
  if (!paths.length) return '';
  const split = paths.map((p) => parentOf(p, sep).split(sep));
  let n = split[0].length;
  for (const parts of split.slice(1)) {
    let i = 0;
    while (i < n && i < parts.length && parts[i].toLowerCase() === split[0][i].toLowerCase()) i++;
    n = i;
  }
  return n > 1 ? split[0].slice(0, n).join(sep) : '';
}

/** Items grouped by their reason, the largest group first, with the folder they share. */
export function groupByReason<T extends { path: string; reason: string }>(
  items: T[],
  sep: string = pathSep(),
): ItemGroup<T>[] {
  const byReason = new Map<string, T[]>();
  for (const it of items) {
    const list = byReason.get(it.reason);
    if (list) list.push(it);
    else byReason.set(it.reason, [it]);
  }
  const groups = [...byReason].map(([reason, list]) => ({
    reason,
    items: list,
    folder: commonFolder(
      list.map((x) => x.path),
      sep,
    ),
  }));
  // Array.prototype.sort is stable, so groups of equal size keep their first-seen order.
  return groups.sort((a, b) => b.items.length - a.items.length);
}

const ITEM_WEIGHT = 20;

/** How far a delete has come, 0..1; an item weighs as much as 20 files once file counts are known. */
export function progressFraction(p: DeleteProgress): number {
  if (p.totalFiles == null || p.doneFiles == null) {
    return p.totalBytes > 0 ? Math.min(1, p.doneBytes / p.totalBytes) : 0;
  }
  const div = p.totalFiles + ITEM_WEIGHT * p.total;
  if (!(div > 0)) return 0;
  return Math.min(1, (Math.min(p.doneFiles, p.totalFiles) + ITEM_WEIGHT * Math.min(p.done, p.total)) / div);
}

/** The many small items left at the end of a delete, when they are worth a note. */
export function smallItemsLeft(p: DeleteProgress): { left: number; bytes: number } | null {
  const left = p.total - p.done;
  if (left < 100 || !(p.doneBytes >= 0.9 * p.totalBytes)) return null;
  return { left, bytes: Math.max(0, p.totalBytes - p.doneBytes) };
}

/** What a confirmed plan deletes: the Trash cannot take the items too big for it, for good all go. */
export function idsToDelete(plan: Pick<DeletePlan, 'ids' | 'tooBigForBin'>, toBin: boolean): number[] {
  if (!toBin) return [...plan.ids];
  const skip = new Set(plan.tooBigForBin ?? []);
  return plan.ids.filter((id) => !skip.has(id));
}

export function sizeOf(rows: PlanRow[], ids: number[]): number {
  const want = new Set(ids);
  return rows.reduce((a, r) => a + (want.has(r.id) ? r.size || 0 : 0), 0);
}

/** What the items take on the disk: a sparse image holds far less than its size says. */
export function diskOf(rows: Pick<PlanRow, 'id' | 'alloc' | 'size'>[], ids: number[]): number {
  const want = new Set(ids);
  return rows.reduce((a, r) => a + (want.has(r.id) ? (r.alloc ?? r.size) || 0 : 0), 0);
}

/** The Trash warning a delete of this size calls for, if any. */
export function binWarning(
  bin: BinInfo | null | undefined,
  size: number,
): { key: 'bin.tooBig' | 'bin.full'; cap: number; used: number } | null {
  if (!bin || bin.disabled || bin.capacity == null) return null;
  if (size > bin.capacity) return { key: 'bin.tooBig', cap: bin.capacity, used: bin.bytes };
  if (size > Math.max(0, bin.capacity - bin.bytes)) return { key: 'bin.full', cap: bin.capacity, used: bin.bytes };
  return null;
}

/** The last two components of a path, for the phase line. */
export function tailOf(path: string, sep: string = pathSep()): string {
  return path.split(sep).filter(Boolean).slice(-2).join(sep);
}
