import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { decodeTreemap, KIND_FILE, KIND_FOLDER, KIND_MERGED, KIND_OPENED, type TmRect } from './decode';
import { arcKeyMove, arcPath, hitTest, openTarget, outlineTargets, rings, type SunArc } from './geometry';
import { TreemapRequester, type Layout, type Want } from './requests';
import { fitText } from './draw';
import { shareOfFolder } from './TreemapView';
import { shareText } from '../i18n/format';

const fixtures = join(__dirname, '..', '..', '..', 'tests', 'fixtures');

const rect = (node: number, x: number, y: number, w: number, h: number, kind = KIND_FILE, depth = 0): TmRect => ({
  x,
  y,
  w,
  h,
  node,
  count: 1,
  name: '',
  kind,
  depth,
  size: 0,
  cat: 0,
  header: kind === KIND_OPENED ? 18 : 0,
  aux: 0,
  mark: 0,
  hl: 255,
});

describe('decodeTreemap', () => {
  it('reads the golden answer the core writer is checked against', () => {
    const bin = readFileSync(join(fixtures, 'treemap_golden.bin'));
    const want = JSON.parse(readFileSync(join(fixtures, 'treemap_golden.json'), 'utf8')).rects;
    expect(decodeTreemap(new Uint8Array(bin))).toEqual(want);
  });

  it('gives nothing for an answer under 8 bytes and refuses one shorter than its counts', () => {
    expect(decodeTreemap(new ArrayBuffer(0))).toEqual([]);
    expect(decodeTreemap(new ArrayBuffer(7))).toEqual([]);
    const bin = new Uint8Array(readFileSync(join(fixtures, 'treemap_golden.bin')));
    expect(() => decodeTreemap(bin.subarray(0, bin.length - 1))).toThrow(/short/);
    expect(() => decodeTreemap(bin.subarray(0, 8 + 48))).toThrow(/short/);
  });
});

describe('hit test and outline', () => {
  // A folder opened over the left half, a file inside it, a file on the right.
  const rects = [
    rect(1, 0, 0, 100, 100, KIND_OPENED),
    rect(2, 3, 18, 94, 79, KIND_FOLDER, 1),
    rect(3, 100, 0, 100, 100),
    rect(1, 3, 97, 94, 0.5, KIND_MERGED, 1),
  ];

  it.each([
    [50, 50, 2, 'the deepest item wins'],
    [50, 5, 1, 'the opened folder’s header'],
    [100, 0, 3, 'left and top edges belong to the box'],
    [199.99, 99.99, 3, 'inside the far corner'],
    [200, 50, null, 'the right edge does not'],
    [150, 100, null, 'nor the bottom edge'],
  ])('(%s, %s) hits %s: %s', (x, y, node) => {
    expect(hitTest(rects, x, y)?.node ?? null).toBe(node);
  });

  it('outlines the nearest drawn ancestor of the selection, each drawn item of a multiple one, never a merged box', () => {
    // Root 0 > 1 > 2 (a folder box not opened) > 7 > 8 > 9.
    expect(outlineTargets(rects, 0, [0, 1, 2, 7, 8, 9], [9]).map((r) => r.node)).toEqual([2]);
    expect(outlineTargets(rects, 0, [0, 3], [3]).map((r) => r.node)).toEqual([3]);
    expect(outlineTargets(rects, 0, [0], [0])).toEqual([]);
    expect(outlineTargets(rects, 1, [0, 3], [3])).toEqual([]);
    expect(outlineTargets(rects, 0, [0, 3], [3, 2, 44]).map((r) => r.node)).toEqual([3, 2]);
    const merged = outlineTargets(rects, 0, [0, 1], [1, 3]);
    expect(merged.every((r) => r.kind !== KIND_MERGED)).toBe(true);
  });

  it('opens folders and the merged box of another folder on double-click', () => {
    expect(openTarget(rects[0], 0)).toBe(1);
    expect(openTarget(rects[1], 0)).toBe(2);
    expect(openTarget(rects[2], 0)).toBeNull();
    expect(openTarget(rects[3], 0)).toBe(1);
    expect(openTarget({ ...rects[3], node: 0 }, 0)).toBeNull();
  });
});

describe('treemap requests', () => {
  let clock = 0;
  let sent: Want[] = [];
  let answers: ((b: ArrayBuffer) => void)[] = [];
  let layouts: Layout[] = [];
  let req: TreemapRequester;
  const empty = () => new Uint8Array(8).buffer;
  const want = (w = 800, h = 600, node = 0): Want => ({ node, w, h, key: 'size|', metric: 'size', filter: null });

  beforeEach(() => {
    vi.useFakeTimers();
    clock = 0;
    sent = [];
    answers = [];
    layouts = [];
    req = new TreemapRequester(
      (w) => {
        sent.push(w);
        return new Promise<ArrayBuffer>((ok) => answers.push(ok));
      },
      (l) => layouts.push(l),
      () => clock,
    );
  });
  afterEach(() => vi.useRealTimers());

  const answerAll = async () => {
    for (const a of answers.splice(0)) a(empty());
    await vi.advanceTimersByTimeAsync(0);
  };

  it('asks at most once per 700 ms while a scan ticks every 120 ms, and once more at its end', async () => {
    req.update(want(), true);
    await answerAll();
    for (let tick = 1; tick <= 25; tick++) {
      clock += 120;
      req.update(want(), true);
      await answerAll();
    }
    // 3 s of ticks: the first request, then one per 720 to 840 ms.
    expect(sent.length).toBe(5);
    req.update(want(), false);
    expect(sent.length).toBe(6);
  });

  it('waits 60 ms after the last resize step, and a newer step replaces the waiting one', async () => {
    req.update(want(800, 600), false);
    await answerAll();
    req.update(want(810, 600), false);
    vi.advanceTimersByTime(40);
    req.update(want(820, 600), false);
    vi.advanceTimersByTime(59);
    expect(sent.length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(sent.map((w) => w.w)).toEqual([800, 820]);
    // Another folder goes at once.
    req.update(want(820, 600, 5), false);
    expect(sent.length).toBe(3);
  });

  it('drops an answer when a newer request was started', async () => {
    req.update(want(800, 600, 1), false);
    req.update(want(800, 600, 2), false);
    answers[1](empty());
    await vi.advanceTimersByTimeAsync(0);
    answers[0](empty());
    await vi.advanceTimersByTimeAsync(0);
    expect(layouts.map((l) => l.node)).toEqual([2]);
  });

  it('keeps the previous layout when an answer is short, with a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    req.update(want(), false);
    const b = new Uint8Array(8);
    b[0] = 2;
    answers[0](b.buffer);
    await vi.advanceTimersByTimeAsync(0);
    expect(layouts).toEqual([]);
    expect(warn).toHaveBeenCalledWith('treemap failed', expect.stringContaining('short'));
    warn.mockRestore();
  });
});

describe('sunburst keys and arcs', () => {
  const arc = (id: number, depth: number, a0: number, a1: number, dir = false): SunArc => ({
    id,
    depth,
    a0,
    a1,
    cat: 0,
    dir,
    merged: 0,
    value: 1,
    name: `n${id}`,
  });
  // Ring 1: A [0, .6) folder, B [.6, 1); ring 2 inside A: C [0, .4), D [.4, .6).
  const arcs = [arc(1, 1, 0, 0.6, true), arc(2, 1, 0.6, 1), arc(3, 2, 0, 0.4), arc(4, 2, 0.4, 0.6)];

  it.each([
    [null, 'ArrowRight', 0, 'an arrow without focus goes to arc 0'],
    [0, 'ArrowRight', 1, 'next on the ring'],
    [1, 'ArrowRight', 0, 'wraps from the last arc to the first'],
    [0, 'ArrowLeft', 1, 'wraps backwards'],
    [0, 'ArrowUp', 2, 'outward to the first arc inside the span'],
    [1, 'ArrowUp', 1, 'an arc without children keeps the focus'],
    [3, 'ArrowDown', 0, 'inward to the arc holding the middle'],
    [0, 'ArrowDown', 0, 'the innermost ring stays'],
    [3, 'Home', 0, 'Home goes to arc 0'],
    [2, 'a', null, 'other keys pass'],
  ])('from %s, %s gives %s: %s', (from, key, to) => {
    expect(arcKeyMove(arcs, from, key)).toBe(to);
  });

  it('draws a full turn as a ring of two half circles each way', () => {
    const g = rings(400, 300);
    expect(g.R).toBe(142);
    const d = arcPath(g, 1, 0, 1);
    expect(d.match(/A/g)?.length).toBe(4);
    expect(d).toContain(' 0 1 1 ');
    expect(d).toContain(' 0 1 0 ');
    expect(d).not.toContain('L');
    // A part of a turn: lines between the radii, the large-arc flag past half a turn.
    expect(arcPath(g, 2, 0, 0.75)).toMatch(/^M[\d.]+ [\d.]+L[\d.]+ [\d.]+A[\d.]+ [\d.]+ 0 1 1/);
    expect(arcPath(g, 2, 0, 0.25)).toMatch(/A[\d.]+ [\d.]+ 0 0 1/);
  });
});

describe('labels and tooltips', () => {
  // One pixel per character, so the widths are the character counts.
  const chars = (s: string) => Array.from(s).length;

  it('cuts a tile name in the middle, keeping its end, and draws nothing when two characters do not fit', () => {
    expect(fitText(chars, 'ubuntu-24.04.iso', 16)).toBe('ubuntu-24.04.iso');
    expect(fitText(chars, 'ubuntu-24.04-desktop-amd64 (1).iso', 13)).toBe('ubun… (1).iso');
    expect(fitText(chars, '日本語のファイル名.mp4', 7)).toBe('日本….mp4');
    expect(fitText(chars, 'abcdef', 2)).toBe('');
  });

  it('gives the share of the folder in the measure the map is drawn by', () => {
    const folder = { size: 1000, alloc: 400, files: 8 };
    const r = { ...rect(1, 0, 0, 10, 10), size: 100 };
    expect(shareOfFolder(r, folder, 'alloc')).toBe(shareText(100, 400));
    expect(shareOfFolder(r, folder, 'size')).toBe(shareText(100, 1000));
    expect(shareOfFolder({ ...r, kind: KIND_FOLDER, count: 4 }, folder, 'files')).toBe(shareText(4, 8));
    expect(shareOfFolder(r, folder, 'files')).toBe(shareText(1, 8));
  });
});
