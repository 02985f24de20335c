import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyLanguage, t } from '../i18n/runtime';
import { setPathStyle } from '../paths';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { chartGeometry, pickAfterKey, signedSize, timeLabels, type TrendResult } from './chart';
import { ChangesPanel, type DiffRow } from './ChangesPanel';
import { TrendChart } from './TrendChart';

let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  setPathStyle('linux', '/');
  resetStore({ scanId: 1, root: '/data', view: 'explore', onboarding: false, progress: { scanId: 1, done: true } });
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
  vi.useRealTimers();
});

const q = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const qa = (id: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
const local = (y: number, mo: number, d: number, h: number, mi: number, s = 0) =>
  new Date(y, mo - 1, d, h, mi, s).getTime() / 1000;

const snap = (at: number, size: number, top: [string, number][] = []) => ({ root: '/data', at, size, files: 3, top });
const trendOf = (snaps: ReturnType<typeof snap>[]): TrendResult => ({
  snaps,
  series: [
    ['All', snaps.map((s) => s.size)],
    ...(snaps.length ? [['docs', snaps.map(() => 5)] as [string, number[]]] : []),
  ],
});
const row = (kind: 1 | 2 | 3, path: string, old: number, now: number, extra: Partial<DiffRow> = {}): DiffRow => ({
  path,
  id: kind === 2 ? null : 7,
  old,
  new: now,
  delta: now - old,
  isDir: false,
  kind,
  ...extra,
});

async function mount(view: preact.ComponentChild) {
  await act(async () => {
    render(view, host);
    await flush();
  });
  // The poller's answer mounts the chart and the journal section, which ask in their turn.
  for (let i = 0; i < 3; i++) await act(flush);
}

describe('chart geometry, labels and signed texts', () => {
  it('places snapshots across the plot and values against the largest of all series', () => {
    const g = chartGeometry(
      600,
      [
        ['All', [0, 50, 100]],
        ['a', [10, 20, 30]],
      ],
      3,
    );
    expect(g.plotWidth).toBe(520);
    expect([g.x(0), g.x(1), g.x(2)]).toEqual([64, 324, 584]);
    expect([g.y(100), g.y(50), g.y(0)]).toEqual([12, 102, 192]);
    expect(g.grid.map((l) => l.y)).toEqual([192, 147, 102, 57, 12]);
    expect(g.grid.map((l) => l.label)).toEqual(['0 B', '25 B', '50 B', '75 B', '100 B']);
    // A narrow box keeps a plot of 10 px; all-zero series still scale against 1.
    const n = chartGeometry(20, [['All', [0, 0]]], 2);
    expect(n.plotWidth).toBe(10);
    expect(n.top).toBe(1);
    expect(n.y(0)).toBe(192);
  });

  it('shows seconds only in a history shorter than an hour, and aligns the ends', () => {
    const short = timeLabels([local(2026, 3, 7, 9, 5, 1), local(2026, 3, 7, 9, 25, 30), local(2026, 3, 7, 9, 45, 2)]);
    expect(short.map((l) => l.text)).toEqual(['3/7 09:05:01', '3/7 09:25:30', '3/7 09:45:02']);
    expect(short.map((l) => l.anchor)).toEqual(['start', 'middle', 'end']);
    const long = timeLabels([local(2026, 12, 30, 23, 0), local(2027, 1, 1, 7, 3)]);
    expect(long.map((l) => l.text)).toEqual(['12/30 23:00', '1/1 07:03']);
  });

  it('signs growth and no change with plus and shrinkage with the minus sign', () => {
    expect(signedSize(0)).toBe('+0 B');
    expect(signedSize(2048)).toBe('+2.0 KB');
    expect(signedSize(-1536)).toBe('\u22121.5 KB');
  });

  it('moves the pick with the slider keys within the range', () => {
    const cases: [string, number, number | null][] = [
      ['ArrowRight', 4, 4],
      ['ArrowRight', 1, 2],
      ['ArrowLeft', 0, 0],
      ['ArrowLeft', 3, 2],
      ['Home', 3, 0],
      ['End', 0, 4],
      ['Enter', 2, null],
    ];
    for (const [key, from, to] of cases) expect(pickAfterKey(key, from, 5), `${key} from ${from}`).toBe(to);
  });
});

describe('ChangesPanel', () => {
  it('first scan: the note, the trend note and the journal section without asking it', async () => {
    const sh = mockShell({
      scan_changes: () => ({ state: 'none', prevAt: null, prevBytes: null }),
      trend: () => trendOf([snap(1000, 10)]),
    });
    await mount(<ChangesPanel />);
    expect(q('chg-note')!.textContent).toBe(t('chg.first'));
    expect(q('trend-empty')!.textContent).toBe(t('trend.empty'));
    expect(q('recent-admin')!.textContent).toContain(t('usn.admin'));
    expect(q('admin-offer')).toBeNull(); // the platform cannot elevate
    expect(sh.named('recent_changes')).toHaveLength(0);
  });

  it('asks six times in all, 800 ms apart, while the answer stays none', async () => {
    vi.useFakeTimers();
    const sh = mockShell({
      scan_changes: () => ({ state: 'none', prevAt: null, prevBytes: null }),
      trend: () => trendOf([]),
    });
    await act(async () => {
      render(<ChangesPanel />, host);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(sh.named('scan_changes')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(799);
    });
    expect(sh.named('scan_changes')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(sh.named('scan_changes')).toHaveLength(6);
  });

  it('computing shows its note', async () => {
    mockShell({
      scan_changes: () => ({ state: 'computing', prevAt: null, prevBytes: null }),
      trend: () => trendOf([]),
    });
    await mount(<ChangesPanel />);
    expect(q('chg-note')!.textContent).toBe(t('chg.computing'));
    expect(q('trend-chart')).toBeNull();
  });

  it('ready: signed summary, sections in order, badges, folder sizes and the map button', async () => {
    const ready = {
      state: 'ready',
      prevAt: 1700000000,
      prevBytes: 100,
      oldTotal: 100,
      newTotal: 100,
      delta: 0,
      folders: [row(3, '/data/big', 10, 70, { isDir: true }), row(3, '/data/small', 50, 20, { isDir: true })],
      added: [row(1, '/data/new.bin', 0, 5)],
      resized: [],
      removed: [row(2, '/data/old', 5, 0)],
      addedFiles: 1,
      removedFiles: 1,
      resizedFiles: 0,
    };
    const sh = mockShell({
      scan_changes: () => ready,
      trend: () => trendOf([snap(1000, 10), snap(2000, 20)]),
      ancestors: () => [{ id: 0 }, { id: 7 }],
    });
    await mount(<ChangesPanel />);
    const big = host.querySelector('.chg-big')!;
    expect(big.textContent).toBe('+0 B');
    expect(big.classList.contains('chg-good')).toBe(true);
    const sections = [...host.querySelectorAll('.chg-section')].map((s) => s.getAttribute('data-testid'));
    expect(sections).toEqual(['chg-section-grew', 'chg-section-added', 'chg-section-shrank', 'chg-section-removed']);
    const grew = q('chg-section-grew')!;
    expect(grew.textContent).toContain('10 B → 70 B');
    expect(grew.querySelector('.chg-delta')!.textContent).toBe('+60 B');
    expect(grew.querySelector('.chg-grow')).not.toBeNull();
    expect(q('chg-section-shrank')!.querySelector('.chg-delta')!.textContent).toBe('\u221230 B');
    expect(q('chg-section-added')!.textContent).toContain(t('chg.new'));
    const removed = q('chg-section-removed')!;
    expect(removed.textContent).toContain(t('chg.gone'));
    expect(removed.querySelector('[data-testid="chg-on-map"]')).toBeNull();
    expect(removed.querySelector('.chg-path')!.textContent).toBe('/data');
    const onMap = q('chg-section-added')!.querySelector<HTMLButtonElement>('[data-testid="chg-on-map"]')!;
    setState({ tab: 'changes' });
    await act(async () => {
      onMap.click();
      await flush();
    });
    expect(getState().tab).toBe('map');
    expect(sh.named('ancestors')[0].args).toEqual({ id: 7 });
  });

  it('with the rights: loading, then the core failure as worded, or the counts and rows', async () => {
    setState({ elevated: true });
    let answer: () => unknown = () => {
      throw 'This was a normal scan.';
    };
    mockShell({
      scan_changes: () => ({ state: 'none', prevAt: null, prevBytes: null }),
      trend: () => trendOf([]),
      recent_changes: () => answer(),
    });
    await mount(<ChangesPanel />);
    expect(q('recent-error')!.textContent).toBe('This was a normal scan.');
    answer = () => ({
      rows: [{ id: 3, name: 'a.log', size: 2048, folder: '/data/logs', what: 'created' }],
      records: 4,
      created: 2,
      deleted: 1,
    });
    await act(async () => {
      setState({ progress: { scanId: 1, done: true, mode: 'mft' } });
      await flush();
    });
    await act(flush);
    expect(q('recent-counts')!.textContent).toBe(t('usn.counts', { records: 4, created: 2, deleted: 1 }));
    expect(qa('recent-row')[0].textContent).toContain('a.log');
    expect(qa('recent-row')[0].textContent).toContain('created');
    // A drive without a change journal is a plain fact, never the alarm of a failure.
    answer = () => ({ journal: false, drive: '/' });
    await act(async () => {
      setState({ progress: { scanId: 1, done: true, mode: 'walk' } });
      await flush();
    });
    await act(flush);
    expect(q('recent-none')!.textContent).toBe(t('usn.none', { drive: '/' }));
    expect(q('recent-none')!.className).toBe('muted');
    expect(q('recent-error')).toBeNull();
  });
});

describe('TrendChart', () => {
  const three = trendOf([
    snap(local(2026, 5, 1, 8, 0), 100, [['docs', 60]]),
    snap(local(2026, 5, 2, 8, 0), 150),
    snap(local(2026, 5, 3, 8, 0), 200),
  ]);

  it('draws a line and a dot per snapshot for each series, and picks the newest', async () => {
    mockShell({ trend: () => three });
    await mount(<TrendChart />);
    expect(qa('trend-series')).toHaveLength(2);
    expect(qa('trend-dot')).toHaveLength(6);
    const slider = q('trend-slider')!;
    expect(slider.getAttribute('aria-valuenow')).toBe('3');
    expect(slider.getAttribute('aria-valuemax')).toBe('3');
    expect(host.textContent).toContain(t('trend.scans', { count: 3 }));
    const dots = qa('trend-dot');
    expect(dots[2].getAttribute('r')).toBe('5');
    expect(dots[0].getAttribute('r')).toBe('3.5');
  });

  it('is worked with the keyboard and shows the focus ring only while focused', async () => {
    mockShell({ trend: () => three });
    await mount(<TrendChart />);
    const slider = q('trend-slider')!;
    const key = async (k: string) =>
      act(async () => {
        slider.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
        await flush();
      });
    expect(q('trend-ring')).toBeNull();
    await act(async () => {
      slider.dispatchEvent(new FocusEvent('focus'));
      await flush();
    });
    expect(q('trend-ring')).not.toBeNull();
    await key('ArrowRight');
    expect(slider.getAttribute('aria-valuenow')).toBe('3');
    await key('Home');
    expect(slider.getAttribute('aria-valuenow')).toBe('1');
    expect(q('trend-snap')!.textContent).toContain('docs');
    await key('ArrowRight');
    expect(slider.getAttribute('aria-valuenow')).toBe('2');
    await key('End');
    expect(slider.getAttribute('aria-valuenow')).toBe('3');
    await act(async () => {
      qa('trend-dot')[0].dispatchEvent(new MouseEvent('click', { bubbles: true }));
      await flush();
    });
    expect(slider.getAttribute('aria-valuenow')).toBe('1');
    await act(async () => {
      slider.dispatchEvent(new FocusEvent('blur'));
      await flush();
    });
    expect(q('trend-ring')).toBeNull();
  });

  it('is hidden when the trend fails', async () => {
    mockShell({ trend: () => Promise.reject('boom') });
    await mount(<TrendChart />);
    expect(q('trend-chart')).toBeNull();
  });
});
