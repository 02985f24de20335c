import { api, failureText } from './client';
import { driveOf, joinPath, splitPath } from './paths';
import { getState, setState } from './store';

/** What an action changed on disk: items by path (as the core names them) or by node id. */
export interface Touched {
  /** Items put back, moved or replaced: their folders are read again. */
  items?: (string | number)[];
  /** Folders whose own contents changed (a compressed folder): read again themselves. */
  folders?: number[];
}

function parentOf(path: string): string | null {
  const parts = splitPath(path);
  return parts.length <= 1 ? null : joinPath(parts[0], ...parts.slice(1, -1));
}

const inside = (path: string, folder: string) => driveOf(path, [{ root: folder }]) !== null;

/** The nearest folder of the scan that holds the path: a restored item's own folder may be new too. */
async function folderHolding(path: string, root: string): Promise<{ id: number; path: string } | null> {
  for (let p = parentOf(path); p !== null && inside(p, root); p = parentOf(p)) {
    const id = await api.idOfPath(p);
    if (typeof id === 'number') return { id, path: p };
  }
  return null;
}

async function folderOfItem(item: string | number, root: string) {
  if (typeof item === 'string') return folderHolding(item, root);
  const info = await api.nodeInfo(item);
  return typeof info?.path === 'string' ? folderHolding(info.path, root) : null;
}

/**
 * After an action changed files on disk (a restore, merge, compression, move or move back), the
 * folders it touched are read again, so that the list, the maps, the suggestions and the exports
 * show what is there now without a full scan. A folder inside another one that is read anyway
 * is left out. A failure is said where the user acted; the views then follow the tick all the same.
 */
export async function refreshTouched(touched: Touched): Promise<void> {
  const s = getState();
  const root = s.root;
  const raise = () => setState((st) => ({ tick: st.tick + 1 }));
  if (s.scanId === null || !root) return raise();
  const scanId = s.scanId;
  const found: { id: number; path: string | null }[] = [];
  try {
    for (const item of touched.items ?? []) {
      const f = await folderOfItem(item, root);
      if (f) found.push(f);
    }
    for (const id of touched.folders ?? []) {
      // Its path matters only beside other folders, to leave out the one inside the other.
      const path = found.length || (touched.folders ?? []).length > 1 ? (await api.nodeInfo(id))?.path : null;
      found.push({ id, path: typeof path === 'string' ? path : null });
    }
  } catch (e) {
    return settle(scanId, e);
  }
  const outer = found.filter(
    (f, i) =>
      !found.some(
        (g, j) =>
          (j < i && g.id === f.id) || (g.id !== f.id && f.path !== null && g.path !== null && inside(f.path, g.path)),
      ),
  );
  let failed: unknown = null;
  for (const f of outer) {
    try {
      await api.refreshFolder(f.id);
    } catch (e) {
      failed = failed ?? e;
    }
  }
  settle(scanId, failed);
}

/**
 * The views follow the tick; a failure is said in the toast unless the action's own outcome is
 * being shown there, and always in the log.
 */
function settle(scanId: number, failed: unknown): void {
  if (getState().scanId !== scanId) return;
  if (failed !== null) console.warn('refresh after an action failed', failureText(failed));
  setState((st) => ({
    tick: st.tick + 1,
    ...(failed !== null && !st.toast ? { toast: failureText(failed), toastAction: null } : {}),
  }));
}
