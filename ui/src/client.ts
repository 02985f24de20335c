import { t } from './i18n/runtime';
import { invoke, listen } from './shell';
import type { DriveRoot, Header, VolumeInfo } from './home/logic';

type Id = number;
type Ids = Id[];
/**
 * The scan the ids of a call were shown in (its `scanId`). Commands that change files refuse ids
 * of another scan, where the same number names another item.
 */
type Gen = number | null;
// Scans are numbered from 1, so without one the core refuses the call in the user's words.
const gen = (g: Gen) => g ?? 0;
export type SortKey = 'name' | 'size' | 'alloc' | 'files' | 'dirs' | 'mtime';
export type Metric = 'size' | 'alloc' | 'files';
export type Format = 'xlsx' | 'csv' | 'html';
// Answers of commands whose views have not landed yet stay untyped until their view types them.
type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any

/** One item of the index as the core lists it. */
export interface Row {
  id: number;
  name: string;
  size: number;
  alloc: number;
  files: number;
  dirs: number;
  mtime: number;
  isDir: boolean;
  childCount: number;
  cat: number;
  pending: boolean;
  denied: boolean;
  reparse: boolean;
  tag: number;
  linkTarget: string | null;
  excluded: boolean;
  compressed: boolean;
}

/** `node_info`: the item's row with its full path and its parent (absent for the root). */
export interface NodeInfo extends Row {
  path: string;
  parent?: number;
  /** A folder on a file system that compresses on request (false for anything else). */
  canCompress?: boolean;
}

export interface ChildrenPage {
  total: number;
  offset: number;
  rows: Row[];
  parentSize: number;
  top5Ids: number[];
  top5Sum: number;
  maxSize: number;
  parentValue: number;
  maxValue: number;
  generation: number;
}

/** One entry of `ancestors`, from the root down to the item itself. */
export interface Ancestor {
  id: number;
  name: string;
}

export interface ScanStarted {
  scanId: number;
  root: string;
}

export interface SystemInfo {
  elevated: boolean;
  cpus?: number;
  os?: string;
  sep?: string;
  canElevate?: boolean;
}

export interface LaunchOptions {
  scan: string | null;
  theme: 'dark' | 'light' | null;
  lang: string | null;
  onboarding: 'show' | 'skip' | null;
  [k: string]: unknown;
}

export interface DataNotice {
  kind: '' | 'moved' | 'failed';
  message: string;
}

export interface BasketRestore {
  ids: number[];
  missing: number;
  kept: number;
}

export interface BasketSummary {
  ids: number[];
  [k: string]: unknown;
}

/** The progress record of a scan ("scan-progress"). */
export interface ScanProgress {
  scanId: number;
  tick?: number;
  files: number;
  dirs: number;
  bytes: number;
  errors: number;
  elapsedMs: number;
  filesPerSec: number;
  current: string;
  done: boolean;
  cancelled: boolean;
  mode: 'walk' | 'mft' | 'saved';
  lowLoad: boolean;
  slow: boolean;
  lost: boolean;
  excluded: number;
  scannedAt: number | null;
  workDone: number;
  workTotal: number;
}

// Optional arguments the caller leaves out are absent from the object, not null.
function args(o: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) if (v !== undefined) out[k] = v;
  return out;
}
const UNSERVED = /^Command \S+ not found$/;

/** The text a failure shows: the core's translated message, or ours when this build lacks the command. */
export function failureText(e: unknown): string {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
  return UNSERVED.test(text) ? t('err.noCommand') : text;
}

const call = <T = Any>(name: string, o: Record<string, unknown> = {}) =>
  invoke<T>(name, args(o)).catch((e: unknown) => {
    throw failureText(e);
  });

export const api = Object.freeze({
  launchOptions: () => call<LaunchOptions | null>('launch_options'),
  systemInfo: () => call<SystemInfo>('system_info'),
  setLang: (lang: string) => call<null>('set_lang', { lang }),
  systemLang: () => call<string>('system_lang'),
  driveRoots: () => call<DriveRoot[]>('drive_roots'),
  volumeInfo: (root: string) => call<VolumeInfo>('volume_info', { root }),
  startScan: (path: string) => call<ScanStarted>('start_scan', { path }),
  cancelScan: () => call<null>('cancel_scan'),
  nodeInfo: (id: Id) => call<NodeInfo>('node_info', { id }),
  children: (id: Id, sort: SortKey, desc: boolean, offset: number, limit: number, metric: Metric = 'size') =>
    call<ChildrenPage>('children', { id, sort, desc, offset, limit, metric }),
  indexOf: (parent: Id, child: Id, sort: SortKey, desc: boolean) =>
    call<number | null>('index_of', { parent, child, sort, desc }),
  ancestors: (id: Id) => call<Ancestor[]>('ancestors', { id }),
  treemap: (id: Id, width: number, height: number, metric: Metric = 'size', filter: unknown = null) =>
    call<ArrayBuffer>('treemap', { id, width, height, metric, filter }),
  suggestions: () => call('suggestions'),
  suggestionItems: (id: string, limit: number) => call('suggestion_items', { id, limit }),
  search: (query: unknown) => call('search', { query }),
  basketSummary: (ids: Ids) => call<BasketSummary>('basket_summary', { ids }),
  planDelete: (ids: Ids, generation: Gen) => call('plan_delete', { ids, generation: gen(generation) }),
  deleteItems: (ids: Ids, permanent: boolean, generation: Gen) =>
    call('delete_items', { ids, permanent, generation: gen(generation) }),
  basketSave: (ids: Ids, generation: Gen) => call<null>('basket_save', { ids, generation: gen(generation) }),
  basketRestore: () => call<BasketRestore | null>('basket_restore'),
  recycleBinInfo: (root: string) => call('recycle_bin_info', { root }),
  emptyRecycleBin: (root: string) => call('empty_recycle_bin', { root }),
  openItem: (id: Id) => call<null>('open_item', { id }),
  revealItem: (id: Id) => call<null>('reveal_item', { id }),
  copyPath: (id: Id) => call<string>('copy_path', { id }),
  savedIndexes: () => call<Header[]>('saved_indexes'),
  openIndex: (root: string) => call<ScanStarted>('open_index', { root }),
  refreshFolder: (id: Id) => call<number>('refresh_folder', { id }),
  idOfPath: (path: string) => call<number | null>('id_of_path', { path }),
  restartAsAdmin: (path: string | null) => call<null>('restart_as_admin', { path }),
  analysisTypes: (id: Id, metric: Metric = 'size') => call('analysis_types', { id, metric }),
  analysisAges: (id: Id, metric: Metric = 'size') => call('analysis_ages', { id, metric }),
  analysisTop: (id: Id, limit: number, age?: number, cat?: number, metric: Metric = 'size') =>
    call('analysis_top', { id, limit, age, cat, metric }),
  dupesStart: (id: Id, minSize: number, exts: string[] = []) => call('dupes_start', { id, minSize, exts }),
  dupesStatus: () => call('dupes_status'),
  dupesCancel: () => call('dupes_cancel'),
  dupesGroups: (offset: number, limit: number, needed = false) => call('dupes_groups', { offset, limit, needed }),
  setTag: (ids: Ids, kind: number) => call<null>('set_tag', { ids, kind }),
  removeTag: (path: string) => call('remove_tag', { path }),
  tagList: () => call('tag_list'),
  setTagPath: (path: string, kind: number) => call('set_tag_path', { path, kind }),
  keptAmong: (ids: Ids) => call<Any[]>('kept_among', { ids }),
  smallStuff: (id: Id, limit: number) => call('small_stuff', { id, limit }),
  brokenStart: (id: Id) => call('broken_start', { id }),
  brokenStatus: () => call('broken_status'),
  brokenCancel: () => call('broken_cancel'),
  brokenList: (limit: number) => call('broken_list', { limit }),
  scanChanges: () => call('scan_changes'),
  recentChanges: () => call('recent_changes'),
  hiddenSpace: () => call('hidden_space'),
  openSystemTool: (kind: string, drive?: string) => call('open_system_tool', { kind, drive }),
  movePlan: (id: Id, generation: Gen) => call('move_plan', { id, generation: gen(generation) }),
  moveStart: (id: Id, drive: string, generation: Gen) => call('move_start', { id, drive, generation: gen(generation) }),
  moveBackStart: (id: Id, generation: Gen) => call('move_back_start', { id, generation: gen(generation) }),
  moveBackPlan: (id: Id, generation: Gen) => call('move_back_plan', { id, generation: gen(generation) }),
  moveStatus: () => call('move_status'),
  moveCancel: () => call('move_cancel'),
  historyList: () => call('history_list'),
  historyInterrupted: () => call('history_interrupted'),
  historyRestore: (id: Id) => call('history_restore', { id }),
  historyMoveBack: (id: Id) => call('history_move_back', { id }),
  startDrag: (ids: Ids) => call<null>('start_drag', { ids }),
  basketHonest: (ids: Ids) => call('basket_honest', { ids }),
  simFoldersStart: (id: Id) => call('sim_folders_start', { id }),
  simFoldersStatus: () => call('sim_folders_status'),
  simFoldersCompare: (a: Id, b: Id) => call('sim_folders_compare', { a, b }),
  simImagesStart: (id: Id, minSize: number) => call('sim_images_start', { id, minSize }),
  simImagesStatus: (threshold: number) => call('sim_images_status', { threshold }),
  simThumb: (path: string, max: number) => call<ArrayBuffer>('sim_thumb', { path, max }),
  simVideoTools: (dir: string | null) => call('sim_video_tools', { dir }),
  simVideosStart: (id: Id, minSize: number, dir: string | null) => call('sim_videos_start', { id, minSize, dir }),
  simVideosStatus: (threshold: number) => call('sim_videos_status', { threshold }),
  simVideoFrame: (path: string, index: number, duration: number, dir: string | null) =>
    call<ArrayBuffer>('sim_video_frame', { path, index, duration, dir }),
  simCancel: (kind: 'folders' | 'images' | 'videos') => call('sim_cancel', { kind }),
  explainItem: (id: Id) => call('explain_item', { id }),
  aiExplain: (id: Id) => call('ai_explain', { id }),
  aiFollowup: (id: Id, turns: unknown[], question: string) => call('ai_followup', { id, turns, question }),
  aiSettings: (again = false) => call('ai_settings', { again }),
  aiSet: (enabled: boolean, provider: string) => call('ai_set', { enabled, provider }),
  aiSetKey: (provider: string, key: string) => call('ai_set_key', { provider, key }),
  aiTest: (provider: string) => call('ai_test', { provider }),
  sunburst: (id: Id, depth: number, metric: Metric) => call('sunburst', { id, depth, metric }),
  trend: () => call('trend'),
  preview: (id: Id, ffmpegDir: string | null) => call('preview', { id, ffmpegDir }),
  previewImage: (id: Id, max: number, ffmpegDir: string | null) =>
    call<ArrayBuffer>('preview_image', { id, max, ffmpegDir }),
  mergeHardlinks: (keep: Id, dups: Ids, generation: Gen) =>
    call('merge_hardlinks', { keep, dups, generation: gen(generation) }),
  lowLoadSettings: () => call('low_load_settings'),
  setLowLoad: (threads: number, rate: number) => call('set_low_load', { threads, rate }),
  excludeRules: () => call('exclude_rules'),
  setExcludeRules: (rules: unknown) => call('set_exclude_rules', { rules }),
  unexclude: (id: Id) => call<number>('unexclude', { id }),
  dupFoldersStart: (id: Id) => call('dup_folders_start', { id }),
  dupFoldersStatus: () => call('dup_folders_status'),
  compressEstimate: (id: Id, generation: Gen) => call('compress_estimate', { id, generation: gen(generation) }),
  compressStart: (id: Id, on: boolean, generation: Gen) =>
    call('compress_start', { id, on, generation: gen(generation) }),
  compressStatus: () => call('compress_status'),
  compressCancel: () => call('compress_cancel'),
  ownersStart: (id: Id) => call('owners_start', { id }),
  ownersStatus: () => call('owners_status'),
  ownersCancel: () => call('owners_cancel'),
  ownerFiles: (owner: number, limit: number) => call('owner_files', { owner, limit }),
  longPaths: (id: Id, limit: number) => call('long_paths', { id, limit }),
  dataNotice: () => call<DataNotice>('data_notice'),
  about: () => call('about'),
  openDataDir: () => call('open_data_dir'),
  exportList: (id: Id, format: Format, path: string) => call('export_list', { id, format, path }),
  exportTable: (table: unknown, format: Format, path: string, reportRoot: Id | null) =>
    call('export_table', { table, format, path, reportRoot }),
  exportDir: () => call('export_dir'),
  revealPath: (path: string) => call('reveal_path', { path }),
  copyRows: (ids: Ids) => call<number>('copy_rows', { ids }),
  copyPaths: (ids: Ids) => call<number>('copy_paths', { ids }),
  updateSettings: () => call('update_settings'),
  setUpdateEnabled: (enabled: boolean) => call('set_update_enabled', { enabled }),
  updateCheck: () => call('update_check'),
  updateInstall: () => call('update_install'),
  cancelDelete: () => call('cancel_delete'),

  onProgress: (h: (p: ScanProgress) => void) => listen('scan-progress', h),
  onDeleteProgress: (h: (p: Any) => void) => listen('delete-progress', h),
  onDeleteStopping: (h: () => void) => listen('delete-stopping', () => h()),
  onUpdateProgress: (h: (p: Any) => void) => listen('update-progress', h),
});

export type BackendApi = typeof api;
