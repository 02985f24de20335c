import { sizeText } from '../i18n/format';

/** One scan of the root as the core's trend answer gives it. */
export interface Snapshot {
  root: string;
  at: number;
  size: number;
  files: number;
  top: [string, number][];
}

export interface TrendResult {
  snaps: Snapshot[];
  series: [string, number[]][];
}

export const CHART_HEIGHT = 220;
export const MARGIN = { left: 64, right: 16, top: 12, bottom: 28 };
export const PLOT_HEIGHT = 180;

const LIGHT = ['#0b0b0b', '#2a78d6', '#eb6834', '#1baf7a', '#eda100', '#e87ba4'];
const DARK = ['#ffffff', '#3987e5', '#d95926', '#199e70', '#c98500', '#d55181'];

export function seriesColour(index: number, dark: boolean): string {
  return (dark ? DARK : LIGHT)[index % 6];
}

/** "+" for growth and for no change, the minus sign for shrinkage, then the size of the change. */
export function signedSize(delta: number): string {
  return (delta >= 0 ? '+' : '\u2212') + sizeText(Math.abs(delta));
}

export interface Geometry {
  plotWidth: number;
  top: number;
  x: (i: number) => number;
  y: (v: number) => number;
  grid: { y: number; label: string }[];
}

/** Where the snapshots and values of the series fall in a chart of the given width. */
export function chartGeometry(width: number, series: [string, number[]][], count: number): Geometry {
  const plotWidth = Math.max(10, width - (MARGIN.left + MARGIN.right));
  let top = 1;
  for (const [, values] of series) for (const v of values) top = Math.max(top, v);
  const x = (i: number) => MARGIN.left + (count > 1 ? (i * plotWidth) / (count - 1) : 0);
  const y = (v: number) => MARGIN.top + PLOT_HEIGHT - (v * PLOT_HEIGHT) / top;
  const grid = [0, 0.25, 0.5, 0.75, 1].map((f) => ({ y: y(top * f), label: sizeText(top * f) }));
  return { plotWidth, top, x, y, grid };
}

const two = (n: number) => String(n).padStart(2, '0');

/**
 * The label under each snapshot: month/day hours:minutes in local time, with seconds when the
 * whole history spans less than an hour; the first label starts at its point, the last ends there.
 */
export function timeLabels(ats: number[]): { text: string; anchor: 'start' | 'middle' | 'end' }[] {
  const span = ats.length ? Math.max(...ats) - Math.min(...ats) : 0;
  const withSeconds = span < 3600;
  return ats.map((at, i) => {
    const d = new Date(at * 1000);
    let text = `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
    if (withSeconds) text += `:${two(d.getSeconds())}`;
    const anchor = i === 0 ? 'start' : i === ats.length - 1 ? 'end' : 'middle';
    return { text, anchor };
  });
}

/** The pick after a key press on the chart's slider, or null when the key is not the slider's. */
export function pickAfterKey(key: string, picked: number, count: number): number | null {
  switch (key) {
    case 'ArrowLeft':
      return Math.max(0, picked - 1);
    case 'ArrowRight':
      return Math.min(count - 1, picked + 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
