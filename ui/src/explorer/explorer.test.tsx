import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { setPathStyle } from '../paths';
import { installFolderLoader } from '../folder';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { menuPosition, ContextMenu } from './ContextMenu';
import { clampTreeWidth } from './Explorer';
import { FolderList } from './FolderList';
import { FolderTree, flattenTree } from './FolderTree';
import { Breadcrumbs, hiddenBannerShown, SavedScanBanner, ScanStrip, StatusBar, SubBar } from './frame';
import type { Row } from './rows';

const row = (id: number, extra: Partial<Row> = {}): Row => ({
  id,
  name: `item${id}`,
  size: 1000 - id,
  alloc: 0,
  files: 1,
  dirs: 0,
  mtime: 0,
  isDir: false,
  childCount: 0,
  cat: 0,
  pending: false,
  denied: false,
  reparse: false,
  tag: 0,
  linkTarget: null,
  excluded: false,
  compressed: false,
  ...extra,
});

/** A folder of `total` children answered page by page, as the core would. */
function childrenOf(total: number) {
  return (a: { offset: number; limit: number }) => ({
    total,
    offset: a.offset,
    rows: Array.from({ length: Math.max(0, Math.min(a.limit, total - a.offset)) }, (_, i) => row(a.offset + i + 1)),
    parentSize: 1e6,
    top5Ids: [1, 2, 3, 4, 5],
    top5Sum: 5000,
    maxSize: 999,
    parentValue: 1e6,
    maxValue: 999,
    generation: 1,
  });
}

let host: HTMLDivElement;
beforeAll(() => {
  // jsdom lays nothing out: give scrolling boxes a viewport so the virtual window has rows to draw.
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 560 });
});
beforeEach(() => {
  applyLanguage('en');
  setPathStyle('linux', '/');
  resetStore({ scanId: 1, root: '/data', view: 'explore', onboarding: false, progress: { scanId: 1, done: true } });
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  loaderOff?.();
  loaderOff = null;
  render(null, host);
  host.remove();
});

// The list's page requests, apart from the folder record's rowless one.
const pageAsks = (m: ReturnType<typeof mockShell>) => m.named('children').filter((c) => c.args.limit > 0);

let loaderOff: (() => void) | null = null;

// The folder record is loaded by a store listener, as in the page; it starts with the first view.
async function show(node: preact.VNode) {
  loaderOff ??= installFolderLoader();
  await act(async () => {
    render(node, host);
    await flush();
  });
  await act(flush);
}

describe('FolderList', () => {
  it('fetches only the page a jump lands on and draws the rest as placeholders', async () => {
    const m = mockShell({ children: childrenOf(450), index_of: () => null });
    await show(<FolderList />);
    expect(pageAsks(m).map((c) => c.args.offset)).toEqual([0]);
    const body = host.querySelector<HTMLElement>('[data-testid="list-body"]')!;
    await act(async () => {
      body.scrollTop = 450 * 28 - 560;
      body.dispatchEvent(new Event('scroll'));
      await flush();
    });
    await act(flush);
    expect(pageAsks(m).map((c) => [c.args.offset, c.args.limit])).toEqual([
      [0, 200],
      [400, 200],
    ]);
    const drawn = [...host.querySelectorAll<HTMLElement>('[data-testid="list-row"]')].map((r) => Number(r.dataset.id));
    expect(drawn).toContain(450);
    expect(drawn).not.toContain(300);
  });

  it('asks again for the visible page on every tick, once per tick', async () => {
    const m = mockShell({ children: childrenOf(30), index_of: () => null });
    await show(<FolderList />);
    await act(async () => {
      setState((s) => ({ tick: s.tick + 1 }));
      await flush();
    });
    await act(flush);
    expect(pageAsks(m)).toHaveLength(2);
  });

  it('shows a name holding a direction override and a line break with both made visible, in the list and the crumbs', async () => {
    const name = 'evil\u202Etxt.exe\nsecond';
    const rows = [
      row(1, { name }),
      row(2, { name: 'mnt', isDir: true, reparse: true }),
      row(3, { name: 'ln', reparse: true, isDir: true, linkTarget: '/srv/x' }),
    ];
    mockShell({
      children: (a) => ({ ...childrenOf(3)(a), rows }),
      index_of: () => null,
      node_info: (a) => row(a.id, { name: a.id ? name : '/data', isDir: true, childCount: 3 }),
      ancestors: () => [
        { id: 0, name: '/data' },
        { id: 1, name },
      ],
    });
    setState({ current: 1 });
    await show(
      <>
        <Breadcrumbs />
        <FolderList />
      </>,
    );
    const shown = 'evil⟨U+202E⟩txt.exe␊second';
    const listed = host.querySelector('[data-testid="list-row"][data-id="1"] .name-text')!.textContent;
    const crumb = [...host.querySelectorAll('[data-testid="crumb"]')].map((c) => c.textContent)[1];
    expect([listed, crumb]).toEqual([shown, shown]);
    expect(host.textContent).not.toMatch(/[\u202E\n]/);
    // A mount point carries its own chip, a link its target.
    const chip = (id: number) =>
      host.querySelector(`[data-testid="list-row"][data-id="${id}"] .link-badge`)!.textContent;
    expect([chip(2), chip(3)]).toEqual(['mount point', '→ /srv/x']);
  });

  it('sorts by name ascending first, flips on a second click, and the share column sorts by size', async () => {
    mockShell({ children: childrenOf(3), index_of: () => null });
    await show(<FolderList />);
    const head = (id: string) => host.querySelector<HTMLButtonElement>(`[data-testid="col-${id}"]`)!;
    const click = async (id: string) =>
      act(async () => {
        head(id).click();
        await flush();
      });
    await click('name');
    expect(getState()).toMatchObject({ sort: 'name', desc: false });
    expect(head('name').textContent).toContain('▲');
    await click('name');
    expect(head('name').textContent).toContain('▼');
    await click('size');
    expect(getState()).toMatchObject({ sort: 'size', desc: true });
    setState({ sort: 'name' });
    await click('pct');
    expect(getState()).toMatchObject({ sort: 'size', desc: true });
    expect(head('size').classList.contains('active')).toBe(true);
    expect(head('pct').classList.contains('active')).toBe(false);
  });

  it('opens the menu for one unselected row, or for the whole multiple selection it belongs to', async () => {
    mockShell({
      children: childrenOf(5),
      index_of: () => null,
      ancestors: (a) => [
        { id: 0, name: '/data' },
        { id: a.id, name: 'x' },
      ],
    });
    setState({ multi: [1, 2, 3], selected: 1 });
    await show(
      <>
        <FolderList />
        <ContextMenu />
      </>,
    );
    const rowEl = (id: number) => host.querySelector<HTMLElement>(`[data-testid="list-row"][data-id="${id}"]`)!;
    await act(async () => {
      rowEl(4).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 10, clientY: 10 }));
      await flush();
    });
    expect(getState().menu?.ids).toEqual([4]);
    expect(getState().multi).toEqual([4]);
    await act(async () => setState({ multi: [1, 2, 3], menu: null }));
    await act(async () => {
      rowEl(2).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 10, clientY: 10 }));
      await flush();
    });
    expect(getState().menu?.ids).toEqual([1, 2, 3]);
    expect(host.querySelector('[data-testid="context-menu"]')!.textContent).toContain('3 items selected');
  });

  it('shows an item selected elsewhere by marking and scrolling to the child that holds it', async () => {
    const m = mockShell({ children: childrenOf(400), index_of: () => 300 });
    setState({ selected: 77, selectedPath: [0, 301, 77], selectSource: 'treemap' });
    await show(<FolderList />);
    expect(m.named('index_of').map((c) => c.args)).toEqual([{ parent: 0, child: 301, sort: 'size', desc: true }]);
    const body = host.querySelector<HTMLElement>('[data-testid="list-body"]')!;
    expect(body.scrollTop).toBe(300 * 28 - 280 + 14);
  });
});

describe('item actions', () => {
  const menuFor = async (ids: number[], handlers: Record<string, (a: any) => unknown>) => {
    // eslint-disable-line @typescript-eslint/no-explicit-any
    const m = mockShell({ node_info: (a) => row(a.id, { isDir: true, childCount: 1 }), ...handlers });
    setState({ menu: { x: 5, y: 5, ids }, toast: null });
    await show(<ContextMenu />);
    return m;
  };
  const press = async (id: string) =>
    act(async () => {
      host.querySelector<HTMLButtonElement>(`[data-testid="${id}"]`)!.click();
      await flush();
    });

  it.each([
    ['ctx-copy-path', [4], { copy_path: () => '/data/a b' }, 'copy_path', { id: 4 }, 'Copied: /data/a b', 0],
    ['ctx-copy-path', [4, 5, 6], { copy_paths: () => 3 }, 'copy_paths', { ids: [4, 5, 6] }, 'Copied 3 paths', 0],
    ['ctx-copy-path', [4, 5], { copy_paths: () => 1 }, 'copy_paths', { ids: [4, 5] }, 'Copied the path', 0],
    [
      'ctx-copy-path',
      [4, 5],
      {
        copy_paths: () => {
          throw 'The clipboard is busy';
        },
      },
      'copy_paths',
      { ids: [4, 5] },
      'The clipboard is busy',
      0,
    ],
    ['ctx-refresh', [4], { refresh_folder: () => 1234 }, 'refresh_folder', { id: 4 }, 'Scanned again: 1,234 files', 1],
    [
      'ctx-refresh',
      [4],
      {
        refresh_folder: () => {
          throw 'Only folders can be scanned again';
        },
      },
      'refresh_folder',
      { id: 4 },
      'Only folders can be scanned again',
      0,
    ],
    [
      'ctx-open',
      [4],
      {
        open_item: () => {
          throw 'no program';
        },
      },
      'open_item',
      { id: 4 },
      'no program',
      0,
    ],
    ['ctx-reveal', [4], { reveal_item: () => null }, 'reveal_item', { id: 4 }, null, 0],
    [
      'ctx-reveal',
      [4],
      {
        reveal_item: () => {
          throw 'No file manager answered';
        },
      },
      'reveal_item',
      { id: 4 },
      'No file manager answered',
      0,
    ],
  ])(
    '%s for %j sends its command and tells the result in the toast',
    async (entry, ids, handlers, cmd, args, toast, ticks) => {
      const m = await menuFor(ids, handlers);
      const tick = getState().tick;
      await press(entry);
      expect(m.named(cmd).map((c) => c.args)).toEqual([args]);
      expect(getState().menu).toBeNull();
      expect(getState().toast).toBe(toast);
      expect(getState().tick).toBe(tick + ticks);
    },
  );

  it.each([
    ['a folder', { isDir: true, childCount: 2 }, true],
    ['a file', { isDir: false }, false],
    ['a mount point', { isDir: true, reparse: true }, false],
    ['a link to a folder', { isDir: true, reparse: true, linkTarget: '/srv' }, false],
  ])('offers to scan again %s: %s', async (_what, facts, offered) => {
    await menuFor([4], { node_info: () => row(4, facts) });
    expect(!!host.querySelector('[data-testid="ctx-refresh"]')).toBe(offered);
  });

  it('offers open and reveal for one item only', async () => {
    await menuFor([4, 5], {});
    expect(host.querySelector<HTMLButtonElement>('[data-testid="ctx-open"]')!.disabled).toBe(true);
    expect(host.querySelector<HTMLButtonElement>('[data-testid="ctx-reveal"]')!.disabled).toBe(true);
    expect(host.querySelector('[data-testid="ctx-refresh"]')).toBeNull();
  });

  it('drags the multiple selection a row belongs to, else the row alone, and lets the window do the drag', async () => {
    const m = mockShell({ children: childrenOf(5), index_of: () => null, start_drag: () => null });
    setState({ multi: [1, 2], selected: 1 });
    await show(<FolderList />);
    const drag = (id: number) => {
      const e = new Event('dragstart', { bubbles: true, cancelable: true });
      host.querySelector(`[data-testid="list-row"][data-id="${id}"]`)!.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(drag(2)).toBe(true);
    expect(drag(4)).toBe(true);
    await act(flush);
    expect(m.named('start_drag').map((c) => c.args)).toEqual([{ ids: [1, 2] }, { ids: [4] }]);
  });

  it('scans an excluded folder on request without selecting its row', async () => {
    const rows = [row(1, { isDir: true, excluded: true })];
    const m = mockShell({
      children: (a) => ({ ...childrenOf(1)(a), rows }),
      index_of: () => null,
      unexclude: () => 12345,
      ancestors: () => [
        { id: 0, name: '/data' },
        { id: 1, name: 'item1' },
      ],
    });
    await show(<FolderList />);
    const tick = getState().tick;
    await act(async () => {
      host.querySelector<HTMLButtonElement>('.excl-badge button')!.click();
      await flush();
    });
    expect(m.named('unexclude').map((c) => c.args)).toEqual([{ id: 1 }]);
    expect(getState()).toMatchObject({ toast: 'No longer skipped: 12,345 files scanned', selected: null });
    expect(getState().tick).toBe(tick + 1);
  });
});

describe('keyboard', () => {
  const key = async (el: Element, k: string) => {
    await act(async () => {
      el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
      await flush();
    });
    await act(flush);
  };

  it('moves the list cursor, ignores moves past the end, and selects only rows already loaded', async () => {
    const m = mockShell({
      children: childrenOf(450),
      index_of: () => null,
      ancestors: (a) => [
        { id: 0, name: '/data' },
        { id: a.id, name: 'x' },
      ],
    });
    await show(<FolderList />);
    const body = host.querySelector<HTMLElement>('[data-testid="list-body"]')!;
    await key(body, 'ArrowDown');
    expect(getState().selected).toBe(1);
    await key(body, 'PageDown');
    expect(getState().selected).toBe(16);
    await key(body, 'End');
    expect(body.scrollTop).toBe(450 * 28 - 560);
    expect(getState().selected).toBe(16);
    await act(async () => {
      body.dispatchEvent(new Event('scroll'));
      await flush();
    });
    expect(m.named('children').map((c) => c.args.offset)).toContain(400);
    await key(body, 'PageDown');
    await key(body, 'ArrowDown');
    expect(getState().selected).toBe(16);
    await key(body, 'ArrowUp');
    expect(getState().selected).toBe(449);
    await key(body, 'Home');
    expect(body.scrollTop).toBe(0);
    expect(getState().selected).toBe(1);
  });

  it('walks the tree: opens and closes folders, goes to the parent, and opens a folder in the list', async () => {
    const folder = (id: number) => row(id, { isDir: true, childCount: 2 });
    const kids: Record<number, Row[]> = { 0: [folder(1), row(2)], 1: [row(11), row(12)] };
    mockShell({
      node_info: () => row(0, { isDir: true, childCount: 2, name: '/data' }),
      children: (a) => ({
        ...childrenOf(0)(a),
        total: kids[a.id].length,
        rows: kids[a.id],
        parentValue: 10,
        maxValue: 5,
      }),
      ancestors: (a) =>
        a.id === 0
          ? [{ id: 0, name: '/data' }]
          : a.id > 10
            ? [
                { id: 0, name: '/data' },
                { id: 1, name: 'item1' },
                { id: a.id, name: 'f' },
              ]
            : [
                { id: 0, name: '/data' },
                { id: a.id, name: 'x' },
              ],
    });
    await show(<FolderTree />);
    const tree = host.querySelector('[data-testid="folder-tree"]')!;
    const ids = () =>
      [...host.querySelectorAll<HTMLElement>('[data-testid="tree-row"]')].map((r) => Number(r.dataset.id));
    expect(ids()).toEqual([0, 1, 2]);
    await key(tree, 'ArrowDown');
    await key(tree, 'ArrowDown');
    expect(getState().selected).toBe(1);
    await key(tree, 'ArrowRight');
    expect(ids()).toEqual([0, 1, 11, 12, 2]);
    await key(tree, 'ArrowRight');
    expect(getState().selected).toBe(11);
    await key(tree, 'Backspace');
    expect(getState()).toMatchObject({ selected: 1, current: 0 });
    await key(tree, 'ArrowLeft');
    expect(ids()).toEqual([0, 1, 2]);
    await key(tree, 'ArrowLeft');
    expect(getState().selected).toBe(0);
    await key(tree, 'ArrowDown');
    await key(tree, 'Enter');
    expect(getState().current).toBe(1);
  });
});

describe('FolderTree lines', () => {
  it('ends a folder that holds more than it loaded with a "more" line for the rest', () => {
    const root = row(0, { isDir: true, childCount: 1500, size: 2_000_000, name: '/data' });
    const rows = Array.from({ length: 1000 }, (_, i) => row(i + 1, { size: 1000 }));
    const lines = flattenTree(
      root,
      new Set([0]),
      new Map([[0, { rows, total: 1500, parentValue: 2_000_000, maxValue: 5000 }]]),
      'size',
    );
    expect(lines).toHaveLength(1002);
    expect(lines[1]).toMatchObject({ kind: 'node', depth: 1, top: true });
    expect(lines[6]).toMatchObject({ kind: 'node', top: false });
    expect(lines[1001]).toEqual({ kind: 'more', parent: 0, depth: 1, count: 500, size: 1_000_000, max: 5000 });
    expect(flattenTree(root, new Set(), new Map(), 'size')).toHaveLength(1);
  });

  it('counts a file as 1 under the files metric', () => {
    const root = row(0, { isDir: true, files: 10, childCount: 2 });
    const kids = [row(1, { isDir: true, files: 9 }), row(2)];
    const lines = flattenTree(
      root,
      new Set([0]),
      new Map([[0, { rows: kids, total: 3, parentValue: 10, maxValue: 9 }]]),
      'files',
    );
    expect(lines[3]).toMatchObject({ kind: 'more', count: 1, size: 0 });
  });
});

describe('FolderTree', () => {
  it('asks for the largest 1000 children by the metric, every second tick while scanning and every tick after', async () => {
    const m = mockShell({
      children: childrenOf(3),
      node_info: () => row(0, { isDir: true, childCount: 3, name: '/data' }),
      ancestors: () => [{ id: 0, name: '/data' }],
    });
    setState({ metric: 'files', progress: { scanId: 1, done: false } });
    await show(<FolderTree />);
    const asks = () => m.named('children').filter((c) => c.args.id === 0 && c.args.limit === 1000);
    expect(asks().map((c) => c.args)).toEqual([
      { id: 0, sort: 'files', desc: true, offset: 0, limit: 1000, metric: 'files' },
    ]);
    const bump = async () =>
      act(async () => {
        setState((st) => ({ tick: st.tick + 1 }));
        await flush();
      });
    await bump();
    expect(asks()).toHaveLength(1);
    await bump();
    expect(asks()).toHaveLength(2);
    await act(async () => setState({ progress: { scanId: 1, done: true } }));
    await bump();
    await bump();
    expect(asks()).toHaveLength(4);
    expect(host.querySelectorAll('[data-testid="tree-row"]')).toHaveLength(4);
  });
});

describe('frame', () => {
  it.each([
    [{ used: 100 * 2 ** 30, gap: 3 * 2 ** 30 }, true],
    [{ used: 100 * 2 ** 30, gap: 2.9 * 2 ** 30 }, false],
    [{ used: 20 * 2 ** 30, gap: 2 ** 30 }, true],
    [null, false],
  ])('hidden-space banner %#', (sum, shown) => expect(hiddenBannerShown(sum)).toBe(shown));

  it.each([
    [100, 220],
    [900, 560],
    [333.4, 333],
  ])('tree width from x = %s is %s', (x, w) => expect(clampTreeWidth(x)).toBe(w));

  it('keeps the menu inside the window', () => {
    expect(menuPosition(1500, 900, 1600, 1000)).toEqual({ left: 1370, top: 550 });
    expect(menuPosition(10, 20, 1600, 1000)).toEqual({ left: 10, top: 20 });
  });

  it('offers the on-disk metric and column in simple mode only outside Windows, and sorts by files with the files metric', async () => {
    mockShell({});
    setPathStyle('windows', '\\');
    await show(
      <>
        <SubBar />
        <FolderList />
      </>,
    );
    expect(host.querySelector('[data-testid="metric-alloc"]')).toBeNull();
    expect(host.querySelector('[data-testid="col-alloc"]')).toBeNull();
    await act(async () => {
      host.querySelector<HTMLInputElement>('[data-testid="metric-files"] input')!.click();
    });
    expect(getState()).toMatchObject({ metric: 'files', sort: 'files', desc: true });
    await act(async () => setState({ mode: 'advanced' }));
    expect(host.querySelector('[data-testid="metric-alloc"]')).not.toBeNull();
    setPathStyle('linux', '/');
    await act(async () => setState({ mode: 'simple', tick: 1 }));
    expect(host.querySelector('[data-testid="metric-alloc"]')).not.toBeNull();
    expect(host.querySelector('[data-testid="col-alloc"]')).not.toBeNull();
  });

  it('shows no percentage for a folder scan and at most 99 for a whole-drive scan', async () => {
    mockShell({});
    setState({
      progress: { scanId: 1, done: false, files: 1, dirs: 1, bytes: 1, elapsedMs: 20000, workDone: 0, workTotal: 0 },
    });
    await show(<ScanStrip />);
    expect(host.querySelector('[data-testid="scan-pct"]')).toBeNull();
    await act(async () =>
      setState({
        progress: {
          scanId: 1,
          done: false,
          files: 1,
          dirs: 1,
          bytes: 1,
          elapsedMs: 30000,
          workDone: 10,
          workTotal: 10,
        },
      }),
    );
    expect(host.querySelector('[data-testid="scan-pct"]')!.textContent).toMatch(/^99%/);
    await act(async () => setState({ progress: { scanId: 1, done: true } }));
    expect(host.querySelector('[data-testid="scan-strip"]')).toBeNull();
  });

  it('keeps the root facts of the last tick in the status bar until the next answer', async () => {
    let answer: (r: Row) => void = () => {};
    let first = true;
    mockShell({
      node_info: () =>
        first ? ((first = false), row(0, { files: 7, isDir: true })) : new Promise<Row>((r) => (answer = r)),
      drive_roots: () => [],
    });
    setState({ progress: { scanId: 1, done: true, files: 10, dirs: 2, bytes: 2048, elapsedMs: 100 } });
    await show(<StatusBar />);
    const bar = () => host.querySelector('[data-testid="status-bar"]')!.textContent;
    expect(bar()).toContain('7 files');
    await act(async () => setState((s) => ({ tick: s.tick + 1 })));
    expect(bar()).toContain('7 files');
    await act(async () => {
      answer(row(0, { files: 5, isDir: true }));
      await flush();
    });
    expect(bar()).toContain('5 files');
  });

  it('shows the saved-scan note until closed for this scan; its rescan starts a real scan of the root', async () => {
    const m = mockShell({ start_scan: () => ({ scanId: 3, root: '/data' }) });
    const saved = (scanId: number) => ({ scanId, done: true, mode: 'saved', scannedAt: 1_700_000_000, elapsedMs: 120 });
    setState({ progress: saved(1) });
    await show(<SavedScanBanner />);
    const banner = () => host.querySelector('[data-testid="banner-saved"]');
    expect(banner()!.textContent).toContain('(loaded in 120 ms)');
    await act(async () => host.querySelector<HTMLButtonElement>('[data-testid="banner-close-saved"]')!.click());
    expect(banner()).toBeNull();
    await act(async () => setState({ scanId: 2, progress: saved(2) }));
    expect(banner()).not.toBeNull();
    await act(async () => {
      banner()!.querySelector<HTMLButtonElement>('button')!.click();
      await flush();
    });
    expect(m.named('start_scan').map((c) => c.args)).toEqual([{ path: '/data' }]);
    expect(getState().scanId).toBe(3);
    expect(banner()).toBeNull();
  });

  it.each([
    [null, 'Ready', ''],
    [{ scanId: 1, done: false, files: 10, dirs: 2, bytes: 2048, elapsedMs: 1500 }, 'Scanning… 1.5 s', '10 files'],
    [
      { scanId: 1, done: true, cancelled: true, files: 10, dirs: 2, bytes: 2048, elapsedMs: 1500 },
      'Stopped after 1.5 s',
      '7 files',
    ],
    [
      { scanId: 1, done: true, files: 10, dirs: 2, bytes: 2048, elapsedMs: 61000, errors: 3 },
      'Scanned in 1 min 1 s',
      '7 files',
    ],
  ])('status bar for %j', async (progress, state, files) => {
    mockShell({ node_info: () => row(0, { files: 7, isDir: true }), drive_roots: () => [] });
    setState({ progress });
    await show(<StatusBar />);
    expect(host.querySelector('[data-testid="sb-state"]')!.textContent).toBe(state);
    if (files) expect(host.querySelector('[data-testid="status-bar"]')!.textContent).toContain(files);
  });

  it.each([
    ['linux', '/', '/home/ann', ['/', 'home'], 'ann'],
    ['windows', '\\', '\\\\nas\\media\\films', ['\\\\nas\\media'], 'films'],
    ['windows', '\\', 'C:\\', [], 'C:\\'],
  ])('breadcrumbs on %s for %s', async (os, sep, root, outside, rootCrumb) => {
    setPathStyle(os, sep);
    mockShell({
      ancestors: () => [
        { id: 0, name: root },
        { id: 4, name: 'sub' },
      ],
    });
    setState({ root, current: 4 });
    await show(<Breadcrumbs />);
    expect([...host.querySelectorAll('.crumb-outside')].map((e) => e.textContent)).toEqual(outside);
    expect([...host.querySelectorAll('[data-testid="crumb"]')].map((e) => e.textContent)).toEqual([rootCrumb, 'sub']);
  });
});
