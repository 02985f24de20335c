import { api, type Ancestor, type NodeInfo } from './client';
import { treeSortFor, valueOf } from './explorer/rows';
import { getState, setState, subscribe } from './store';

/** What the views know of the current folder, asked of the core once per change and shared. */
export interface FolderRecord {
  scanId: number;
  id: number;
  /** The tick the facts below were asked at; -1 until the first answer. */
  tick: number;
  info: NodeInfo | null;
  /** From the root down to the folder itself; null until answered, empty after a failure. */
  ancestors: Ancestor[] | null;
  /**
   * Number of children, and what the five largest hold of the folder in the chosen measure:
   * `top5Sum` of `top5Whole`.
   */
  total: number | null;
  top5Sum: number | null;
  top5Whole: number | null;
}

export interface RootRecord {
  scanId: number;
  tick: number;
  info: NodeInfo;
}

const blank = (scanId: number, id: number): FolderRecord => ({
  scanId,
  id,
  tick: -1,
  info: null,
  ancestors: null,
  total: null,
  top5Sum: null,
  top5Whole: null,
});

/**
 * Keeps `folder` (the current folder) and `rootInfo` (the scan root) current: the chain of
 * ancestors when the folder changes, its facts and the root's on every tick. An answer that no
 * longer matches the store's scan and folder, or is older than the one shown, is dropped.
 */
export function installFolderLoader(): () => void {
  let key = '';
  let tick = -1;
  let metric = '';
  const sync = () => {
    const s = getState();
    if (s.scanId === null) return;
    const scanId = s.scanId;
    const id = s.current;
    const k = `${scanId}|${id}`;
    if (k === key && s.tick === tick && s.metric === metric) return;
    const moved = k !== key;
    const remeasured = !moved && s.tick === tick;
    key = k;
    tick = s.tick;
    metric = s.metric;
    const at = s.tick;
    const same = () => {
      const f = getState().folder;
      return f !== null && f.scanId === scanId && f.id === id ? f : null;
    };
    if (moved) {
      setState({ folder: blank(scanId, id) });
      api.ancestors(id).then(
        (chain) => {
          const f = same();
          if (f) setState({ folder: { ...f, ancestors: Array.isArray(chain) ? chain : [] } });
        },
        () => {
          const f = same();
          if (f) setState({ folder: { ...f, ancestors: [] } });
        },
      );
    }
    const m = s.metric;
    const largest = () =>
      api.children(id, treeSortFor(m), true, 0, m === 'size' ? 0 : 5, m).then(
        (p) => {
          const f = same();
          if (!f || at < f.tick || getState().metric !== m) return;
          // By size the page's own figures are exact; in another measure the five first rows are the largest.
          const top5Sum = m === 'size' ? p.top5Sum : (p.rows ?? []).reduce((a, r) => a + valueOf(r, m), 0);
          setState({ folder: { ...f, total: p.total, top5Sum, top5Whole: p.parentValue } });
        },
        () => {
          const f = same();
          if (f) setState({ folder: { ...f, top5Sum: null, top5Whole: null } });
        },
      );
    if (remeasured) {
      void largest();
      return;
    }
    const infoAsked = api.nodeInfo(id);
    infoAsked.then(
      (info) => {
        const f = same();
        if (f && at >= f.tick) setState({ folder: { ...f, tick: at, info } });
      },
      () => {},
    );
    void largest();
    // The root's facts serve the tree's first row and the status bar; the same answer when the root is current.
    (id === 0 ? infoAsked : api.nodeInfo(0)).then(
      (info) => {
        const r = getState().rootInfo;
        if (getState().scanId !== scanId || (r && r.scanId === scanId && r.tick > at)) return;
        setState({ rootInfo: { scanId, tick: at, info } });
      },
      () => {},
    );
  };
  const off = subscribe(sync);
  sync();
  return off;
}
