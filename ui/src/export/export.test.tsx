import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyLanguage, t } from '../i18n/runtime';
import { setPathStyle } from '../paths';
import { getState, resetStore } from '../store';
import { flush, mockShell } from '../test/shellMock';
import { DialogHost } from '../widgets/DialogHost';
import { ExportButton } from './ExportButton';
import { runExport } from './ExportDialog';
import { folderExportName, MapExportButton } from './MapExportButton';
import { exportDirPath, exportFileName, itemTable, type ExportSource } from './tables';
import './index';
import { applyFilter } from '../filter/apply';
import { SearchResultsPanel } from '../filter/SearchResultsPanel';
import { emptyFilter } from '../store';

let host: HTMLDivElement;
beforeEach(() => {
  applyLanguage('en');
  setPathStyle('linux', '/');
  resetStore({ scanId: 1, view: 'explore' });
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
});

const at = new Date(2024, 2, 7, 9, 5);
const q = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);

describe('file names', () => {
  it.each([
    ['Music', 'Korvantel-Music-20240307-0905.csv'],
    ['C:', 'Korvantel-C-20240307-0905.csv'],
    [' . .. ', 'Korvantel-list-20240307-0905.csv'],
    ['a/b\\c*d?e<f>g|h"i:j', 'Korvantel-a_b_c_d_e_f_g_h_i_j-20240307-0905.csv'],
    ['__x__', 'Korvantel-x-20240307-0905.csv'],
  ])('%j gives %s', (name, want) => {
    expect(exportFileName(name, 'csv', at)).toBe(want);
  });

  it.each([
    ['/home/me/out', '/home/me/out/f.csv'],
    ['/home/me/out//', '/home/me/out/f.csv'],
    ['/', '/f.csv'],
  ])('the export folder %s holds %s', (dir, want) => {
    expect(exportDirPath(dir, 'f.csv')).toBe(want);
  });

  it.each([
    ['/srv/data/', 'data'],
    ['/srv/data', 'data'],
    ['fixture', 'fixture'],
  ])('the folder %s exports as %s', (name, want) => {
    expect(folderExportName(name)).toBe(want);
  });
});

describe('item table', () => {
  it('gives folders their file count and files 1, and the category label as type', () => {
    const table = itemTable('x', [
      { name: 'a', isDir: true, cat: 0, size: 10, files: 4, mtime: 5, folder: '/r' },
      { name: 'b.mp4', isDir: false, cat: 1, size: 20, files: 0, mtime: 6, folder: '/r/a' },
    ]);
    expect(table.columns.map((c) => c.kind)).toEqual(['text', 'text', 'bytes', 'count', 'date', 'text']);
    expect(table.rows).toEqual([
      ['a', t('common.folder'), 10, 4, 5, '/r'],
      ['b.mp4', t('cat.video'), 20, 1, 6, '/r/a'],
    ]);
  });
});

describe('export run', () => {
  const table = { title: 'T', columns: [{ name: 'N', kind: 'text' as const }], rows: [['x']] };
  const tableSource: ExportSource = { kind: 'table', name: 'Long', reportRoot: 7, table: () => table };

  it('writes into the export folder without a dialog', async () => {
    const sh = mockShell({ export_dir: () => '/out/', export_table: (a) => ({ path: a.path, rows: 1 }) });
    let asked = false;
    sh.shell.saveDialog = () => ((asked = true), Promise.resolve(null));
    const r = await runExport(tableSource, 'csv', undefined, at);
    expect(asked).toBe(false);
    expect(r).toEqual({ path: '/out/Korvantel-Long-20240307-0905.csv', rows: 1 });
    expect(sh.named('export_table')[0].args).toEqual({ table, format: 'csv', path: r!.path, reportRoot: 7 });
  });

  it('asks the save dialog with the proposed name and format, and stops quietly on cancel', async () => {
    const sh = mockShell({ export_dir: () => null, export_list: () => ({ path: '/p', rows: 0 }) });
    const seen: unknown[] = [];
    sh.shell.saveDialog = (o) => (seen.push(o), Promise.resolve(null));
    const r = await runExport({ kind: 'list', id: 3, name: 'data' }, 'xlsx', undefined, at);
    expect(r).toBeNull();
    expect(seen).toEqual([
      { defaultPath: 'Korvantel-data-20240307-0905.xlsx', filters: [{ name: t('exp.xlsx'), extensions: ['xlsx'] }] },
    ]);
    expect(sh.named('export_list')).toEqual([]);
  });

  it('counts a failed export_dir as no folder and exports a list by its id', async () => {
    const sh = mockShell({
      export_dir: () => {
        throw 'boom';
      },
      export_list: (a) => ({ path: a.path, rows: 4 }),
    });
    sh.shell.saveDialog = () => Promise.resolve('/chosen/x.html');
    const r = await runExport({ kind: 'list', id: 3, name: 'data' }, 'html', undefined, at);
    expect(r).toEqual({ path: '/chosen/x.html', rows: 4 });
    expect(sh.named('export_list')[0].args).toEqual({ id: 3, format: 'html', path: '/chosen/x.html' });
  });
});

describe('export dialog', () => {
  async function openFrom(source: ExportSource | null) {
    await act(async () => {
      render(
        <>
          <ExportButton source={() => source} />
          <DialogHost />
        </>,
        host,
      );
      await flush();
    });
    await act(async () => {
      q('export-button')!.click();
      await flush();
    });
  }

  it('opens nothing when the view has nothing to export', async () => {
    mockShell({});
    await openFrom(null);
    expect(getState().dialog).toBeNull();
  });

  it("shows the core's message under the choices and lets the user try again", async () => {
    const sh = mockShell({
      export_dir: () => '/out',
      export_list: () => {
        throw 'disk is full';
      },
    });
    await openFrom({ kind: 'list', id: 0, name: 'root' });
    expect(q('export-dialog')!.getAttribute('aria-label')).toBe(t('exp.title', { name: 'root' }));
    await act(async () => {
      q('export-csv')!.click();
      for (let i = 0; i < 4; i++) await flush();
    });
    expect(q('export-error')!.textContent).toBe('disk is full');
    expect(q('export-error')!.className).toBe('export-err');
    expect((q('export-csv') as HTMLButtonElement).disabled).toBe(false);
    sh.handlers.export_list = (a) => ({ path: a.path, rows: 1 });
    await act(async () => {
      q('export-csv')!.click();
      for (let i = 0; i < 4; i++) await flush();
    });
    expect(q('export-saved')!.textContent).toBe(t('exp.savedTo', { count: 1 }));
    expect(q('export-path')!.textContent).toMatch(/^\/out\/Korvantel-root-\d{8}-\d{4}\.csv$/);
  });

  it('marks the chosen format busy and disables every choice until the core answers', async () => {
    let finish: (v: unknown) => void = () => {};
    mockShell({ export_dir: () => '/out', export_list: () => new Promise((r) => (finish = r)) });
    await openFrom({ kind: 'list', id: 0, name: 'root' });
    await act(async () => {
      q('export-xlsx')!.click();
      for (let i = 0; i < 4; i++) await flush();
    });
    expect(q('export-xlsx')!.textContent).toContain(t('exp.busy'));
    expect(['xlsx', 'csv', 'html'].every((f) => (q(`export-${f}`) as HTMLButtonElement).disabled)).toBe(true);
    await act(async () => {
      finish({ path: '/out/a.xlsx', rows: 2 });
      for (let i = 0; i < 4; i++) await flush();
    });
    expect(q('export-path')!.textContent).toBe('/out/a.xlsx');
  });

  it('exports the current folder as a list named by its last part, and does nothing when node_info fails', async () => {
    const sh = mockShell({ node_info: () => ({ id: 4, name: '/srv/data/' }) });
    resetStore({ scanId: 1, view: 'explore', current: 4 });
    await act(async () => {
      render(<MapExportButton />, host);
      await flush();
    });
    await act(async () => {
      q('map-export')!.click();
      await flush();
    });
    expect(getState().dialog).toEqual({ kind: 'export', source: { kind: 'list', id: 4, name: 'data' } });
    resetStore({ scanId: 1, view: 'explore', current: 4 });
    sh.handlers.node_info = () => {
      throw 'err.noNode';
    };
    await act(async () => {
      q('map-export')!.click();
      await flush();
    });
    expect(getState().dialog).toBeNull();
  });
});

describe('search results export', () => {
  it('exports the shown results as an item table named after the filter, cut to 40 characters', async () => {
    const hit = {
      id: 9,
      name: 'a.pdf',
      folder: '/data',
      isDir: false,
      cat: 4,
      size: 5,
      files: 1,
      mtime: 7,
      tag: 0,
      kept: false,
    };
    mockShell({ search: () => ({ total: 1, totalSize: 5, elapsedMs: 1, rows: [hit] }) });
    resetStore({ scanId: 1, view: 'explore', current: 3, progress: { done: true } as never });
    applyFilter({ ...emptyFilter(), text: 'x'.repeat(60) });
    await act(async () => {
      render(<SearchResultsPanel />, host);
      await flush();
    });
    await act(flush);
    expect(host.querySelectorAll('[data-testid="sr-row"]').length).toBe(1);
    await act(async () => {
      q('sr-export')!.click();
      await flush();
    });
    const source = getState().dialog!.source as Extract<ExportSource, { kind: 'table' }>;
    expect(source.name).toBe(
      Array.from(t('search.exportName', { label: getState().search!.label }))
        .slice(0, 40)
        .join(''),
    );
    expect(source.name.length).toBe(40);
    expect(source.reportRoot).toBe(3);
    expect(await source.table()).toEqual(itemTable(t('tab.search'), [hit]));
  });
});
