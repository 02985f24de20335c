import { readPref, writePref } from '../prefs';

export interface SimItem {
  id: number;
  name: string;
  folder: string;
  path: string;
  size: number;
  mtime: number;
  width: number;
  height: number;
  duration?: number;
  kept: boolean;
}

export interface FrameSequence {
  folder: string;
  pattern: string;
  count: number;
  bytes: number;
  firstId: number;
  firstPath: string;
}

export interface SimResult {
  files: number;
  groups: SimItem[][];
  more: number[];
  totalGroups: number;
  totalFiles: number;
  sequences?: FrameSequence[];
  seqCount?: number;
  seqFiles?: number;
  seqBytes?: number;
}

export interface SimStatus {
  running: boolean;
  stage: number;
  done: number;
  total: number;
  cacheHits: number;
  elapsedMs: number | null;
  cancelled: boolean;
  result: SimResult | null;
}

export interface VideoTools {
  ffmpeg: string;
  ffprobe: string;
}

export interface TextPreview {
  text: string;
  encoding: string;
  lines: number;
  truncated: boolean;
  binary: boolean;
}

export interface Preview {
  kind: 'image' | 'video' | 'text' | 'other';
  name: string;
  size: number;
  mtime: number;
  text: TextPreview | null;
  video: [number, number, number] | null;
  note: string | null;
}

export type SimRule = 'resolution' | 'largest' | 'newest';

export const MEDIA = {
  imageMinSizes: [102_400, 1_048_576] as const,
  videoMinSize: 1_048_576,
  imageThreshold: { min: 1, max: 12, initial: 4 },
  videoThreshold: { min: 4, max: 30, initial: 14 },
  groupsStep: 30,
  shownImages: 8,
  shownVideos: 6,
  sequencesShown: 100,
  thumbSize: 200,
  seqThumbSize: 120,
  previewSize: 560,
  frames: 5,
  loadsAtOnce: 4,
  pollMs: 300,
};

const FFMPEG_DIR = 'kv-marlhoft.ffmpegDir';

/** The folder the user chose for ffmpeg, or null to look along PATH. */
export function ffmpegDir(): string | null {
  const v = readPref(FFMPEG_DIR);
  return v ? v : null;
}

export function setFfmpegDir(dir: string): void {
  writePref(FFMPEG_DIR, dir);
}

function ruleKey(item: SimItem, rule: SimRule): [number, number] {
  const px = item.width * item.height;
  if (rule === 'resolution') return [px, item.size];
  if (rule === 'largest') return [item.size, px];
  return [item.mtime, item.size];
}

/** The item a rule keeps: the greater two-part key wins, ties keep the earliest item. */
export function pickSimilarKeeper(items: SimItem[], rule: SimRule): SimItem | null {
  let best: SimItem | null = null;
  let bestKey: [number, number] = [0, 0];
  for (const it of items) {
    const k = ruleKey(it, rule);
    if (!best || k[0] > bestKey[0] || (k[0] === bestKey[0] && k[1] > bestKey[1])) {
      best = it;
      bestKey = k;
    }
  }
  return best;
}

/** Items marked Keep are the ones kept; otherwise everything but the rule's keeper is ticked. */
export function autoTickSimilar(groups: SimItem[][], rule: SimRule): Set<number> {
  const out = new Set<number>();
  for (const g of groups) {
    if (g.some((it) => it.kept)) {
      for (const it of g) if (!it.kept) out.add(it.id);
      continue;
    }
    const keeper = pickSimilarKeeper(g, rule);
    for (const it of g) if (it !== keeper) out.add(it.id);
  }
  return out;
}

/** Long pictures (panoramas, screenshots of pages) hash as strips, so the page marks them. */
export function isLong(width: number, height: number): boolean {
  return Math.max(width, height) / Math.max(1, Math.min(width, height)) > 3;
}

const two = (n: number) => String(n).padStart(2, '0');

/** A clip length as m:ss, or h:mm:ss from one hour up. */
export function clipLength(seconds: number): string {
  const s = Math.max(0, Math.round(seconds || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

/** A clip length as minutes and seconds, minutes running past 59. */
export function minutesLength(seconds: number): string {
  const s = Math.max(0, Math.round(seconds || 0));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export const shownPattern = (pattern: string) => pattern.replace(/#/g, '…');

export function groupBytes(items: SimItem[]): { total: number; keepOne: number } {
  const total = items.reduce((s, it) => s + it.size, 0);
  const largest = items.reduce((m, it) => Math.max(m, it.size), 0);
  return { total, keepOne: total - largest };
}

export function tickedSimBytes(groups: SimItem[][], ticked: Set<number>): number {
  const seen = new Set<number>();
  let sum = 0;
  for (const g of groups)
    for (const it of g)
      if (ticked.has(it.id) && !seen.has(it.id)) {
        seen.add(it.id);
        sum += it.size;
      }
  return sum;
}
