import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dupesTable } from '../export/tables';
import { applyLanguage, t } from '../i18n/runtime';
import { POSIX, WINDOWS } from '../paths';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { DialogHost } from '../widgets/DialogHost';
import { DuplicateFilesView } from './DuplicateFilesView';
import { DuplicateFoldersView } from './DuplicateFoldersView';
import {
  autoTickGroup,
  folderChoices,
  isInFolder,
  pickKeeper,
  splitCommonPath,
  type DupeGroupView,
  type DupesStatus,
  type ListRow,
} from './logic';
import { SimilarFoldersView } from './SimilarFoldersView';
import './index';

const MiB = 1024 * 1024;
let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  resetStore({ scanId: 1, root: '/home/u', view: 'explore', tab: 'dupes', current: 0 });
  host = document.createElement('div');
  document.body.appendChild(host);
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
  for (let i = 0; i < 5; i++) await act(async () => flush());
};
const click = async (el: Element | null, init: MouseEventInit = {}) => {
  expect(el).not.toBeNull();
  await act(async () => {
    el!.dispatchEvent(new MouseEvent('click', { bubbles: true, ...init }));
  });
  await settle();
};

let nextId = 1;
const row = (folder: string, name: string, p: Partial<ListRow> = {}): ListRow => ({
  id: nextId++,
  name,
  folder,
  isDir: false,
  cat: 0,
  size: MiB,
  mtime: 1000,
  tag: 0,
  kept: false,
  ...p,
});
const group = (rows: ListRow[], locked: number[] = []): DupeGroupView => ({
  size: rows[0].size,
  wasted: rows[0].size * (rows.length - 1),
  rows,
  locked,
  lockedWhy: locked.map(() => 'Developer tool cache or packages'),
});
const done = (p: Partial<DupesStatus> = {}): DupesStatus => ({
  running: false,
  stage: 3,
  doneBytes: 10,
  totalBytes: 10,
  readBytes: 10,
  cacheHits: 0,
  elapsedMs: 1234,
  groups: 1,
  wasted: MiB,
  programGroups: 0,
  programWasted: 0,
  ...p,
});
const ids = (rows: ListRow[]) => rows.map((r) => r.id);

describe('choosing the copy to keep', () => {
  it('keeps by date or path length, ties keeping the earliest row', () => {
    const a = row('/x', 'f', { mtime: 5 });
    const b = row('/x/longer', 'f', { mtime: 9 });
    const c = row('/y', 'f', { mtime: 9 });
    const d = row('/x', 'f', { mtime: 1 });
    const cases: [string, ListRow[], 'newest' | 'oldest' | 'shortest', ListRow][] = [
      ['newest, tie keeps the earlier', [a, b, c], 'newest', b],
      ['oldest', [a, b, d], 'oldest', d],
      ['shortest path, tie keeps the earlier', [c, a, b], 'shortest', c],
    ];
    for (const [what, rows, rule, want] of cases) expect(pickKeeper(rows, rule)?.id, what).toBe(want.id);
  });

  it('matches the chosen folder exactly or at a separator, never by a bare prefix', () => {
    const cases: [string, string, boolean][] = [
      ['/data', '/data', true],
      ['/data/sub/deep', '/data', true],
      ['/database', '/data', false],
      ['/data', '/data/', true],
      ['/Data', '/data', false],
      ['/anything', '/', true],
    ];
    for (const [path, folder, want] of cases)
      expect(isInFolder(path, folder, POSIX), `${path} in ${folder}`).toBe(want);
    expect(isInFolder('C:\\Data\\x', 'c:/data', WINDOWS)).toBe(true);
    expect(isInFolder('C:\\Database', 'C:\\Data', WINDOWS)).toBe(false);
    const rows = [row('/database', 'f'), row('/data/sub', 'f')];
    expect(pickKeeper(rows, 'folder', '/data')?.id).toBe(rows[1].id);
    expect(pickKeeper(rows, 'folder', '/nowhere')).toBeNull();
  });
});

describe('auto-tick of a group', () => {
  it('ticks every other unlocked copy, respecting Keep marks and locks', () => {
    const kept = [row('/a', 'f'), row('/b', 'f', { kept: true }), row('/c', 'f')];
    const lonely = [row('/a', 'f', { mtime: 1 }), row('/b', 'f', { mtime: 2 })];
    const newest = [row('/a', 'f', { mtime: 1 }), row('/b', 'f', { mtime: 3 }), row('/c', 'f', { mtime: 2 })];
    const cases: [string, DupeGroupView, string | undefined, 'newest' | 'folder', number[]][] = [
      ['a copy marked Keep: all other unmarked copies', group(kept), undefined, 'newest', [kept[0].id, kept[2].id]],
      ['one unlocked copy left: nothing', group(lonely, [lonely[1].id]), undefined, 'newest', []],
      ['newest kept', group(newest), undefined, 'newest', [newest[0].id, newest[2].id]],
      ['locked never ticked', group(newest, [newest[0].id]), undefined, 'newest', [newest[2].id]],
      ['folder holding no copy: nothing', group(newest), '/zzz', 'folder', []],
      ['folder rule keeps the copy inside', group(newest), '/c', 'folder', [newest[0].id, newest[1].id]],
    ];
    for (const [what, g, folder, rule, want] of cases)
      expect(autoTickGroup(g, rule, folder).sort(), what).toEqual(want.sort());
  });

  it('offers folders by their number of unlocked copies, first seen breaking ties', () => {
    const g1 = [row('/b', 'x'), row('/a', 'x')];
    const g2 = [row('/a', 'y'), row('/c', 'y'), row('/lock', 'y')];
    const g3 = [row('/c', 'z'), row('/lock', 'z')];
    const got = folderChoices([group(g1), group(g2, [g2[2].id]), group(g3, [g3[1].id])]);
    expect(got).toEqual(['/a', '/c', '/b']);
    expect(folderChoices([group(g1), group(g2)], 2)).toHaveLength(2);
  });
});

describe('identical folder paths', () => {
  it('marks the shared head and tail and the differing middle', () => {
    expect(splitCommonPath(['/home/u/a/proj', '/home/u/b/proj'], POSIX)).toEqual([
      { head: '/home/u/', middle: 'a', tail: '/proj' },
      { head: '/home/u/', middle: 'b', tail: '/proj' },
    ]);
    // Case counts on Linux; the whole path differs when only one is given.
    expect(splitCommonPath(['/x/Proj', '/x/proj'], POSIX)[0]).toEqual({ head: '/x/', middle: 'Proj', tail: '' });
    expect(splitCommonPath(['C:\\X\\a', 'c:\\x\\b'], WINDOWS)[1]).toEqual({ head: 'c:\\x\\', middle: 'b', tail: '' });
    expect(splitCommonPath(['/only'], POSIX)).toEqual([{ head: '', middle: '/only', tail: '' }]);
    // A path inside another keeps at least one differing segment.
    expect(splitCommonPath(['/a/b', '/a/b/b'], POSIX).map((r) => r.middle)).toEqual(['b', 'b/b']);
  });
});

describe('the duplicates table', () => {
  it('numbers groups, counts copies and notes locked copies', () => {
    const rows = [row('/a', 'f'), row('/b', 'f')];
    const tbl = dupesTable([{ rows: rows.map((r) => ({ ...r, mtime: r.mtime ?? 0 })), locked: [rows[1].id] }]);
    expect(tbl.columns.map((c) => c.kind)).toEqual([
      'count',
      'count',
      'text',
      'text',
      'bytes',
      'count',
      'date',
      'text',
      'text',
    ]);
    expect(tbl.rows.map((r) => [r[0], r[1], r[2], r[7], r[8]])).toEqual([
      [1, 2, 'f', '/a', ''],
      [1, 2, 'f', '/b', 'Needed by an app (locked)'],
    ]);
  });
});

describe('DuplicateFilesView', () => {
  it('polls a running search, loads the groups when it ends, ticks by "newest" and fills the basket', async () => {
    const rows = [row('/home/u/a', 'v.bin', { mtime: 10 }), row('/home/u/b', 'v.bin', { mtime: 20 })];
    let polls = 0;
    const shell = mockShell({
      dupes_status: () => (++polls < 3 ? { ...done(), running: true, groups: null } : done()),
      dupes_groups: () => [group(rows)],
      kept_among: () => [],
      basket_summary: () => null,
    });
    await act(async () => render(<DuplicateFilesView />, host));
    await settle();
    expect($('dp-progress')).not.toBeNull();
    await act(async () => new Promise((r) => setTimeout(r, 700)));
    await settle();
    expect(polls).toBeGreaterThanOrEqual(3);
    expect(shell.named('dupes_groups')[0].args).toMatchObject({ offset: 0, limit: 200, needed: false });
    expect($('dp-wasted')?.textContent).toBe('Deleting the extras saves 1.0 MB');
    await click($('dp-rule-newest'));
    expect(
      $$('dp-row')
        .filter((r) => r.classList.contains('dp-extra'))
        .map((r) => Number(r.dataset.id)),
    ).toEqual([rows[0].id]);
    await click($('dp-add-checked'));
    expect(getState().basket).toEqual([rows[0].id]);
  });

  it('locks copies inside zones in simple mode only, and fetches the app-needed list once when opened', async () => {
    const rows = [row('/a', 'f'), row('/b', 'f'), row('/c', 'f')];
    const shell = mockShell({
      dupes_status: () => done({ programGroups: 1, programWasted: MiB }),
      dupes_groups: (a) => (a.needed ? [group([row('/n1', 'g'), row('/n2', 'g')])] : [group(rows, [rows[2].id])]),
    });
    await act(async () => render(<DuplicateFilesView />, host));
    await settle();
    const locked = host.querySelector<HTMLElement>(`[data-testid="dp-row"][data-id="${rows[2].id}"]`)!;
    expect(locked.title).toBe('Locked: Developer tool cache or packages');
    expect(locked.querySelector<HTMLInputElement>('input')!.disabled).toBe(true);
    await click(locked);
    expect(locked.classList.contains('dp-extra')).toBe(false);
    await act(async () => setState({ mode: 'advanced' }));
    await click(locked);
    expect(locked.classList.contains('dp-extra')).toBe(true);

    await click($('dp-needed-toggle'));
    await click($('dp-needed-toggle'));
    await click($('dp-needed-toggle'));
    expect(shell.named('dupes_groups').filter((c) => c.args.needed)).toHaveLength(1);
    expect($$('dp-group').filter((g) => g.classList.contains('dp-group-needed'))).toHaveLength(1);
  });

  it('spreads a shift-click only over tickable copies', async () => {
    const rows = [row('/a', 'f'), row('/b', 'f'), row('/c', 'f'), row('/d', 'f')];
    mockShell({ dupes_status: () => done(), dupes_groups: () => [group(rows, [rows[1].id])] });
    await act(async () => render(<DuplicateFilesView />, host));
    await settle();
    const rowEl = (r: ListRow) => host.querySelector(`[data-testid="dp-row"][data-id="${r.id}"]`);
    await click(rowEl(rows[0]));
    await click(rowEl(rows[3]), { shiftKey: true });
    const ticked = $$('dp-row').filter((r) => r.classList.contains('dp-extra'));
    expect(ticked.map((r) => Number(r.dataset.id))).toEqual([rows[0].id, rows[2].id, rows[3].id]);
  });

  it('fetches a shown result again when the rows change, and drops it once it belongs to another scan', async () => {
    const rows = [row('/a', 'f'), row('/b', 'f'), row('/c', 'f')];
    let answer: DupeGroupView[] = [group(rows)];
    let st = done();
    const shell = mockShell({ dupes_status: () => st, dupes_groups: () => answer });
    await act(async () => render(<DuplicateFilesView />, host));
    await settle();
    await click($('dp-rule-newest'));
    expect($$('dp-row').filter((r) => r.classList.contains('dp-extra'))).toHaveLength(2);
    // One copy deleted: its row and its tick go.
    answer = [group(rows.slice(0, 2))];
    await act(async () => setState((s) => ({ tick: s.tick + 1 })));
    await settle();
    expect($$('dp-row')).toHaveLength(2);
    expect($('dp-add-checked')?.textContent).toContain('Add 1 ticked');
    st = done({ groups: null, wasted: null, elapsedMs: null, programGroups: null, programWasted: null });
    await act(async () => setState((s) => ({ tick: s.tick + 1 })));
    await settle();
    expect($('dp-intro')).not.toBeNull();
    expect(shell.named('dupes_groups')).toHaveLength(2);
  });

  it('shows a failed start where it was pressed and starts no poll', async () => {
    const shell = mockShell({
      dupes_status: () => done({ groups: null }),
      dupes_start: () => Promise.reject('Nothing scanned yet'),
    });
    await act(async () => render(<DuplicateFilesView />, host));
    await settle();
    expect($('dp-intro')).not.toBeNull();
    await click($('dp-start'));
    expect(getState().toast).toBe('Nothing scanned yet');
    expect($('dp-progress')).toBeNull();
    expect(shell.named('dupes_start')[0].args).toEqual({ id: 0, minSize: MiB, exts: [] });
    // Smaller files too, down to any size the command takes.
    expect($$('dp-min-1')[0]?.textContent).toBe(t('dp.minAny'));
    await click($('dp-min-1'));
    await click($('dp-start'));
    expect(shell.named('dupes_start')[1]?.args).toMatchObject({ minSize: 1 });
  });
});

describe('DuplicateFoldersView', () => {
  const folders = (n: number) =>
    Array.from({ length: n }, (_, i) => row('/home/u', `copy${i}`, { isDir: true, size: 10 }));

  it.each([
    [101, true],
    [100, false],
  ])('adding %i ticked folders asks first: %s', async (n, asks) => {
    const list = folders(n);
    mockShell({
      dup_folders_status: () => ({
        running: false,
        done: 1,
        total: 1,
        elapsedMs: 10,
        result: [{ folders: list, paths: list.map((f) => `/home/u/${f.name}`), size: 10, files: 1 }],
      }),
      kept_among: () => [],
      basket_summary: () => null,
    });
    await act(async () =>
      render(
        <>
          <DuplicateFoldersView />
          <DialogHost />
        </>,
        host,
      ),
    );
    await settle();
    expect($$('df-tick').some((c) => (c as HTMLInputElement).checked)).toBe(false);
    await act(async () => $$('df-tick').forEach((box) => box.click()));
    await click($('df-add-checked'));
    if (asks) {
      expect(getState().basket).toEqual([]);
      expect($('confirm-many')?.getAttribute('aria-label')).toBe(`Put ${n} pictures (${'1010 B'}) into the basket?`);
      expect(document.activeElement?.getAttribute('data-testid')).toBe('many-back');
      await click($('many-confirm'));
    }
    expect(getState().basket).toHaveLength(n);
    expect($('confirm-many')).toBeNull();
  });
});

describe('SimilarFoldersView', () => {
  const pair = {
    a: 5,
    b: 9,
    aPath: '/p/a',
    bPath: '/p/b',
    similarity: 0.87,
    shared: MiB,
    aBytes: 2 * MiB,
    bBytes: 2 * MiB,
  };
  const status = {
    running: false,
    stage: 3,
    done: 1,
    total: 1,
    readBytes: 5,
    cacheHits: 0,
    elapsedMs: 100,
    cancelled: false,
    result: [pair],
  };
  const bucket = (count: number) => ({
    count,
    bytes: count * 10,
    top: Array.from({ length: Math.min(count, 50) }, (_, i) => [`f${i}`, 10]),
  });

  it('offers the folders to the basket only inside an opened comparison, asked once', async () => {
    const shell = mockShell({
      sim_folders_status: () => status,
      sim_folders_compare: () => ({ onlyA: bucket(20), onlyB: bucket(0), differ: bucket(1), same: bucket(3) }),
    });
    await act(async () => render(<SimilarFoldersView />, host));
    await settle();
    expect($('sf-pct')?.textContent).toContain('87 %');
    expect($$('basket-toggle')).toHaveLength(0);
    await click($('sf-pair-toggle'));
    expect($$('basket-toggle')).toHaveLength(2);
    expect($$('sf-files')[0].querySelectorAll('li')).toHaveLength(13);
    expect($('sf-files')?.textContent).toContain('… and 8 more');
    await click($('sf-box-onlyB'));
    expect($('sf-files')?.textContent).toBe('No files.');
    expect(shell.named('sim_folders_compare')).toHaveLength(1);
  });

  it('shows a failed comparison in the pair and no add buttons', async () => {
    mockShell({
      sim_folders_status: () => status,
      sim_folders_compare: () => Promise.reject('This folder was not found'),
    });
    await act(async () => render(<SimilarFoldersView />, host));
    await settle();
    await click($('sf-pair-toggle'));
    expect($('sf-compare-error')?.textContent).toBe('This folder was not found');
    expect($$('basket-toggle')).toHaveLength(0);
  });

  it('says, when no pair was found, what a pair must share', async () => {
    mockShell({ sim_folders_status: () => ({ ...status, result: [] }) });
    await act(async () => render(<SimilarFoldersView />, host));
    await settle();
    expect($('sf-pairs')?.textContent).toBe(t('sf.none'));
    expect($('sf-none-why')?.textContent).toBe(t('sf.noneWhy', { size: '10.0 MB' }));
  });

  it('shows the empty panel when the status fails or there is none', async () => {
    mockShell({ sim_folders_status: () => Promise.reject('boom') });
    await act(async () => render(<SimilarFoldersView />, host));
    await settle();
    expect($('sf-empty')).not.toBeNull();
  });
});
