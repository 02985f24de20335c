// Painting of the treemap's two canvases: the map itself, and the selection and hover above it.
import { categoryColor, categoryInk } from '../explorer/palette';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { KIND_FOLDER, KIND_MERGED, KIND_OPENED, type TmRect } from './decode';
import { mix, snap } from './geometry';

// The Windows families first, then the Linux ones, so CJK names render on both.
export const MAP_FONT =
  '"Segoe UI Variable Text", "Segoe UI", "Microsoft JhengHei UI", "Noto Sans", "Noto Sans CJK TC", ' +
  '"Noto Sans CJK SC", "Noto Sans CJK JP", "Noto Sans CJK KR", "DejaVu Sans", sans-serif';

export interface BaseOptions {
  width: number;
  height: number;
  ratio: number;
  dark: boolean;
  /** The layout's own size, for stretching until a resize's answer comes. */
  layoutW: number;
  layoutH: number;
  isolate: number | null;
  filesMetric: boolean;
}

/** Sizes the canvas's backing store in device pixels and scales its drawing to CSS pixels. */
export function prepareCanvas(c: HTMLCanvasElement, width: number, height: number, ratio: number) {
  const bw = Math.round(width * ratio);
  const bh = Math.round(height * ratio);
  if (c.width !== bw) c.width = bw;
  if (c.height !== bh) c.height = bh;
  c.style.width = `${width}px`;
  c.style.height = `${height}px`;
  const ctx = c.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return ctx;
}

export const valueText = (r: TmRect, filesMetric: boolean) =>
  filesMetric ? t('map.nFiles', { count: r.count }) : sizeText(r.size);

/**
 * The text as it fits in `max` pixels: whole, or cut in the middle so its end (an extension, a
 * copy's number) stays; empty when not even two characters and the ellipsis fit.
 */
export function fitText(measure: (s: string) => number, text: string, max: number): string {
  if (measure(text) <= max) return text;
  const chars = Array.from(text);
  // The end tells copies and versions apart, so it keeps the larger part.
  const cut = (k: number) =>
    chars.slice(0, Math.floor(k * 0.4)).join('') + '…' + chars.slice(chars.length - Math.ceil(k * 0.6)).join('');
  let lo = 2;
  let hi = chars.length - 1;
  if (hi < lo || measure(cut(lo)) > max) return '';
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (measure(cut(mid)) <= max) lo = mid;
    else hi = mid - 1;
  }
  return cut(lo);
}

export const mergedLabel = (r: TmRect) => t(r.aux ? 'map.nItems' : 'map.nFiles', { count: r.count });

function badge(ctx: CanvasRenderingContext2D, x: number, y: number, mark: number, dark: boolean) {
  ctx.save();
  ctx.globalAlpha = 1;
  ctx.beginPath();
  ctx.arc(x, y, 9, 0, Math.PI * 2);
  ctx.fillStyle = dark ? 'rgba(13,13,13,0.85)' : 'rgba(255,255,255,0.92)';
  ctx.fill();
  ctx.lineWidth = 1.6;
  if (mark === 1) {
    ctx.strokeStyle = dark ? '#f0efec' : '#0b0b0b';
    ctx.strokeRect(x - 4.5, y - 1, 9, 6.5);
    ctx.beginPath();
    ctx.arc(x, y - 2, 3, Math.PI, 0);
    ctx.stroke();
  } else {
    ctx.strokeStyle = '#d03b3b';
    ctx.beginPath();
    ctx.moveTo(x - 3.5, y + 6);
    ctx.lineTo(x - 3.5, y - 6);
    ctx.moveTo(x - 3, y - 5.5);
    ctx.lineTo(x + 5, y - 5.5);
    ctx.lineTo(x + 3, y - 2.5);
    ctx.lineTo(x + 5, y + 0.5);
    ctx.lineTo(x - 3, y + 0.5);
    ctx.stroke();
  }
  ctx.restore();
}

export function drawBase(ctx: CanvasRenderingContext2D, rects: TmRect[], o: BaseOptions): number {
  const { dark, ratio } = o;
  ctx.fillStyle = dark ? '#1a1a19' : '#fcfcfb';
  ctx.fillRect(0, 0, o.width, o.height);
  const sx = o.layoutW > 0 ? o.width / o.layoutW : 1;
  const sy = o.layoutH > 0 ? o.height / o.layoutH : 1;
  const colours = new Map<number, { base: string; light: string; darkc: string; ink: string }>();
  const colour = (cat: number) => {
    let c = colours.get(cat);
    if (!c) {
      const base = categoryColor(cat, dark);
      c = {
        base,
        light: mix(base, 255, dark ? 0.16 : 0.24),
        darkc: mix(base, 0, dark ? 0.28 : 0.2),
        ink: categoryInk(cat, dark),
      };
      colours.set(cat, c);
    }
    return c;
  };
  ctx.textBaseline = 'middle';
  let drawn = 0;
  for (const r of rects) {
    const x0 = snap(r.x * sx, ratio);
    const y0 = snap(r.y * sy, ratio);
    const x1 = snap((r.x + r.w) * sx, ratio);
    const y1 = snap((r.y + r.h) * sy, ratio);
    let w = x1 - x0;
    let h = y1 - y0;
    if (w <= 0 || h <= 0) continue;
    drawn++;
    if (r.kind === KIND_OPENED) {
      const l = dark ? Math.min(34, 17 + 3.5 * r.depth) : Math.max(62, 87 - 4.5 * r.depth);
      ctx.globalAlpha = 1;
      ctx.fillStyle = dark ? `hsl(48 4% ${l}%)` : `hsl(48 8% ${l}%)`;
      ctx.fillRect(x0, y0, w, h);
      ctx.strokeStyle = dark ? 'rgba(0,0,0,0.55)' : 'rgba(255,255,255,0.9)';
      ctx.lineWidth = 1;
      ctx.strokeRect(x0 + 0.5, y0 + 0.5, w - 1, h - 1);
      const hh = r.header * sy;
      if (hh >= 12 && w > 30 && r.name) {
        ctx.font = `600 12px ${MAP_FONT}`;
        const name = fitText((s) => ctx.measureText(s).width, r.name, w - 10);
        const nw = ctx.measureText(name).width;
        if (name) {
          ctx.fillStyle = dark ? '#f0efec' : '#0b0b0b';
          ctx.textAlign = 'left';
          ctx.fillText(name, x0 + 5, y0 + hh / 2);
          ctx.font = `400 12px ${MAP_FONT}`;
          const v = valueText(r, o.filesMetric);
          const vw = ctx.measureText(v).width;
          if (nw + vw + 22 <= w) {
            ctx.fillStyle = dark ? '#a9a89f' : '#52514e';
            ctx.textAlign = 'right';
            ctx.fillText(v, x0 + w - 6, y0 + hh / 2);
            ctx.textAlign = 'left';
          }
        }
      }
      if (r.mark && w > 40 && hh >= 12) badge(ctx, x0 + w - 12, y0 + hh / 2, r.mark, dark);
      continue;
    }
    const faded = (o.isolate !== null && r.cat !== o.isolate) || r.hl === 0;
    const c = colour(r.cat);
    let x = x0;
    let y = y0;
    if (w > 3) {
      x += 0.5;
      w -= 1;
    }
    if (h > 3) {
      y += 0.5;
      h -= 1;
    }
    ctx.globalAlpha = faded ? 0.14 : 1;
    if (!faded && w * h > 500) {
      const g = ctx.createLinearGradient(x, y, x + w, y + h);
      g.addColorStop(0, c.light);
      g.addColorStop(0.55, c.base);
      g.addColorStop(1, c.darkc);
      ctx.fillStyle = g;
    } else {
      ctx.fillStyle = c.base;
    }
    ctx.fillRect(x, y, w, h);
    if (r.kind === KIND_MERGED && w > 6 && h > 6) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(x, y, w, h);
      ctx.clip();
      ctx.strokeStyle = dark ? 'rgba(0,0,0,0.35)' : 'rgba(255,255,255,0.45)';
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (let d = -h; d < w; d += 6) {
        ctx.moveTo(x + d, y + h);
        ctx.lineTo(x + d + h, y);
      }
      ctx.stroke();
      ctx.restore();
    } else if (r.kind === KIND_FOLDER && w > 6 && h > 6) {
      ctx.strokeStyle = dark ? 'rgba(255,255,255,0.35)' : 'rgba(0,0,0,0.28)';
      ctx.lineWidth = 1;
      ctx.strokeRect(x + 1.5, y + 1.5, w - 3, h - 3);
    }
    if (!faded && w >= 30 && h >= 18) {
      ctx.font = `400 12px ${MAP_FONT}`;
      const label = r.kind === KIND_MERGED ? mergedLabel(r) : r.name;
      const first = label && fitText((s) => ctx.measureText(s).width, label, w - 10);
      if (first) {
        ctx.fillStyle = c.ink;
        ctx.textAlign = 'left';
        const second = valueText(r, o.filesMetric);
        const two = h >= 36 && ctx.measureText(second).width <= w - 10;
        ctx.fillText(first, x + 5, two ? y + 12 : y + h / 2);
        if (two) {
          ctx.globalAlpha = 0.85;
          ctx.fillText(second, x + 5, y + 28);
        }
      }
    }
    ctx.globalAlpha = 1;
    if (r.mark && w >= 24 && h >= 22) badge(ctx, x + w - 12, y + 12, r.mark, dark);
  }
  ctx.globalAlpha = 1;
  return drawn;
}

export function drawUpper(
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  selected: TmRect[],
  hovered: TmRect | null,
  anySelection: boolean,
  dark: boolean,
) {
  ctx.clearRect(0, 0, width, height);
  if (anySelection) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, 0, width, height);
    for (const r of selected) ctx.rect(r.x + r.w, r.y, -r.w, r.h);
    ctx.fillStyle = dark ? 'rgba(13,13,13,0.55)' : 'rgba(252,252,251,0.6)';
    ctx.fill('evenodd');
    ctx.restore();
  }
  const outline = (r: TmRect, lw: number, alpha: number) => {
    const inset = lw / 2 + 1;
    if (!(r.w > 2 * inset && r.h > 2 * inset)) return;
    ctx.globalAlpha = alpha;
    ctx.lineWidth = lw + 3;
    ctx.strokeStyle = dark ? '#0d0d0d' : '#ffffff';
    ctx.strokeRect(r.x + inset, r.y + inset, r.w - 2 * inset, r.h - 2 * inset);
    ctx.lineWidth = lw;
    ctx.strokeStyle = dark ? '#f0efec' : '#0b0b0b';
    ctx.strokeRect(r.x + inset, r.y + inset, r.w - 2 * inset, r.h - 2 * inset);
    ctx.globalAlpha = 1;
  };
  if (hovered && !selected.includes(hovered)) outline(hovered, 1.5, 0.75);
  for (const r of selected) outline(r, 4, 1);
}
