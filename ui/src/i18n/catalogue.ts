// The page's copy of the core's catalogue: the shared files plus the Linux overlay, merged when the
// page is built so that texts never need a round trip to the core.
export type Dict = Record<string, string>;

const base = import.meta.glob<Dict>('../../../core/frame/i18n/*.json', { eager: true, import: 'default' });
const overlay = import.meta.glob<Dict>('../../../core/frame/i18n/linux/*.json', { eager: true, import: 'default' });

export const LANG_IDS = ['en', 'zh-tw', 'zh-cn', 'ja', 'ko', 'es'] as const;

function fileLang(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return name.slice(0, -'.json'.length);
}

function build(): Record<string, Dict> {
  const out: Record<string, Dict> = {};
  for (const [path, dict] of Object.entries(base)) out[fileLang(path)] = { ...dict };
  for (const [path, dict] of Object.entries(overlay)) {
    const lang = fileLang(path);
    out[lang] = { ...(out[lang] ?? {}), ...dict };
  }
  for (const l of LANG_IDS) out[l] ??= {};
  return out;
}

export const dictionaries: Record<string, Dict> = build();
