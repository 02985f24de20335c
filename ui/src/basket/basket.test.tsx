import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { until } from '../test/until';
import { DialogHost } from '../widgets/DialogHost';
import { BasketPanel } from './BasketPanel';
import './index';

const MiB = 1024 * 1024;
let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  resetStore({ scanId: 1, root: '/home/u', view: 'explore', progress: { scanId: 1, done: true } as never });
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
  delete window.__kvShell;
});

const $ = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const $$ = (id: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => flush());
};
const row = (id: number, size: number) => ({
  id,
  name: `n${id}`,
  folder: '/home/u',
  isDir: true,
  cat: 0,
  size,
  tag: 0,
  kept: false,
});

describe('BasketPanel', () => {
  it('counts blocks on the disk: a sparse image is its 200 MB, before and after the really-freed figure', async () => {
    const GiB = 1024 * MiB;
    let honest = 0;
    mockShell({
      basket_summary: () => ({ ids: [1], total: 20 * GiB, rows: [{ ...row(1, 20 * GiB), alloc: 200 * MiB }] }),
      basket_honest: () =>
        ++honest < 2
          ? { ready: false, total: 0, freed: 0, shared: 0, estimated: false, checked: 0, toCheck: 1 }
          : { ready: true, total: 200 * MiB, freed: 200 * MiB, shared: 0, estimated: false, checked: 1, toCheck: 1 },
      tag_list: () => [],
    });
    setState({ basket: [1] });
    await act(async () => render(<BasketPanel />, host));
    await settle();
    expect($('basket-size')?.textContent).toBe('200.0 MB');
    await until(() => $('basket-count')?.textContent === '1 item');
    expect($('basket-size')?.textContent).toBe('200.0 MB');
    expect($('basket-shared')).toBeNull();
  });

  it('counts a folder and a file inside it once, shows "counting" until the really-freed figure is ready, then that figure', async () => {
    let honest = 0;
    const m = mockShell({
      basket_summary: () => ({ ids: [1], total: 200 * MiB, rows: [row(1, 200 * MiB)] }),
      basket_honest: () =>
        ++honest < 2
          ? { ready: false, total: 0, freed: 0, shared: 0, estimated: false, checked: 0, toCheck: 5 }
          : {
              ready: true,
              total: 200 * MiB,
              freed: 120 * MiB,
              shared: 80 * MiB,
              estimated: true,
              checked: 5,
              toCheck: 5,
            },
      tag_list: () => [],
    });
    setState({ basket: [1, 2] });
    await act(async () => render(<BasketPanel />, host));
    await settle();
    expect($('basket-count')?.textContent).toBe('1 item · counting…');
    expect($('basket-size')?.textContent).toBe('200.0 MB');
    expect($('basket-shared')).toBeNull();
    await until(() => $('basket-count')?.textContent === '1 item');
    expect($('basket-size')?.textContent).toBe('120.0 MB');
    expect(host.querySelector('.basket-figure')?.textContent).toContain('Can really be freed:');
    expect($('basket-shared')?.querySelector('b')?.textContent).toBe('80.0 MB');
    expect(m.named('basket_honest').every((c) => JSON.stringify(c.args.ids) === '[1,2]')).toBe(true);
  });

  it('starts a plan of the top-level items, takes single items out, and shows the empty state with no start', async () => {
    const m = mockShell({
      basket_summary: (a) => ({ ids: a.ids, total: 30, rows: a.ids.map((id: number) => row(id, 10)) }),
      basket_honest: () => ({ ready: true, total: 30, freed: 30, shared: 0, estimated: false, checked: 0, toCheck: 0 }),
      plan_delete: (a) => ({ ids: a.ids, rows: [], blocked: [], tooBigForBin: [], closeApps: [], freed: 0, shared: 0 }),
      tag_list: () => [],
      suggestions: () => ({ ready: true, groups: [], honest: { running: false, done: 0, total: 0 } }),
    });
    setState({ basket: [4, 5, 6] });
    await act(async () => render(<BasketPanel />, host));
    await settle();
    await act(async () => $$('item-remove')[1].click());
    await settle();
    expect(getState().basket).toEqual([4, 6]);
    await act(async () => $('basket-start')!.click());
    await settle();
    expect(m.named('plan_delete')[0].args).toEqual({ ids: [4, 6], generation: 1 });
    expect(getState().dialog?.kind).toBe('delete');
    await act(async () => setState({ dialog: null }));
    await act(async () => $('basket-take-all')!.click());
    await settle();
    expect($('basket-empty')).not.toBeNull();
    expect(($('basket-start') as HTMLButtonElement).disabled).toBe(true);
    expect($('basket-size')?.textContent).toBe('0 B');
  });

  it('never reads as empty while it holds items whose summary failed', async () => {
    mockShell({
      basket_summary: () => {
        throw 'Nothing scanned yet';
      },
      tag_list: () => [],
    });
    setState({ basket: [3] });
    await act(async () => render(<BasketPanel />, host));
    await settle();
    expect($('basket-error')?.textContent).toBe('Nothing scanned yet');
    expect($('basket-empty')).toBeNull();
    expect(($('basket-start') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('KeptLink', () => {
  it.each([
    [[], null],
    [[{ kind: 2 }], '0 items marked Keep · 1 to review'],
    [[{ kind: 1 }, { kind: 1 }, { kind: 2 }], '2 items marked Keep · 1 to review'],
    [[{ kind: 1 }], '1 item marked Keep'],
  ])('with marks %j reads %j', async (marks, text) => {
    mockShell({ tag_list: () => marks });
    await act(async () => render(<BasketPanel />, host));
    await settle();
    expect($('kept-link')?.textContent?.trim() ?? null).toBe(text);
    if (!text) return;
    await act(async () => $('kept-link')!.click());
    expect(getState().dialog).toEqual({ kind: 'tags' });
  });
});

describe('KeptWarnDialog', () => {
  it('leaves kept items out by default and adds them all, unchecked, when confirmed', async () => {
    const m = mockShell({ kept_among: () => [], basket_summary: (a) => ({ ids: a.ids, total: 0, rows: [] }) });
    const rows = Array.from({ length: 7 }, (_, i) => row(i + 1, 1));
    await act(async () => render(<DialogHost />, host));
    await act(async () => setState({ dialog: { kind: 'kept-warn', ids: [1, 2, 3, 4, 5, 6, 7, 8], rows } }));
    await settle();
    expect($('kept-warn')?.textContent).toContain('and 2 more');
    expect(document.activeElement).toBe($('kept-no'));
    // Enter is the harmless answer.
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true })));
    expect(getState()).toMatchObject({ dialog: null, basket: [] });
    await act(async () => setState({ dialog: { kind: 'kept-warn', ids: [1, 2, 3, 4, 5, 6, 7, 8], rows } }));
    await settle();
    await act(async () => $('kept-yes')!.click());
    await settle();
    expect(getState().dialog).toBeNull();
    expect(getState().basket).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(m.named('kept_among')).toHaveLength(0);
  });
});
