import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { until } from '../test/until';
import { DialogHost } from '../widgets/DialogHost';
import { DeleteProgressView } from './DeleteProgressView';
import {
  binWarning,
  groupByReason,
  idsToDelete,
  progressFraction,
  smallItemsLeft,
  type DeletePlan,
  type DeleteProgress,
  type DeleteResult,
} from './logic';
import '../dupes';
import '../move';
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
const btn = (id: string) => $(id) as HTMLButtonElement;

describe('groupByReason', () => {
  it('groups by reason, largest first with ties in first-seen order, each with the folder its items share', () => {
    const groups = groupByReason(
      [
        { path: 'C:\\Users\\Ann\\a.txt', reason: 'in use' },
        { path: 'D:\\x', reason: 'protected' },
        { path: 'C:\\users\\ann\\Sub\\b.txt', reason: 'in use' },
        { path: 'E:\\y\\z', reason: 'gone' },
        { path: 'C:\\Users\\Ann\\c.txt', reason: 'in use' },
      ],
      '\\',
    );
    expect(groups.map((g) => [g.reason, g.items.length, g.folder])).toEqual([
      ['in use', 3, 'C:\\Users\\Ann'],
      ['protected', 1, ''],
      ['gone', 1, 'E:\\y'],
    ]);
    expect(groups[0].items.map((x) => x.path)[1]).toBe('C:\\users\\ann\\Sub\\b.txt');
  });

  it.each([
    [['/home/u/p/a', '/home/u/q/b'], '/home/u'],
    [['/home/u/a', '/srv/b'], ''],
    [['/home/u/a'], '/home/u'],
  ])('gives %j the shared folder %j', (paths, folder) => {
    expect(
      groupByReason(
        paths.map((path) => ({ path, reason: 'r' })),
        '/',
      )[0].folder,
    ).toBe(folder);
  });
});

const prog = (p: Partial<DeleteProgress>): DeleteProgress => ({
  doneBytes: 0,
  totalBytes: 0,
  done: 0,
  index: 0,
  total: 0,
  current: '',
  currentBytes: 0,
  currentFiles: 0,
  currentCount: 0,
  currentFilesDone: 0,
  permanent: false,
  phase: 'working',
  phaseN: 0,
  phaseTotal: 0,
  ...p,
});

describe('progress', () => {
  it.each([
    ['bytes without file counts', { doneBytes: 30, totalBytes: 120 }, 0.25],
    ['no bytes at all', { doneBytes: 5, totalBytes: 0 }, 0],
    ['bytes past the total', { doneBytes: 200, totalBytes: 100 }, 1],
    ['files and items weighed 1 to 20', { doneFiles: 60, totalFiles: 100, done: 1, total: 5 }, 80 / 200],
    ['counts past their totals', { doneFiles: 500, totalFiles: 100, done: 9, total: 5 }, 1],
    ['a zero divisor', { doneFiles: 0, totalFiles: 0, done: 0, total: 0 }, 0],
  ])('fraction from %s', (_, p, want) => {
    expect(progressFraction(prog(p))).toBeCloseTo(want, 6);
  });

  it.each([
    ['150 left at 96%', { total: 1000, done: 850, doneBytes: 96, totalBytes: 100 }, 150],
    ['99 left', { total: 1000, done: 901, doneBytes: 96, totalBytes: 100 }, null],
    ['89% of the bytes', { total: 1000, done: 850, doneBytes: 89, totalBytes: 100 }, null],
  ])('small-items note with %s', (_, p, left) => {
    expect(smallItemsLeft(prog(p))?.left ?? null).toBe(left);
  });
});

describe('ids to delete and the Trash', () => {
  it('leaves the items too big for the Trash out of a Trash delete only', () => {
    const plan = { ids: [1, 2, 3, 4], tooBigForBin: [2, 4] };
    expect(idsToDelete(plan, true)).toEqual([1, 3]);
    expect(idsToDelete(plan, false)).toEqual([1, 2, 3, 4]);
    expect(idsToDelete({ ids: [1, 2], tooBigForBin: [1, 2] }, true)).toEqual([]);
  });

  it.each([
    ['too big for the whole bin', { items: 1, bytes: 10, capacity: 100, disabled: false }, 150, 'bin.tooBig'],
    ['more than the room left', { items: 1, bytes: 60, capacity: 100, disabled: false }, 50, 'bin.full'],
    ['fits', { items: 1, bytes: 10, capacity: 100, disabled: false }, 50, null],
    ['no capacity known', { items: 1, bytes: 10, capacity: null, disabled: false }, 500, null],
    ['bin switched off', { items: 0, bytes: 0, capacity: 100, disabled: true }, 500, null],
  ])('capacity warning when %s', (_, bin, size, key) => {
    expect(binWarning(bin, size)?.key ?? null).toBe(key);
  });
});

const plan = (p: Partial<DeletePlan>): DeletePlan => ({
  ids: [1, 2],
  total: 300,
  rows: [
    { id: 1, name: 'node_modules', folder: '/home/u/app', size: 200 },
    { id: 2, name: 'big.iso', folder: '/home/u', size: 100 },
  ],
  blocked: [],
  drive: '/',
  bin: { items: 0, bytes: 0, capacity: null, disabled: false },
  tooBigForBin: [],
  closeApps: [],
  freed: 300,
  shared: 0,
  ...p,
});

async function openDialog(dialog: Record<string, unknown>) {
  await act(async () => render(<DialogHost />, host));
  await act(async () => setState({ dialog: dialog as never }));
  await settle();
}

const result = (r: Partial<DeleteResult>): DeleteResult => ({
  permanent: false,
  done: 2,
  bytes: 300,
  failed: [],
  stopped: [],
  stoppedBytes: 0,
  partial: [],
  freeBefore: null,
  freeAfter: null,
  drive: '/',
  bin: { items: 2, bytes: 300, capacity: null, disabled: false },
  ...r,
});

describe('DeleteDialog', () => {
  it('names what goes by the space it takes on the disk, and for good by what that frees', async () => {
    const GiB = 1024 * MiB;
    mockShell({});
    // A 20 GB sparse image holding 200 MB: deleting it gives back 200 MB.
    await openDialog({
      kind: 'delete',
      plan: plan({
        ids: [1],
        total: 20 * GiB,
        rows: [{ id: 1, name: 'vm.img', folder: '/home/u', size: 20 * GiB, alloc: 200 * MiB }],
        freed: 200 * MiB,
        shared: 0,
      }),
    });
    expect(host.querySelector('.modal-title')?.textContent).toBe('Delete 1 item (200.0 MB)?');
    expect($('del-honest')).toBeNull();
    await act(async () => (btn('del-to-bin').click(), undefined));
    await settle();
    expect($('del-perm-note')?.textContent).toContain('This frees 200.0 MB.');
  });

  it('lists only the protected items with a single OK when nothing may go', async () => {
    mockShell({});
    await openDialog({
      kind: 'delete',
      plan: plan({ ids: [], rows: [], blocked: [{ id: 1, path: '/', reason: 'The top of a drive', warnOnly: false }] }),
    });
    expect($$('blocked-item').map((x) => x.textContent?.trim())).toEqual(['/The top of a drive']);
    expect($('del-go')).toBeNull();
    await act(async () => btn('blocked-ok').click());
    expect(getState().dialog).toBeNull();
  });

  it('with the Trash off, refuses a Trash delete of items it cannot take and deletes all of them for good when unticked', async () => {
    const m = mockShell({ delete_items: () => result({ permanent: true, done: 2 }) });
    setState({ basket: [1, 2, 9] });
    await openDialog({
      kind: 'delete',
      plan: plan({ tooBigForBin: [1, 2], bin: { items: 0, bytes: 0, capacity: null, disabled: true } }),
      generation: 1,
    });
    expect(btn('del-go').disabled).toBe(true);
    expect($('del-too-big')?.textContent).toBe(
      '2 items cannot go to the Trash and are skipped. Untick the box above to delete them for good.',
    );
    expect($$('del-row').every((r) => r.classList.contains('skipped'))).toBe(true);
    expect(host.querySelector('.modal-title')?.textContent).toBe('Delete 0 items (0 B)?');
    await act(async () => $('del-to-bin')!.click());
    expect($('del-too-big')).toBeNull();
    expect(btn('del-go').textContent).toBe('Delete 2 items for good');
    expect($('del-perm-note')?.textContent).toContain('This frees 300 B');
    await act(async () => btn('del-go').click());
    await settle();
    expect(m.named('delete_items')[0].args).toEqual({ ids: [1, 2], permanent: true, generation: 1 });
    expect(getState().dialog?.kind).toBe('done');
    expect(getState().basket).toEqual([9]);
  });

  it('closes on Enter and Escape without deleting', async () => {
    const m = mockShell({ delete_items: () => result({}) });
    for (const key of ['Enter', 'Escape']) {
      await openDialog({ kind: 'delete', plan: plan({}) });
      expect(document.activeElement).toBe($('del-cancel'));
      await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true })));
      expect(getState().dialog).toBeNull();
      render(null, host);
    }
    expect(m.named('delete_items')).toHaveLength(0);
  });

  it('notes 60 MiB of shared space only while no item is skipped', async () => {
    mockShell({});
    await openDialog({ kind: 'delete', plan: plan({ tooBigForBin: [2], freed: 100, shared: 60 * MiB }) });
    expect($('del-honest')).toBeNull();
    await act(async () => $('del-to-bin')!.click());
    expect($('del-honest')?.textContent).toContain('60.0 MB is hard-linked to files that stay');
  });

  it('asks for the really-freed space until ready and names the programs to close', async () => {
    let n = 0;
    const m = mockShell({
      basket_honest: () =>
        ++n < 2
          ? { ready: false, total: 0, freed: 0, shared: 0, estimated: false, checked: 3, toCheck: 8 }
          : { ready: true, total: 300, freed: 240, shared: 60, estimated: false, checked: 8, toCheck: 8 },
    });
    await openDialog({ kind: 'delete', plan: plan({ freed: null, shared: null, closeApps: ['Node.js', 'VS Code'] }) });
    expect($('del-freed')?.textContent).toContain('(3 of 8 files checked)');
    expect($('del-freed')?.textContent).toContain('You can delete without waiting.');
    expect($('del-close-apps')?.textContent).toContain('Node.js and VS Code');
    await until(() => $('del-freed')?.textContent === '');
    expect(m.named('basket_honest').map((c) => c.args.ids)).toEqual([
      [1, 2],
      [1, 2],
    ]);
    expect($('del-freed')?.textContent).toBe('');
    await act(async () => $('del-to-bin')!.click());
    expect($('del-perm-note')?.textContent).toContain('This frees 240 B');
  });

  it('groups blocked and warned items by reason', async () => {
    mockShell({});
    const blocked = [
      { id: 5, path: '/home/u/.ssh/a', reason: 'Keys', warnOnly: false },
      { id: 6, path: '/home/u/.ssh/b', reason: 'Keys', warnOnly: false },
      { id: 7, path: '/usr/share/x', reason: 'Shared data', warnOnly: true },
    ];
    await openDialog({ kind: 'delete', plan: plan({ blocked }) });
    expect($('grp-blocked')?.textContent).toContain('2 protected, left out (/home/u/.ssh/…): Keys');
    expect($('grp-warn')?.textContent).toContain('1 needs care (/usr/share/…): Shared data');
  });

  it('closes on a failed delete, says why where the user acted, and keeps the basket', async () => {
    mockShell({
      delete_items: () => {
        throw 'Nothing scanned yet';
      },
    });
    setState({ basket: [1, 2] });
    await openDialog({ kind: 'delete', plan: plan({}) });
    await act(async () => btn('del-go').click());
    await settle();
    expect(getState().dialog).toBeNull();
    expect(getState().toast).toBe('Nothing scanned yet');
    expect(getState().basket).toEqual([1, 2]);
  });

  it('shows live progress while deleting; Stop asks the core to stop and the view says it is stopping', async () => {
    let finish: (v: unknown) => void = () => {};
    const m = mockShell({
      delete_items: () => new Promise((r) => (finish = r)),
      cancel_delete: () => null,
    });
    await openDialog({ kind: 'delete', plan: plan({}) });
    await act(async () => btn('del-go').click());
    await settle();
    expect(btn('del-go').textContent).toBe('Deleting…');
    expect(btn('del-go').disabled).toBe(true);
    expect($('del-progress')?.textContent).toBe('Preparing…');
    await act(async () =>
      m.emit(
        'delete-progress',
        prog({
          doneBytes: 100,
          totalBytes: 300,
          done: 1,
          index: 2,
          total: 2,
          current: '/home/u/big.iso',
          currentBytes: 100,
          currentFiles: 1,
        }),
      ),
    );
    expect($('del-main')?.textContent).toContain('100 B of 300 B');
    expect($('del-main')?.textContent).toContain('item 2 of 2');
    expect($('del-current')?.textContent).toBe('Now: big.iso (100 B)');
    await act(async () => btn('del-stop').click());
    expect(m.named('cancel_delete')).toHaveLength(1);
    await act(async () => m.emit('delete-stopping', true));
    expect($('del-stopping')?.textContent).toBe('Stopping after the current item…');
    expect($('del-current')).toBeNull();
    await act(async () => finish(result({ done: 1, stopped: [1], stoppedBytes: 200 })));
    await settle();
    expect(getState().dialog?.kind).toBe('done');
  });
});

describe('DeleteProgressView', () => {
  it('names the listing phase by the last two path parts and the current item by its files', async () => {
    const m = mockShell({});
    await act(async () => render(<DeleteProgressView permanent={true} />, host));
    await settle();
    await act(async () =>
      m.emit(
        'delete-progress',
        prog({ phase: 'listing', phaseN: 1200, current: '/home/u/app/node_modules', total: 1, index: 1 }),
      ),
    );
    expect($('del-phase')?.textContent).toMatch(/^Listing app\/node_modules: 1,200 files so far \(/);
    expect(host.querySelector('.del-fill')?.classList.contains('striped')).toBe(true);
    await act(async () =>
      m.emit(
        'delete-progress',
        prog({
          current: '/home/u/app/node_modules',
          currentBytes: 2048,
          currentFiles: 40,
          currentFilesDone: 55,
          total: 1,
          index: 1,
        }),
      ),
    );
    expect($('del-current')?.textContent).toBe('Now: node_modules (2.0 KB, 40 of 40 files)');
    expect($('del-phase')).toBeNull();
  });
});

describe('DeleteReportDialog', () => {
  it('says only what went after a permanent delete without free-space figures, and the gain with them', async () => {
    mockShell({});
    await openDialog({ kind: 'done', report: result({ permanent: true, bytes: 300 * MiB }) });
    expect($('done-bytes')?.textContent).toBe('Deleted 300.0 MB.');
    expect($('done-gain')).toBeNull();
    expect($('done-empty')).toBeNull();
    await act(async () =>
      setState({
        dialog: {
          kind: 'done',
          report: result({
            permanent: true,
            bytes: 300 * MiB,
            freeBefore: 1000 * MiB,
            freeAfter: 1100 * MiB,
            drive: '/home/',
          }),
        },
      }),
    );
    expect($('done-gain')?.textContent).toBe('Deleted 300.0 MB; the free space on /home grew by 100.0 MB.');
    expect($('done-linked')).not.toBeNull();
  });

  it('shows no Trash line after a Trash delete that moved nothing, and the fill with a capacity', async () => {
    mockShell({});
    await openDialog({ kind: 'done', report: result({ bytes: 0, done: 0 }) });
    expect($('done-in-bin')).toBeNull();
    await act(async () =>
      setState({
        dialog: { kind: 'done', report: result({ bin: { items: 2, bytes: 300, capacity: 1024, disabled: false } }) },
      }),
    );
    expect($('done-in-bin')?.textContent).toContain('The Trash now holds 300 B of 1.0 KB.');
    expect($('done-bin-space')?.textContent).toBe('Their space is given back once the Trash is emptied.');
    // The whole scan root moved adds no bytes, and is still said to wait in the Trash.
    await act(async () => setState({ dialog: { kind: 'done', report: result({ bytes: 0, done: 1 }) } }));
    expect($('done-bin-space')).not.toBeNull();
  });

  it('plans exactly the stopped items again from "continue"', async () => {
    const m = mockShell({ plan_delete: (a) => plan({ ids: a.ids, rows: [] }) });
    await openDialog({
      kind: 'done',
      generation: 1,
      report: result({
        done: 1,
        stopped: [4, 7],
        stoppedBytes: 50,
        partial: [{ id: 9, path: '/home/u/p', bytesDone: 10, filesLeft: 2, bytesLeft: 5, reason: 'In use.' }],
        failed: [{ id: 3, path: '/home/u/x', reason: 'Denied.' }],
      }),
    });
    expect($('done-stopped')?.textContent).toContain('Stopped: 2 items (50 B) were not touched.');
    expect($('done-partial')?.querySelector('b')?.textContent).toBe('/home/u/p');
    expect($('grp-failed')?.textContent).toContain('1 could not be deleted');
    await act(async () => btn('done-continue').click());
    await settle();
    expect(m.named('plan_delete')[0].args).toEqual({ ids: [4, 7], generation: 1 });
    expect(getState().dialog).toMatchObject({ kind: 'delete', plan: { ids: [4, 7] }, generation: 1 });
  });

  it('empties the Trash after asking, with a toast; a failure closes the question and says why', async () => {
    let fail = false;
    const m = mockShell({
      recycle_bin_info: () => ({ items: 12, bytes: 4096, capacity: null, disabled: false }),
      empty_recycle_bin: () => {
        if (fail) throw 'Emptying the Trash failed: busy';
        return null;
      },
    });
    await openDialog({ kind: 'done', report: result({ drive: '/home/' }) });
    await act(async () => btn('done-empty').click());
    await settle();
    expect(m.named('recycle_bin_info')[0].args).toEqual({ root: '/home/' });
    expect($('empty-bin')?.textContent).toContain(
      'Everything in the Trash of /home is deleted for good: 12 items, 4.0 KB.',
    );
    const tick = getState().tick;
    await act(async () => btn('bin-empty').click());
    await settle();
    expect(getState()).toMatchObject({ dialog: null, toast: 'Emptied the Trash of /home', tick: tick + 1 });

    fail = true;
    await act(async () => setState({ dialog: { kind: 'empty-bin', drive: '/', items: 1, bytes: 1 } }));
    await act(async () => btn('bin-empty').click());
    await settle();
    expect(getState()).toMatchObject({ dialog: null, toast: 'Emptying the Trash failed: busy', tick: tick + 1 });
  });
});

describe('ids of an earlier scan', () => {
  it('carry that scan to the core, and its refusal shows where the user acted', async () => {
    const STALE = 'These items are from an earlier scan. Look at the current scan again and choose them there.';
    // The dialogs below were opened on scan 1; scan 2 is shown now.
    setState({ scanId: 2, mode: 'advanced' });
    // [what, the dialog, the command, the button pressed (none: the dialog asks at once), where the text shows]
    const cases: [string, Record<string, unknown>, string, string | null, string][] = [
      ['delete', { kind: 'delete', plan: plan({}) }, 'delete_items', 'del-go', 'toast'],
      [
        'plan the stopped items',
        { kind: 'done', report: result({ stopped: [4] }) },
        'plan_delete',
        'done-continue',
        'toast',
      ],
      ['move plan', { kind: 'move', id: 4 }, 'move_plan', null, 'mv-error'],
      ['move back plan', { kind: 'move', id: 4, back: true }, 'move_back_plan', null, 'mv-error'],
      ['move back', { kind: 'move', id: 4, back: true }, 'move_back_start', 'mv-start', 'mv-error'],
      [
        'compress estimate',
        { kind: 'compress', id: 4, name: 'big', on: true },
        'compress_estimate',
        null,
        'cp-failure',
      ],
      ['uncompress', { kind: 'compress', id: 4, name: 'big', on: false }, 'compress_start', 'cp-start', 'cp-failure'],
      [
        'merge',
        { kind: 'merge', keep: 4, dups: [5], keepPath: '/home/u/a', dupPaths: ['/home/u/b'], size: 10 },
        'merge_hardlinks',
        'merge-go',
        'toast',
      ],
    ];
    for (const [what, dialog, command, button, where] of cases) {
      const m = mockShell({
        [command]: () => {
          throw STALE;
        },
        move_status: () => null,
        compress_status: () => null,
      });
      setState({ dialog: null, toast: null });
      await openDialog({ ...dialog, generation: 1 });
      if (button) {
        await act(async () => btn(button).click());
        await settle();
      }
      expect(
        m.named(command).map((c) => c.args.generation),
        what,
      ).toEqual([1]);
      if (where === 'toast') expect(getState().toast, what).toBe(STALE);
      else expect($(where)?.textContent, what).toContain(STALE);
      render(null, host);
    }
  });
});
