// The core's binary treemap answer: two little-endian counts, 48-byte records, a UTF-8 name block.

export interface TmRect {
  x: number;
  y: number;
  w: number;
  h: number;
  node: number;
  count: number;
  name: string;
  kind: number;
  depth: number;
  size: number;
  cat: number;
  header: number;
  aux: number;
  mark: number;
  hl: number;
}

export const KIND_FILE = 0;
export const KIND_OPENED = 1;
export const KIND_MERGED = 2;
export const KIND_FOLDER = 3;

const RECORD = 48;
const HEAD = 8;

/** The rectangles of an answer; an answer under 8 bytes has none, one shorter than its counts promise throws. */
export function decodeTreemap(buf: ArrayBuffer | ArrayBufferView): TmRect[] {
  const bytes =
    buf instanceof ArrayBuffer ? new Uint8Array(buf) : new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
  if (bytes.byteLength < HEAD) return [];
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const n = v.getUint32(0, true);
  const l = v.getUint32(4, true);
  const namesAt = HEAD + RECORD * n;
  if (bytes.byteLength < namesAt + l)
    throw new Error(`short treemap answer: ${bytes.byteLength} of ${namesAt + l} bytes`);
  const names = bytes.subarray(namesAt, namesAt + l);
  const utf8 = new TextDecoder('utf-8');
  const out: TmRect[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const o = HEAD + RECORD * i;
    const off = v.getUint32(o + 24, true);
    const len = v.getUint16(o + 28, true);
    out[i] = {
      x: v.getFloat32(o, true),
      y: v.getFloat32(o + 4, true),
      w: v.getFloat32(o + 8, true),
      h: v.getFloat32(o + 12, true),
      node: v.getUint32(o + 16, true),
      count: v.getUint32(o + 20, true),
      name: len ? utf8.decode(names.subarray(off, off + len)) : '',
      kind: v.getUint8(o + 30),
      depth: v.getUint8(o + 31),
      size: v.getFloat64(o + 32, true),
      cat: v.getUint8(o + 40),
      header: v.getUint8(o + 41),
      aux: v.getUint8(o + 42),
      mark: v.getUint8(o + 43),
      hl: v.getUint8(o + 44),
    };
  }
  return out;
}
