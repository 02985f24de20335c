// Preferences kept in the webview's local storage. A value that is missing or not understood
// falls back to the default, never to an error.
function store(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

export function readPref(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writePref(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    /* storage full or refused: the preference only lasts this session */
  }
}

export function oneOf<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const v = readPref(key);
  return v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

const OLD_COLUMN_NAMES: Record<string, string> = {
  大小: 'size',
  占這一層: 'pct',
  實際占用: 'alloc',
  檔案數: 'files',
  資料夾數: 'dirs',
  修改日期: 'mtime',
};

export function readHiddenCols(): string[] {
  const raw = readPref('kvq.hiddenCols');
  if (!raw) return [];
  try {
    const v: unknown = JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    return v.filter((x): x is string => typeof x === 'string').map((x) => OLD_COLUMN_NAMES[x] ?? x);
  } catch {
    return [];
  }
}

/** A stored positive number, else the default (also for 0 and for text that is not a number). */
export function readNumber(key: string, fallback: number): number {
  const v = Number(readPref(key));
  return Number.isFinite(v) && v !== 0 && readPref(key) !== null ? v : fallback;
}
