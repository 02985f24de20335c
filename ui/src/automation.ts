import { addToBasket, getState, reveal, setLanguage, setState } from './store';
import type { LangId } from './i18n/runtime';

type Kvq = Record<string, unknown>;

declare global {
  interface Window {
    __kvq?: Kvq;
  }
}

/** Adds members to the automation global; views add their own, so it is never replaced whole. */
export function exposeAutomation(members: Kvq): void {
  if (typeof window === 'undefined') return;
  window.__kvq = window.__kvq ?? {};
  Object.assign(window.__kvq, members);
}

export function installAutomation(): void {
  exposeAutomation({
    state: getState,
    set: setState,
    addToBasket,
    reveal,
    setLang: (lang: LangId | 'system') => setLanguage(lang),
  });
}
