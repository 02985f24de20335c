import { signal, useComputed } from '@preact/signals';
import { api, failureText, type ScanProgress, type SortKey, type Metric } from './client';
import type { FolderRecord, RootRecord } from './folder';
import { applyLanguage, readLanguagePref, resolveLanguage, t, writeLanguagePref, type LangId } from './i18n/runtime';
import { countText } from './i18n/format';
import { shownName } from './names';
import { defaultMetric } from './measure';
import { styleKnown } from './paths';
import { inShell } from './shell';
import { oneOf, readHiddenCols, readPref, writePref } from './prefs';

export type ThemePref = 'system' | 'light' | 'dark';
export type TextSize = 'small' | 'medium' | 'large';
export type View = 'home' | 'explore';

export interface Filter {
  cats: number[];
  exts: string[];
  minSize: number | null;
  maxSize: number | null;
  ageDays: number | null;
  scope: 'all' | 'current';
  empty: boolean;
  installer: boolean;
  text: string;
}

export const emptyFilter = (): Filter => ({
  cats: [],
  exts: [],
  minSize: null,
  maxSize: null,
  ageDays: null,
  scope: 'all',
  empty: false,
  installer: false,
  text: '',
});

export interface Dialog {
  kind: string;
  [k: string]: unknown;
}

export interface UiStore {
  view: View;
  themePref: ThemePref;
  langPref: LangId | 'system';
  lang: LangId;
  textSize: TextSize;
  dismissed: Record<string, number>;
  toastAction: { label: string; run: () => void } | null;
  planning: boolean;
  systemDark: boolean;
  elevated: boolean;
  canElevate: boolean;
  scanId: number | null;
  root: string | null;
  progress: ScanProgress | null;
  tick: number;
  current: number;
  /** The current folder's facts, loaded once per change (see folder.ts). */
  folder: FolderRecord | null;
  rootInfo: RootRecord | null;
  history: number[];
  histIndex: number;
  selected: number | null;
  selectedPath: number[];
  selectSource: string;
  sort: SortKey;
  desc: boolean;
  error: string | null;
  connecting: string | null;
  mode: 'simple' | 'advanced';
  tab: string;
  analysisSub: string;
  isolateCat: number | null;
  multi: number[];
  basket: number[];
  search: { label: string; query: unknown } | null;
  filter: Filter;
  filterOpen: boolean;
  mapFilter: boolean;
  metric: Metric;
  /** The user picked the measure; until then each scan opens on the platform's own. */
  metricChosen: boolean;
  hiddenCols: string[];
  dupesModels: boolean;
  dupesSub: string;
  dialog: Dialog | null;
  menu: { x: number; y: number; ids: number[] } | null;
  explain: number | null;
  mapKind: 'treemap' | 'sunburst';
  onboarding: boolean;
  toast: string | null;
  updateOffer: unknown;
}

function systemDarkNow(): boolean {
  try {
    return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return false;
  }
}

export function initialState(): UiStore {
  const langPref = readLanguagePref();
  return {
    view: 'home',
    themePref: oneOf('kvq.theme', ['system', 'light', 'dark'] as const, 'system'),
    langPref,
    lang: resolveLanguage(langPref),
    textSize: oneOf('kvq.textSize', ['small', 'medium', 'large'] as const, 'medium'),
    dismissed: {},
    toastAction: null,
    planning: false,
    systemDark: systemDarkNow(),
    elevated: false,
    canElevate: false,
    scanId: null,
    root: null,
    progress: null,
    tick: 0,
    current: 0,
    folder: null,
    rootInfo: null,
    history: [0],
    histIndex: 0,
    selected: null,
    selectedPath: [],
    selectSource: 'other',
    sort: 'size',
    desc: true,
    error: null,
    connecting: null,
    mode: oneOf('kvq.mode', ['simple', 'advanced'] as const, 'simple'),
    tab: 'map',
    analysisSub: 'types',
    isolateCat: null,
    multi: [],
    basket: [],
    search: null,
    filter: emptyFilter(),
    filterOpen: readPref('kvq.filterOpen') === '1',
    mapFilter: false,
    metric: 'size',
    metricChosen: false,
    hiddenCols: readHiddenCols(),
    dupesModels: false,
    dupesSub: 'same',
    dialog: null,
    menu: null,
    explain: null,
    mapKind: readPref('kvq.mapKind') === 'sunburst' ? 'sunburst' : 'treemap',
    onboarding: readPref('kvq.onboarded') !== '1',
    toast: null,
    updateOffer: null,
  };
}

// ---- store core ---------------------------------------------------------------------------------

const state = signal<UiStore>(initialState());
const listeners: (() => void)[] = [];

export function getState(): UiStore {
  return state.peek();
}

export type Patch = Partial<UiStore> | ((s: UiStore) => Partial<UiStore>);

export function setState(patch: Patch): void {
  const cur = state.peek();
  const p = typeof patch === 'function' ? patch(cur) : patch;
  state.value = { ...cur, ...p };
  for (const l of listeners.slice()) l();
}

export function subscribe(listener: () => void): () => void {
  listeners.push(listener);
  return () => {
    const i = listeners.indexOf(listener);
    if (i >= 0) listeners.splice(i, 1);
  };
}

/** Renders again only when the selected value changes (by identity). */
export function watchStore<T>(selector: (s: UiStore) => T): T {
  return useComputed(() => selector(state.value)).value;
}

export function isDark(s: UiStore): boolean {
  return s.themePref === 'system' ? s.systemDark : s.themePref === 'dark';
}

/** Starts from a fresh store; tests use it between cases. */
export function resetStore(s: Partial<UiStore> = {}): void {
  listeners.length = 0;
  buffered = null;
  restored.clear();
  pendingDelete = null;
  state.value = { ...initialState(), ...s };
}

// ---- scans --------------------------------------------------------------------------------------

let buffered: ScanProgress | null = null;
const restored = new Set<number>();

export async function openScan(path: string, saved = false): Promise<void> {
  console.log(`${saved ? 'openSaved' : 'startScan'} ${path}`);
  if (!saved) setState({ connecting: path, error: null });
  try {
    const r = await (saved ? api.openIndex(path) : api.startScan(path));
    await styleKnown();
    const ev = buffered && buffered.scanId === r.scanId ? buffered : null;
    buffered = null;
    setState((s) => ({
      ...(s.metricChosen ? {} : metricPatch(defaultMetric())),
      view: 'explore',
      scanId: r.scanId,
      root: r.root,
      progress: ev,
      tick: s.tick + 1,
      current: 0,
      history: [0],
      histIndex: 0,
      selected: null,
      selectedPath: [],
      multi: [],
      basket: [],
      search: null,
      filter: emptyFilter(),
      mapFilter: false,
      tab: 'map',
      isolateCat: null,
      error: null,
      connecting: null,
    }));
    if (ev && ev.done && !ev.cancelled) void restoreBasket(r.scanId);
  } catch (e) {
    setState({ error: failureText(e), connecting: null });
  }
}

export function onScanProgress(ev: ScanProgress): void {
  if (!ev || typeof ev.scanId !== 'number') return;
  const s = getState();
  if (s.scanId === null || ev.scanId > s.scanId) {
    if (!buffered || ev.scanId > buffered.scanId || (ev.tick ?? 0) > (buffered.tick ?? 0)) buffered = ev;
    return;
  }
  if (ev.scanId !== s.scanId) return;
  setState((st) => ({ progress: ev, tick: st.tick + 1 }));
  if (ev.done && !ev.cancelled && !restored.has(ev.scanId)) void restoreBasket(ev.scanId);
}

let lastSaved: number[] | null = null;
let saveTimer: ReturnType<typeof setTimeout> | null = null;

export async function restoreBasket(scanId: number): Promise<void> {
  restored.add(scanId);
  let r: Awaited<ReturnType<typeof api.basketRestore>>;
  try {
    r = await api.basketRestore();
  } catch {
    return;
  }
  if (getState().scanId !== scanId || !r) return;
  const ids: number[] = Array.isArray(r.ids) ? r.ids : [];
  const cur = getState().basket;
  const have = new Set(cur);
  const basket = [...cur, ...ids.filter((id) => !have.has(id))];
  const notes: string[] = [];
  if (r.missing > 0) notes.push(t('basket.restoreMissing', { count: r.missing }));
  if (r.kept > 0) notes.push(t('basket.restoreKept', { count: r.kept }));
  const notice = notes.join(t('common.listSep'));
  lastSaved = basket;
  setState(
    notice
      ? { basket, toast: notice }
      : ids.length
        ? { basket, toast: t('basket.restored', { count: ids.length }) }
        : { basket },
  );
  if (notice) api.basketSave(basket, scanId).catch(() => {});
}

/** Saves the basket of the shown scan after 800 ms of quiet, once its saved basket was asked for. */
export function installBasketAutosave(): () => void {
  return subscribe(() => {
    const s = getState();
    if (s.scanId === null || !restored.has(s.scanId) || s.basket === lastSaved) return;
    lastSaved = s.basket;
    const scanId = s.scanId;
    if (saveTimer) clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      saveTimer = null;
      // The basket of a newer scan starts empty and is not this scan's to save.
      const now = getState();
      if (now.scanId !== scanId) return;
      api.basketSave(now.basket, scanId).catch((e) => console.log(`basket save: ${e}`));
    }, 800);
  });
}

// ---- navigation and selection -------------------------------------------------------------------

let navMark: number | null = null;

export function takeNavigationMark(): number | null {
  const m = navMark;
  navMark = null;
  return m;
}

export function navigateTo(id: number): void {
  const s = getState();
  if (id === s.current) return;
  navMark = performance.now();
  const history = [...s.history.slice(0, s.histIndex + 1), id];
  setState({ current: id, history, histIndex: history.length - 1 });
}

export function goBack(): void {
  const s = getState();
  if (s.histIndex <= 0) return;
  navMark = performance.now();
  setState({ histIndex: s.histIndex - 1, current: s.history[s.histIndex - 1] });
}

export function goForward(): void {
  const s = getState();
  if (s.histIndex >= s.history.length - 1) return;
  navMark = performance.now();
  setState({ histIndex: s.histIndex + 1, current: s.history[s.histIndex + 1] });
}

export async function goUp(): Promise<void> {
  try {
    const info = await api.nodeInfo(getState().current);
    if (info && typeof info.parent === 'number' && info.parent !== 0xffffffff && info.parent !== info.id)
      navigateTo(info.parent);
  } catch {
    /* the folder vanished with a rescan: stay */
  }
}

export type SelectHow = 'replace' | 'toggle' | 'range';

export async function selectItem(
  id: number | null,
  source: string,
  how: SelectHow = 'replace',
  rangeIds: number[] = [],
): Promise<void> {
  if (id === null) {
    setState({ selected: null, selectedPath: [], multi: [], selectSource: source });
    return;
  }
  const s = getState();
  let multi: number[];
  if (how === 'toggle') multi = s.multi.includes(id) ? s.multi.filter((x) => x !== id) : [...s.multi, id];
  else if (how === 'range' && rangeIds.length) multi = [...s.multi, ...rangeIds.filter((x) => !s.multi.includes(x))];
  else multi = [id];
  let chain: { id: number }[];
  try {
    chain = await api.ancestors(id);
  } catch {
    return;
  }
  const path = chain.map((a) => a.id);
  if (how === 'replace' && !path.includes(getState().current)) navigateTo(path.length > 1 ? path[path.length - 2] : id);
  setState({ selected: id, selectedPath: path, selectSource: source, multi });
}

export async function reveal(id: number): Promise<void> {
  try {
    const chain: { id: number }[] = await api.ancestors(id);
    const path = chain.map((a) => a.id);
    navigateTo(path.length > 1 ? path[path.length - 2] : id);
  } catch {
    return;
  }
  await selectItem(id, 'other');
}

export function selectedIds(): number[] {
  const s = getState();
  if (s.multi.length) return s.multi;
  return s.selected !== null ? [s.selected] : [];
}

// ---- basket and delete --------------------------------------------------------------------------

export async function addToBasket(ids: number[], skipKeptCheck = false): Promise<void> {
  const fresh = ids.filter((id, i) => !getState().basket.includes(id) && ids.indexOf(id) === i);
  if (!fresh.length) return;
  if (!skipKeptCheck) {
    // An item marked Keep must never slip into the basket, so a check that failed adds nothing.
    let rows: unknown[];
    try {
      rows = await api.keptAmong(fresh);
    } catch (e) {
      failHere(e);
      return;
    }
    if (Array.isArray(rows) && rows.length) {
      setState({ dialog: { kind: 'kept-warn', ids: fresh, rows }, menu: null });
      return;
    }
  }
  setState((s) => ({
    basket: [...s.basket, ...fresh.filter((id) => !s.basket.includes(id))],
    toast: t('basket.added', { count: fresh.length }),
    toastAction: null,
  }));
  if (fresh.length !== 1) return;
  const id = fresh[0];
  try {
    const sum = await api.basketSummary(getState().basket);
    if (!sum || !Array.isArray(sum.ids) || sum.ids.includes(id)) return;
    const chain: { id: number; name: string }[] = await api.ancestors(id);
    const inBasket = new Set(getState().basket);
    for (let i = chain.length - 2; i >= 0; i--) {
      if (inBasket.has(chain[i].id)) {
        setState({ toast: t('basket.inside', { name: shownName(chain[i].name) }) });
        return;
      }
    }
  } catch {
    /* the note is a courtesy */
  }
}

export function removeFromBasket(ids: number[]): void {
  setState((s) => ({ basket: s.basket.filter((id) => !ids.includes(id)) }));
}

export function takeOutOfBasket(ids: number[]): void {
  const taken = ids.filter((id) => getState().basket.includes(id));
  if (!taken.length) return;
  setState((s) => ({
    basket: s.basket.filter((id) => !taken.includes(id)),
    toast: t('basket.taken', { count: taken.length }),
    toastAction: {
      label: t('common.undo'),
      run: () =>
        setState((st) => ({
          basket: [...st.basket, ...taken.filter((id) => !st.basket.includes(id))],
          toast: null,
          toastAction: null,
        })),
    },
  }));
}

export function clearBasket(): void {
  setState({ basket: [] });
}

let pendingDelete: Promise<void> | null = null;

/** Plans the deletion of ids shown in the scan `generation` (by default the current one). */
export function requestDelete(ids: number[], generation: number | null = getState().scanId): Promise<void> {
  if (!ids.length) return Promise.resolve();
  if (pendingDelete) return pendingDelete;
  setState({ planning: true, menu: null });
  pendingDelete = (async () => {
    try {
      const plan = await api.planDelete(ids, generation);
      setState({ dialog: { kind: 'delete', plan, generation } });
    } catch (e) {
      failHere(e);
    } finally {
      setState({ planning: false });
      pendingDelete = null;
    }
  })();
  return pendingDelete;
}

export async function runDelete(ids: number[], permanent: boolean, generation: number | null): Promise<void> {
  const report = await api.deleteItems(ids, permanent, generation);
  const kept = new Set<number>();
  for (const key of ['failed', 'stopped', 'partial']) {
    const list = report?.[key];
    if (Array.isArray(list)) for (const x of list) kept.add(typeof x === 'number' ? x : x?.id);
  }
  setState((s) => ({
    dialog: { kind: 'done', report, generation },
    basket: s.basket.filter((id) => !ids.includes(id) || kept.has(id)),
    multi: [],
    selected: null,
    selectedPath: [],
    tick: s.tick + 1,
  }));
}

// ---- preferences and modes ----------------------------------------------------------------------

export function setMode(mode: 'simple' | 'advanced'): void {
  writePref('kvq.mode', mode);
  setState({ mode });
}

export function setFilterOpen(open: boolean): void {
  writePref('kvq.filterOpen', open ? '1' : '0');
  setState({ filterOpen: open });
}

function metricPatch(metric: Metric): Partial<UiStore> {
  return { metric, sort: metric === 'files' ? 'files' : metric === 'alloc' ? 'alloc' : 'size', desc: true };
}

export function setMetric(metric: Metric): void {
  setState({ ...metricPatch(metric), metricChosen: true });
}

export function toggleColumn(id: string): void {
  const s = getState();
  const hiddenCols = s.hiddenCols.includes(id) ? s.hiddenCols.filter((x) => x !== id) : [...s.hiddenCols, id];
  writePref('kvq.hiddenCols', JSON.stringify(hiddenCols));
  setState({ hiddenCols });
}

export function finishOnboarding(): void {
  writePref('kvq.onboarded', '1');
  setState({ onboarding: false });
}

export function setSort(key: SortKey): void {
  const s = getState();
  setState(key === s.sort ? { desc: !s.desc } : { sort: key, desc: key !== 'name' });
}

export function dismissFor(key: string): void {
  setState((s) => ({ dismissed: { ...s.dismissed, [key]: s.scanId ?? -1 } }));
}

export function isDismissed(key: string): boolean {
  return watchStore((s) => key in s.dismissed && s.dismissed[key] === (s.scanId ?? -1));
}

export const TEXT_SIZES: { id: TextSize; zoom: number }[] = [
  { id: 'small', zoom: 0.9 },
  { id: 'medium', zoom: 1 },
  { id: 'large', zoom: 1.2 },
];

export function setTextSize(id: TextSize): void {
  writePref('kvq.textSize', id);
  setState({ textSize: id, toast: t('textSize.toast', { size: t(`textSize.${id}`) }), toastAction: null });
}

export function stepTextSize(step: number): void {
  const cur = TEXT_SIZES.findIndex((x) => x.id === getState().textSize);
  const next = step === 0 ? 1 : Math.max(0, Math.min(TEXT_SIZES.length - 1, cur + step));
  if (next !== cur) setTextSize(TEXT_SIZES[next].id);
}

export async function setLanguage(pref: LangId | 'system'): Promise<void> {
  const lang = resolveLanguage(pref);
  writeLanguagePref(pref);
  if (inShell()) {
    try {
      await api.setLang(lang);
    } catch (e) {
      console.log(`setLang: ${e}`);
    }
  }
  applyLanguage(lang);
  setState({ langPref: pref, lang });
}

export function setTheme(pref: ThemePref): void {
  writePref('kvq.theme', pref);
  setState({ themePref: pref });
}

// ---- clipboard and marks ------------------------------------------------------------------------

/**
 * A command the user just asked for failed: say so at once in the toast, over whatever view is
 * open, so the message never waits for another view to show it.
 */
export function failHere(e: unknown): void {
  setState({ toast: failureText(e), toastAction: null });
}

export async function copyRowsToClipboard(ids: number[]): Promise<void> {
  try {
    const n = await api.copyRows(ids);
    setState({ toast: t('copy.rows', { n: countText(Number(n)) }), toastAction: null });
  } catch (e) {
    failHere(e);
  }
}

export async function copyPathsToClipboard(ids: number[]): Promise<void> {
  try {
    const n = Number(await api.copyPaths(ids));
    setState({ toast: n === 1 ? t('copy.path') : t('copy.paths', { n: countText(n) }), toastAction: null });
  } catch (e) {
    failHere(e);
  }
}

export async function setTagFor(asked: number[], kind: number, undoKind = 0): Promise<void> {
  if (!asked.length) return;
  let ids = asked;
  let names: (string | null)[] | null = null;
  if (kind === 0) {
    // Only items that carry a mark lose one; the toast never claims a removal that did not happen.
    let infos: { tag?: number; name?: string }[];
    try {
      infos = await Promise.all(asked.map((id) => api.nodeInfo(id)));
    } catch (e) {
      failHere(e);
      return;
    }
    const marked = asked.map((id, i) => ({ id, info: infos[i] })).filter((x) => (x.info?.tag ?? 0) !== 0);
    if (!marked.length) {
      const what = asked.length === 1 ? shownName(String(infos[0]?.name ?? '')) : '';
      setState({
        toast: asked.length === 1 ? t('tag.noMark', { what }) : t('tag.noMarks', { count: asked.length }),
        toastAction: null,
      });
      return;
    }
    ids = marked.map((x) => x.id);
    names = marked.map((x) => String(x.info?.name ?? ''));
  }
  try {
    await api.setTag(ids, kind);
  } catch (e) {
    failHere(e);
    return;
  }
  let what: string;
  if (ids.length === 1) {
    try {
      what = shownName(names ? (names[0] ?? '') : String((await api.nodeInfo(ids[0]))?.name ?? ''));
    } catch {
      what = '';
    }
  } else what = t('common.nItems', { count: ids.length });
  const removed = kind === 1 ? ids.filter((id) => getState().basket.includes(id)) : [];
  const tag = kind === 1 ? t('tag.keep') : t('tag.review');
  const msg = kind === 0 ? t('tag.unmarked', { what }) : t('tag.marked', { tag, what });
  const toast = removed.length ? t('tag.markedOut', { msg, count: removed.length }) : msg;
  setState((s) => ({
    basket: s.basket.filter((id) => !removed.includes(id)),
    tick: s.tick + 1,
    toast,
    toastAction: {
      label: t('common.undo'),
      run: () => {
        setState((st) => ({
          toast: null,
          toastAction: null,
          basket: [...st.basket, ...removed.filter((id) => !st.basket.includes(id))],
        }));
        api.setTag(ids, undoKind).then(() => setState((st) => ({ tick: st.tick + 1 })), failHere);
      },
    },
  }));
}
