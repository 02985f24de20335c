import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { sizeText } from '../i18n/format';
import { applyLanguage, t } from '../i18n/runtime';
import { setPathStyle } from '../paths';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { DialogHost } from '../widgets/DialogHost';
import { AnalysisPanel } from './AnalysisPanel';
import { barFraction, hiddenFigures, longPathsTable, shownSub, type ListRow } from './logic';
import './index';
import '../export/index';

let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  setPathStyle('linux', '/');
  resetStore({
    scanId: 1,
    root: '/data',
    view: 'explore',
    tab: 'analysis',
    current: 5,
    progress: { done: true } as never,
  });
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
});

const q = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const qa = (id: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const settle = async (n = 4) => {
  for (let i = 0; i < n; i++) await act(flush);
};
const row = (id: number, extra: Partial<ListRow> = {}): ListRow => ({
  id,
  name: `f${id}`,
  folder: '/data',
  isDir: false,
  cat: 0,
  size: 100 - id,
  mtime: 1_700_000_000,
  tag: 0,
  kept: false,
  ...extra,
});
const page = (rows: ListRow[], total = rows.length) => ({
  total,
  bytes: rows.reduce((a, r) => a + r.size, 0),
  ids: Array.from({ length: total }, (_, i) => i + 100),
  rows,
});

async function mount(sub: string, handlers: Parameters<typeof mockShell>[0], mode: 'simple' | 'advanced' = 'simple') {
  const sh = mockShell(handlers);
  setState({ analysisSub: sub, mode });
  await act(async () => {
    render(
      <>
        <AnalysisPanel />
        <DialogHost />
      </>,
      host,
    );
    await flush();
  });
  await settle();
  return sh;
}

describe('figures', () => {
  it.each([
    ['types', 'simple', 'types'],
    ['owners', 'advanced', 'owners'],
    ['owners', 'simple', 'hidden'],
    ['nonsense', 'advanced', 'hidden'],
  ] as const)('sub tab %s in %s mode shows %s', (sub, mode, want) => {
    expect(shownSub(sub, mode)).toBe(want);
  });

  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [0, 100, 0.005],
    [1, 1000, 0.005],
    [50, 100, 0.5],
    [200, 100, 1],
  ])('a bar of %d against %d fills %d', (v, max, want) => {
    expect(barFraction(v, max)).toBe(want);
  });

  it('never shows a negative gap and subtracts the double-counted bytes', () => {
    const base = { drive: '/', used: 10, scanned: 12, items: [], unexplained: 0 };
    expect(hiddenFigures({ ...base, gap: -2 })).toEqual({ gap: 0, dbl: 0, real: 12 });
    expect(hiddenFigures({ ...base, gap: 3, doubleCounted: 4 })).toEqual({ gap: 3, dbl: 4, real: 8 });
  });

  it('builds the long-path table with its four typed columns', () => {
    const tb = longPathsTable([{ ...row(1), path: '/data/f1', len: 300 }]);
    expect(tb.columns.map((c) => [c.name, c.kind])).toEqual([
      [t('col.path'), 'text'],
      [t('col.pathLen'), 'count'],
      [t('col.size'), 'bytes'],
      [t('col.modified'), 'date'],
    ]);
    expect(tb.rows).toEqual([['/data/f1', 300, 99, 1_700_000_000]]);
  });
});

describe('sub tabs', () => {
  it('offers the owners tab only in advanced mode; leaving it for simple mode shows hidden space unmarked', async () => {
    await mount('owners', { owners_status: () => null, hidden_space: () => null }, 'advanced');
    expect(q('an-tab-owners')).not.toBeNull();
    expect(q('an-owners')).not.toBeNull();
    await act(async () => setState({ mode: 'simple' }));
    await settle();
    expect(q('an-tab-owners')).toBeNull();
    expect(qa('an-tabs')[0].querySelectorAll('[aria-selected="true"]').length).toBe(0);
    expect(q('an-hidden-only-drive')!.textContent).toBe(t('hid.onlyDrive', { root: '/data' }));
  });
});

describe('breakdowns', () => {
  const types = [
    {
      cat: 4,
      size: 900,
      files: 3,
      exts: [
        { ext: 'pdf', size: 800, files: 2 },
        { ext: '', size: 100, files: 1 },
      ],
    },
    { cat: 1, size: 300, files: 1, exts: [{ ext: 'mp4', size: 300, files: 1 }] },
  ];

  it('opens the largest category, lists files without extension by name, and sends a type to the map', async () => {
    const sh = await mount('types', { analysis_types: () => types });
    expect(sh.named('analysis_types')[0].args).toEqual({ id: 5, metric: 'size' });
    expect(qa('an-ext').map((e) => e.textContent)).toEqual([
      expect.stringContaining('.pdf'),
      expect.stringContaining(t('an.noExt')),
    ]);
    await act(async () => qa('an-cat-toggle')[1].click());
    expect(qa('an-ext').map((e) => e.textContent)).toEqual([expect.stringContaining('.mp4')]);
    await act(async () => qa('an-cat-map')[1].click());
    expect(getState()).toMatchObject({ isolateCat: 1, tab: 'map' });
  });

  it('asks again at every tick and keeps the last answer when a request fails', async () => {
    const sh = await mount('types', { analysis_types: () => types });
    sh.handlers.analysis_types = () => {
      throw 'gone';
    };
    await act(async () => setState((s) => ({ tick: s.tick + 1 })));
    await settle();
    expect(sh.named('analysis_types').length).toBe(2);
    expect(qa('an-cat').length).toBe(2);
  });

  it('lists at most 50 files of the chosen age band under its heading', async () => {
    const ages = ['a', 'b', 'c', 'd', 'e'].map((label, i) => ({ label, size: i * 10, files: i }));
    const sh = await mount('ages', { analysis_ages: () => ages, analysis_top: () => [row(1), row(2)] });
    expect(sh.named('analysis_top')).toEqual([]);
    await act(async () => qa('an-age')[4].click());
    await settle();
    expect(sh.named('analysis_top')[0].args).toEqual({ id: 5, limit: 50, age: 4, metric: 'size' });
    expect(q('an-biggest-of')!.textContent).toBe(t('an.biggestOf', { label: 'e' }));
    expect(qa('ranked-row').length).toBe(2);
  });
});

describe('the measure', () => {
  it('asks every breakdown in the chosen measure, asks again when it changes, and shows that figure', async () => {
    setState({ metric: 'alloc' });
    const onDisk = [row(1, { size: 20_000_000, alloc: 200_000 })];
    const sh = await mount('top', { analysis_top: () => onDisk });
    expect(sh.named('analysis_top')[0].args).toMatchObject({ id: 5, metric: 'alloc' });
    expect(q('ranked-row')!.textContent).toContain(sizeText(200_000));
    expect(q('ranked-row')!.textContent).not.toContain(sizeText(20_000_000));
    await act(async () => setState({ metric: 'size' }));
    await settle();
    expect(sh.named('analysis_top').map((c) => c.args.metric)).toEqual(['alloc', 'size']);
    expect(q('ranked-row')!.textContent).toContain(sizeText(20_000_000));
    for (const [sub, name] of [
      ['types', 'analysis_types'],
      ['ages', 'analysis_ages'],
    ] as const) {
      setState({ metric: 'alloc' });
      const again = await mount(sub, { [name]: () => [] });
      expect(again.named(name)[0].args).toMatchObject({ metric: 'alloc' });
    }
    setState({ metric: 'size' });
  });
});

describe('long paths', () => {
  const long = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ ...row(i + 1), path: `/data/${i}`, len: 400 - i }));

  it('counts all, lists those answered, and says only those are listed', async () => {
    const sh = await mount('long', {
      long_paths: () => ({ total: 2500, rows: long(20) }),
      copy_paths: (a) => a.ids.length,
    });
    expect(sh.named('long_paths')[0].args).toEqual({ id: 5, limit: 2000 });
    expect(q('an-long-text')!.textContent).toBe(t('an.longText', { count: 2500 }).replace(/<\/?b>/g, ''));
    expect(qa('an-long-row').length).toBe(20);
    expect(q('an-long-only')!.textContent).toBe(t('an.longOnly', { count: 20 }));
    await act(async () => q('an-copy-all')!.click());
    await settle();
    expect(sh.named('copy_paths')[0].args.ids.length).toBe(20);
    await act(async () => q('an-long-export')!.click());
    await settle();
    expect(getState().dialog).toMatchObject({
      kind: 'export',
      source: { kind: 'table', name: t('an.long'), reportRoot: 5 },
    });
  });

  it('offers no tools when nothing is too long', async () => {
    await mount('long', { long_paths: () => ({ total: 0, rows: [] }) });
    expect(host.textContent).toContain(t('an.longNone'));
    expect(q('an-long-export')).toBeNull();
    expect(q('an-long-only')).toBeNull();
  });
});

describe('small stuff', () => {
  const small = (checkable: number) => ({
    emptyDirs: page([row(1, { isDir: true, size: 0 })], 3),
    zeroFiles: page([row(2, { size: 0 })], 2),
    checkable,
    elapsedMs: 1,
  });

  it('adds empty folders only through the confirmation, zero-byte files at once', async () => {
    const sh = await mount('small', {
      small_stuff: () => small(0),
      broken_status: () => ({ running: false, done: 0, total: 0, readBytes: 0, elapsedMs: null, found: null }),
      kept_among: () => [],
      basket_summary: (a) => ({ ids: a.ids }),
    });
    expect((q('an-broken-start') as HTMLButtonElement).disabled).toBe(true);
    const empty = q('an-empty-dirs')!;
    expect(empty.querySelector('[data-testid="section-more"]')!.textContent).toBe(t('an.more', { count: 2 }));
    await act(async () => empty.querySelector<HTMLElement>('[data-testid="section-add"]')!.click());
    expect(getState().basket).toEqual([]);
    expect(q('confirm-empty')).not.toBeNull();
    await act(async () => q('empty-not-now')!.click());
    expect(getState().basket).toEqual([]);
    await act(async () => q('an-zero-files')!.querySelector<HTMLElement>('[data-testid="section-add"]')!.click());
    await settle();
    expect(getState().basket).toEqual([100, 101]);
    expect(q('confirm-empty')).toBeNull();
    await act(async () => empty.querySelector<HTMLElement>('[data-testid="section-add"]')!.click());
    await act(async () => q('empty-all')!.click());
    await settle();
    expect(getState().basket).toEqual([100, 101, 102]);
    expect(sh.named('kept_among').length).toBe(2);
  });

  it('polls a running check, loads its list when done, and hides the old list on a new run', async () => {
    let st = { running: false, done: 4, total: 4, readBytes: 10, elapsedMs: 1500, found: 1 };
    const listed = page([{ ...row(9), why: 'truncated' } as ListRow]);
    const sh = await mount('small', {
      small_stuff: () => small(4),
      broken_status: () => st,
      broken_list: () => listed,
      broken_start: () => null,
    });
    expect(sh.named('broken_list')[0].args).toEqual({ limit: 200 });
    expect(q('an-broken-checked')!.textContent).toBe(t('small.checked', { count: 4, secs: '1.5' }));
    expect(q('an-broken-list')!.textContent).toContain('truncated');
    expect(q('an-broken-start')!.textContent).toBe(t('small.recheck'));
    st = { ...st, running: true, done: 1, found: null as never };
    await act(async () => q('an-broken-start')!.click());
    await settle();
    expect(sh.named('broken_start')[0].args).toEqual({ id: 5 });
    expect(q('an-broken-list')).toBeNull();
    expect(q('an-broken-stop')).not.toBeNull();
    const polls = sh.named('broken_status').length;
    st = { ...st, running: false, done: 4, found: 1 };
    await act(() => wait(350));
    await settle();
    expect(sh.named('broken_status').length).toBe(polls + 1);
    expect(q('an-broken-list')).not.toBeNull();
  });
});

describe('hidden space', () => {
  const summary = {
    drive: '/',
    used: 1000,
    scanned: 1200,
    gap: -200,
    items: [
      {
        key: 'meta',
        title: 'Metadata',
        explain: 'x',
        size: null,
        inScan: false,
        action: '',
        needsAdmin: true,
        id: null,
        count: 0,
      },
      {
        key: 'snap',
        title: 'Snapshots',
        explain: 'y',
        size: 50,
        inScan: true,
        action: 'protection',
        needsAdmin: false,
        id: 8,
        count: 3,
      },
    ],
    unexplained: 0,
  };

  it('shows no gap for a negative one and sends tool failures to the store error', async () => {
    await mount('hidden', {
      hidden_space: () => summary,
      open_system_tool: () => {
        throw 'no tool';
      },
    });
    expect(q('an-hidden-more')).not.toBeNull();
    expect(q('an-hidden-gap')!.style.flexGrow).toBe('0');
    const rows = qa('an-hidden-row');
    expect(rows.map((r) => r.dataset.key)).toEqual(['meta', 'snap']);
    expect(rows[0].textContent).toContain(t('hid.needsAdmin'));
    expect(rows[1].textContent).toContain(t('sg.countOnly', { count: 3 }));
    await act(async () => rows[1].querySelector<HTMLElement>('[data-testid="an-hidden-tool"]')!.click());
    await settle();
    expect(getState().error).toBe('no tool');
  });

  it('never asks for rights the program already has', async () => {
    setState({ elevated: true });
    await mount('hidden', { hidden_space: () => summary });
    const rows = qa('an-hidden-row');
    expect(rows[0].textContent).not.toContain(t('hid.needsAdmin'));
    expect(rows[0].querySelector('.an-size')!.textContent).toBe('—');
  });
});

describe('owners', () => {
  const result = {
    root: 5,
    rows: [
      { owner: 0, name: 'me', bytes: 300, files: 2 },
      { owner: 1, name: '1001', bytes: 100, files: 1 },
    ],
    unreadable: 2,
  };

  it('polls while counting, then lists owners and one owner files; a failed list is empty', async () => {
    let st: unknown = null;
    const sh = await mount(
      'owners',
      {
        owners_status: () => st,
        owners_start: () => ((st = { running: true, done: 1, total: 3, elapsedMs: null, result: null }), null),
        owner_files: (a) => (a.owner === 0 ? [row(1), row(2)] : Promise.reject('ow.notYet')),
      },
      'advanced',
    );
    expect(q('an-owners-start')!.textContent).toBe(t('ow.start'));
    await act(async () => q('an-owners-start')!.click());
    await settle();
    expect(sh.named('owners_start')[0].args).toEqual({ id: 5 });
    expect(q('an-owners-stop')).not.toBeNull();
    st = { running: false, done: 3, total: 3, elapsedMs: 2345, result };
    await act(() => wait(450));
    await settle();
    expect(q('an-owners-summary')!.textContent).toBe(
      t('ow.summary', { count: 3, secs: '2.3', unreadable: t('ow.unreadable', { count: 2 }) }),
    );
    expect(q('an-owners-start')!.textContent).toBe(t('ow.again'));
    const owners = qa('an-owner');
    await act(async () => owners[0].click());
    await settle();
    expect(sh.named('owner_files')[0].args).toEqual({ owner: 0, limit: 100 });
    expect(q('an-owner-biggest')!.textContent).toBe(t('ow.biggest', { name: 'me', count: 2 }));
    await act(async () => qa('an-owner')[1].click());
    await settle();
    expect(q('an-owner-biggest')!.textContent).toBe(t('ow.biggest', { name: '1001', count: 0 }));
    await act(async () => qa('an-owner')[1].click());
    expect(q('an-owner-biggest')).toBeNull();
  });
});
