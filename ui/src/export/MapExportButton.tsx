import { api } from '../client';
import { baseName } from '../paths';
import { getState } from '../store';
import { ExportButton } from './ExportButton';
import type { ExportSource } from './tables';

/** The folder's own name for the export: its last path part without trailing separators. */
export function folderExportName(name: string): string {
  let n = name;
  while (n.length > 1 && (n.endsWith('\\') || n.endsWith('/'))) n = n.slice(0, -1);
  return baseName(n) || n;
}

async function currentFolderSource(): Promise<ExportSource | null> {
  const id = getState().current;
  try {
    const info = await api.nodeInfo(id);
    return { kind: 'list', id, name: folderExportName(String(info?.name ?? '')) };
  } catch {
    return null;
  }
}

/** The export button beside the explorer's tabs: the current folder's children as a list. */
export function MapExportButton() {
  return <ExportButton small source={currentFolderSource} testid="map-export" />;
}
