import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../dupes/index';
import { applyLanguage, t } from '../i18n/runtime';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { DialogHost } from '../widgets/DialogHost';
import './index';
import {
  autoTickSimilar,
  clipLength,
  isLong,
  minutesLength,
  pickSimilarKeeper,
  type Preview,
  type SimItem,
  type SimResult,
  type SimStatus,
} from './logic';
import { PreviewPanel } from './PreviewPanel';
import { SimResultView } from './SimResultView';
import { SimilarImagesView } from './SimilarImagesView';
import { SimilarVideosView } from './SimilarVideosView';
import { limitedLoad, loadState, Thumb } from './thumbs';

let host: HTMLDivElement;
let urls = 0;
beforeEach(() => {
  applyLanguage('en');
  localStorage.clear();
  resetStore({ scanId: 1, root: '/home/u', view: 'explore', tab: 'dupes', current: 0 });
  host = document.createElement('div');
  document.body.appendChild(host);
  urls = 0;
  URL.createObjectURL = vi.fn(() => `blob:${++urls}`);
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  render(null, host);
  host.remove();
  vi.useRealTimers();
  delete window.__kvShell;
});

const $ = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const $$ = (id: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => flush());
};
const click = async (el: Element | null, init: MouseEventInit = {}) => {
  expect(el).not.toBeNull();
  await act(async () => {
    el!.dispatchEvent(new MouseEvent('click', { bubbles: true, ...init }));
  });
  await settle();
};
const show = async (node: preact.ComponentChild) => {
  await act(async () => render(node, host));
  await settle();
};

let nextId = 1;
const item = (p: Partial<SimItem> = {}): SimItem => {
  const id = nextId++;
  return {
    id,
    name: `p${id}.jpg`,
    folder: '/home/u/pics',
    path: `/home/u/pics/p${id}.jpg`,
    size: 1000,
    mtime: 100,
    width: 100,
    height: 100,
    kept: false,
    ...p,
  };
};
const result = (groups: SimItem[][], p: Partial<SimResult> = {}): SimResult => ({
  files: 50,
  groups,
  more: groups.map(() => 0),
  totalGroups: groups.length,
  totalFiles: groups.flat().length,
  sequences: [],
  seqCount: 0,
  seqFiles: 0,
  seqBytes: 0,
  ...p,
});
const status = (r: SimResult | null, p: Partial<SimStatus> = {}): SimStatus => ({
  running: false,
  stage: 2,
  done: 50,
  total: 50,
  cacheHits: 0,
  elapsedMs: 1500,
  cancelled: false,
  result: r,
  ...p,
});
const jpeg = () => new Uint8Array([0xff, 0xd8, 0xff, 0xd9]).buffer;

describe('keeping one of similar items', () => {
  it('compares the two-part key of each rule, ties keeping the earliest', () => {
    const small = item({ width: 100, height: 100, size: 9000, mtime: 5 });
    const big = item({ width: 200, height: 100, size: 10, mtime: 5 });
    const bigHeavier = item({ width: 100, height: 200, size: 20, mtime: 1 });
    const twin = item({ width: 100, height: 100, size: 9000, mtime: 5 });
    const cases: [string, SimItem[], 'resolution' | 'largest' | 'newest', SimItem][] = [
      ['resolution, then size breaks the pixel tie', [small, big, bigHeavier], 'resolution', bigHeavier],
      ['largest file first', [big, small, bigHeavier], 'largest', small],
      ['newest, then size', [big, small], 'newest', small],
      ['full tie keeps the earliest', [small, twin], 'largest', small],
    ];
    for (const [what, items, rule, want] of cases) expect(pickSimilarKeeper(items, rule)?.id, what).toBe(want.id);
  });

  it('ticks all but the keeper, or all unmarked items where some are marked Keep', () => {
    const a = [item({ size: 1 }), item({ size: 3 }), item({ size: 2 })];
    const b = [item({ size: 9 }), item({ kept: true }), item({ size: 1 })];
    const ticked = autoTickSimilar([a, b], 'largest');
    expect([...ticked].sort()).toEqual([a[0].id, a[2].id, b[0].id, b[2].id].sort());
  });

  it('marks long pictures by their side ratio and writes clip lengths', () => {
    expect(isLong(4000, 1000)).toBe(true);
    expect(isLong(1000, 4000)).toBe(true);
    expect(isLong(3000, 1000)).toBe(false);
    expect(isLong(5, 0)).toBe(true);
    expect([clipLength(59.6), clipLength(61), clipLength(3725)]).toEqual(['1:00', '1:01', '1:02:05']);
    expect(minutesLength(3725)).toBe('62:05');
  });
});

describe('picture loads', () => {
  it('run four at a time in arrival order, skipping boxes that left before their turn', async () => {
    const started: number[] = [];
    const finish: (() => void)[] = [];
    let leftPage = false;
    const loads = Array.from({ length: 7 }, (_, i) =>
      limitedLoad(
        () =>
          new Promise<void>((r) => {
            started.push(i);
            finish.push(r);
          }),
        i === 5 ? () => !leftPage : undefined,
      ).catch(() => 'dropped'),
    );
    expect(started).toEqual([0, 1, 2, 3]);
    leftPage = true;
    finish[0]();
    finish[1]();
    await flush();
    expect(started).toEqual([0, 1, 2, 3, 4, 6]);
    for (const f of finish.slice(2)) f();
    expect(await loads[5]).toBe('dropped');
    await Promise.all(loads);
    expect(loadState()).toEqual({ active: 0, waiting: 0 });
  });
  it('make no image for a box that left while its picture was on the way, and release a shown one', async () => {
    let arrive: (b: ArrayBuffer) => void = () => {};
    const pending = new Promise<ArrayBuffer>((r) => (arrive = r));
    await show(<Thumb loadKey="a" load={() => pending} alt="a" />);
    await act(async () => render(null, host));
    arrive(jpeg());
    await settle();
    expect(URL.createObjectURL).not.toHaveBeenCalled();

    await show(<Thumb loadKey="b" load={() => Promise.resolve(jpeg())} alt="b" />);
    expect(host.querySelector('img')?.getAttribute('src')).toBe('blob:1');
    await act(async () => render(null, host));
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:1');
  });
});

describe('similar pictures', () => {
  it('keeps the old grouping on screen under the regroup note and drops answers of an older threshold', async () => {
    const first = result([[item(), item()]]);
    const regrouped = result([[item(), item(), item()]]);
    const pending: Record<number, (s: SimStatus) => void> = {};
    const shell = mockShell({
      sim_images_status: ({ threshold }) =>
        threshold === 4 ? status(first) : new Promise<SimStatus>((r) => (pending[threshold] = r)),
    });
    await show(<SimilarImagesView />);
    expect($$('sim-card')).toHaveLength(2);
    expect($('sim-regroup')).toBeNull();

    const slider = $('sim-likeness') as HTMLInputElement;
    for (const v of ['6', '8']) {
      slider.value = v;
      await act(async () => void slider.dispatchEvent(new Event('input', { bubbles: true })));
    }
    await settle();
    expect($('sim-regroup')?.textContent).toBe(t('sim.regroup'));
    expect($$('sim-card')).toHaveLength(2);
    pending[8](status(regrouped));
    await settle();
    pending[6](status(result([[item(), item(), item(), item(), item()]])));
    await settle();
    expect($('sim-regroup')).toBeNull();
    expect($$('sim-card')).toHaveLength(3);
    expect(shell.named('sim_images_status').map((c) => c.args.threshold)).toEqual([4, 6, 8]);
  });

  it('draws a new result without the ticks of the one before, from its first frame', async () => {
    const pics = [item({ size: 10 }), item({ size: 5 }), item({ size: 1 })];
    const view = (r: SimResult) => <SimResultView status={status(r)} video={false} rules={['largest']} />;
    mockShell({ kept_among: () => [] });
    await show(view(result([pics])));
    await click($('sim-rule-largest'));
    expect($$('sim-card').filter((c) => c.classList.contains('ticked'))).toHaveLength(2);
    // The regrouped answer holds the same pictures. Drawn outside act, so nothing that runs
    // after drawing has run yet: what shows now is what a user could see and add.
    render(view(result([pics])), host);
    expect($$('sim-card').filter((c) => c.classList.contains('ticked'))).toHaveLength(0);
    expect(($('sim-add-checked') as HTMLButtonElement).disabled).toBe(true);
    await settle();
    expect($$('sim-card').filter((c) => c.classList.contains('ticked'))).toHaveLength(0);
  });

  it('asks before putting more than 100 ticked pictures in the basket, and adds 100 at once', async () => {
    for (const [count, asks] of [
      [101, true],
      [100, false],
    ] as const) {
      resetStore({ scanId: 1, root: '/home/u', view: 'explore', tab: 'dupes', current: 0 });
      // Groups of two: the rule ticks the smaller of each.
      const groups: SimItem[][] = [];
      for (let i = 0; i < count; i++) groups.push([item({ size: 10 }), item({ size: 5 })]);
      const r = result(groups);
      mockShell({ sim_images_status: () => status(r), kept_among: () => [], basket_summary: () => ({ ids: [] }) });
      await show(
        <>
          <SimilarImagesView />
          <DialogHost />
        </>,
      );
      await click($('sim-rule-largest'));
      expect($('sim-add-checked')?.textContent).toContain(`${count}`);
      await click($('sim-add-checked'));
      if (asks) {
        expect(getState().dialog?.kind).toBe('confirm-similar');
        expect(getState().basket).toEqual([]);
        await click(document.querySelector('[data-testid="many-confirm"]'));
      }
      expect(getState().basket).toHaveLength(count);
      expect(getState().basket).toContain(groups[0][1].id);
      await act(async () => render(null, host));
    }
  }, 30000);

  it('shows 8 cards a group until asked, names the ones left out only then, and badges long pictures', async () => {
    const g = Array.from({ length: 10 }, (_, i) => item(i === 0 ? { width: 4000, height: 1000 } : {}));
    g[1] = { ...g[1], width: 3000, height: 1000 };
    mockShell({ sim_images_status: () => status(result([g], { more: [5] })), sim_thumb: () => jpeg() });
    await show(<SimilarImagesView />);
    expect($$('sim-card')).toHaveLength(8);
    expect($('sim-not-listed')).toBeNull();
    expect($$('sim-long')).toHaveLength(1);
    expect($$('sim-card')[0].querySelector('[data-testid="sim-long"]')).not.toBeNull();
    await click($('sim-show-listed'));
    expect($$('sim-card')).toHaveLength(10);
    expect($('sim-not-listed')?.textContent).toBe(t('sim.notListed', { count: 5 }));
  });

  it('ticks a range of cards with shift, lists sequences apart and shows a failed thumbnail in its box', async () => {
    const g = [item(), item(), item(), item()];
    const seq = {
      folder: '/home/u/anim',
      pattern: 'frame_#.png',
      count: 40,
      bytes: 4000,
      firstId: 99,
      firstPath: '/home/u/anim/frame_0001.png',
    };
    mockShell({
      sim_images_status: () => status(result([g], { sequences: [seq], seqCount: 1, seqFiles: 40, seqBytes: 4000 })),
      sim_thumb: ({ path }) => (path === g[2].path ? Promise.reject('Could not read this picture') : jpeg()),
    });
    await show(<SimilarImagesView />);
    const cards = () => $$('sim-card');
    await click(cards()[0]);
    await click(cards()[2], { shiftKey: true });
    expect(cards().map((c) => c.classList.contains('ticked'))).toEqual([true, true, true, false]);
    expect(cards()[2].querySelector('[data-testid="sim-no-preview"]')?.textContent).toBe(t('sim.noPreview'));
    expect(cards()[1].querySelector('img')?.getAttribute('src')).toMatch(/^blob:/);

    expect($('sim-set-aside')?.textContent).toBe(t('sim.setAside', { count: 40 }));
    expect($('sim-seq')).toBeNull();
    await click($('sim-seqs-toggle'));
    expect($('sim-seq-pattern')?.textContent).toBe('frame_….png × 40');
    await click($('sim-untick'));
    expect(cards().some((c) => c.classList.contains('ticked'))).toBe(false);
  });
});

describe('similar videos', () => {
  it('offers the set-up panel without ffmpeg and checks a chosen folder again', async () => {
    localStorage.setItem('kv-marlhoft.ffmpegDir', '/opt/none');
    const shell = mockShell({
      sim_video_tools: ({ dir }) =>
        dir === '/opt/ff' ? { ffmpeg: '/opt/ff/ffmpeg', ffprobe: '/opt/ff/ffprobe' } : null,
      sim_videos_status: () => null,
    });
    shell.shell.openDialog = () => Promise.resolve('/opt/ff');
    await show(<SimilarVideosView />);
    expect($('ff-setup')).not.toBeNull();
    expect($('ff-dir-none')?.textContent).toBe(t('ff.dirNone', { dir: '/opt/none' }));
    await click($('ff-pick'));
    expect(localStorage.getItem('kv-marlhoft.ffmpegDir')).toBe('/opt/ff');
    expect($('ff-setup')).toBeNull();
    expect($('sv-empty')).not.toBeNull();
    expect($('sv-note')?.title).toBe('/opt/ff/ffmpeg');
    expect(shell.named('sim_video_tools').map((c) => c.args.dir)).toEqual(['/opt/none', '/opt/ff']);
  });

  it('a failed tool check also shows the set-up panel', async () => {
    mockShell({ sim_video_tools: () => Promise.reject('boom') });
    await show(<SimilarVideosView />);
    expect($('ff-setup')).not.toBeNull();
    expect($('ff-dir-none')).toBeNull();
  });

  it('starts with the fixed minimum size and shows five frames per video with their length', async () => {
    const v = [item({ duration: 3725, name: 'a.mp4' }), item({ duration: 10, name: 'b.mp4' })];
    const shell = mockShell({
      sim_video_tools: () => ({ ffmpeg: '/usr/bin/ffmpeg', ffprobe: '/usr/bin/ffprobe' }),
      sim_videos_status: () => status(result([v])),
      sim_videos_start: () => null,
      sim_video_frame: () => jpeg(),
    });
    await show(<SimilarVideosView />);
    expect(shell.named('sim_videos_status')[0].args.threshold).toBe(14);
    expect($$('sim-frame')).toHaveLength(10);
    const frames = shell.named('sim_video_frame').filter((c) => c.args.path === v[0].path);
    expect(frames.map((c) => c.args.index)).toEqual([0, 1, 2, 3, 4]);
    expect(frames[0].args).toMatchObject({ duration: 3725, dir: null });
    expect($$('sim-frame')[1].querySelector('img')?.getAttribute('alt')).toBe(t('sim.frame', { name: 'a.mp4', n: 2 }));
    expect($$('sim-facts')[0].textContent).toContain('1:02:05');
    expect($('sim-rule-newest')).toBeNull();
    await click($('sv-start'));
    expect(shell.named('sim_videos_start')[0].args).toEqual({ id: 0, minSize: 1048576, dir: null });
  });
});

describe('preview pane', () => {
  const text = (s: string): Preview => ({
    kind: 'text',
    name: '<b>notes</b>.txt',
    size: 12,
    mtime: 100,
    text: { text: s, encoding: 'UTF-8', lines: 2, truncated: true, binary: false },
    video: null,
    note: null,
  });

  it('shows text and names as text only, and drops the answer of an older selection', async () => {
    let slow: ((p: Preview) => void) | null = null;
    mockShell({
      preview: ({ id }) =>
        id === 1 ? new Promise<Preview>((r) => (slow = r)) : text('<script>window.hit=1</script>\nline'),
    });
    setState({ selected: 1 });
    await show(<PreviewPanel />);
    expect($('pv-body')?.textContent).toBe('');
    await act(async () => setState({ selected: 2 }));
    await settle();
    slow!({ ...text('old'), name: 'old.txt' });
    await settle();
    expect($('pv-text')?.textContent).toBe('<script>window.hit=1</script>\nline');
    expect(host.querySelector('.pv-body script, .pv-body b, .pv-name b')).toBeNull();
    expect($('pv-name')?.textContent).toBe('<b>notes</b>.txt');
    expect($('pv-lines')?.textContent).toBe(`${t('pv.firstLines', { enc: 'UTF-8', n: 2 })} ${t('pv.truncated')}`);
  });

  it('asks for the picture of an image and of a probed video, and shows the note of an unprobed one', async () => {
    const answers: Record<number, Preview> = {
      1: { kind: 'image', name: 'a.png', size: 1, mtime: 1, text: null, video: null, note: null },
      2: { kind: 'video', name: 'b.mp4', size: 1, mtime: 1, text: null, video: [125, 640, 360], note: null },
      3: { kind: 'video', name: 'c.mp4', size: 1, mtime: 1, text: null, video: null, note: 'ffmpeg is needed' },
      4: { kind: 'other', name: 'd.heic', size: 1, mtime: 1, text: null, video: null, note: null },
    };
    localStorage.setItem('kv-marlhoft.ffmpegDir', '/opt/ff');
    const shell = mockShell({ preview: ({ id }) => answers[id], preview_image: () => jpeg() });
    await show(<PreviewPanel />);
    expect($('pv-body')?.textContent).toBe(t('pv.pick'));
    for (const id of [1, 2, 3, 4]) {
      await act(async () => setState({ selected: id }));
      await settle();
    }
    expect(shell.named('preview_image').map((c) => c.args)).toEqual([
      { id: 1, max: 560, ffmpegDir: '/opt/ff' },
      { id: 2, max: 560, ffmpegDir: '/opt/ff' },
    ]);
    expect($('pv-none')).not.toBeNull();
    expect(URL.revokeObjectURL).toHaveBeenCalledTimes(2);
    await act(async () => setState({ selected: 3 }));
    await settle();
    expect($('pv-note')?.textContent).toBe('ffmpeg is needed');
    await act(async () => setState({ selected: 2 }));
    await settle();
    expect($('pv-image')).not.toBeNull();
    expect($('pv-video')?.textContent).toBe(t('pv.video', { len: '2:05', w: 640, h: 360 }));
  });

  it('opens the bigger text view, closes it on Escape and on a new selection, and remembers the wrap choice', async () => {
    mockShell({ preview: () => text('a long line') });
    setState({ selected: 1 });
    await show(<PreviewPanel />);
    await click($('pv-wrap'));
    expect(localStorage.getItem('kvq.previewWrap')).toBe('0');
    expect($('pv-text')?.classList.contains('wrap')).toBe(false);
    const big = () => document.querySelector('[data-testid="pv-bigger-view"]');
    await click($('pv-bigger'));
    expect(big()).not.toBeNull();
    expect(document.activeElement?.getAttribute('data-testid')).toBe('pv-big-close');
    await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(big()).toBeNull();
    await click($('pv-bigger'));
    await act(async () => setState({ selected: 2 }));
    await settle();
    expect(big()).toBeNull();
  });

  it('shows a failure under the pane, and remembers whether it is open', async () => {
    const shell = mockShell({ preview: () => Promise.reject('The item no longer exists') });
    setState({ selected: 7 });
    await show(<PreviewPanel />);
    expect($('pv-error')?.textContent).toBe('The item no longer exists');
    await click($('pv-head'));
    expect($('pv-body')).toBeNull();
    expect(localStorage.getItem('kvq.previewOpen')).toBe('0');
    await act(async () => setState({ selected: 8 }));
    await settle();
    expect(shell.named('preview')).toHaveLength(1);
  });
});
