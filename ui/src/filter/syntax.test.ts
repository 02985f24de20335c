import { afterEach, describe, expect, it } from 'vitest';
import { dictionaries, LANG_IDS } from '../i18n/catalogue';
import { applyLanguage, type LangId } from '../i18n/runtime';
import { emptyFilter, type Filter } from '../store';
import {
  AGE_UNITS,
  BUILTIN_SIZE_UNITS,
  bytesToSlider,
  CHIP_ORDER,
  filterText,
  filterToQuery,
  isEmptyFilter,
  MAX_DAYS,
  MAX_SIZE,
  parseFilter,
  ROLES,
  sameFilter,
  sliderToBytes,
  wordsOf,
} from './syntax';

const MiB = 1024 ** 2;
const GiB = 1024 ** 3;
const f = (p: Partial<Filter>): Filter => ({ ...emptyFilter(), ...p });

// Whether a message was made from a catalogue key's English template.
function fromKey(msg: string, key: string): boolean {
  const parts = dictionaries.en[key].split(/\{[A-Za-z0-9_]+\}/);
  const re = new RegExp('^' + parts.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*') + '$', 's');
  return re.test(msg);
}

afterEach(() => applyLanguage('en'));

describe('parseFilter', () => {
  // line → the filter read (only the fields that differ from the empty filter), or the first error's key
  const cases: [string, Partial<Filter> | string][] = [
    ['size>1gb', { minSize: GiB }],
    ['size>=1gb', { minSize: GiB }],
    ['size:>1.5GB', { minSize: 1.5 * GiB }],
    ['size<500mb', { maxSize: 500 * MiB }],
    ['>500mb', { minSize: 500 * MiB }],
    ['size>100', 'filter.err.size2'],
    ['size>', 'filter.err.size2'],
    ['size:lots', 'filter.err.size1'],
    ['size:2g', { minSize: 2 * GiB }],
    ['>1y', { ageDays: 365 }],
    ['>5m', { minSize: 5 * MiB }],
    ['age>5m', { ageDays: 150 }],
    ['age<1y', 'filter.err.age2'],
    ['age>soon', 'filter.err.age2'],
    ['age:soon', 'filter.err.age1'],
    ['age:half-year', { ageDays: 180 }],
    ['age>6mo', { ageDays: 180 }],
    ['older>2w', { ageDays: 14 }],
    ['age>1.5d', { ageDays: 2 }],
    // the core's limits and the page's exact integers
    ['size>8191tb', { minSize: 8191 * 1024 ** 4 }],
    ['size>8192tb', 'filter.err.size2'],
    ['size>16777216tb', 'filter.err.size2'],
    [`age>${MAX_DAYS}d`, { ageDays: MAX_DAYS }],
    [`age>${MAX_DAYS + 1}d`, 'filter.err.age2'],
    ['type:video,movies', { cats: [1] }],
    ['kind:music,video', { cats: [3, 1] }],
    ['type:banana', 'filter.err.type'],
    ['ext:.MP4,*.mkv', { exts: ['mp4', 'mkv'] }],
    ['ext:mp4,MP4,', { exts: ['mp4'] }],
    ['ext:', {}],
    ['C:\\Users\\me', { text: 'C:\\Users\\me' }],
    ['D:film', { text: 'D:film' }],
    ['in:here', { scope: 'current' }],
    ['in:All', { scope: 'all' }],
    ['in:there', 'filter.err.scope'],
    ['foo:bar', 'filter.err.key'],
    ['a<b', 'filter.err.key'],
    ['empty installer', { empty: true, installer: true }],
    ['Holiday  Photos', { text: 'Holiday Photos' }],
    // full-width signs and the other languages' words
    ['サイズ＞1GB', { minSize: GiB }],
    ['範圍：這裡', { scope: 'current' }],
    ['类型:视频', { cats: [1] }],
    ['類型：影片，圖片', { cats: [1, 2] }],
    ['種類:動画、画像 経過>1年', { cats: [1, 2], ageDays: 365 }],
    ['크기<10mb 기간>3개월', { maxSize: 10 * MiB, ageDays: 90 }],
    ['tipo:vídeo tamaño>1gb edad>1a en:aquí', { cats: [1], minSize: GiB, ageDays: 365, scope: 'current' }],
    ['时间>半年 空文件夹', { ageDays: 180, empty: true }],
    ['instalador 1,5gb', { installer: true, text: '1,5gb' }],
    ['大小>2字节', { minSize: 2 }],
  ];
  it.each(cases)('%s', (line, want) => {
    const r = parseFilter(line);
    if (typeof want === 'string') {
      expect(r.errors.length).toBeGreaterThan(0);
      expect(fromKey(r.errors[0], want), r.errors[0]).toBe(true);
    } else {
      expect(r.errors).toEqual([]);
      expect(r.filter).toEqual(f(want));
    }
  });

  it('writes the error messages with the words of the display language', () => {
    expect(parseFilter('foo:bar').errors[0]).toBe('Unknown word "foo:"; you can use: type: ext: size> size< age> in:');
    expect(parseFilter('Age<1Y').errors[0]).toBe(
      'Could not read the time "Age<1Y"; write it like "age>1y" or "age>6mo"',
    );
    expect(parseFilter('type:banana').errors[0]).toContain(
      'video, cache, image, archive, document, code, program, audio, system, other',
    );
    applyLanguage('ja');
    expect(parseFilter('範囲＝x in:x').errors[0]).toContain('「範囲:ここ」か「範囲:全体」');
  });

  it('keeps every error but only a readable field', () => {
    const r = parseFilter('size>1gb age<1y type:x');
    expect(r.filter).toEqual(f({ minSize: GiB }));
    expect(r.errors).toHaveLength(2);
  });
});

describe('filterText', () => {
  it('writes the canonical line in chip order with the display language', () => {
    expect(filterText(parseFilter('类型:视频').filter)).toBe('type:video');
    expect(filterText(parseFilter('ext:.MP4,*.mkv').filter)).toBe('ext:mp4,mkv');
    expect(filterText(parseFilter('age:half-year').filter)).toBe('age>6mo');
    const all = parseFilter('installer empty x in:here age>3y size<2gb size>1.5gb ext:iso type:other,video').filter;
    expect(filterText(all)).toBe('type:video,other ext:iso size>1.5GB size<2GB age>3y in:here empty installer x');
    applyLanguage('zh-cn');
    expect(filterText(all)).toBe('类型:视频,其他 扩展名:iso 大小>1.5GB 大小<2GB 时间>3年 范围:这里 空文件夹 安装包 x');
  });

  // One decimal is not enough for every size: 1500 MiB must not come back as 1536 MiB.
  it.each([
    [1500 * MiB, '1500MB'],
    [1.5 * GiB, '1.5GB'],
    [1.25 * GiB, '1.25GB'],
    [100 * MiB, '100MB'],
    [GiB + 1, '1073741825B'],
    [Math.round(1.3 * GiB), '1.3GB'],
    [1048575, '1048575B'],
    [1023, '1023B'],
    [0, '0B'],
    [MAX_SIZE, `${MAX_SIZE}B`],
  ])('writes %d bytes so that they read back exactly', (bytes, text) => {
    const line = filterText(f({ minSize: bytes }));
    expect(line).toBe(`size>${text}`);
    expect(parseFilter(line).filter.minSize).toBe(bytes);
  });

  it('tells filters apart that one decimal would merge', () => {
    expect(sameFilter(f({ minSize: 1500 * MiB }), f({ minSize: 1536 * MiB }))).toBe(false);
    expect(sameFilter(f({ cats: [2, 1] }), f({ cats: [1, 2] }))).toBe(true);
  });
});

// A small deterministic generator, so a failing case can be replayed.
function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x80000000;
  };
}

function randomFilter(r: () => number): Filter {
  const pick = <T>(xs: readonly T[]) => xs[Math.floor(r() * xs.length)];
  const size = (): number | null => {
    const k = r();
    if (k < 0.3) return null;
    if (k < 0.5) return Math.floor(r() * 2000) * pick([1, 1024, MiB, GiB, 1024 ** 4]);
    if (k < 0.7) return Math.round((Math.floor(r() * 100) / 10) * pick([1024, MiB, GiB]));
    return Math.floor(r() ** 4 * MAX_SIZE);
  };
  const word = () =>
    Array.from({ length: 1 + Math.floor(r() * 5) }, () => pick([...'abcxyzäöüß日本é'])).join('') +
    Math.floor(r() * 100);
  const age = r();
  return {
    cats: CHIP_ORDER.filter(() => r() < 0.2),
    exts: [...new Set(Array.from({ length: Math.floor(r() * 3) }, () => pick(['mp4', 'tar', 'jpg', 'x7', 'é'])))],
    minSize: size(),
    maxSize: size(),
    ageDays: age < 0.3 ? null : age < 0.6 ? pick([1, 7, 30, 180, 365, 1095, 3650]) : Math.floor(r() ** 3 * MAX_DAYS),
    scope: r() < 0.5 ? 'current' : 'all',
    empty: r() < 0.3,
    installer: r() < 0.3,
    text: r() < 0.5 ? '' : Array.from({ length: 1 + Math.floor(r() * 3) }, word).join(' '),
  };
}

describe('round trip', () => {
  it.each(LANG_IDS as readonly LangId[])('parseFilter(filterText(f)) equals f in %s', (lang) => {
    applyLanguage(lang);
    const r = rng(lang.length * 7919 + lang.charCodeAt(0));
    for (let i = 0; i < 300; i++) {
      const want = randomFilter(r);
      const line = filterText(want);
      const got = parseFilter(line);
      expect(got.errors, line).toEqual([]);
      expect(got.filter, line).toEqual(want);
    }
  });
});

describe('the six catalogues', () => {
  // Keywords, scope values, flags and type words share one reading; age units and size units are
  // read after a number, and only the month "m" may stand for a size (MiB) too.
  it('give no word two roles', () => {
    const roles = new Map<string, Set<string>>();
    const add = (space: string, role: string, words: Iterable<string>) => {
      for (const w of words) {
        const k = `${space}|${w}`;
        roles.set(k, (roles.get(k) ?? new Set()).add(role));
      }
    };
    for (const r of ROLES) add('word', r, [...wordsOf(`filter.kw.${r}`), ...wordsOf(`filter.alias.${r}`)]);
    for (const c of CHIP_ORDER)
      add('word', `type${c}`, [...wordsOf(`filter.type.${c}`), ...wordsOf(`filter.typeAlias.${c}`)]);
    for (const u of [...AGE_UNITS, 'halfYear']) add('unit', `age.${u}`, wordsOf(`filter.unit.${u}`));
    for (const [w, n] of Object.entries(BUILTIN_SIZE_UNITS)) add('unit', `size.${n}`, [w]);
    add('unit', 'size.1', wordsOf('filter.unit.byte'));
    const units = new Set([...roles.keys()].filter((k) => k.startsWith('unit|')).map((k) => k.slice(5)));
    const clashes = [...roles].filter(([k, rs]) => rs.size > 1 && k !== 'unit|m').map(([k, rs]) => `${k}: ${[...rs]}`);
    const shared = [...roles.keys()].filter((k) => k.startsWith('word|') && units.has(k.slice(5)));
    expect(clashes).toEqual([]);
    expect(shared).toEqual([]);
    expect([...roles.get('unit|m')!].sort()).toEqual(['age.month', `size.${MiB}`]);
  });

  it('give every role a word in every language', () => {
    const keys = [
      ...ROLES.flatMap((r) => [`filter.kw.${r}`, `filter.alias.${r}`]),
      ...CHIP_ORDER.flatMap((c) => [`filter.type.${c}`, `filter.typeAlias.${c}`]),
      ...[...AGE_UNITS, 'halfYear', 'byte'].map((u) => `filter.unit.${u}`),
    ];
    const missing = LANG_IDS.flatMap((l) => keys.filter((k) => !dictionaries[l][k]?.trim()).map((k) => `${l}: ${k}`));
    expect(missing).toEqual([]);
  });
});

describe('filterToQuery', () => {
  it.each([
    ['', false],
    ['report', false],
    ['size<1mb', false],
    ['size>1mb', true],
    ['age>1y', true],
    ['type:video', true],
    ['ext:iso', true],
    ['installer', true],
    ['empty', false],
    ['empty type:video', false],
  ])('%s gives filesOnly %s', (line, filesOnly) => {
    expect(filterToQuery(parseFilter(line).filter, 5).filesOnly).toBe(filesOnly);
  });

  it('sends every field, the scope only for this folder, and 300 rows by default', () => {
    const { filter } = parseFilter('type:video ext:MKV size>1gb size<2gb age>1y in:here  big  cat ');
    expect(filterToQuery(filter, 42)).toEqual({
      text: 'big cat',
      cats: [1],
      minSize: GiB,
      maxSize: 2 * GiB,
      exts: ['mkv'],
      filesOnly: true,
      olderThanDays: 365,
      scope: 42,
      emptyDirs: false,
      installers: false,
      limit: 300,
    });
    expect(filterToQuery(f({ text: 'x' }), 42, 1)).toMatchObject({ scope: 0, limit: 1, minSize: 0, olderThanDays: 0 });
  });

  it('counts only the scope as no condition', () => {
    expect(isEmptyFilter(parseFilter('in:here').filter)).toBe(true);
    expect(isEmptyFilter(f({ text: '   ' }))).toBe(true);
    expect(isEmptyFilter(f({ minSize: 0 }))).toBe(false);
  });
});

describe('size slider', () => {
  it('maps its ends to 1 MiB and 100 GiB and clamps outside them', () => {
    expect(sliderToBytes(0)).toBe(MiB);
    expect(sliderToBytes(100)).toBe(100 * GiB);
    expect(bytesToSlider(0)).toBe(0);
    expect(bytesToSlider(1024 * GiB)).toBe(100);
    expect(sliderToBytes(50)).toBe(320 * MiB);
  });

  it('comes back to the same position and size from every step', () => {
    for (let p = 0; p <= 100; p++) {
      const b = sliderToBytes(p);
      expect(Number.isInteger(b)).toBe(true);
      expect(Math.round(bytesToSlider(b)), `step ${p}`).toBe(p);
    }
  });
});
