// Pure geometry of the two charts: pixel snapping, hit testing, the selection's outline target,
// tooltip placement, colour mixing, the request plan of the treemap and the sunburst's arcs and keys.
import { KIND_FOLDER, KIND_MERGED, KIND_OPENED, type TmRect } from './decode';

export const snap = (v: number, r: number) => Math.round(v * r) / r;

/** The last rectangle holding the point (left and top edges in, right and bottom out): the deepest. */
export function hitTest(rects: TmRect[], x: number, y: number): TmRect | null {
  for (let i = rects.length - 1; i >= 0; i--) {
    const r = rects[i];
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return r;
  }
  return null;
}

/**
 * The rectangles to outline: each drawn item of a multiple selection; otherwise the deepest drawn
 * node on the selection's path inside the current folder. Merged boxes never count.
 */
export function outlineTargets(rects: TmRect[], current: number, selectedPath: number[], multi: number[]): TmRect[] {
  const byNode = new Map<number, TmRect>();
  for (const r of rects) if (r.kind !== KIND_MERGED) byNode.set(r.node, r);
  if (multi.length > 1) return multi.map((id) => byNode.get(id)).filter((r): r is TmRect => !!r);
  const sel = selectedPath[selectedPath.length - 1];
  if (sel === undefined || sel === current) return [];
  const at = selectedPath.indexOf(current);
  if (at < 0) return [];
  for (let i = selectedPath.length - 1; i > at; i--) {
    const r = byNode.get(selectedPath[i]);
    if (r) return [r];
  }
  return [];
}

/** Whether a double-click on the rectangle opens a folder, and which. */
export function openTarget(r: TmRect, current: number): number | null {
  if (r.kind === KIND_OPENED || r.kind === KIND_FOLDER) return r.node;
  if (r.kind === KIND_MERGED && r.node !== current) return r.node;
  return null;
}

export function tipPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  const left = x + 16 + 340 > width ? Math.max(4, x - 356) : x + 16;
  const top = y + 18 + 150 > height ? Math.max(4, y - 158) : y + 18;
  return { left, top };
}

function hexRgb(hex: string): [number, number, number] {
  const h = hex.replace('#', '');
  return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16)];
}

/** Moves each channel toward the target by the fraction, rounded. */
export function mix(hex: string, toward: 0 | 255, f: number): string {
  const c = hexRgb(hex).map((v) => Math.round(v + (toward - v) * f));
  return `rgb(${c[0]},${c[1]},${c[2]})`;
}

// ---- treemap requests ---------------------------------------------------------------------------

export interface HeldLayout {
  node: number;
  w: number;
  h: number;
  key: string;
}

export type Plan = 'skip' | 'debounce' | 'now';

export const SCAN_THROTTLE_MS = 700;
export const RESIZE_DEBOUNCE_MS = 60;

/** What a change of the treemap's inputs does: nothing while a scan throttles, a delayed resize, or a request. */
export function planRequest(
  held: HeldLayout | null,
  want: HeldLayout,
  scanning: boolean,
  now: number,
  lastStart: number,
): Plan {
  const same = !!held && held.node === want.node && held.key === want.key;
  if (same && held!.w === want.w && held!.h === want.h && scanning && now - lastStart < SCAN_THROTTLE_MS) return 'skip';
  if (same && (held!.w !== want.w || held!.h !== want.h)) return 'debounce';
  return 'now';
}

// ---- sunburst -----------------------------------------------------------------------------------

export interface SunArc {
  id: number;
  depth: number;
  a0: number;
  a1: number;
  cat: number;
  dir: boolean;
  merged: number;
  value: number;
  name: string;
}

export interface Rings {
  cx: number;
  cy: number;
  R: number;
  R0: number;
  K: number;
}

export function rings(width: number, height: number): Rings {
  const R = Math.max(0, Math.min(width, height) / 2 - 8);
  const R0 = 0.2 * R;
  return { cx: width / 2, cy: height / 2, R, R0, K: (R - R0) / 4 };
}

const fx = (v: number) => v.toFixed(2);

function point(g: Rings, r: number, t: number): [string, string] {
  const a = 2 * Math.PI * t - Math.PI / 2;
  return [fx(g.cx + r * Math.cos(a)), fx(g.cy + r * Math.sin(a))];
}

/** The SVG outline of an arc of the given ring. */
export function arcPath(g: Rings, depth: number, a0: number, a1: number): string {
  const r0 = g.R0 + (depth - 1) * g.K;
  const r1 = g.R0 + depth * g.K - 1;
  if (a1 - a0 >= 0.9999) {
    const [ox, oy] = point(g, r1, 0);
    const [px, py] = point(g, r1, 0.5);
    const [ix, iy] = point(g, r0, 0);
    const [jx, jy] = point(g, r0, 0.5);
    return (
      `M${ox} ${oy}A${fx(r1)} ${fx(r1)} 0 1 1 ${px} ${py}A${fx(r1)} ${fx(r1)} 0 1 1 ${ox} ${oy}Z` +
      `M${ix} ${iy}A${fx(r0)} ${fx(r0)} 0 1 0 ${jx} ${jy}A${fx(r0)} ${fx(r0)} 0 1 0 ${ix} ${iy}Z`
    );
  }
  const large = a1 - a0 > 0.5 ? 1 : 0;
  const [isx, isy] = point(g, r0, a0);
  const [osx, osy] = point(g, r1, a0);
  const [oex, oey] = point(g, r1, a1);
  const [iex, iey] = point(g, r0, a1);
  return (
    `M${isx} ${isy}L${osx} ${osy}A${fx(r1)} ${fx(r1)} 0 ${large} 1 ${oex} ${oey}` +
    `L${iex} ${iey}A${fx(r0)} ${fx(r0)} 0 ${large} 0 ${isx} ${isy}Z`
  );
}

/** The arc index a key moves the focus to (arcs sorted by depth, then start), or null for other keys. */
export function arcKeyMove(arcs: SunArc[], focus: number | null, key: string): number | null {
  const moves = ['ArrowRight', 'ArrowLeft', 'ArrowUp', 'ArrowDown', 'Home'];
  if (!moves.includes(key)) return null;
  if (!arcs.length) return null;
  if (key === 'Home' || focus === null || !arcs[focus]) return 0;
  const f = arcs[focus];
  if (key === 'ArrowRight' || key === 'ArrowLeft') {
    const ring = arcs.map((a, i) => i).filter((i) => arcs[i].depth === f.depth);
    const at = ring.indexOf(focus);
    const step = key === 'ArrowRight' ? 1 : ring.length - 1;
    return ring[(at + step) % ring.length];
  }
  const eps = 1e-9;
  if (key === 'ArrowUp') {
    const i = arcs.findIndex((a) => a.depth === f.depth + 1 && a.a0 >= f.a0 - eps && a.a1 <= f.a1 + eps);
    return i < 0 ? focus : i;
  }
  const mid = (f.a0 + f.a1) / 2;
  const i = arcs.findIndex((a) => a.depth === f.depth - 1 && a.a0 <= mid && mid <= a.a1);
  return i < 0 ? focus : i;
}
