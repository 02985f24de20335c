import { beforeEach, describe, expect, it } from 'vitest';
import { refreshTouched } from './refresh';
import { getState, resetStore } from './store';
import { mockShell } from './test/shellMock';

// The index of a scan of /home/u: the folders it knows by path, and one file.
const FOLDERS: Record<string, number> = { '/home/u': 0, '/home/u/a': 1, '/home/u/a/b': 2, '/home/u/c': 3 };
const PATHS: Record<number, string> = {
  ...Object.fromEntries(Object.entries(FOLDERS).map(([p, id]) => [id, p])),
  10: '/home/u/a/b/x',
};
const indexed = (refreshed: number[], fail?: number) => ({
  id_of_path: (a: { path: string }) => FOLDERS[a.path] ?? null,
  node_info: (a: { id: number }) => ({ id: a.id, path: PATHS[a.id] }),
  refresh_folder: (a: { id: number }) => {
    if (a.id === fail) throw 'Cannot read /home/u/c: Permission denied';
    refreshed.push(a.id);
    return 1;
  },
});

beforeEach(() => resetStore({ scanId: 1, root: '/home/u', view: 'explore' }));

describe('reading again what an action touched', () => {
  it('reads the nearest folder of the scan that holds each item, once, and the outer one of two nested', async () => {
    const refreshed: number[] = [];
    const m = mockShell(indexed(refreshed));
    const tick = getState().tick;
    await refreshTouched({
      items: [
        '/home/u/a/b/x.deb',
        // Put back with its folders: neither is in the index yet, so the folder above them is read.
        '/home/u/c/gone/deeper/y.iso',
        '/home/u/a/z',
        // Outside the scan: nothing to read, and no question about the folders above it.
        '/mnt/other/w',
      ],
    });
    // /home/u/a/b lies inside /home/u/a, which is read anyway.
    expect(refreshed).toEqual([3, 1]);
    expect(m.named('id_of_path').map((c) => c.args.path)).not.toContain('/mnt/other');
    expect(getState().tick).toBe(tick + 1);
  });

  it('reads folders by id and the folders of items by id, and says a failure only where nothing else is said', async () => {
    const refreshed: number[] = [];
    mockShell(indexed(refreshed, 3));
    await refreshTouched({ items: [10], folders: [3] });
    expect(refreshed).toEqual([2]);
    expect(getState().toast).toBe('Cannot read /home/u/c: Permission denied');
    resetStore({ scanId: 1, root: '/home/u', view: 'explore', toast: 'Merged 2 copies' });
    await refreshTouched({ folders: [3] });
    expect(getState().toast).toBe('Merged 2 copies');
  });
});
