import { useEffect, useRef, useState } from 'preact/hooks';
import { KeepButton, tickRange } from '../advice/common';
import { api } from '../client';
import { dupesTable, type ExportSource } from '../export/tables';
import { ExportButton } from '../export/ExportButton';
import { countText, dateText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { addToBasket, setState, watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { TagChip } from '../widgets/TagChip';
import {
  autoTick,
  folderChoices,
  idleDupesStatus,
  LIMITS,
  DEFAULT_MIN_SIZE,
  MIN_SIZE_LABELS,
  MIN_SIZES,
  MODEL_EXTS,
  rowPath,
  tickedBytes,
  type DupeGroupView,
  type DupesStatus,
  type KeepRule,
} from './logic';
import { Chip, CutPath, ProgressBar, ScopeChips, startFailed } from './common';
import { MergeButton, withoutMerged } from './MergeDialog';

// The last clicked copy, remembered across groups for shift-click ranges.
let anchor: number | null = null;

const asGroups = (v: unknown): DupeGroupView[] => (Array.isArray(v) ? (v as DupeGroupView[]) : []);

function dupesExport(): ExportSource {
  return {
    kind: 'table',
    name: t('tab.dupes'),
    reportRoot: null,
    table: async () => {
      const groups = asGroups(await api.dupesGroups(0, LIMITS.exportGroups, false));
      return dupesTable(groups.map((g) => ({ ...g, rows: g.rows.map((r) => ({ ...r, mtime: r.mtime ?? 0 })) })));
    },
  };
}

export function DuplicateFilesView() {
  const current = watchStore((s) => s.current);
  const models = watchStore((s) => s.dupesModels);
  const mode = watchStore((s) => s.mode);
  const tick = watchStore((s) => s.tick);
  const scanId = watchStore((s) => s.scanId);
  const [scope, setScope] = useState<'all' | 'here'>('all');
  const [minSize, setMinSize] = useState<number>(DEFAULT_MIN_SIZE);
  const [status, setStatus] = useState<DupesStatus | null>(null);
  const [groups, setGroups] = useState<DupeGroupView[] | null>(null);
  const [needed, setNeeded] = useState<DupeGroupView[] | null>(null);
  const [neededOpen, setNeededOpen] = useState(false);
  const [open, setOpen] = useState<Set<string>>(new Set(['m0']));
  const [ticked, setTicked] = useState<Set<number>>(new Set());
  const [folder, setFolder] = useState('');
  const live = useRef({ gone: false, asked: 0, inFlight: false, running: false });
  const neededLoaded = useRef(false);
  neededLoaded.current = needed !== null;
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);

  const loadGroups = () => {
    const n = ++live.current.asked;
    api.dupesGroups(0, LIMITS.normalGroups, false).then(
      (v) => {
        if (live.current.gone || n !== live.current.asked) return;
        const list = asGroups(v);
        setGroups(list);
        const ids = new Set(list.flatMap((g) => g.rows.map((r) => r.id)));
        setTicked((s) => new Set([...s].filter((id) => ids.has(id))));
      },
      () => {},
    );
  };

  const stopTimer = () => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  };

  const loadNeeded = () =>
    api.dupesGroups(0, LIMITS.neededGroups, true).then(
      (v) => !live.current.gone && setNeeded(asGroups(v)),
      () => {},
    );

  // "open": a result found on opening is loaded; "refresh": the rows changed, a shown result is
  // fetched again as it stands; "poll": only the end of a run loads it.
  const askStatus = (how: 'open' | 'refresh' | 'poll') => {
    if (live.current.inFlight) return;
    live.current.inFlight = true;
    api.dupesStatus().then(
      (s: DupesStatus) => {
        live.current.inFlight = false;
        if (live.current.gone) return;
        const wasRunning = live.current.running;
        live.current.running = !!s?.running;
        setStatus(s ?? null);
        if (s?.running) {
          if (!timer.current) timer.current = setInterval(() => askStatus('poll'), LIMITS.dupesPollMs);
          return;
        }
        stopTimer();
        if (!s || s.groups === null) {
          // The result belongs to an index that is no longer shown.
          setGroups(null);
          setNeeded(null);
          setNeededOpen(false);
        } else if (how === 'open' || wasRunning) {
          setNeeded(null);
          setNeededOpen(false);
          loadGroups();
        } else if (how === 'refresh') {
          loadGroups();
          if (neededLoaded.current) loadNeeded();
        }
      },
      () => {
        live.current.inFlight = false;
        if (live.current.gone) return;
        // A failed poll of a running job is retried by the timer; otherwise there is no status.
        if (!live.current.running) {
          stopTimer();
          setStatus(null);
        }
      },
    );
  };

  useEffect(() => {
    live.current.gone = false;
    askStatus('open');
    return () => {
      live.current.gone = true;
      stopTimer();
    };
  }, []);

  // Marks and deletes change the rows, so a shown result is fetched again.
  const firstTick = useRef(tick);
  useEffect(() => {
    if (tick === firstTick.current) return;
    if (!live.current.running) askStatus('refresh');
  }, [tick]);

  const start = () => {
    setGroups(null);
    setNeeded(null);
    setNeededOpen(false);
    setTicked(new Set());
    setOpen(new Set(['m0']));
    api.dupesStart(scope === 'all' ? 0 : current, minSize, models ? MODEL_EXTS : []).then(() => {
      if (live.current.gone) return;
      live.current.running = true;
      setStatus(idleDupesStatus());
      stopTimer();
      timer.current = setInterval(() => askStatus('poll'), LIMITS.dupesPollMs);
    }, startFailed);
  };

  const openNeeded = () => {
    const next = !neededOpen;
    setNeededOpen(next);
    if (next && needed === null) void loadNeeded();
  };

  const apply = (rule: KeepRule) =>
    setTicked(autoTick(withoutMerged(groups ?? [], scanId), rule, rule === 'folder' ? folder : undefined));
  const toggleOpen = (key: string) =>
    setOpen((s) => {
      const n = new Set(s);
      if (n.has(key)) n.delete(key);
      else n.add(key);
      return n;
    });
  const onTick = (order: number[], id: number, shift: boolean) => {
    setTicked((s) => tickRange(order, s, anchor, id, shift));
    anchor = id;
  };

  const running = !!status?.running;
  const hasResult = !running && status !== null && status.groups !== null;
  const shown = withoutMerged(groups ?? [], scanId);
  const choices = folderChoices(shown);
  const all = [...shown, ...(needed ?? [])];
  const tickedIds = [...ticked];

  return (
    <div class="dp-view" data-testid="dp-files">
      <div class="dp-options">
        <ScopeChips scope={scope} onScope={setScope} />
        <span class="dp-chips">
          <span class="muted">{t('dp.only')}</span>
          {MIN_SIZES.map((m) => (
            <Chip key={m} on={minSize === m} testid={`dp-min-${m}`} onClick={() => setMinSize(m)}>
              {t(MIN_SIZE_LABELS[m])}
            </Chip>
          ))}
          <Chip
            on={models}
            testid="dp-models"
            title={t('dp.modelsTip')}
            onClick={() => setState({ dupesModels: !models })}
          >
            {t('dp.models')}
          </Chip>
        </span>
        <span class="spacer" />
        {running ? (
          <button class="btn" data-testid="dp-stop" onClick={() => api.dupesCancel().catch(startFailed)}>
            {t('del.stop')}
          </button>
        ) : (
          <button class="btn btn-primary" data-testid="dp-start" onClick={start}>
            {t('dp.start')}
          </button>
        )}
      </div>

      {running && (
        <div class="dp-progress" data-testid="dp-progress">
          <ProgressBar done={status!.doneBytes} total={status!.totalBytes} />
          <span>{status!.stage <= 1 ? t('dp.step1') : t('dp.step2')}</span>
          <span class="muted">
            {t('dp.compared', { done: sizeText(status!.doneBytes), total: sizeText(status!.totalBytes) })}
          </span>
          {status!.cacheHits > 0 && (
            <span class="muted">{t('dp.cached', { count: countText(status!.cacheHits) })}</span>
          )}
        </div>
      )}

      {hasResult && (
        <>
          <div class="dp-result-head">
            <div>
              <div class="dp-headline" data-testid="dp-wasted">
                {t('dp.wasted', { size: sizeText(status!.wasted ?? 0) })}
              </div>
              <div class="muted" data-testid="dp-summary">
                {t('dp.summary', {
                  groups: countText(status!.groups ?? 0),
                  read: sizeText(status!.readBytes),
                  secs: ((status!.elapsedMs ?? 0) / 1000).toFixed(1),
                })}
                {status!.programGroups ? t('dp.programSep') : ''}
              </div>
            </div>
            <span class="spacer" />
            <ExportButton small source={dupesExport} testid="dp-export" />
          </div>

          <div class="dp-tickrow" data-testid="dp-tickrow">
            <span class="muted">{t('dp.autoTick')}</span>
            <Chip testid="dp-rule-newest" onClick={() => apply('newest')}>
              {t('dp.newest')}
            </Chip>
            <Chip testid="dp-rule-oldest" onClick={() => apply('oldest')}>
              {t('dp.oldest')}
            </Chip>
            <Chip testid="dp-rule-shortest" onClick={() => apply('shortest')}>
              {t('dp.shortest')}
            </Chip>
            <select
              class="input"
              aria-label={t('dp.inFolder')}
              title={t('dp.inFolder')}
              data-testid="dp-in-folder"
              value={folder}
              onChange={(e) => setFolder((e.target as HTMLSelectElement).value)}
            >
              <option value="">{t('dp.inFolderOpt')}</option>
              {choices.map((f) => (
                <option key={f} value={f}>
                  {shownName(f)}
                </option>
              ))}
            </select>
            <Chip testid="dp-rule-folder" disabled={!folder} onClick={() => apply('folder')}>
              {t('dp.apply')}
            </Chip>
            <span class="spacer" />
            <button
              class="btn btn-sm btn-primary"
              data-testid="dp-add-checked"
              disabled={!ticked.size}
              onClick={() => void addToBasket(tickedIds)}
            >
              {t('dp.addChecked', { count: ticked.size, size: sizeText(tickedBytes(all, ticked)) })}
            </button>
            <KeepButton ids={tickedIds} kept={false} disabled={!ticked.size} />
          </div>

          {(status!.programGroups ?? 0) > 0 && (
            <section class="dp-needed" data-testid="dp-needed">
              <button type="button" class="dp-needed-head" data-testid="dp-needed-toggle" onClick={openNeeded}>
                <Icon name="lock" size={14} />
                <b>{t('dp.program')}</b>
                <span class="muted">
                  {t('dp.programN', {
                    groups: countText(status!.programGroups ?? 0),
                    size: sizeText(status!.programWasted ?? 0),
                  })}
                </span>
                <span class="link-text">{neededOpen ? t('common.collapse') : t('dp.look')}</span>
              </button>
              {neededOpen && (
                <div class="dp-needed-body">
                  <p class="muted">
                    {t('dp.programText')}
                    {mode === 'advanced' ? ` ${t('dp.advTick')}` : ''}
                  </p>
                  {(needed ?? []).map((g, i) => (
                    <DupeGroup
                      key={`n${i}`}
                      group={g}
                      needed
                      open={open.has(`n${i}`)}
                      onToggle={() => toggleOpen(`n${i}`)}
                      ticked={ticked}
                      onTick={onTick}
                      advanced={mode === 'advanced'}
                    />
                  ))}
                </div>
              )}
            </section>
          )}

          <div class="dp-groups" data-testid="dp-groups">
            {shown.map((g, i) => (
              <DupeGroup
                key={`m${i}`}
                group={g}
                open={open.has(`m${i}`)}
                onToggle={() => toggleOpen(`m${i}`)}
                ticked={ticked}
                onTick={onTick}
                advanced={mode === 'advanced'}
              />
            ))}
          </div>
        </>
      )}

      {!running && !hasResult && (
        <div class="empty-panel dp-empty" data-testid="dp-intro">
          <p>{t('dp.intro')}</p>
          {models && <p class="muted">{t('dp.modelsOnly')}</p>}
        </div>
      )}
    </div>
  );
}

function DupeGroup({
  group,
  needed,
  open,
  onToggle,
  ticked,
  onTick,
  advanced,
}: {
  group: DupeGroupView;
  needed?: boolean;
  open: boolean;
  onToggle: () => void;
  ticked: Set<number>;
  onTick: (order: number[], id: number, shift: boolean) => void;
  advanced: boolean;
}) {
  const locked = new Set(group.locked);
  const why = (id: number) => group.lockedWhy[group.locked.indexOf(id)] ?? '';
  const lockedCount = group.rows.filter((r) => locked.has(r.id)).length;
  const tickable = (id: number) => advanced || !locked.has(id);
  const order = group.rows.filter((r) => tickable(r.id)).map((r) => r.id);
  const first = group.rows[0];
  return (
    <div class={needed ? 'dp-group dp-group-needed' : 'dp-group'} data-testid="dp-group">
      <div class="dp-group-head">
        <button
          type="button"
          class="icon-btn"
          title={open ? t('common.collapse') : t('dp.expand')}
          aria-expanded={open}
          data-testid="dp-group-toggle"
          onClick={onToggle}
        >
          <span class={open ? 'chev open' : 'chev'}>
            <Icon name="chevron" size={12} />
          </span>
        </button>
        <b class="dp-group-name">{first ? shownName(first.name) : ''}</b>
        <span class="muted">{t('dp.copies', { count: group.rows.length, size: sizeText(group.size) })}</span>
        {!needed && lockedCount > 0 && (
          <span class="badge" data-testid="dp-locked-n">
            {t('dp.lockedN', { count: lockedCount })}
          </span>
        )}
        <span class="spacer" />
        {needed ? (
          <span class="muted">{t('dp.uses', { size: sizeText(group.wasted) })}</span>
        ) : (
          <span class="dp-saves">{t('dp.saves', { size: sizeText(group.wasted) })}</span>
        )}
        {!needed && advanced && <MergeButton group={group} />}
      </div>
      {open &&
        group.rows.map((r) => {
          const isLocked = locked.has(r.id);
          const on = ticked.has(r.id);
          const can = tickable(r.id);
          return (
            <div
              key={r.id}
              class={`dp-row${on ? ' dp-extra' : ''}${isLocked ? ' dp-locked' : ''}`}
              data-testid="dp-row"
              data-id={r.id}
              title={isLocked ? t('dp.lockedWhy', { why: why(r.id) }) : undefined}
              onClick={(e) => {
                if (can && !(e.target as HTMLElement).closest('button')) onTick(order, r.id, e.shiftKey);
              }}
              onContextMenu={(e) => {
                e.preventDefault();
                setState({ menu: { x: e.clientX, y: e.clientY, ids: [r.id] } });
              }}
            >
              <input type="checkbox" checked={on} disabled={!can} data-testid="dp-tick" aria-label={r.name} />
              <CutPath>{shownName(rowPath(r))}</CutPath>
              <TagChip kind={r.tag || (r.kept ? 1 : 0)} />
              <span class="muted dp-date">{dateText(r.mtime)}</span>
              <span class="dp-label" data-testid="dp-label">
                {isLocked ? (
                  <>
                    <Icon name="lock" size={12} />
                    {t('dp.needed')}
                  </>
                ) : on ? (
                  t('dp.extra')
                ) : r.kept ? (
                  t('dp.keptMarked')
                ) : (
                  t('tag.keep')
                )}
              </span>
            </div>
          );
        })}
    </div>
  );
}
