import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, mockShell } from './test/shellMock';
import {
  addToBasket,
  getState,
  initialState,
  installBasketAutosave,
  navigateTo,
  goBack,
  goForward,
  onScanProgress,
  openScan,
  requestDelete,
  resetStore,
  runDelete,
  selectItem,
  setSort,
  setMetric,
  setState,
  setTagFor,
  stepTextSize,
  takeOutOfBasket,
} from './store';
import { toastDuration } from './widgets/Toast';
import { applyLanguage, t } from './i18n/runtime';
import { setPathStyle } from './paths';

beforeEach(() => {
  localStorage.clear();
  applyLanguage('en');
  resetStore();
});

const scanAnswer = { start_scan: () => ({ scanId: 7, root: '/data' }) };

describe('scan progress', () => {
  it('shows an event that came before start_scan answered, and restores the basket when it was done', async () => {
    const m = mockShell({ ...scanAnswer, basket_restore: () => ({ ids: [3, 4], missing: 0, kept: 0 }) });
    onScanProgress({ scanId: 7, tick: 1, done: false });
    onScanProgress({ scanId: 7, tick: 5, done: true, cancelled: false });
    onScanProgress({ scanId: 7, tick: 2, done: false });
    await openScan('/data');
    await flush();
    expect(getState().progress).toMatchObject({ tick: 5, done: true });
    expect(getState().view).toBe('explore');
    expect(getState().basket).toEqual([3, 4]);
    expect(getState().toast).toBe('Restored the cleanup basket of the last visit (2 items)');
    expect(m.named('basket_restore')).toHaveLength(1);
  });

  it('ignores events of older scans and restores once per scan', async () => {
    const m = mockShell({ ...scanAnswer, basket_restore: () => ({ ids: [], missing: 0, kept: 0 }) });
    await openScan('/data');
    const tick = getState().tick;
    onScanProgress({ scanId: 6, tick: 9, done: true });
    expect(getState().tick).toBe(tick);
    onScanProgress({ scanId: 7, tick: 10, done: true, cancelled: false });
    onScanProgress({ scanId: 7, tick: 11, done: true, cancelled: false });
    await flush();
    expect(getState().tick).toBe(tick + 2);
    expect(m.named('basket_restore')).toHaveLength(1);
    expect(getState().toast).toBeNull();
  });

  it('opens the first scan on the space on disk outside Windows, by size on Windows, and keeps a chosen measure', async () => {
    mockShell({ ...scanAnswer, basket_restore: () => ({ ids: [], missing: 0, kept: 0 }) });
    setPathStyle('linux', '/');
    await openScan('/data');
    expect(getState()).toMatchObject({ metric: 'alloc', sort: 'alloc', desc: true });
    setMetric('size');
    await openScan('/data');
    expect(getState()).toMatchObject({ metric: 'size', sort: 'size' });
    resetStore();
    setPathStyle('windows', '\\');
    await openScan('C:\\data');
    expect(getState()).toMatchObject({ metric: 'size', sort: 'size' });
    setPathStyle('linux', '/');
  });

  it('keeps the view and shows the message when start_scan fails', async () => {
    mockShell({
      start_scan: () => {
        throw 'Cannot find /nope';
      },
    });
    await openScan('/nope');
    expect(getState()).toMatchObject({ view: 'home', error: 'Cannot find /nope', connecting: null });
  });
});

describe('basket', () => {
  it('joins both restore notices and saves the reduced basket at once', async () => {
    const m = mockShell({
      ...scanAnswer,
      basket_restore: () => ({ ids: [1], missing: 2, kept: 1 }),
      basket_save: () => null,
    });
    await openScan('/data');
    onScanProgress({ scanId: 7, tick: 1, done: true, cancelled: false });
    await flush();
    expect(getState().toast).toBe(
      '2 items of the saved basket no longer exist; 1 item is now marked Keep and was left out',
    );
    expect(m.named('basket_save').map((c) => c.args)).toEqual([{ ids: [1], generation: 7 }]);
  });

  it('autosaves after 800 ms of quiet, never before the saved basket was asked for', async () => {
    vi.useFakeTimers();
    try {
      const m = mockShell({
        ...scanAnswer,
        basket_restore: () => ({ ids: [], missing: 0, kept: 0 }),
        basket_save: () => null,
        kept_among: () => [],
      });
      installBasketAutosave();
      await openScan('/data');
      setState({ basket: [9] });
      await vi.advanceTimersByTimeAsync(2000);
      expect(m.named('basket_save')).toHaveLength(0);
      onScanProgress({ scanId: 7, tick: 1, done: true, cancelled: false });
      await vi.advanceTimersByTimeAsync(0);
      setState({ basket: [9, 10] });
      await vi.advanceTimersByTimeAsync(500);
      setState({ basket: [9, 10, 11] });
      await vi.advanceTimersByTimeAsync(799);
      expect(m.named('basket_save')).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(m.named('basket_save').map((c) => c.args)).toEqual([{ ids: [9, 10, 11], generation: 7 }]);
      // A change that a new scan overtakes is not saved: its ids would name the new scan's items.
      setState({ basket: [9, 10] });
      await vi.advanceTimersByTimeAsync(400);
      setState({ scanId: 8 });
      await vi.advanceTimersByTimeAsync(1000);
      expect(m.named('basket_save')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('adds an item inside a folder already in the basket and names that folder', async () => {
    mockShell({
      kept_among: () => [],
      basket_summary: () => ({ ids: [5] }),
      ancestors: () => [
        { id: 0, name: '/data' },
        { id: 5, name: 'photos' },
        { id: 8, name: 'a.jpg' },
      ],
    });
    setState({ basket: [5] });
    await addToBasket([8]);
    expect(getState().basket).toEqual([5, 8]);
    expect(getState().toast).toBe('Already covered: it lies inside photos, which is in the basket');
  });

  it('does nothing for items already in it, and opens the warning for kept items', async () => {
    const m = mockShell({ kept_among: (a) => (a.ids.includes(2) ? [{ id: 2, name: 'keep.me' }] : []) });
    setState({ basket: [1] });
    await addToBasket([1]);
    expect(getState().toast).toBeNull();
    expect(m.calls).toHaveLength(0);
    setState({ menu: { x: 1, y: 1, ids: [2] } });
    await addToBasket([2, 3]);
    expect(getState().basket).toEqual([1]);
    expect(getState().dialog).toMatchObject({ kind: 'kept-warn', ids: [2, 3] });
    expect(getState().menu).toBeNull();
  });

  it('takes items out with an undo that puts them back without duplicates', () => {
    setState({ basket: [1, 2, 3] });
    takeOutOfBasket([2, 3, 4]);
    expect(getState().basket).toEqual([1]);
    expect(getState().toast).toBe('Took 2 items out of the cleanup basket');
    setState({ basket: [1, 3] });
    getState().toastAction!.run();
    expect(getState().basket).toEqual([1, 3, 2]);
    expect(getState().toast).toBeNull();
  });
});

describe('delete', () => {
  it('opens one plan dialog when Delete is pressed twice while planning', async () => {
    let release: (v: unknown) => void = () => {};
    const m = mockShell({ plan_delete: () => new Promise((r) => (release = r)) });
    const a = requestDelete([1]);
    const b = requestDelete([1]);
    expect(getState().planning).toBe(true);
    release({ items: [] });
    await Promise.all([a, b]);
    expect(m.named('plan_delete')).toHaveLength(1);
    expect(getState()).toMatchObject({ planning: false, dialog: { kind: 'delete', plan: { items: [] } } });
  });

  // Each failure shows where the user acted, with no success text; a command this build lacks reads as such.
  it.each([
    ['a delete plan', () => requestDelete([1]), 'plan_delete', 'The item is in use', 'The item is in use'],
    [
      'a delete plan',
      () => requestDelete([1]),
      null,
      '',
      'This action is not available in this version of the program.',
    ],
    ['the Keep check of the basket', () => addToBasket([1]), 'kept_among', 'Index busy', 'Index busy'],
  ])('shows a failure of %s in the toast and changes nothing', async (_what, act, cmd, error, shown) => {
    mockShell(
      cmd
        ? {
            [cmd]: () => {
              throw error;
            },
          }
        : {},
    );
    setState({ basket: [7] });
    await act();
    expect(getState()).toMatchObject({ toast: shown, error: null, dialog: null, basket: [7], planning: false });
  });

  it('keeps failed items and items outside the delete in the basket', async () => {
    mockShell({ delete_items: () => ({ failed: [{ id: 2, path: '/x', reason: 'busy' }], stopped: [], partial: [] }) });
    setState({ basket: [1, 2, 3], selected: 1, multi: [1, 2] });
    await runDelete([1, 2], false);
    expect(getState()).toMatchObject({ basket: [2, 3], multi: [], selected: null, dialog: { kind: 'done' } });
  });
});

describe('marks', () => {
  it('takes kept items out of the basket; undo puts them back and removes the mark', async () => {
    const m = mockShell({ set_tag: () => 1, node_info: () => ({ id: 4, name: 'old.iso' }) });
    setState({ basket: [4, 5] });
    await setTagFor([4], 1);
    expect(getState().basket).toEqual([5]);
    expect(getState().toast).toBe('Marked old.iso as Keep; taken out of the cleanup basket');
    const tick = getState().tick;
    getState().toastAction!.run();
    await flush();
    expect(getState().basket).toEqual([5, 4]);
    expect(m.named('set_tag').map((c) => c.args)).toEqual([
      { ids: [4], kind: 1 },
      { ids: [4], kind: 0 },
    ]);
    expect(getState().tick).toBe(tick + 1);
  });

  it('removes marks only from marked items, and never says it removed one that was not there', async () => {
    const tags: Record<number, number> = { 1: 0, 2: 2, 3: 0 };
    const m = mockShell({ set_tag: () => 1, node_info: (a) => ({ id: a.id, name: `f${a.id}`, tag: tags[a.id] }) });
    await setTagFor([1], 0);
    expect(getState().toast).toBe(t('tag.noMark', { what: 'f1' }));
    await setTagFor([1, 3], 0);
    expect(getState().toast).toBe(t('tag.noMarks', { count: 2 }));
    expect(m.named('set_tag')).toEqual([]);
    await setTagFor([1, 2, 3], 0);
    expect(m.named('set_tag').map((c) => c.args)).toEqual([{ ids: [2], kind: 0 }]);
    expect(getState().toast).toBe('Removed the mark from f2');
  });

  it('shows a failed mark at once in the toast, never later in the home view', async () => {
    mockShell({
      set_tag: () => {
        throw 'Cannot save the marks';
      },
    });
    await setTagFor([1, 2], 2);
    expect(getState()).toMatchObject({ toast: 'Cannot save the marks', error: null, tick: 0 });
  });
});

describe('navigation and selection', () => {
  it('cuts the forward history when going somewhere new', () => {
    navigateTo(3);
    navigateTo(4);
    goBack();
    expect(getState().current).toBe(3);
    navigateTo(9);
    expect(getState().history).toEqual([0, 3, 9]);
    goForward();
    expect(getState().current).toBe(9);
  });

  it('shows the parent of an item outside the current folder and keeps the path', async () => {
    mockShell({
      ancestors: () => [
        { id: 0, name: '/' },
        { id: 2, name: 'a' },
        { id: 6, name: 'b' },
      ],
    });
    navigateTo(11);
    await selectItem(6, 'treemap');
    expect(getState()).toMatchObject({
      current: 2,
      selected: 6,
      selectedPath: [0, 2, 6],
      selectSource: 'treemap',
      multi: [6],
    });
    await selectItem(7, 'list', 'toggle');
    expect(getState().multi).toEqual([6, 7]);
  });

  it.each([
    ['name', 'size', true, 'name', false],
    ['size', 'name', false, 'size', true],
    ['same key flips', 'mtime', true, 'mtime', false],
  ])('setSort %s', (_label, from, fromDesc, key, desc) => {
    setState({
      sort: (from === 'name' ? 'name' : from === 'size' ? 'size' : 'mtime') as never,
      desc: fromDesc as boolean,
    });
    setSort(key as never);
    expect(getState()).toMatchObject({ sort: key, desc });
  });
});

describe('preferences', () => {
  it('steps the text size, stopping at the ends without a toast', () => {
    stepTextSize(1);
    expect(getState().textSize).toBe('large');
    expect(localStorage.getItem('kvq.textSize')).toBe('large');
    setState({ toast: null });
    stepTextSize(1);
    expect(getState().toast).toBeNull();
    stepTextSize(0);
    expect(getState().textSize).toBe('medium');
    expect(getState().toast).toBe('Text size: Medium');
  });

  it('reads stored preferences, falling back on values it does not know', () => {
    localStorage.setItem('kvq.theme', 'purple');
    localStorage.setItem('kvq.textSize', 'large');
    localStorage.setItem('kvq.lang', 'xx');
    localStorage.setItem('kvq.hiddenCols', JSON.stringify(['大小', '修改日期', 'dirs']));
    localStorage.setItem('kvq.mapKind', 'sunburst');
    const s = initialState();
    expect(s).toMatchObject({
      themePref: 'system',
      textSize: 'large',
      langPref: 'system',
      hiddenCols: ['size', 'mtime', 'dirs'],
      mapKind: 'sunburst',
    });
    localStorage.setItem('kvq.hiddenCols', '{not json');
    expect(initialState().hiddenCols).toEqual([]);
  });

  it('keeps a toast of 50 characters for 3800 ms and one with an action for 6 s', () => {
    expect(toastDuration('x'.repeat(50), false)).toBe(3800);
    expect(toastDuration('short', false)).toBe(2600);
    expect(toastDuration('x'.repeat(50), true)).toBe(6000);
  });
});
