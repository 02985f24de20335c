import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { NodeInfo } from '../client';
import { ContextMenu } from '../explorer/ContextMenu';
import { applyLanguage } from '../i18n/runtime';
import { POSIX, WINDOWS } from '../paths';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell, type Handler } from '../test/shellMock';
import { DialogHost } from '../widgets/DialogHost';
import { driveShort, moveToast, type MovePlan, type MoveResult, type MoveStatus } from './logic';
import '../history';
import './index';

const GiB = 1024 ** 3;
let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  resetStore({ scanId: 1, root: '/home/u', view: 'explore' });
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
// Polls run on real 300 and 400 ms timers; wait for what they lead to.
async function until(what: () => boolean, ms = 3000) {
  const end = Date.now() + ms;
  while (!what()) {
    if (Date.now() > end) throw new Error('timed out');
    await act(async () => new Promise((r) => setTimeout(r, 25)));
  }
}
const press = async (id: string) => {
  const el = $(id) as HTMLButtonElement | null;
  expect(el, id).not.toBeNull();
  await act(async () => el!.click());
  await settle();
};
const key = async (k: string) => {
  await act(async () => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  });
  await settle();
};
async function open(dialog: Record<string, unknown>, handlers: Record<string, Handler>) {
  const m = mockShell(handlers);
  await act(async () => render(<DialogHost />, host));
  await act(async () => setState({ dialog: dialog as never }));
  await settle();
  return m;
}

const target = (drive: string, ok: boolean, p: Partial<MovePlan['targets'][0]> = {}) => ({
  drive,
  label: 'data',
  free: 50 * GiB,
  dest: `${drive}/Korvantel moved folders/big`,
  ok,
  reason: ok ? null : 'Not enough space (needs 10.1 GB)',
  ...p,
});
const plan = (p: Partial<MovePlan> = {}): MovePlan => ({
  path: '/home/u/big',
  size: 10 * GiB,
  files: 3,
  etaSecs: 90,
  blocked: null,
  targets: [target('/mnt/a', false), target('/mnt/b', true), target('/mnt/c', true)],
  ...p,
});
const result = (p: Partial<MoveResult> = {}): MoveResult => ({
  ok: true,
  message: 'Moved; a link was left in the old place',
  from: '/home/u/big',
  to: '/mnt/b/Korvantel moved folders/big',
  bytes: 10 * GiB,
  drives: [
    ['/', 20 * GiB, 30 * GiB],
    ['/mnt/b/', 50 * GiB, 40 * GiB],
  ],
  copyMs: 1500,
  verifyMs: 800,
  ...p,
});
const status = (p: Partial<MoveStatus> = {}): MoveStatus => ({
  running: true,
  back: false,
  stage: 1,
  doneBytes: 0,
  totalBytes: 10 * GiB,
  doneFiles: 0,
  totalFiles: 3,
  result: null,
  ...p,
});
// A move slot that runs for `steps` answers and then ends with the given result.
function slot(end: MoveResult, steps: MoveStatus[] = [status({ stage: 0, totalBytes: 0, totalFiles: 0 })]) {
  let i = 0;
  return () => (i < steps.length ? steps[i++] : status({ running: false, stage: 5, result: end }));
}

describe('drive texts', () => {
  it('shortens a root to its drive: the letter on Windows, the mount point elsewhere', () => {
    const cases: [string, typeof POSIX, string][] = [
      ['C:\\', WINDOWS, 'C:'],
      ['/', POSIX, '/'],
      ['/mnt/usb/', POSIX, '/mnt/usb'],
      ['/media/a b//', POSIX, '/media/a b'],
    ];
    for (const [root, style, want] of cases) expect(driveShort(root, style), root).toBe(want);
  });

  it('names every drive of the result in the toast with its free space, joined by the list separator', () => {
    expect(moveToast(result(), false)).toBe(
      'Moved to /mnt/b/Korvantel moved folders/big. Free space: / 20.0 GB → 30.0 GB; /mnt/b 50.0 GB → 40.0 GB',
    );
  });
});

describe('MoveDialog', () => {
  it('chooses the first target that can take the folder and shows the reason of one that cannot', async () => {
    await open({ kind: 'move', id: 7 }, { move_plan: () => plan() });
    const radios = host.querySelectorAll<HTMLInputElement>('input[name="mv-drive"]');
    expect([...radios].map((r) => [r.value, r.checked, r.disabled])).toEqual([
      ['/mnt/a', false, true],
      ['/mnt/b', true, false],
      ['/mnt/c', false, false],
    ]);
    expect($$('mv-target')[0].textContent).toContain('Not enough space (needs 10.1 GB)');
    expect($$('mv-target')[1].textContent).toContain('→ /mnt/b/Korvantel moved folders/big');
    expect($('mv-explain')!.textContent).toContain('/mnt/b');
    expect($('mv-start')!.textContent).toBe('Move to /mnt/b');
    expect(document.activeElement).toBe($('mv-cancel'));
    await act(async () => radios[2].click());
    expect($('mv-start')!.textContent).toBe('Move to /mnt/c');
  });

  it('starts nothing without a usable target, for a blocked folder, or when the plan fails', async () => {
    await open({ kind: 'move', id: 7 }, { move_plan: () => plan({ targets: [target('/mnt/a', false)] }) });
    expect($('mv-explain')!.textContent).toContain('another drive');
    expect(($('mv-start') as HTMLButtonElement).disabled).toBe(true);
    render(null, host);

    await open({ kind: 'move', id: 7 }, { move_plan: () => plan({ targets: [] }) });
    expect($('mv-no-targets')).not.toBeNull();
    render(null, host);

    await open({ kind: 'move', id: 7 }, { move_plan: () => plan({ blocked: 'Only folders can be moved.' }) });
    expect($('mv-blocked')!.textContent).toContain('Only folders can be moved.');
    expect($('mv-explain')).toBeNull();
    expect(($('mv-start') as HTMLButtonElement).disabled).toBe(true);
    render(null, host);

    await open(
      { kind: 'move', id: 7 },
      {
        move_plan: () => {
          throw 'Item 7 does not exist';
        },
      },
    );
    expect($('mv-error')!.textContent).toBe('Item 7 does not exist');
    expect(($('mv-start') as HTMLButtonElement).disabled).toBe(true);
  });

  it('follows the move until it ends, cannot be closed meanwhile, and toasts the drives when done', async () => {
    const m = await open(
      { kind: 'move', id: 7, generation: 1 },
      {
        move_plan: () => plan(),
        move_start: () => null,
        move_cancel: () => null,
        move_status: slot(result(), [
          status({ stage: 0, totalBytes: 0, totalFiles: 0 }),
          status({ stage: 1, doneBytes: 5 * GiB, doneFiles: 1 }),
        ]),
      },
    );
    const tick = getState().tick;
    await press('mv-start');
    expect(m.named('move_plan')[0].args).toEqual({ id: 7, generation: 1 });
    expect(m.named('move_start')[0].args).toEqual({ id: 7, drive: '/mnt/b', generation: 1 });
    expect($('mv-progress-text')!.textContent).toMatch(/^Preparing: /);
    expect($('mv-start')).toBeNull();
    await key('Escape');
    expect(getState().dialog).not.toBeNull();
    await press('mv-stop');
    expect(m.named('move_cancel')).toHaveLength(1);
    await until(() => !!$('mv-result'));
    expect(getState().tick).toBe(tick + 1);
    expect($('mv-result-msg')!.textContent).toBe('Moved; a link was left in the old place');
    const cells = [...$('mv-drives')!.querySelectorAll('tr')].map((tr) => tr.lastElementChild!);
    expect(cells.map((c) => [c.textContent, c.classList.contains('mv-up')])).toEqual([
      ['30.0 GB (+10.0 GB)', true],
      ['40.0 GB (\u221210.0 GB)', false],
    ]);
    expect(document.activeElement).toBe($('mv-done'));
    await key('Enter');
    expect(getState().dialog).toBeNull();
    expect(getState().toast).toContain('Free space: / 20.0 GB → 30.0 GB; /mnt/b 50.0 GB → 40.0 GB');
    expect(getState().tick).toBe(tick + 1);
  });

  it('says where a refused start or a failed move stands, without a success toast', async () => {
    const m = await open(
      { kind: 'move', id: 7 },
      {
        move_plan: () => plan(),
        move_start: () => {
          throw 'Another move is still running';
        },
        move_status: slot(result()),
      },
    );
    await press('mv-start');
    expect($('mv-error')!.textContent).toBe('Another move is still running');
    expect(m.named('move_status')).toHaveLength(0);
    expect($('mv-plan')).not.toBeNull();

    m.handlers.move_start = () => null;
    m.handlers.move_status = slot(result({ ok: false, message: 'Moving failed and was undone: disk full' }));
    await press('mv-start');
    await until(() => !!$('mv-result'));
    expect($('mv-failed')!.textContent).toContain('The folder was not moved.');
    expect($('mv-failed')!.textContent).toContain('disk full');
    await press('mv-done');
    expect(getState().dialog).toBeNull();
    expect(getState().toast).toBeNull();
  });

  it('moves back without a plan, its button ready at once, naming the size and both places', async () => {
    const m = await open(
      { kind: 'move', id: 9, back: true, generation: 1 },
      {
        move_back_plan: () => ({ link: '/home/u/big', far: '/mnt/b/Korvantel moved folders/big', bytes: 10 * GiB }),
        move_back_start: () => null,
        move_status: slot(result({ to: '/home/u/big' })),
      },
    );
    expect(m.named('move_plan')).toHaveLength(0);
    expect(m.named('move_back_plan')[0].args).toEqual({ id: 9, generation: 1 });
    expect($('mv-back-plan')!.textContent).toBe(
      '10.0 GB from "/mnt/b/Korvantel moved folders/big" back to "/home/u/big"',
    );
    expect($('mv-back-text')).not.toBeNull();
    expect($('mv-target')).toBeNull();
    expect(($('mv-start') as HTMLButtonElement).disabled).toBe(false);
    await press('mv-start');
    expect(m.named('move_back_start')[0].args).toEqual({ id: 9, generation: 1 });
    await until(() => !!$('mv-done'));
    await press('mv-done');
    expect(getState().toast).toMatch(/^Moved back to \/home\/u\/big\. /);
  });
});

describe('HistoryDialog move back', () => {
  const entry = (p: Record<string, unknown>) => ({
    id: 1000,
    at: 1_700_000_000,
    kind: 'move',
    items: [{ path: '/home/u/big', size: 5, ok: true }],
    bytes: 5,
    target: '/mnt/b/Korvantel moved folders/big',
    note: 'Moved; a link was left in the old place',
    undone: null,
    ...p,
  });

  it('moves a moved folder back, shows the progress, then the outcome, and reloads the list', async () => {
    let back = false;
    const m = await open(
      { kind: 'history' },
      {
        history_list: () => [
          entry({ id: 2000, undone: back ? 1_700_000_500 : null }),
          entry({ id: 1500, kind: 'move-back' }),
          entry({ id: 1000, undone: 1_700_000_100 }),
        ],
        history_move_back: () => {
          back = true;
          return null;
        },
        move_status: slot(result({ message: 'Moved back to the old place' }), [status({ back: true })]),
      },
    );
    expect($$('hist-move-back')).toHaveLength(1);
    await press('hist-move-back');
    expect(m.named('history_move_back')[0].args).toEqual({ id: 2000 });
    expect($('mv-progress')).not.toBeNull();
    expect(($('hist-move-back') as HTMLButtonElement).disabled).toBe(true);
    await until(() => !!$('hist-msg'));
    expect($('hist-msg')!.textContent).toBe('Moved back to the old place');
    expect($('mv-progress')).toBeNull();
    await settle();
    expect(m.named('history_list')).toHaveLength(2);
    expect($$('hist-move-back')).toHaveLength(0);
  });

  it('shows a refused or failed move back as its message', async () => {
    const m = await open(
      { kind: 'history' },
      {
        history_list: () => [entry({})],
        history_move_back: () => {
          throw 'The old place is no longer a link; maybe it was already moved back';
        },
      },
    );
    await press('hist-move-back');
    expect($('hist-msg')!.textContent).toBe('The old place is no longer a link; maybe it was already moved back');
    expect(($('hist-move-back') as HTMLButtonElement).disabled).toBe(false);
    m.handlers.history_move_back = () => null;
    m.handlers.move_status = slot(result({ ok: false, message: 'Not enough space on the old drive' }));
    await press('hist-move-back');
    await until(() => $('hist-msg')?.textContent === 'Not enough space on the old drive');
  });
});

describe('CompressDialog', () => {
  const estimate = {
    files: 12,
    bytes: 9 * GiB,
    allocNow: 10 * GiB,
    allocAfter: 4 * GiB,
    sampledFiles: 4,
    sampledBytes: GiB,
  };
  const cpResult = (p: Record<string, unknown> = {}) => ({
    files: 12,
    failed: 0,
    allocBefore: 10 * GiB,
    allocAfter: 4 * GiB,
    cancelled: false,
    failures: [],
    ...p,
  });

  it('estimates, compresses, follows the job and refreshes the folder when it ends', async () => {
    let started = false;
    let polls = 0;
    const m = await open(
      { kind: 'compress', id: 5, name: 'photos', on: true, generation: 1 },
      {
        compress_estimate: () => estimate,
        compress_status: () => {
          if (!started) return null;
          return ++polls < 2
            ? { running: true, done: 3 * GiB, total: 9 * GiB, elapsedMs: 10, result: null }
            : { running: false, done: 9 * GiB, total: 9 * GiB, elapsedMs: 20, result: cpResult() };
        },
        compress_start: () => {
          started = true;
          return null;
        },
        refresh_folder: () => 12,
      },
    );
    expect(host.querySelector('.modal-title')!.textContent).toBe('Compress photos');
    expect($('cp-est')!.textContent).toBe(
      '12 files take 10.0 GB on disk now and about 4.0 GB compressed: about 6.0 GB saved. (estimated from 4 files, 1.0 GB read)',
    );
    expect($('cp-est')!.textContent).toContain('estimated from 4 files');
    const tick = getState().tick;
    await press('cp-start');
    expect(m.named('compress_estimate')[0].args).toEqual({ id: 5, generation: 1 });
    expect(m.named('compress_start')[0].args).toEqual({ id: 5, on: true, generation: 1 });
    expect($('cp-progress-text')!.textContent).toBe('3.0 GB / 9.0 GB');
    expect($('cp-stop')).not.toBeNull();
    await until(() => !!$('cp-result'));
    await settle();
    expect(m.named('refresh_folder')[0].args).toEqual({ id: 5 });
    expect(getState().tick).toBe(tick + 1);
    expect(host.querySelector('.modal-title')!.textContent).toBe('photos compressed');
    expect($('cp-result')!.textContent).toBe('12 files done. On disk: 10.0 GB before, 4.0 GB now, 6.0 GB saved.');
  });

  it('replaces everything by the message when the folder cannot be compressed', async () => {
    await open(
      { kind: 'compress', id: 5, name: 'photos', on: true, generation: 1 },
      {
        compress_estimate: () => {
          throw 'Compression is not supported on this file system';
        },
        compress_status: () => null,
      },
    );
    expect($('cp-failure')!.textContent).toContain('Compression is not supported on this file system');
    expect($('cp-start')).toBeNull();
    expect(document.activeElement).toBe($('cp-got-it'));
    await press('cp-got-it');
    expect(getState().dialog).toBeNull();
  });

  it('shows a job started elsewhere while it runs, but not its end, and uncompresses without estimate', async () => {
    let polls = 0;
    const m = await open(
      { kind: 'compress', id: 5, name: 'photos', on: false },
      {
        compress_status: () =>
          ++polls < 2
            ? { running: true, done: 1, total: 2, elapsedMs: 1, result: null }
            : { running: false, done: 2, total: 2, elapsedMs: 2, result: cpResult({ failed: 2 }) },
      },
    );
    expect(m.named('compress_estimate')).toHaveLength(0);
    expect($('cp-stop')).not.toBeNull();
    await until(() => !!$('cp-un-about'));
    expect($('cp-result')).toBeNull();
    expect(m.named('refresh_folder')).toHaveLength(0);
    expect($('cp-start')!.textContent).toBe('Uncompress');
  });

  it('words the end of a stopped run with failures', async () => {
    const { compressResultText } = await import('./CompressDialog');
    expect(compressResultText(cpResult({ files: 3, failed: 2, cancelled: true }) as never, true)).toBe(
      '1 file done (stopped before the end). On disk: 10.0 GB before, <b>4.0 GB</b> now, <b>6.0 GB</b> saved.',
    );
    expect(compressResultText(cpResult({ allocBefore: 4 * GiB, allocAfter: 10 * GiB }) as never, false)).toBe(
      '12 files done. On disk: 4.0 GB before, <b>10.0 GB</b> now.',
    );
  });
});

describe('item menu entries', () => {
  const info = (p: Partial<NodeInfo>): NodeInfo =>
    ({
      id: 4,
      name: 'big',
      path: '/home/u/big',
      isDir: true,
      reparse: false,
      linkTarget: null,
      compressed: false,
      ...p,
    }) as NodeInfo;
  const entries = () =>
    ['ctx-move', 'ctx-move-back', 'ctx-compress'].filter((id) => $(id)).map((id) => `${id}:${$(id)!.textContent}`);

  it('offers move for a folder, move back for a link with a target, compress only in advanced mode', async () => {
    const cases: [string, Partial<NodeInfo>, 'simple' | 'advanced', string[]][] = [
      ['folder', {}, 'simple', ['ctx-move:Move to another drive…']],
      ['folder, advanced', {}, 'advanced', ['ctx-move:Move to another drive…', 'ctx-compress:Compress…']],
      [
        'folder that can compress',
        { canCompress: true },
        'advanced',
        ['ctx-move:Move to another drive…', 'ctx-compress:Compress…'],
      ],
      ['compressed', { compressed: true }, 'advanced', ['ctx-move:Move to another drive…', 'ctx-compress:Uncompress']],
      ['link', { reparse: true, linkTarget: '/mnt/b/x' }, 'advanced', ['ctx-move-back:Move back…']],
      ['link without target', { reparse: true }, 'advanced', []],
      // Its drive is not attached: the link reaches nothing, so the scan saw no folder there.
      [
        'moved folder, far drive away',
        { isDir: false, reparse: true, linkTarget: '/media/disk/x' },
        'simple',
        ['ctx-move-back:Move back…'],
      ],
      ['file', { isDir: false }, 'advanced', []],
    ];
    for (const [what, p, mode, want] of cases) {
      mockShell({ node_info: () => info(p) });
      resetStore({ scanId: 1, root: '/home/u', view: 'explore', mode, menu: { x: 1, y: 1, ids: [4] } });
      await act(async () => render(<ContextMenu />, host));
      await settle();
      expect(entries(), what).toEqual(want);
      render(null, host);
    }
  });

  it('keeps the compress entry where the file system cannot compress, disabled and saying why', async () => {
    mockShell({ node_info: () => info({ canCompress: false }) });
    resetStore({ mode: 'advanced', menu: { x: 1, y: 1, ids: [4] } });
    await act(async () => render(<ContextMenu />, host));
    await settle();
    const entry = $('ctx-compress') as HTMLButtonElement;
    expect(entry.textContent).toBe('Compress…');
    expect(entry.disabled).toBe(true);
    expect($('ctx-compress-why')!.textContent).toBe('Not available here: only btrfs can compress folders');
    expect(entry.getAttribute('aria-describedby')).toBe($('ctx-compress-why')!.id);
    await act(async () => entry.click());
    expect(getState().dialog).toBeNull();
  });

  it('opens the dialogs with the records they read', async () => {
    const cases: [Partial<NodeInfo>, string, Record<string, unknown>][] = [
      [{}, 'ctx-move', { kind: 'move', id: 4, generation: 3 }],
      [{ reparse: true, linkTarget: '/mnt/b/x' }, 'ctx-move-back', { kind: 'move', id: 4, back: true, generation: 3 }],
      [{ compressed: true }, 'ctx-compress', { kind: 'compress', id: 4, name: 'big', on: false, generation: 3 }],
    ];
    for (const [p, id, want] of cases) {
      mockShell({ node_info: () => info(p) });
      resetStore({ scanId: 3, mode: 'advanced', menu: { x: 1, y: 1, ids: [4] } });
      await act(async () => render(<ContextMenu />, host));
      await settle();
      expect($(id)!.title).toBe(
        id === 'ctx-move-back'
          ? 'Moved to /mnt/b/x'
          : id === 'ctx-move'
            ? 'Copies the folder to another drive, checks the copy and leaves a symbolic link in its place'
            : $(id)!.title,
      );
      await press(id);
      expect(getState().dialog, id).toEqual(want);
      expect(getState().menu).toBeNull();
      render(null, host);
    }
  });
});

describe('a move cut short by the last run', () => {
  it('tells where the folder is once the core has finished or undone it at start', async () => {
    const { noticeInterruptedMove } = await import('./recovery');
    const cases: [string, Handler, string | null][] = [
      [
        'recovered after a while',
        slot(result({ message: 'The move was undone; the folder is in its old place' }), [status(), status()]),
        'The move was undone; the folder is in its old place',
      ],
      ['nothing to recover', () => status({ running: false, stage: 0, result: null }), null],
      ['an empty slot', () => null, null],
      [
        'no move command',
        () => {
          throw 'Command move_status not found';
        },
        null,
      ],
    ];
    for (const [what, handler, want] of cases) {
      resetStore();
      const m = mockShell({ move_status: handler });
      await noticeInterruptedMove(() => Promise.resolve());
      expect(getState().toast, what).toBe(want);
      expect(m.named('move_status').length, what).toBe(what === 'recovered after a while' ? 3 : 1);
    }
  });
});
