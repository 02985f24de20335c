/** A name cut into plain and matched pieces, for marking the filter's text in a result row. */
export function markedPieces(name: string, text: string): { text: string; mark: boolean }[] {
  const q = text.trim().toLowerCase();
  const pieces = q ? (/[*?]/.test(q) ? q.split(/[*?]+/).filter(Boolean) : [q]) : [];
  // Lower-cased letter by letter where that keeps the length, so offsets stay those of the name.
  const low = Array.from(name, (c) => {
    const l = c.toLowerCase();
    return l.length === c.length ? l : c;
  }).join('');
  const out: { text: string; mark: boolean }[] = [];
  let pos = 0;
  for (const p of pieces) {
    const at = low.indexOf(p, pos);
    if (at < 0) continue;
    if (at > pos) out.push({ text: name.slice(pos, at), mark: false });
    out.push({ text: name.slice(at, at + p.length), mark: true });
    pos = at + p.length;
  }
  if (pos < name.length || !out.length) out.push({ text: name.slice(pos), mark: false });
  return out;
}
