// The open-source list, made when the program is built from the libraries it loads and the
// page's production packages; absent in a page built without the program.
export interface OssRecord {
  name: string;
  version: string;
  license: string;
  kind: 'core' | 'page';
}

const found = import.meta.glob<OssRecord[]>('./generated/oss.json', { eager: true, import: 'default' });
export const ossList: OssRecord[] = Object.values(found)[0] ?? [];

/** The most frequent licence texts, ties in the order they first occur. */
export function topLicences(list: OssRecord[], n = 4): { k: string; n: number }[] {
  const counts = new Map<string, number>();
  for (const r of list) counts.set(r.license, (counts.get(r.license) ?? 0) + 1);
  // A Map keeps insertion order, and the sort is stable.
  return [...counts]
    .map(([k, c]) => ({ k, n: c }))
    .sort((a, b) => b.n - a.n)
    .slice(0, n);
}
