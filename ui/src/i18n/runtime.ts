import { dictionaries, LANG_IDS } from './catalogue';

export type LangId = 'en' | 'zh-tw' | 'zh-cn' | 'ja' | 'ko' | 'es' | 'qps';
export type Args = Record<string, unknown>;

const LOCALE: Record<LangId, string> = {
  en: 'en-US',
  'zh-tw': 'zh-TW',
  'zh-cn': 'zh-CN',
  ja: 'ja-JP',
  ko: 'ko-KR',
  es: 'es-ES',
  qps: 'en-US',
};

export const languageList: { id: LangId; name: string }[] = [
  { id: 'en', name: 'English' },
  { id: 'zh-tw', name: '繁體中文' },
  { id: 'zh-cn', name: '简体中文' },
  { id: 'ja', name: '日本語' },
  { id: 'ko', name: '한국어' },
  { id: 'es', name: 'Español' },
];

const PREF_KEY = 'kvq.lang';
let current: LangId = 'en';
let remembered: LangId | null = null;

export function normaliseLanguage(tag: string): LangId {
  const parts = String(tag ?? '')
    .trim()
    .toLowerCase()
    .replace(/_/g, '-')
    .split('-');
  const first = parts[0];
  if (first === 'zh') return parts.slice(1).some((p) => ['tw', 'hk', 'mo', 'hant'].includes(p)) ? 'zh-tw' : 'zh-cn';
  if (first === 'ja' || first === 'ko' || first === 'es') return first;
  return 'en';
}

export function rememberSystemLanguage(code: string): void {
  remembered = normaliseLanguage(code);
}

export function systemLanguage(): LangId {
  if (remembered) return remembered;
  const nav = typeof navigator !== 'undefined' ? navigator : undefined;
  const first = nav?.languages?.[0] ?? nav?.language;
  return first ? normaliseLanguage(first) : 'en';
}

function isLangId(v: unknown): v is LangId {
  return v === 'qps' || (LANG_IDS as readonly unknown[]).includes(v);
}

function storage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

export function readLanguagePref(): LangId | 'system' {
  const v = storage()?.getItem(PREF_KEY);
  return isLangId(v) ? v : 'system';
}

export function writeLanguagePref(pref: string): void {
  const s = storage();
  if (!s) return;
  if (pref === 'system') s.removeItem(PREF_KEY);
  else s.setItem(PREF_KEY, pref);
}

export function resolveLanguage(pref: string): LangId {
  if (pref === 'system') return systemLanguage();
  return isLangId(pref) ? pref : systemLanguage();
}

export function currentLanguage(): LangId {
  return current;
}

export function localeTag(lang: LangId = current): string {
  return LOCALE[lang] ?? 'en-US';
}

export function applyLanguage(lang: LangId): void {
  current = lang;
  if (typeof document !== 'undefined') document.documentElement.lang = localeTag(lang);
}

// Formats are asked for on every row of long lists, so each is made once per locale and kind.
const cache = new Map<string, unknown>();
export function cached<T>(key: string, make: () => T): T {
  let v = cache.get(key) as T | undefined;
  if (v === undefined) {
    v = make();
    cache.set(key, v);
  }
  return v;
}
export const plural = (loc: string) => cached(`p|${loc}`, () => new Intl.PluralRules(loc));
export const numberFmt = (loc: string) => cached(`n|${loc}`, () => new Intl.NumberFormat(loc));

function lookup(key: string): string | undefined {
  const own = current === 'qps' ? dictionaries.en : dictionaries[current];
  if (own && Object.prototype.hasOwnProperty.call(own, key)) return own[key];
  const en = dictionaries.en;
  if (en && Object.prototype.hasOwnProperty.call(en, key)) return en[key];
  return undefined;
}

const PSEUDO: Record<string, string> = {
  a: 'á',
  e: 'é',
  i: 'í',
  o: 'ó',
  u: 'ú',
  A: 'Å',
  E: 'É',
  O: 'Ö',
  c: 'ç',
  n: 'ñ',
};

export function pseudoLocalize(text: string): string {
  const chars = Array.from(text);
  const mapped = chars.map((c) => PSEUDO[c] ?? c).join('');
  let n = Math.ceil((chars.length * 2) / 5);
  let pad = '';
  while (n > 0) {
    const g = Math.min(5, n);
    pad += ' ' + '~'.repeat(g);
    n -= g;
  }
  return `⟦${mapped}${pad}⟧`;
}

export function translate(key: string, args?: Args): string {
  const loc = localeTag();
  let text: string | undefined;
  if (args && typeof args.count === 'number' && plural(loc).select(args.count) === 'one') text = lookup(key + '_one');
  if (text === undefined) text = lookup(key);
  if (text === undefined) return key;
  if (args) {
    text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
      const v = args[name];
      if (v === undefined || v === null) return whole;
      if (typeof v === 'number') return numberFmt(loc).format(v);
      return String(v);
    });
  }
  return current === 'qps' ? pseudoLocalize(text) : text;
}

export const t = translate;

export function textsInAllLanguages(key: string): string[] {
  const out: string[] = [];
  for (const l of LANG_IDS) {
    const d = dictionaries[l];
    if (d && Object.prototype.hasOwnProperty.call(d, key)) out.push(d[key]);
  }
  return out;
}

export function listText(items: string[]): string {
  const loc = localeTag();
  const fmt = cached(`l|${loc}`, () => new Intl.ListFormat(loc, { style: 'long', type: 'conjunction' }));
  return fmt.format(items);
}
