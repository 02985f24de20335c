/** A release offered by the update check. */
export interface UpdateInfo {
  version: string;
  notes: string;
  notesI18n: Record<string, string>;
  pubDate: string;
  url: string;
  signature: string;
}

/** The notes to show: the page's language, else English, else the plain notes; null when none. */
export function releaseNotes(offer: UpdateInfo, lang: string): string | null {
  const byLang = offer.notesI18n ?? {};
  for (const text of [byLang[lang], byLang.en, offer.notes]) {
    if (typeof text === 'string' && text.trim()) return text;
  }
  return null;
}

/** Download progress in percent, or null while the size is unknown (none announced, or 0). */
export function progressPercent(done: number, total: number | null | undefined): number | null {
  if (!total || total <= 0) return null;
  return Math.min(100, Math.floor((done / total) * 100));
}
