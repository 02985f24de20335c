import { describe, expect, it } from 'vitest';
import { api } from './client';
import { formatArg } from './console';
import { mockShell } from './test/shellMock';

describe('command client', () => {
  it('leaves out optional arguments that were not given and fills the documented defaults', async () => {
    const m = mockShell({ analysis_top: () => [], children: () => ({}), dupes_start: () => null });
    await api.analysisTop(4, 50);
    await api.analysisTop(4, 50, 2);
    await api.children(1, 'name', false, 0, 0);
    await api.dupesStart(0, 1024);
    expect(m.calls.map((c) => [c.name, c.args])).toEqual([
      ['analysis_top', { id: 4, limit: 50, metric: 'size' }],
      ['analysis_top', { id: 4, limit: 50, age: 2, metric: 'size' }],
      ['children', { id: 1, sort: 'name', desc: false, offset: 0, limit: 0, metric: 'size' }],
      ['dupes_start', { id: 0, minSize: 1024, exts: [] }],
    ]);
  });

  it('rejects with the message text whatever the carrier threw', async () => {
    const m = mockShell({});
    m.shell.invoke = () => Promise.reject(new Error('Item 9 does not exist'));
    await expect(api.nodeInfo(9)).rejects.toBe('Item 9 does not exist');
    m.shell.invoke = () => Promise.reject('Nothing scanned yet');
    await expect(api.nodeInfo(9)).rejects.toBe('Nothing scanned yet');
  });

  it('hands the payload alone to event handlers and unsubscribes', async () => {
    const m = mockShell({});
    const seen: unknown[] = [];
    const off = await api.onProgress((p) => seen.push(p));
    m.emit('scan-progress', { scanId: 1 });
    off();
    m.emit('scan-progress', { scanId: 2 });
    expect(seen).toEqual([{ scanId: 1 }]);
  });
});

describe('console forwarding', () => {
  it('writes errors with their stack, strings as they are and the rest as JSON or text', () => {
    const e = new TypeError('bad');
    e.stack = 'at x';
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect([
      formatArg(e),
      formatArg('plain'),
      formatArg({ a: [1] }),
      formatArg(circular),
      formatArg(undefined),
    ]).toEqual(['TypeError: bad\nat x', 'plain', '{"a":[1]}', '[object Object]', 'undefined']);
  });
});
