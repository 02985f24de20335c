import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { DialogHost } from '../widgets/DialogHost';
import { CornerBars } from '../widgets/CornerBars';
import { entryText, type HistoryEntry } from './HistoryDialog';
import './index';

let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  resetStore();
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
const entry = (p: Partial<HistoryEntry>): HistoryEntry => ({
  id: 1000,
  at: 1_700_000_000,
  kind: 'recycle',
  items: [{ path: '/home/u/a.log', size: 5, ok: true }],
  bytes: 5,
  target: null,
  note: 'Moved to the Trash',
  undone: null,
  ...p,
});
const items = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `/home/u/f${i}`, size: 1, ok: true }));

describe('history entries', () => {
  it('names the first item, the count only from two items on, the target and the note or its undo time', () => {
    expect(entryText(entry({}))).toBe('a.log Moved to the Trash');
    expect(entryText(entry({ items: items(3) }))).toBe('f0 (3 items in all) Moved to the Trash');
    expect(entryText(entry({ kind: 'move', target: '/mnt/b/f0', note: '' }))).toBe('a.log → /mnt/b/f0');
    expect(entryText(entry({ undone: 1_700_000_100 }))).toMatch(/^a\.log Moved to the Trash — undone .+/);
  });
});

describe('HistoryDialog', () => {
  it('restores a Trash delete, shows the answer, raises the tick and reloads; an undone entry has no button', async () => {
    let restored = false;
    const m = mockShell({
      history_list: () => [
        entry({ id: 2000, undone: restored ? 1_700_000_500 : null }),
        entry({ id: 1000, kind: 'delete', note: 'Deleted' }),
        entry({ id: 500, undone: 1_700_000_050 }),
      ],
      history_restore: () => {
        restored = true;
        return 'Restored 1 item';
      },
    });
    await act(async () => render(<DialogHost />, host));
    await act(async () => setState({ dialog: { kind: 'history' } }));
    await settle();
    expect($$('hist-row')).toHaveLength(3);
    expect($$('hist-restore')).toHaveLength(1);
    expect($$('hist-row')[2].classList.contains('undone')).toBe(true);
    expect($$('hist-what')[0].title).toBe('/home/u/a.log');
    const tick = getState().tick;
    await act(async () => $('hist-restore')!.click());
    await settle();
    expect(m.named('history_restore')[0].args).toEqual({ id: 2000 });
    expect($('hist-msg')?.textContent).toBe('Restored 1 item');
    expect(getState().tick).toBe(tick + 1);
    expect(m.named('history_list')).toHaveLength(2);
    expect($$('hist-restore')).toHaveLength(0);
  });

  it('shows a failed restore as its message, and an empty list when the history cannot be read', async () => {
    mockShell({
      history_list: () => [entry({})],
      history_restore: () => {
        throw 'The items are no longer in the Trash';
      },
    });
    await act(async () => render(<DialogHost />, host));
    await act(async () => setState({ dialog: { kind: 'history' } }));
    await settle();
    await act(async () => $('hist-restore')!.click());
    await settle();
    expect($('hist-msg')?.textContent).toBe('The items are no longer in the Trash');
    render(null, host);
    mockShell({});
    await act(async () => render(<DialogHost />, host));
    await act(async () => setState({ dialog: null }));
    await act(async () => setState({ dialog: { kind: 'history' } }));
    await settle();
    expect($('hist-none')).not.toBeNull();
  });
});

describe('InterruptedNotice', () => {
  it('names a cut-off Trash delete with its restore, and a cut-off permanent one without', async () => {
    const m = mockShell({
      data_notice: () => null,
      history_interrupted: () => [
        { id: 7, kind: 'recycle', items: 3000, done: 1042, bytes: 5, note: 'x' },
        { id: 5, kind: 'delete', items: 4, done: 1, bytes: 5, note: 'y' },
      ],
      history_restore: () => 'Restored 1,042 items from the Trash',
    });
    await act(async () => render(<CornerBars />, host));
    await settle();
    const notes = $$('interrupted-note');
    expect(notes.map((n) => n.querySelector('.corner-text')?.textContent)).toEqual([
      'An earlier deletion did not finish (the program was closed or stopped): 1,042 of its 3,000 items are in the Trash.',
      'An earlier permanent deletion did not finish (the program was closed or stopped): 1 of its 4 items were deleted; the rest are where they were.',
    ]);
    expect($$('interrupted-restore')).toHaveLength(1);
    const tick = getState().tick;
    await act(async () => $('interrupted-restore')!.click());
    await settle();
    expect(m.named('history_restore')[0].args).toEqual({ id: 7 });
    // Said only once the core answered, in its own words.
    expect($('interrupted-answer')?.textContent).toBe('Restored 1,042 items from the Trash');
    expect(getState().tick).toBe(tick + 1);
    await act(async () => $$('interrupted-ok')[1].click());
    expect($$('interrupted-note')).toHaveLength(1);
  });
});
