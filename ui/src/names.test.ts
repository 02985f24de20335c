import { describe, expect, it } from 'vitest';
import { shownName } from './names';

describe('shown names', () => {
  it.each([
    ['evil\u202Etxt.exe', 'evil⟨U+202E⟩txt.exe'],
    ['two\nlines\r', 'two␊lines␍'],
    ['\u202Aa\u202Bb\u202Cc\u202Dd', '⟨U+202A⟩a⟨U+202B⟩b⟨U+202C⟩c⟨U+202D⟩d'],
    ['\u2066x\u2067y\u2068z\u2069', '⟨U+2066⟩x⟨U+2067⟩y⟨U+2068⟩z⟨U+2069⟩'],
    ['tab\there\u2028', 'tab␉here⟨U+2028⟩'],
    // Ordinary text in any script, and the replacement character of a name that was not UTF-8, stay as they are.
    ['報告 résumé 📁 bad\uFFFDname', '報告 résumé 📁 bad\uFFFDname'],
  ])('shows %j as %j', (name, shown) => expect(shownName(name)).toBe(shown));
});
