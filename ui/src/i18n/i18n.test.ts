import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { dictionaries } from './catalogue';
import { applyLanguage, normaliseLanguage, pseudoLocalize, textsInAllLanguages, translate } from './runtime';
import { countText, dateText, durationText, percentText, sizeText, whenText } from './format';

describe('translate', () => {
  beforeEach(() => {
    dictionaries.en['test.only.en'] = 'English only';
    dictionaries.en['test.hello'] = 'Hello {name}, {count} files';
    dictionaries.ko['test.empty'] = '';
    dictionaries.en['test.empty'] = 'not empty';
  });
  afterEach(() => {
    for (const d of Object.values(dictionaries)) for (const k of Object.keys(d)) if (k.startsWith('test.')) delete d[k];
    applyLanguage('en');
  });

  it('uses the singular variant for 1 in English and the plain key in Japanese', () => {
    applyLanguage('en');
    expect(translate('basket.added', { count: 1 })).toBe('Added to the cleanup basket (1 item)');
    expect(translate('basket.added', { count: 2 })).toBe('Added to the cleanup basket (2 items)');
    applyLanguage('ja');
    expect(translate('basket.added', { count: 1 })).toBe(dictionaries.ja['basket.added'].replace('{count}', '1'));
  });

  it('falls back to English, then to the key; an empty text counts as present', () => {
    applyLanguage('ko');
    expect(translate('test.only.en')).toBe('English only');
    expect(translate('test.nowhere')).toBe('test.nowhere');
    expect(translate('test.empty')).toBe('');
  });

  it('keeps placeholders whose argument is absent and formats numbers by locale', () => {
    applyLanguage('en');
    expect(translate('test.hello', { count: 12345 })).toBe('Hello {name}, 12,345 files');
    expect(translate('test.hello')).toBe('Hello {name}, {count} files');
    applyLanguage('es');
    expect(translate('test.hello', { name: 'Ana', count: 12345 })).toBe('Hello Ana, 12.345 files');
  });

  it('pseudo-localises in qps but not a missing key', () => {
    expect(pseudoLocalize('abc')).toBe('⟦ábç ~~⟧');
    expect(pseudoLocalize('x'.repeat(15))).toBe(`⟦${'x'.repeat(15)} ~~~~~ ~⟧`);
    applyLanguage('qps');
    expect(translate('test.only.en')).toBe(pseudoLocalize('English only'));
    expect(translate('test.nowhere')).toBe('test.nowhere');
    expect(translate('basket.added', { count: 1 })).toBe(pseudoLocalize('Added to the cleanup basket (1 item)'));
  });

  it('lists a key in every language that has it, in catalogue order', () => {
    expect(textsInAllLanguages('common.cancel')).toHaveLength(6);
    expect(textsInAllLanguages('common.nItems_one')).toHaveLength(2);
  });
});

describe('normaliseLanguage', () => {
  it.each([
    ['zh-Hant', 'zh-tw'],
    ['zh_HK', 'zh-tw'],
    ['zh-MO', 'zh-tw'],
    ['zh-TW', 'zh-tw'],
    ['zh-SG', 'zh-cn'],
    ['zh', 'zh-cn'],
    ['ja-JP', 'ja'],
    [' KO ', 'ko'],
    ['es-419', 'es'],
    ['pt-BR', 'en'],
    ['', 'en'],
  ])('%s -> %s', (tag, id) => expect(normaliseLanguage(tag)).toBe(id));
});

describe('formatters', () => {
  afterEach(() => applyLanguage('en'));

  it.each([
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048575, '1.0 MB'],
    [1.5 * 1024 ** 3, '1.5 GB'],
    [1024 ** 6, '1024.0 PB'],
    [-1, '—'],
    [Infinity, '—'],
    [NaN, '—'],
  ])('sizeText(%s) = %s', (b, text) => expect(sizeText(b)).toBe(text));

  it('writes sizes and counts with the locale marks', () => {
    applyLanguage('es');
    expect(sizeText(1.5 * 1024 ** 3)).toBe('1,5 GB');
    expect(countText(1234)).toBe('1234');
    expect(countText(12345)).toBe('12.345');
    applyLanguage('en');
    expect(countText(12345.4)).toBe('12,345');
  });

  it.each([
    [0.05, '<0.1%'],
    [0, '0.0%'],
    [42, '42.0%'],
    [100, '100.0%'],
    [12345, '12345.0%'],
  ])('percentText(%s) = %s', (p, text) => expect(percentText(p)).toBe(text));

  it.each([
    [999, '999 ms'],
    [1500, '1.5 s'],
    [59999, '60.0 s'],
    [119600, '2 min 0 s'],
    [61000, '1 min 1 s'],
  ])('durationText(%s) = %s', (ms, text) => expect(durationText(ms)).toBe(text));

  it('counts calendar days for whenText, not 24-hour spans', () => {
    const now = new Date(2026, 4, 10, 0, 30);
    const lateYesterday = new Date(2026, 4, 9, 23, 59).getTime() / 1000;
    expect(whenText(lateYesterday, now)).toBe('Yesterday 23:59');
    expect(whenText(new Date(2026, 4, 10, 0, 5).getTime() / 1000, now)).toBe('Today 00:05');
    const older = new Date(2026, 4, 1, 8, 7).getTime() / 1000;
    expect(whenText(older, now)).toBe(`${dateText(older)} 08:07`);
    expect(dateText(older)).toBe('05/01/2026');
    expect(dateText(0)).toBe('—');
  });
});
