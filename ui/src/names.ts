// Characters that reorder or break the text around them: a name holding one could pass for
// another ("evil\u202Etxt.exe" reads as "evilexe.txt"), so they are shown as visible marks.
const HIDDEN = /[\u0000-\u001f\u007f\u0085\u2028\u2029\u202a-\u202e\u2066-\u2069]/gu;

function mark(c: string): string {
  const code = c.codePointAt(0) ?? 0;
  if (code < 0x20) return String.fromCodePoint(0x2400 + code);
  if (code === 0x7f) return '\u2421';
  return `\u27e8U+${code.toString(16).toUpperCase().padStart(4, '0')}\u27e9`;
}

/** A file name as the page shows it: every control, line break and direction mark made visible. */
export function shownName(name: string): string {
  return name.replace(HIDDEN, mark);
}
