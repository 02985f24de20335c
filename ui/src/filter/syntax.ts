import { t, textsInAllLanguages } from '../i18n/runtime';
import { emptyFilter, type Filter } from '../store';

/** Categories in legend order: the order of the type chips and of type words in the canonical text. */
export const CHIP_ORDER = [1, 8, 2, 5, 4, 7, 6, 3, 9, 0] as const;

export const SIZE_CHIPS = [10 * 1024 ** 2, 100 * 1024 ** 2, 1024 ** 3];
export const AGE_CHIPS: { days: number; key: string }[] = [
  { days: 30, key: 'filter.age.1m' },
  { days: 180, key: 'filter.age.6m' },
  { days: 365, key: 'filter.age.1y' },
  { days: 1095, key: 'filter.age.3y' },
];

// The core reads sizes as unsigned 64-bit and ages as unsigned 32-bit days; the page itself holds a
// byte count exactly only up to 2^53 - 1.
export const MAX_SIZE = Number.MAX_SAFE_INTEGER;
export const MAX_DAYS = 2 ** 32 - 1;

export type Role = 'type' | 'ext' | 'size' | 'age' | 'scope' | 'current' | 'all' | 'empty' | 'installer';
export const ROLES: Role[] = ['type', 'ext', 'size', 'age', 'scope', 'current', 'all', 'empty', 'installer'];
export const AGE_UNITS = ['day', 'week', 'month', 'year'] as const;
const AGE_DAYS: Record<(typeof AGE_UNITS)[number], number> = { day: 1, week: 7, month: 30, year: 365 };

export const BUILTIN_SIZE_UNITS: Record<string, number> = {
  b: 1,
  byte: 1,
  bytes: 1,
  k: 1024,
  kb: 1024,
  kib: 1024,
  m: 1024 ** 2,
  mb: 1024 ** 2,
  mib: 1024 ** 2,
  g: 1024 ** 3,
  gb: 1024 ** 3,
  gib: 1024 ** 3,
  t: 1024 ** 4,
  tb: 1024 ** 4,
  tib: 1024 ** 4,
};

/** Every entry of a comma-separated catalogue value in all six languages, trimmed and lower-cased. */
export function wordsOf(key: string): Set<string> {
  const out = new Set<string>();
  for (const text of textsInAllLanguages(key))
    for (const w of text.split(',')) if (w.trim()) out.add(w.trim().toLowerCase());
  return out;
}

interface Vocabulary {
  roles: Record<Role, Set<string>>;
  types: { code: number; words: Set<string> }[];
  ageUnits: { days: number; words: Set<string> }[];
  halfYear: Set<string>;
  byteWords: Set<string>;
}

// The catalogue is fixed once the page is built, so the six languages' lists are gathered once.
let vocab: Vocabulary | null = null;
function vocabulary(): Vocabulary {
  if (vocab) return vocab;
  const roles = {} as Record<Role, Set<string>>;
  for (const r of ROLES) roles[r] = new Set([...wordsOf(`filter.kw.${r}`), ...wordsOf(`filter.alias.${r}`)]);
  vocab = {
    roles,
    types: CHIP_ORDER.map((code) => ({
      code,
      words: new Set([...wordsOf(`filter.type.${code}`), ...wordsOf(`filter.typeAlias.${code}`)]),
    })),
    ageUnits: AGE_UNITS.map((u) => ({ days: AGE_DAYS[u], words: wordsOf(`filter.unit.${u}`) })),
    halfYear: wordsOf('filter.unit.halfYear'),
    byteWords: wordsOf('filter.unit.byte'),
  };
  return vocab;
}

function firstEntry(text: string): string {
  return text.split(',')[0].trim();
}

/** The current language's canonical word of a role. */
export function keyword(role: Role): string {
  return firstEntry(t(`filter.kw.${role}`));
}

/** The canonical type word of a category, also its chip label. */
export function typeWord(code: number): string {
  return firstEntry(t(`filter.type.${code}`));
}

function typeOf(word: string): number | null {
  const w = word.toLowerCase();
  for (const { code, words } of vocabulary().types) if (words.has(w)) return code;
  return null;
}

const NUMBER_UNIT = /^(\d+(?:\.\d+)?)\s*(\D+)$/;

export function readSize(value: string): number | null {
  const m = NUMBER_UNIT.exec(value.trim());
  if (!m) return null;
  const unit = m[2].toLowerCase();
  const mult = BUILTIN_SIZE_UNITS[unit] ?? (vocabulary().byteWords.has(unit) ? 1 : undefined);
  if (mult === undefined) return null;
  const bytes = Math.round(Number(m[1]) * mult);
  return bytes <= MAX_SIZE ? bytes : null;
}

export function readAge(value: string): number | null {
  const v = value.trim().toLowerCase();
  const V = vocabulary();
  if (V.halfYear.has(v)) return 180;
  const m = NUMBER_UNIT.exec(v);
  if (!m) return null;
  const unit = V.ageUnits.find((u) => u.words.has(m[2]));
  if (!unit) return null;
  const days = Math.round(Number(m[1]) * unit.days);
  return days <= MAX_DAYS ? days : null;
}

const SIZE_UNITS: [string, number][] = [
  ['TB', 1024 ** 4],
  ['GB', 1024 ** 3],
  ['MB', 1024 ** 2],
  ['KB', 1024],
];

function decimals(v: number, d: number): string {
  const fixed = v.toFixed(d);
  return d ? fixed.replace(/0+$/, '').replace(/\.$/, '') : fixed;
}

/**
 * The size as the filter line writes it, always reading back to the same byte count: the exact value
 * in the largest unit that holds it with at most three decimals, else one decimal of the largest unit
 * reached when that rounds back (what "1.3GB" was read as), else the bytes.
 */
export function filterSizeText(bytes: number, blank = false): string {
  const sep = blank ? ' ' : '';
  const reached = SIZE_UNITS.filter(([, mult]) => bytes >= mult);
  for (const [unit, mult] of reached)
    for (let d = 0; d <= 3; d++)
      if ((BigInt(bytes) * 10n ** BigInt(d)) % BigInt(mult) === 0n) return decimals(bytes / mult, d) + sep + unit;
  if (reached.length) {
    const [unit, mult] = reached[0];
    for (let d = 0; d <= 1; d++) {
      const num = decimals(bytes / mult, d);
      if (Math.round(Number(num) * mult) === bytes) return num + sep + unit;
    }
  }
  return `${bytes}${sep}B`;
}

export function ageText(days: number): string {
  // The number goes in as text: a grouped "1,095" would not read back.
  if (days % 365 === 0) return t('filter.ageFmt.year', { n: String(days / 365) });
  if (days % 30 === 0) return t('filter.ageFmt.month', { n: String(days / 30) });
  if (days % 7 === 0) return t('filter.ageFmt.week', { n: String(days / 7) });
  return t('filter.ageFmt.day', { n: String(days) });
}

function typeList(): string {
  return CHIP_ORDER.map(typeWord).join(t('filter.typeSep'));
}

function keyHint(): string {
  const keys = [
    keyword('type') + ':',
    keyword('ext') + ':',
    keyword('size') + '>',
    keyword('size') + '<',
    keyword('age') + '>',
    keyword('scope') + ':',
  ];
  return t('filter.keyHint', { keys: keys.join(' ') });
}

function readingError(key: string, args: Record<string, string>): string {
  return t(key, {
    ...args,
    size: keyword('size'),
    age: keyword('age'),
    scope: keyword('scope'),
    here: keyword('current'),
    all: keyword('all'),
    year: ageText(365),
    months: ageText(180),
  });
}

const COMPARISON = /^([^\s:<>=]*):?(>=|<=|>|<)(.*)$/s;
const KEY_VALUES = /^([^:]+):(.*)$/s;

export function parseFilter(line: string): { filter: Filter; errors: string[] } {
  const V = vocabulary();
  const f = emptyFilter();
  const errors: string[] = [];
  const words: string[] = [];
  for (const typed of line.trim().split(/\s+/)) {
    if (!typed) continue;
    const tok = typed.replace(/：/g, ':').replace(/＞/g, '>').replace(/＜/g, '<');
    const low = tok.toLowerCase();
    if (V.roles.empty.has(low)) {
      f.empty = true;
      continue;
    }
    if (V.roles.installer.has(low)) {
      f.installer = true;
      continue;
    }
    const cmp = COMPARISON.exec(tok);
    if (cmp) {
      const [, keyTyped, op, value] = cmp;
      const key = keyTyped.toLowerCase();
      if (V.roles.age.has(key) || (key === '' && readAge(value) !== null && readSize(value) === null)) {
        const days = readAge(value);
        if (days === null || op.startsWith('<')) errors.push(readingError('filter.err.age2', { tok }));
        else f.ageDays = days;
      } else if (key === '' || V.roles.size.has(key)) {
        const bytes = readSize(value);
        if (bytes === null) errors.push(readingError('filter.err.size2', { tok }));
        else if (op.startsWith('>')) f.minSize = bytes;
        else f.maxSize = bytes;
      } else errors.push(t('filter.err.key', { key: keyTyped, hint: keyHint() }));
      continue;
    }
    const kv = KEY_VALUES.exec(tok);
    // A drive letter and colon begins a path, which is name text.
    if (kv && !/^\p{L}$/u.test(kv[1])) {
      const key = kv[1].toLowerCase();
      const rest = kv[2];
      const parts = rest
        .split(/[,，、]/)
        .map((p) => p.trim())
        .filter(Boolean);
      if (V.roles.type.has(key)) {
        for (const p of parts) {
          const code = typeOf(p);
          if (code === null) errors.push(t('filter.err.type', { v: p, types: typeList() }));
          else if (!f.cats.includes(code)) f.cats.push(code);
        }
      } else if (V.roles.ext.has(key)) {
        for (const p of parts) {
          const e = (p.startsWith('*.') ? p.slice(2) : p.startsWith('.') ? p.slice(1) : p).toLowerCase();
          if (e && !f.exts.includes(e)) f.exts.push(e);
        }
      } else if (V.roles.scope.has(key)) {
        const v = parts.join('').toLowerCase();
        if (V.roles.current.has(v)) f.scope = 'current';
        else if (V.roles.all.has(v)) f.scope = 'all';
        else errors.push(readingError('filter.err.scope', { v: rest }));
      } else if (V.roles.age.has(key)) {
        const days = readAge(rest);
        if (days === null) errors.push(readingError('filter.err.age1', { tok }));
        else f.ageDays = days;
      } else if (V.roles.size.has(key)) {
        const bytes = readSize(rest);
        if (bytes === null) errors.push(readingError('filter.err.size1', { tok }));
        else f.minSize = bytes;
      } else errors.push(t('filter.err.key', { key: kv[1] + ':', hint: keyHint() }));
      continue;
    }
    words.push(typed);
  }
  f.text = words.join(' ');
  return { filter: f, errors };
}

export function filterText(f: Filter): string {
  const parts: string[] = [];
  if (f.cats.length)
    parts.push(
      keyword('type') +
        ':' +
        CHIP_ORDER.filter((c) => f.cats.includes(c))
          .map(typeWord)
          .join(','),
    );
  if (f.exts.length) parts.push(keyword('ext') + ':' + f.exts.join(','));
  if (f.minSize !== null) parts.push(keyword('size') + '>' + filterSizeText(f.minSize));
  if (f.maxSize !== null) parts.push(keyword('size') + '<' + filterSizeText(f.maxSize));
  if (f.ageDays !== null) parts.push(keyword('age') + '>' + ageText(f.ageDays));
  if (f.scope === 'current') parts.push(keyword('scope') + ':' + keyword('current'));
  if (f.empty) parts.push(keyword('empty'));
  if (f.installer) parts.push(keyword('installer'));
  if (f.text.trim()) parts.push(f.text.trim());
  return parts.join(' ');
}

export function isEmptyFilter(f: Filter): boolean {
  return (
    !f.cats.length &&
    !f.exts.length &&
    f.minSize === null &&
    f.maxSize === null &&
    f.ageDays === null &&
    !f.empty &&
    !f.installer &&
    !f.text.trim()
  );
}

export function sameFilter(a: Filter, b: Filter): boolean {
  return filterText(a) === filterText(b);
}

export interface Query {
  text: string;
  cats: number[];
  minSize: number;
  maxSize: number;
  exts: string[];
  filesOnly: boolean;
  olderThanDays: number;
  scope: number;
  emptyDirs: boolean;
  installers: boolean;
  limit: number;
}

export function filterToQuery(f: Filter, folder: number, limit = 300): Query {
  return {
    text: f.text.trim(),
    cats: [...f.cats],
    minSize: f.minSize ?? 0,
    maxSize: f.maxSize ?? 0,
    exts: [...f.exts],
    // A text or a maximum alone also finds folders; the core drops folders for cats, exts and installers.
    filesOnly:
      !f.empty && (f.cats.length > 0 || f.exts.length > 0 || f.minSize !== null || f.ageDays !== null || f.installer),
    olderThanDays: f.ageDays ?? 0,
    scope: f.scope === 'current' ? folder : 0,
    emptyDirs: f.empty,
    installers: f.installer,
    limit,
  };
}

const MIB = 1024 ** 2;
const GIB = 1024 ** 3;
const LO = Math.log(MIB);
const HI = Math.log(100 * GIB);

export function bytesToSlider(bytes: number): number {
  const p = (100 * (Math.log(Math.max(bytes, MIB)) - LO)) / (HI - LO);
  return Math.min(100, Math.max(0, p));
}

export function sliderToBytes(p: number): number {
  const u = Math.exp(LO + ((HI - LO) * p) / 100);
  const unit = u >= GIB ? GIB : MIB;
  const v = u / unit;
  const r = v >= 10 ? Math.round(v) : Math.round(v * 10) / 10;
  return Math.round(r * unit);
}
