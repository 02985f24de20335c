import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage } from '../i18n/runtime';
import { getState, resetStore, setState } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { DialogHost } from '../widgets/DialogHost';
import { DuplicateFilesView } from './DuplicateFilesView';
import type { DupeGroupView, DupesStatus, ListRow } from './logic';
import { mergedCopies, mergeRequest } from './MergeDialog';
import '../move';
import './index';

const MiB = 1024 * 1024;
let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  resetStore({ scanId: 1, root: '/home/u', view: 'explore', tab: 'dupes', current: 0 });
  mergedCopies.value = { scanId: null, ids: new Set() };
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
const press = async (el: HTMLElement | null) => {
  expect(el).not.toBeNull();
  await act(async () => el!.click());
  await settle();
};

let nextId = 1;
const row = (folder: string, name: string): ListRow => ({
  id: nextId++,
  name,
  folder,
  isDir: false,
  cat: 0,
  size: 4 * MiB,
  mtime: 1000,
  tag: 0,
  kept: false,
});
const group = (rows: ListRow[], locked: number[] = []): DupeGroupView => ({
  size: 4 * MiB,
  wasted: 4 * MiB * (rows.length - 1),
  rows,
  locked,
  lockedWhy: locked.map(() => 'Developer tool cache or packages'),
});
const done: DupesStatus = {
  running: false,
  stage: 3,
  doneBytes: 10,
  totalBytes: 10,
  readBytes: 10,
  cacheHits: 0,
  elapsedMs: 1234,
  groups: 1,
  wasted: 8 * MiB,
  programGroups: 1,
  programWasted: 4 * MiB,
};

describe('merge request', () => {
  it('keeps the unlocked copy with the shortest path and never links a locked one', () => {
    const rows = [
      row('/home/u/long/er', 'a.iso'),
      row('/home/u/b', 'a.iso'),
      row('/x', 'a.iso'),
      row('/home/u/yz', 'a.iso'),
    ];
    expect(mergeRequest(group(rows, [rows[2].id]))).toEqual({
      kind: 'merge',
      keep: rows[1].id,
      keepPath: '/home/u/b/a.iso',
      dups: [rows[0].id, rows[3].id],
      dupPaths: ['/home/u/long/er/a.iso', '/home/u/yz/a.iso'],
      size: 4 * MiB,
    });
    expect(mergeRequest(group(rows.slice(0, 2), [rows[0].id])), 'one unlocked copy').toBeNull();
  });
});

describe('MergeDialog', () => {
  async function showGroups(handlers: Record<string, (a: any) => unknown> = {}) {
    // eslint-disable-line @typescript-eslint/no-explicit-any
    const rows = [row('/data/old/copy', 'v.bin'), row('/data', 'v.bin'), row('/data/b', 'v.bin')];
    const m = mockShell({
      dupes_status: () => done,
      dupes_groups: (a) => (a.needed ? [group([row('/n1', 'g'), row('/n2', 'g')])] : [group(rows)]),
      ...handlers,
    });
    await act(async () =>
      render(
        <>
          <DuplicateFilesView />
          <DialogHost />
        </>,
        host,
      ),
    );
    await settle();
    return { m, rows };
  }

  it('is offered in advanced mode on the normal list only, and merges with the freed space the core achieved', async () => {
    const { m, rows } = await showGroups({ merge_hardlinks: () => 1 });
    expect($('dp-merge')).toBeNull();
    await act(async () => setState({ mode: 'advanced' }));
    await press($('dp-needed-toggle'));
    expect($$('dp-group')).toHaveLength(2);
    expect($$('dp-merge')).toHaveLength(1);
    await press($('dp-merge'));
    expect(host.querySelector('.modal-title')!.textContent).toBe('Merge 3 identical copies into one?');
    expect(host.querySelector('[data-testid="merge-dialog"] p')!.textContent).toContain('frees 8.0 MB');
    expect($('merge-keep')!.textContent).toBe('Kept: /data/v.bin');
    expect($$('merge-same').map((e) => e.textContent)).toEqual([
      'Becomes a link to it: /data/old/copy/v.bin',
      'Becomes a link to it: /data/b/v.bin',
    ]);
    expect($('merge-dates')!.textContent).toBe(
      "Afterwards every copy shows the kept file's dates (modified, accessed), as all names of one file do.",
    );
    expect(document.activeElement).toBe($('merge-cancel'));
    await press($('merge-go'));
    expect(m.named('merge_hardlinks')[0].args).toEqual({
      keep: rows[1].id,
      dups: [rows[0].id, rows[2].id],
      generation: 1,
    });
    expect(getState().dialog).toBeNull();
    // The core merged one of the two: the toast counts what it did, not what was asked.
    expect(getState().toast).toBe('Merged 1 copy into a hard link; 4.0 MB freed');
    // The merged group leaves the list, though the finder's result still holds it; the other
    // list is left alone.
    expect($$('dp-group')).toHaveLength(1);
    expect($$('dp-merge')).toHaveLength(0);
    await act(async () => setState((st) => ({ tick: st.tick + 1 })));
    await settle();
    expect($$('dp-group')).toHaveLength(1);
    // A new scan's ids are other items: nothing of it is hidden.
    await act(async () => setState({ scanId: 2 }));
    await settle();
    expect($$('dp-group')).toHaveLength(2);
  });

  it('says that copies already joined freed nothing, and takes their group out of the list', async () => {
    await showGroups({ merge_hardlinks: () => 0 });
    await act(async () => setState({ mode: 'advanced' }));
    expect($$('dp-group')).toHaveLength(1);
    await press($('dp-merge'));
    await press($('merge-go'));
    expect(getState().toast).toBe('These copies already were one file; nothing was merged or freed');
    expect($$('dp-group')).toHaveLength(0);
  });

  it('closes on a failed merge and says why where the user acted', async () => {
    await showGroups({
      merge_hardlinks: () => {
        throw 'The two files are not on the same drive, so they cannot be merged';
      },
    });
    await act(async () => setState({ mode: 'advanced' }));
    await press($('dp-merge'));
    await press($('merge-go'));
    expect(getState().dialog).toBeNull();
    expect(getState().toast).toBe('The two files are not on the same drive, so they cannot be merged');
    // A refused group stays listed with its button.
    expect($$('dp-merge')).toHaveLength(1);
  });

  it('lists at most five of the copies that become links', async () => {
    mockShell({});
    await act(async () => render(<DialogHost />, host));
    const dupPaths = Array.from({ length: 7 }, (_, i) => `/d/copy${i}/v.bin`);
    await act(async () =>
      setState({
        dialog: { kind: 'merge', keep: 1, keepPath: '/d/v.bin', dups: [2, 3, 4, 5, 6, 7, 8], dupPaths, size: MiB },
      }),
    );
    await settle();
    expect(host.querySelector('.modal-title')!.textContent).toBe('Merge 8 identical copies into one?');
    expect($$('merge-same').map((e) => e.textContent)).toEqual(
      dupPaths.slice(0, 5).map((p) => `Becomes a link to it: ${p}`),
    );
  });
});
