import { t } from '../i18n/runtime';
import { categoryLabel } from '../explorer/palette';
import { joinPath } from '../paths';
import type { Format } from '../client';

export type ColumnKind = 'text' | 'bytes' | 'count' | 'date';
export type Cell = string | number;

export interface Table {
  title: string;
  columns: { name: string; kind: ColumnKind }[];
  rows: Cell[][];
}

export type ExportSource =
  | { kind: 'list'; id: number; name: string }
  | { kind: 'table'; name: string; reportRoot: number | null; table: () => Promise<Table> | Table };

export interface FormatChoice {
  id: Format;
  title: string;
  desc: string;
}

export const FORMATS: FormatChoice[] = [
  { id: 'xlsx', title: 'exp.xlsx', desc: 'exp.xlsxDesc' },
  { id: 'csv', title: 'exp.csv', desc: 'exp.csvDesc' },
  { id: 'html', title: 'exp.html', desc: 'exp.htmlDesc' },
];

/** The fields of an item row that the standard item table reads. */
export interface ItemRow {
  name: string;
  isDir: boolean;
  cat: number;
  size: number;
  files?: number;
  mtime: number;
  folder?: string;
}

export function itemColumns(): Table['columns'] {
  return [
    { name: t('col.name'), kind: 'text' },
    { name: t('col.type'), kind: 'text' },
    { name: t('col.size'), kind: 'bytes' },
    { name: t('col.files'), kind: 'count' },
    { name: t('col.modified'), kind: 'date' },
    { name: t('col.folder'), kind: 'text' },
  ];
}

export function itemCells(r: ItemRow): Cell[] {
  return [
    r.name,
    r.isDir ? t('common.folder') : categoryLabel(r.cat),
    r.size,
    r.isDir ? (r.files ?? 0) : 1,
    r.mtime,
    r.folder ?? '',
  ];
}

export function itemTable(title: string, rows: ItemRow[]): Table {
  return { title, columns: itemColumns(), rows: rows.map(itemCells) };
}

/** The duplicate-file table: group number and copies before the item columns, a note after. */
export function dupesTable(groups: { rows: (ItemRow & { id: number })[]; locked: number[] }[]): Table {
  const rows: Cell[][] = [];
  groups.forEach((g, i) => {
    const locked = new Set(g.locked);
    for (const r of g.rows)
      rows.push([i + 1, g.rows.length, ...itemCells(r), locked.has(r.id) ? t('dupes.lockedCopy') : '']);
  });
  return {
    title: t('tab.dupes'),
    columns: [
      { name: t('col.group'), kind: 'count' },
      { name: t('col.copies'), kind: 'count' },
      ...itemColumns(),
      { name: t('col.note'), kind: 'text' },
    ],
    rows,
  };
}

// Characters no file system of the supported ones takes in a name, and the edges that read badly.
const BAD = /[\\/:*?<>|"]/g;
const EDGES = /^[\s._]+|[\s._]+$/g;

export function exportNamePart(name: string): string {
  return name.replace(BAD, '_').replace(EDGES, '');
}

const two = (n: number) => String(n).padStart(2, '0');

/** The proposed file name: product, list name, local date and time, extension. */
export function exportFileName(name: string, format: Format, now: Date = new Date()): string {
  const part = exportNamePart(name) || t('exp.defaultName');
  const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  const time = `${two(now.getHours())}${two(now.getMinutes())}`;
  return `Korvantel-${part}-${date}-${time}.${format}`;
}

/** The file inside the export folder given on the command line. */
export function exportDirPath(dir: string, file: string): string {
  let d = dir;
  while (d.length > 1 && (d.endsWith('/') || d.endsWith('\\'))) d = d.slice(0, -1);
  return joinPath(d, file);
}
