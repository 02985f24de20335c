import type { ComponentChildren } from 'preact';
import { markedPieces } from '../filter/marks';
import { shownName } from '../names';

/**
 * Characters at the end of a name that stay whole when its column is too narrow: copies and
 * downloads differ at the end ("… (1).deb", "…-amd64.iso"), so the cut goes in the middle.
 */
export const KEPT_END = 12;

/** The part that may shrink and the end that stays; split by code points, never inside a pair. */
export function cutParts(name: string, keep = KEPT_END): [string, string] {
  const chars = Array.from(name);
  if (chars.length <= keep) return [name, ''];
  return [chars.slice(0, -keep).join(''), chars.slice(-keep).join('')];
}

type Piece = { text: string; mark: boolean };

function splitPieces(pieces: Piece[], at: number): [Piece[], Piece[]] {
  const head: Piece[] = [];
  const tail: Piece[] = [];
  let pos = 0;
  for (const p of pieces) {
    const end = pos + p.text.length;
    if (end <= at) head.push(p);
    else if (pos >= at) tail.push(p);
    else {
      head.push({ text: p.text.slice(0, at - pos), mark: p.mark });
      tail.push({ text: p.text.slice(at - pos), mark: p.mark });
    }
    pos = end;
  }
  return [head, tail];
}

const draw = (pieces: Piece[]): ComponentChildren =>
  pieces.map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : p.text));

/**
 * A file or folder name in a column that may be narrower than the name. It takes the room its
 * row leaves, loses characters from its middle first, and shows whole on hover (the tooltip) and
 * while its row has the keyboard focus (a row marked `cut-host`). The ellipsis is only drawn:
 * the text itself stays whole, for assistive technology and for copying.
 */
export function CutName({ name, mark, class: cls }: { name: string; mark?: string; class?: string }) {
  const whole = shownName(name);
  const [head, tail] = cutParts(whole);
  const [headPieces, tailPieces] = splitPieces(markedPieces(whole, mark ?? ''), head.length);
  return (
    <span class={cls ? `cut-name ${cls}` : 'cut-name'} title={whole} data-testid="cut-name">
      <span class="cut-head">{draw(headPieces)}</span>
      {tail && <span class="cut-tail">{draw(tailPieces)}</span>}
    </span>
  );
}
