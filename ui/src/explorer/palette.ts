import { t } from '../i18n/runtime';
import { getState, isDark } from '../store';

export interface CategoryEntry {
  code: number;
  key: string;
  light: string;
  dark: string;
  inkLight: string;
  inkDark: string;
}

// Legend order: the maps, the filter chips and the exports list categories in this order.
export const CategoryPalette: CategoryEntry[] = [
  { code: 1, key: 'cat.video', light: '#2a78d6', dark: '#3987e5', inkLight: '#ffffff', inkDark: '#ffffff' },
  { code: 8, key: 'cat.devcache', light: '#eb6834', dark: '#d95926', inkLight: '#ffffff', inkDark: '#ffffff' },
  { code: 2, key: 'cat.image', light: '#1baf7a', dark: '#199e70', inkLight: '#ffffff', inkDark: '#ffffff' },
  { code: 5, key: 'cat.archive', light: '#eda100', dark: '#c98500', inkLight: '#0b0b0b', inkDark: '#ffffff' },
  { code: 4, key: 'cat.document', light: '#e87ba4', dark: '#d55181', inkLight: '#ffffff', inkDark: '#ffffff' },
  { code: 7, key: 'cat.code', light: '#008300', dark: '#008300', inkLight: '#ffffff', inkDark: '#ffffff' },
  { code: 6, key: 'cat.program', light: '#6250d6', dark: '#9085e9', inkLight: '#ffffff', inkDark: '#ffffff' },
  { code: 3, key: 'cat.audio', light: '#e34948', dark: '#e66767', inkLight: '#ffffff', inkDark: '#ffffff' },
  { code: 9, key: 'cat.system', light: '#898781', dark: '#898781', inkLight: '#ffffff', inkDark: '#ffffff' },
  { code: 0, key: 'cat.other', light: '#c3c2b7', dark: '#52514e', inkLight: '#0b0b0b', inkDark: '#f0efec' },
];

function entry(code: number): CategoryEntry {
  return CategoryPalette.find((c) => c.code === code) ?? CategoryPalette[CategoryPalette.length - 1];
}

export function categoryColor(code: number, dark = isDark(getState())): string {
  const e = entry(code);
  return dark ? e.dark : e.light;
}

export function categoryLabel(code: number): string {
  return t(entry(code).key);
}

export function categoryInk(code: number, dark = isDark(getState())): string {
  const e = entry(code);
  return dark ? e.inkDark : e.inkLight;
}
