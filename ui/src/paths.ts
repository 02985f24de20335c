// The page's model of paths. The separator and root syntax come from the core ("system_info"), so
// views never assume backslashes or drive letters.
export interface PathStyle {
  sep: '/' | '\\';
  windows: boolean;
}

export const POSIX: PathStyle = { sep: '/', windows: false };
export const WINDOWS: PathStyle = { sep: '\\', windows: true };

let style: PathStyle = POSIX;

export function setPathStyle(os: string | undefined, sep: string | undefined): void {
  style = os === 'windows' || sep === '\\' ? WINDOWS : POSIX;
}

export function pathStyle(): PathStyle {
  return style;
}

let styleAnswer: Promise<unknown> = Promise.resolve();

/** The page's one question for the path style; what must not guess the style waits for it. */
export function styleFrom(answer: Promise<unknown>): void {
  styleAnswer = answer.catch(() => {});
}

export function styleKnown(): Promise<unknown> {
  return styleAnswer;
}

export function sep(s: PathStyle = style): string {
  return s.sep;
}

// Windows reads "/" as "\"; on POSIX "\" is an ordinary name character.
function native(path: string, s: PathStyle): string {
  return s.windows ? path.replace(/\//g, '\\') : path;
}

export function isUnc(path: string, s: PathStyle = style): boolean {
  return s.windows && native(path, s).startsWith('\\\\');
}

/** Root first ("/" on POSIX, "C:\" or "\\server\share" on Windows), then each non-empty part. */
export function splitPath(path: string, s: PathStyle = style): string[] {
  const p = native(path ?? '', s);
  if (!p) return [];
  if (s.windows) {
    if (p.startsWith('\\\\')) {
      const parts = p.slice(2).split('\\').filter(Boolean);
      return ['\\\\' + parts.slice(0, 2).join('\\'), ...parts.slice(2)];
    }
    const parts = p.split('\\').filter(Boolean);
    if (!parts.length) return [];
    return [parts[0] + '\\', ...parts.slice(1)];
  }
  const parts = p.split('/').filter(Boolean);
  return p.startsWith('/') ? ['/', ...parts] : parts;
}

export function joinPath(base: string, ...parts: string[]): string {
  let out = native(base, style);
  for (const part of parts) {
    if (!part) continue;
    out = out.endsWith(style.sep) || !out ? out + part : out + style.sep + part;
  }
  return out;
}

function trimSep(p: string, s: PathStyle): string {
  let out = native(p, s);
  while (out.length > 1 && out.endsWith(s.sep)) out = out.slice(0, -1);
  return out;
}

/** The drive (mount point) holding a path: the longest root that is a whole-component prefix. */
export function driveOf<T extends { root: string }>(path: string, roots: T[], s: PathStyle = style): T | null {
  const fold = (x: string) => (s.windows ? x.toLowerCase() : x);
  const p = fold(trimSep(path, s));
  let best: T | null = null;
  let bestLen = -1;
  for (const r of roots) {
    const root = fold(trimSep(r.root, s));
    const rootEndsSep = root.endsWith(s.sep);
    const inside = p === root || (p.startsWith(root) && (rootEndsSep || p[root.length] === s.sep));
    if (inside && root.length > bestLen) {
      best = r;
      bestLen = root.length;
    }
  }
  return best;
}

/** Same place, ignoring trailing separators (and letter case on Windows). */
export function samePath(a: string, b: string, s: PathStyle = style): boolean {
  const fold = (x: string) => (s.windows ? x.toLowerCase() : x);
  const strip = (x: string) => {
    let o = native(x, s);
    while (o.length > 0 && (o.endsWith('\\') || o.endsWith('/'))) o = o.slice(0, -1);
    return fold(o);
  };
  return strip(a) === strip(b);
}

/** The last component of a path, or the whole text when it has none. */
export function baseName(path: string, s: PathStyle = style): string {
  const parts = splitPath(path, s);
  return parts.length ? parts[parts.length - 1] : path;
}
export const pathSegments = splitPath;
