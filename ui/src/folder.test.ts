import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFolderLoader } from './folder';
import { getState, navigateTo, resetStore, setState } from './store';
import { flush, mockShell } from './test/shellMock';

const info = (id: number, name: string) => ({ id, name, size: 10, isDir: true, path: `/r/${name}` });

let off: () => void = () => {};
beforeEach(() => resetStore({ scanId: 1, root: '/r', current: 0 }));
afterEach(() => off());

describe('folder record', () => {
  it('asks the core once per folder change and once per tick, however many views read it', async () => {
    const m = mockShell({
      node_info: (a) => info(a.id, `n${a.id}`),
      ancestors: (a) => [{ id: 0, name: '/r' }, ...(a.id ? [{ id: a.id, name: `n${a.id}` }] : [])],
      children: () => ({ total: 7, top5Sum: 9, rows: [] }),
    });
    off = installFolderLoader();
    await flush();
    navigateTo(4);
    await flush();
    expect(getState().folder).toMatchObject({ id: 4, total: 7, top5Sum: 9, ancestors: [{ id: 0 }, { id: 4 }] });
    expect(getState().folder?.info?.name).toBe('n4');
    setState((s) => ({ tick: s.tick + 1 }));
    setState({ menu: null });
    await flush();
    const names = m.calls.map((c) => `${c.name}:${(c.args as { id?: number }).id}`);
    // The root's facts come with the root folder's own answer.
    expect(names).toEqual([
      'ancestors:0',
      'node_info:0',
      'children:0',
      'ancestors:4',
      'node_info:4',
      'children:4',
      'node_info:0',
      'node_info:4',
      'children:4',
      'node_info:0',
    ]);
  });

  it('drops an answer for a folder left before it came, and one older than the facts shown', async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    mockShell({
      node_info: (a) => new Promise((r) => (pending[`${a.id}@${getState().tick}`] = r)),
      ancestors: (a) => [{ id: a.id, name: `n${a.id}` }],
      children: () => ({ total: 0, top5Sum: 0, rows: [] }),
    });
    off = installFolderLoader();
    navigateTo(4);
    navigateTo(5);
    setState((s) => ({ tick: s.tick + 1 }));
    pending['4@0'](info(4, 'old'));
    pending['5@1'](info(5, 'new'));
    await flush();
    pending['5@0'](info(5, 'older'));
    await flush();
    expect(getState().folder).toMatchObject({ id: 5, tick: 1, ancestors: [{ id: 5 }] });
    expect(getState().folder?.info?.name).toBe('new');
  });
});
