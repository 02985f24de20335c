import type { ListRow } from '../advice/common';
import { joinPath, pathStyle, type PathStyle } from '../paths';

export type { ListRow };

export interface DupesStatus {
  running: boolean;
  stage: number;
  doneBytes: number;
  totalBytes: number;
  readBytes: number;
  cacheHits: number;
  elapsedMs: number | null;
  groups: number | null;
  wasted: number | null;
  programGroups: number | null;
  programWasted: number | null;
}

export interface DupeGroupView {
  size: number;
  wasted: number;
  rows: ListRow[];
  locked: number[];
  lockedWhy: string[];
}

export interface DupFolderGroup {
  folders: ListRow[];
  paths: string[];
  size: number;
  files: number;
}

export interface DupFoldersStatus {
  running: boolean;
  done: number;
  total: number;
  elapsedMs: number | null;
  result: DupFolderGroup[] | null;
}

export interface SimFolderPair {
  a: number;
  b: number;
  aPath: string;
  bPath: string;
  similarity: number;
  shared: number;
  aBytes: number;
  bBytes: number;
}

export interface SimFoldersStatus {
  running: boolean;
  stage: number;
  done: number;
  total: number;
  readBytes: number;
  cacheHits: number;
  elapsedMs: number | null;
  cancelled: boolean;
  result: SimFolderPair[] | null;
}

export interface CompareBucket {
  count: number;
  bytes: number;
  top: [string, number][];
}

export interface FolderCompare {
  onlyA: CompareBucket;
  onlyB: CompareBucket;
  differ: CompareBucket;
  same: CompareBucket;
}

/** The duplicate finder's least file sizes; the command takes any size from one byte. */
export const MIN_SIZES = [1, 102_400, 1_048_576, 10_485_760, 104_857_600] as const;
export const DEFAULT_MIN_SIZE = 1_048_576;
export const MIN_SIZE_LABELS: Record<number, string> = {
  1: 'dp.minAny',
  102_400: 'sim.min100k',
  1_048_576: 'dp.min1',
  10_485_760: 'dp.min10',
  104_857_600: 'dp.min100',
};
export const MODEL_EXTS = ['safetensors', 'ckpt', 'gguf', 'ggml', 'pth', 'pt', 'onnx'];

export const LIMITS = {
  dupesPollMs: 250,
  dupFoldersPollMs: 400,
  simPollMs: 300,
  normalGroups: 200,
  neededGroups: 100,
  folderChoices: 40,
  confirmAbove: 100,
  compareFiles: 12,
  exportGroups: 100_000,
};

export const idleDupesStatus = (): DupesStatus => ({
  running: true,
  stage: 1,
  doneBytes: 0,
  totalBytes: 0,
  readBytes: 0,
  cacheHits: 0,
  elapsedMs: null,
  groups: null,
  wasted: null,
  programGroups: null,
  programWasted: null,
});

export type KeepRule = 'newest' | 'oldest' | 'shortest' | 'folder';

export const rowPath = (r: ListRow): string => joinPath(r.folder, r.name);

const chars = (s: string) => Array.from(s).length;

/** Whether a path is the folder itself or lies below it, matched at a separator only. */
export function isInFolder(path: string, folder: string, s: PathStyle = pathStyle()): boolean {
  const fold = (x: string) => (s.windows ? x.replace(/\//g, '\\').toLowerCase() : x);
  let f = fold(folder);
  const p = fold(path);
  while (f.length > 1 && f.endsWith(s.sep)) f = f.slice(0, -1);
  if (!f) return false;
  if (p === f) return true;
  return p.startsWith(f.endsWith(s.sep) ? f : f + s.sep);
}

/** The copy to keep by a rule; ties keep the earliest row; null when the folder rule finds none. */
export function pickKeeper(rows: ListRow[], rule: KeepRule, folder?: string): ListRow | null {
  if (!rows.length) return null;
  if (rule === 'folder') {
    if (!folder) return null;
    return rows.find((r) => isInFolder(r.folder, folder)) ?? null;
  }
  const score = (r: ListRow) =>
    rule === 'newest' ? (r.mtime ?? 0) : rule === 'oldest' ? -(r.mtime ?? 0) : -chars(rowPath(r));
  let best = rows[0];
  for (const r of rows.slice(1)) if (score(r) > score(best)) best = r;
  return best;
}

/** The ids one rule ticks in one group; locked rows are never ticked, rows marked Keep stay. */
export function autoTickGroup(g: DupeGroupView, rule: KeepRule, folder?: string): number[] {
  const locked = new Set(g.locked);
  const unlocked = g.rows.filter((r) => !locked.has(r.id));
  const candidates = unlocked.filter((r) => !r.kept);
  if (unlocked.some((r) => r.kept)) return candidates.map((r) => r.id);
  if (candidates.length < 2) return [];
  const keeper = pickKeeper(candidates, rule, folder);
  if (!keeper) return [];
  return candidates.filter((r) => r !== keeper).map((r) => r.id);
}

export function autoTick(groups: DupeGroupView[], rule: KeepRule, folder?: string): Set<number> {
  return new Set(groups.flatMap((g) => autoTickGroup(g, rule, folder)));
}

/** The folders offered to the folder rule: most unlocked copies first, then first seen. */
export function folderChoices(groups: DupeGroupView[], max = LIMITS.folderChoices): string[] {
  const counts = new Map<string, number>();
  for (const g of groups) {
    const locked = new Set(g.locked);
    for (const r of g.rows) if (!locked.has(r.id)) counts.set(r.folder, (counts.get(r.folder) ?? 0) + 1);
  }
  // Map keeps first-seen order and the sort is stable, so equal counts stay in that order.
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, max)
    .map(([f]) => f);
}

export interface PathRuns {
  head: string;
  middle: string;
  tail: string;
}

/** Each path as its shared head, the part that differs and its shared tail. */
export function splitCommonPath(paths: string[], s: PathStyle = pathStyle()): PathRuns[] {
  if (paths.length < 2) return paths.map((p) => ({ head: '', middle: p, tail: '' }));
  const split = paths.map((p) => (s.windows ? p.replace(/\//g, '\\') : p).split(s.sep));
  const same = (a: string, b: string) => (s.windows ? a.toLowerCase() === b.toLowerCase() : a === b);
  const d = Math.min(...split.map((x) => x.length));
  let head = 0;
  while (head < d - 1 && split.every((x) => same(x[head], split[0][head]))) head++;
  let tail = 0;
  const at = (x: string[], k: number) => x[x.length - 1 - k];
  while (tail < d - head - 1 && split.every((x) => same(at(x, tail), at(split[0], tail)))) tail++;
  return split.map((x) => ({
    head: head ? x.slice(0, head).join(s.sep) + s.sep : '',
    middle: x.slice(head, x.length - tail).join(s.sep),
    tail: tail ? s.sep + x.slice(x.length - tail).join(s.sep) : '',
  }));
}

export function progressPct(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, (done / total) * 100);
}

/** Sum of the sizes of the ticked rows of every loaded group, each copy once. */
export function tickedBytes(groups: DupeGroupView[], ticked: Set<number>): number {
  const seen = new Set<number>();
  let sum = 0;
  for (const g of groups)
    for (const r of g.rows)
      if (ticked.has(r.id) && !seen.has(r.id)) {
        seen.add(r.id);
        sum += r.size;
      }
  return sum;
}
