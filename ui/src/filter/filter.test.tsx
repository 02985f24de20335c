import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { emptyFilter, getState, resetStore, setState, type Filter } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { applyFilter } from './apply';
import { addButtonState } from './basketButtons';
import { FilterBar } from './FilterBar';
import { loosenCandidates } from './loosen';
import { LoosenHints } from './LoosenHints';
import { markedPieces } from './marks';
import { SearchBox } from './SearchBox';
import { SearchResultsPanel } from './SearchResultsPanel';
import { parseFilter, type Query } from './syntax';

const GiB = 1024 ** 3;
const f = (p: Partial<Filter>): Filter => ({ ...emptyFilter(), ...p });
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  resetStore({ scanId: 1, root: '/data', view: 'explore', progress: { scanId: 1, done: true }, current: 7 });
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
});

const q = (sel: string) => host.querySelector<HTMLElement>(`[data-testid="${sel}"]`);
const all = (sel: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${sel}"]`)];

function type(el: HTMLElement, value: string) {
  (el as HTMLInputElement).value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}
function key(el: HTMLElement, k: string) {
  el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
}

/** A search whose answers the test releases by hand, in any order. */
function heldSearch(total: (q: Query) => number) {
  const held: { query: Query; release: () => void }[] = [];
  const sh = mockShell({
    search: (a) =>
      new Promise((resolve) =>
        held.push({
          query: a.query,
          release: () => resolve({ total: total(a.query), totalSize: 0, elapsedMs: 1, rows: [] }),
        }),
      ),
  });
  return { sh, held };
}

describe('applyFilter', () => {
  it('stores the search and shows its tab, or keeps the map while the map lights the matches', () => {
    applyFilter(parseFilter('type:video in:here').filter);
    expect(getState().search).toMatchObject({ label: 'type:video in:here', query: { cats: [1], scope: 7 } });
    expect(getState().tab).toBe('search');
    setState({ tab: 'map', mapFilter: true });
    applyFilter(f({ text: 'x' }));
    expect(getState()).toMatchObject({ tab: 'map', mapFilter: true, search: { label: 'x' } });
    applyFilter(f({ scope: 'current' }));
    expect(getState()).toMatchObject({ tab: 'map', mapFilter: false, search: null, filter: { scope: 'current' } });
    setState({ tab: 'search' });
    applyFilter(emptyFilter());
    expect(getState().tab).toBe('map');
  });
});

describe('FilterBar', () => {
  it('turns a preset on and, clicked again, off while the scope stays', async () => {
    mockShell({});
    setState({ filter: f({ scope: 'current' }) });
    await act(() => render(<FilterBar />, host));
    await act(() => q('fbar-preset-bigVideo')!.click());
    expect(getState().filter).toEqual(f({ cats: [1], minSize: 100 * 1024 ** 2, scope: 'current' }));
    expect(q('fbar-preset-bigVideo')!.getAttribute('aria-pressed')).toBe('true');
    await act(() => q('fbar-preset-bigVideo')!.click());
    expect(getState().filter).toEqual(f({ scope: 'current' }));
    expect(getState().search).toBeNull();
  });

  it('reads the line after a pause: an error shows in place of the hint and changes nothing; Escape clears', async () => {
    mockShell({});
    setState({ filterOpen: true, filter: f({ cats: [2] }) });
    await act(() => render(<FilterBar />, host));
    const box = q('fbar-syntax')!;
    expect((box as HTMLInputElement).value).toBe('type:image');
    await act(() => type(box, 'size>1gb age<1y'));
    await act(() => sleep(300));
    expect(q('fbar-error')).toBeNull();
    await act(() => sleep(300));
    expect(q('fbar-error')!.getAttribute('role')).toBe('alert');
    expect(q('fbar-error')!.textContent).toContain('"age<1y"');
    expect(q('fbar-hint')).toBeNull();
    expect(getState().filter).toEqual(f({ cats: [2] }));
    await act(() => type(box, 'SIZE>1536mb  Holiday'));
    await act(() => sleep(600));
    expect(getState().filter).toEqual(f({ minSize: 1.5 * GiB, text: 'Holiday' }));
    expect((box as HTMLInputElement).value).toBe('size>1.5GB Holiday');
    expect(q('fbar-error')).toBeNull();
    await act(() => key(box, 'Escape'));
    expect(getState().filter).toEqual(emptyFilter());
    expect((box as HTMLInputElement).value).toBe('');
  });

  it('keeps every control disabled until the scan is done', async () => {
    mockShell({});
    setState({ filterOpen: true, progress: { scanId: 1, done: false } });
    await act(() => render(<FilterBar />, host));
    expect(q('fbar')!.className).toBe('fbar fbar-off');
    const controls = [...host.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button.chip, input')];
    expect(controls.length).toBeGreaterThan(15);
    expect(controls.filter((c) => !c.disabled)).toEqual([]);
  });
});

describe('SearchBox', () => {
  it('is disabled while the scan runs; Enter applies the text at once, Escape clears every criterion', async () => {
    mockShell({});
    setState({ progress: { scanId: 1, done: false } });
    await act(() => render(<SearchBox />, host));
    const box = q('search-box') as HTMLInputElement;
    expect(box.disabled).toBe(true);
    expect(box.placeholder).toBe('Search works once the scan is done');
    await act(() => setState({ progress: { scanId: 1, done: true }, filter: f({ cats: [1], ageDays: 30 }) }));
    expect(box.disabled).toBe(false);
    await act(() => type(box, '  report '));
    await act(() => key(box, 'Enter'));
    expect(getState().filter).toEqual(f({ cats: [1], ageDays: 30, text: 'report' }));
    await act(() => key(box, 'Escape'));
    expect(getState().filter).toEqual(emptyFilter());
    expect(box.value).toBe('');
  });
});

describe('LoosenHints', () => {
  it('probes the single relaxations and pairs, and shows the fewest relaxations that find something', async () => {
    const filter = parseFilter('type:video size>1GB age>1y in:here').filter;
    expect(loosenCandidates(filter).map((c) => c.label)).toEqual([
      'unchanged for 6 months',
      'any age',
      'size ≥ 100 MB',
      'the whole scan',
      'any type',
      'unchanged for 6 months, size ≥ 100 MB',
      'unchanged for 6 months, the whole scan',
      'unchanged for 6 months, any type',
      'any age, size ≥ 100 MB',
      'any age, the whole scan',
      'any age, any type',
      'size ≥ 100 MB, the whole scan',
      'size ≥ 100 MB, any type',
      'the whole scan, any type',
    ]);
    // Matches lie outside this folder and are younger than a year: only "whole scan" with an age relaxed finds them.
    const { sh, held } = heldSearch((qq) =>
      qq.scope === 0 && qq.olderThanDays < 365 ? (qq.olderThanDays ? 3 : 12) : 0,
    );
    setState({ filter });
    await act(() => render(<LoosenHints />, host));
    expect(held).toHaveLength(14);
    expect(held.every((h) => h.query.limit === 1)).toBe(true);
    await act(async () => {
      held.forEach((h) => h.release());
      await flush();
    });
    expect(all('loosen-chip').map((c) => c.textContent)).toEqual([
      'unchanged for 6 months, the whole scan (3)',
      'any age, the whole scan (12)',
    ]);
    await act(() => all('loosen-chip')[1].click());
    expect(getState().filter).toEqual({ ...filter, ageDays: null, scope: 'all' });
    expect(sh.named('search').length).toBeGreaterThanOrEqual(14);
  });

  it('drops the answers of an earlier filter and shows no chips after a failed probe', async () => {
    const { held } = heldSearch(() => 5);
    setState({ filter: parseFilter('size>1gb').filter });
    await act(() => render(<LoosenHints />, host));
    const first = held.splice(0);
    expect(first.map((h) => h.query.minSize)).toEqual([100 * 1024 ** 2]);
    await act(() => setState({ filter: parseFilter('age>3y').filter }));
    await act(async () => {
      first.forEach((h) => h.release());
      await flush();
    });
    expect(all('loosen-chip')).toEqual([]);
    await act(async () => {
      held.forEach((h) => h.release());
      await flush();
    });
    expect(all('loosen-chip').map((c) => c.textContent)).toEqual(['unchanged for 1 year (5)', 'any age (5)']);

    mockShell({ search: () => Promise.reject('Nothing scanned yet') });
    await act(() => setState({ filter: parseFilter('size>1gb in:here').filter }));
    await act(() => flush());
    expect(all('loosen-chip')).toEqual([]);
  });
});

describe('SearchResultsPanel', () => {
  const row = (id: number, name: string) => ({
    id,
    name,
    folder: '/data/x',
    isDir: false,
    cat: 4,
    size: 1000 * id,
    files: 1,
    mtime: 1700000000,
    tag: 0,
    kept: false,
  });

  it('shows only the answer of the latest search, marks names as text, and keeps rows under an error', async () => {
    const answers: Record<string, () => unknown> = {};
    const held: (() => void)[] = [];
    mockShell({
      search: (a) =>
        new Promise((resolve, reject) =>
          held.push(() => {
            try {
              resolve(answers[a.query.text]());
            } catch (e) {
              reject(e);
            }
          }),
        ),
    });
    answers.old = () => ({ total: 1, totalSize: 1, elapsedMs: 1, rows: [row(1, 'old.txt')] });
    answers.img = () => ({
      total: 350,
      totalSize: 5000,
      elapsedMs: 2.4,
      rows: [row(2, '<img src=x onerror=alert(1)>.txt')],
    });
    applyFilter(f({ text: 'old' }));
    await act(() => render(<SearchResultsPanel />, host));
    await act(() => applyFilter(f({ text: 'img' })));
    await act(async () => {
      held[1]();
      await flush();
      held[0]();
      await flush();
    });
    expect(all('sr-row').map((r) => r.dataset.id)).toEqual(['2']);
    const name = host.querySelector('.sr-name')!;
    expect(name.querySelector('img')).toBeNull();
    expect(name.textContent).toBe('<img src=x onerror=alert(1)>.txt');
    expect(name.querySelector('mark')!.textContent).toBe('img');
    expect(q('sr-found')!.textContent).toBe('350 items, 4.9 KB in total (2 ms) · showing the 1 largest');
    expect((window.__kvq as { lastSearch: unknown }).lastSearch).toMatchObject({ label: 'img', total: 350 });

    answers.img = () => {
      throw 'The index is busy';
    };
    await act(() => setState((s) => ({ tick: s.tick + 1 })));
    await act(async () => {
      held[2]();
      await flush();
    });
    expect(q('sr-error')!.textContent).toBe('The index is busy');
    expect(all('sr-row')).toHaveLength(1);
  });

  it.each([
    ['report', 'Annual-Report.pdf', ['Annual-', '[Report]', '.pdf']],
    ['a*rep?rt', 'Annual-Report.pdf', ['[A]', 'nnual-', '[Rep]', 'o', '[rt]', '.pdf']],
    ['zz*pdf', 'Annual-Report.pdf', ['Annual-Report.', '[pdf]']],
    ['nothing', 'Annual-Report.pdf', ['Annual-Report.pdf']],
    ['', 'x', ['x']],
  ])('marks %s in %s', (text, name, want) => {
    expect(markedPieces(name, text).map((p) => (p.mark ? `[${p.text}]` : p.text))).toEqual(want);
  });
});

describe('addButtonState', () => {
  it.each([
    ['not loaded', null, [], { text: 'Add', disabled: false, toAdd: null, inBasket: [] }],
    ['loaded empty', [], [1], { text: 'Add', disabled: true, toAdd: [], inBasket: [] }],
    ['none in the basket', [1, 2], [9], { text: 'Add', disabled: false, toAdd: [1, 2], inBasket: [] }],
    ['some in it', [1, 2, 3], [2], { text: 'Add the other 2 items', disabled: false, toAdd: [1, 3], inBasket: [2] }],
    ['all in it', [1, 2], [2, 1], { text: '✓ All added', disabled: true, toAdd: [], inBasket: [1, 2] }],
  ])('%s', (_, ids, basket, want) => {
    expect(addButtonState(ids, basket, 'Add')).toEqual(want);
  });
});
