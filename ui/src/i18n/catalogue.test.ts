import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { dictionaries, LANG_IDS } from './catalogue';

function sources(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !p.includes('/test/')) out.push(p);
  }
  return out;
}

// Keys the code builds from a prefix and a value; each expansion must exist like a literal.
const BUILT: string[] = [
  ...['system', 'light', 'dark'].map((x) => `theme.${x}`),
  ...['small', 'medium', 'large'].map((x) => `textSize.${x}`),
  ...['fixed', 'removable', 'network', 'cdrom', 'ram', 'unknown'].map((x) => `drive.kind.${x}`),
  ...['critical', 'warning', 'ok'].map((x) => `drive.sev.${x}`),
  ...[1, 2, 3].flatMap((n) => [`onb.${n}.title`, `onb.${n}.text`]),
  ...['map', 'suggest', 'analysis', 'dupes', 'changes', 'search'].map((x) => `tab.${x}`),
  ...['treemap', 'sunburst'].map((x) => `map.kind.${x}`),
  ...[
    'col.name',
    'col.size',
    'col.share',
    'col.shareTip',
    'metric.alloc',
    'col.allocTip',
    'col.files',
    'col.dirs',
    'col.modified',
  ],
  ...['video', 'devcache', 'image', 'archive', 'document', 'code', 'program', 'audio', 'system', 'other'].map(
    (x) => `cat.${x}`,
  ),
];

function usedKeys(): string[] {
  const keys = new Set<string>(BUILT);
  const re = /\bt(?:ranslate)?\(\s*['"]([A-Za-z0-9_.]+)['"]/g;
  for (const file of sources(join(__dirname, '..'))) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(re)) keys.add(m[1]);
  }
  return [...keys].sort();
}

const placeholders = (s: string) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

describe('catalogue', () => {
  const keys = usedKeys();

  it('finds the keys the page uses', () => {
    expect(keys.length).toBeGreaterThan(50);
  });

  it('has every key the page uses in English', () => {
    expect(keys.filter((k) => !(k in dictionaries.en))).toEqual([]);
  });

  it('has every used key in all six languages with the same placeholders', () => {
    const bad: string[] = [];
    for (const k of keys) {
      const en = placeholders(dictionaries.en[k] ?? '');
      for (const l of LANG_IDS) {
        const text = dictionaries[l][k];
        if (text === undefined) bad.push(`${l}: ${k} missing`);
        else if (placeholders(text).join() !== en.join()) bad.push(`${l}: ${k} has {${placeholders(text)}}`);
      }
    }
    expect(bad).toEqual([]);
  });

  // The page's copy is the Linux one: texts written for Windows come from the overlay.
  it('names nothing of Windows in the texts the page shows', () => {
    const windowsWords =
      /\bPC\b|Windows|File Explorer|エクスプローラー|檔案總管|资源管理器|탐색기|Explorador de archivos|Recycle Bin|資源回收筒|Papelera de reciclaje|\b[A-Z]:\\/;
    const bad: string[] = [];
    for (const k of keys) {
      for (const l of LANG_IDS)
        if (windowsWords.test(dictionaries[l][k + '_one'] ?? '') || windowsWords.test(dictionaries[l][k] ?? ''))
          bad.push(`${l}: ${k}`);
    }
    expect(bad).toEqual([]);
  });

  it('gives singular variants only to English and Spanish', () => {
    for (const l of ['zh-tw', 'zh-cn', 'ja', 'ko'])
      expect(Object.keys(dictionaries[l]).filter((k) => k.endsWith('_one'))).toEqual([]);
  });
});
