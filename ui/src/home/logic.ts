import { driveOf, isUnc, pathStyle, splitPath, type PathStyle } from '../paths';

export interface DriveRoot {
  root: string;
  letter: string;
  kind: string;
}

export interface VolumeInfo {
  root: string;
  letter?: string;
  label?: string;
  fs?: string;
  kind?: string;
  total: number;
  free: number;
  /** Bytes in use as df counts them; without it (older cores) total - free. */
  used?: number;
  ready: boolean;
  timedOut?: boolean;
}

export interface Header {
  root: string;
  scannedAt: number;
  bytes: number;
  reclaimable: number | null;
  honest: boolean;
  prev: [number, number] | null;
}

export type Severity = 'critical' | 'warning' | 'ok' | 'unknown';

export function freePercent(v: VolumeInfo): number {
  return v.total > 0 ? (v.free / v.total) * 100 : 0;
}

export function driveSeverity(v: VolumeInfo): Severity {
  if (!v.ready || !(v.total > 0)) return 'unknown';
  const p = freePercent(v);
  if (p < 10) return 'critical';
  if (p < 20) return 'warning';
  return 'ok';
}

export function usedBytes(v: VolumeInfo): number {
  return typeof v.used === 'number' ? v.used : Math.max(0, v.total - v.free);
}

/**
 * Blocks that are neither used nor free to the user: the file system keeps them for the
 * administrator (ext4 reserves 5 % by default), so "used" never counts them.
 */
export function reservedBytes(v: VolumeInfo): number {
  return Math.max(0, v.total - v.free - usedBytes(v));
}

export function usedPercent(v: VolumeInfo | undefined): number {
  return v && v.ready && v.total > 0 ? Math.min(100, (usedBytes(v) / v.total) * 100) : 0;
}

export function reservedPercent(v: VolumeInfo | undefined): number {
  return v && v.ready && v.total > 0 ? Math.min(100, (reservedBytes(v) / v.total) * 100) : 0;
}

const GIB = 1073741824;

export function isMinorDrive(d: DriveRoot, v: VolumeInfo | undefined): boolean {
  return !!v && v.ready && d.kind !== 'network' && v.total > 0 && v.total < GIB;
}

export interface NetTarget {
  path: string;
  root: string;
  letter: string;
}

/** Network shares and network drives are confirmed before a scan; anything else starts at once. */
export function networkTargetOf(path: string, drives: DriveRoot[], s: PathStyle = pathStyle()): NetTarget | null {
  const p = path.trim();
  if (isUnc(p, s)) {
    const share = splitPath(p, s)[0];
    return { path: p, root: share + '\\', letter: share };
  }
  const d = driveOf(p, drives, s);
  return d && d.kind === 'network' ? { path: p, root: d.root, letter: d.letter } : null;
}

export interface Freed {
  listed: number;
  freed: number;
  shared: number;
  ready: boolean;
}

/** What a group lists in the chosen measure: its items' space on disk, or their size. */
export function listedOf(g: { total: number; alloc?: number }, metric: string): number {
  return (metric === 'alloc' && typeof g.alloc === 'number' ? g.alloc : g.total) || 0;
}

export function freedSummary(
  groups: {
    risk: string;
    noDelete?: boolean;
    total: number;
    alloc?: number;
    freed: number | null;
    shared?: number | null;
  }[],
  metric = 'size',
): Freed {
  const counted = groups.filter((g) => g.risk !== 'risky' && !g.noDelete);
  const listed = counted.reduce((a, g) => a + listedOf(g, metric), 0);
  const ready = counted.every((g) => g.freed !== null && g.freed !== undefined);
  const freed = ready ? counted.reduce((a, g) => a + (g.freed ?? 0), 0) : listed;
  // Only what files that stay hold through hard links: the listed size less the blocks freed
  // would also count the holes of sparse files.
  const shared = ready ? counted.reduce((a, g) => a + (g.shared ?? 0), 0) : 0;
  return { listed, freed, shared, ready };
}

/** The saved scan a drive card names: the largest on that drive, the newer one on a tie. */
export function savedFor(
  d: DriveRoot,
  saved: Header[],
  drives: DriveRoot[],
  s: PathStyle = pathStyle(),
): Header | null {
  let best: Header | null = null;
  for (const h of saved) {
    if (driveOf(h.root, drives, s)?.root !== d.root) continue;
    if (!best || h.bytes > best.bytes) best = h;
  }
  return best;
}

export interface Reclaim {
  bytes: number;
  root: string;
  honest: boolean;
}

export function reclaimFor(
  d: DriveRoot,
  storeRoot: string | null,
  live: Reclaim | null,
  saved: Header | null,
  drives: DriveRoot[],
  s: PathStyle = pathStyle(),
): Reclaim | null {
  if (live && storeRoot && driveOf(storeRoot, drives, s)?.root === d.root) return live;
  if (saved && saved.reclaimable !== null && saved.reclaimable !== undefined)
    return { bytes: saved.reclaimable, root: saved.root, honest: !!saved.honest };
  return null;
}
