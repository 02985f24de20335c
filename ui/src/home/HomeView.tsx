import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../client';
import { dictionaries } from '../i18n/catalogue';
import { t } from '../i18n/runtime';
import { deltaClass, percentText, signedSizeText, sizeText, whenText } from '../i18n/format';
import { samePath } from '../paths';
import { getState, openScan, setState, setTheme, watchStore, type ThemePref } from '../store';
import { openDialog } from '../shell';
import { AppIcon, Icon } from '../widgets/icons';
import {
  driveSeverity,
  freedSummary,
  freePercent,
  isMinorDrive,
  networkTargetOf,
  reclaimFor,
  savedFor,
  reservedBytes,
  reservedPercent,
  usedBytes,
  usedPercent,
  type DriveRoot,
  type Header,
  type NetTarget,
  type Reclaim,
  type VolumeInfo,
} from './logic';

const THEME_CYCLE: ThemePref[] = ['system', 'light', 'dark'];
const THEME_ICON: Record<ThemePref, string> = { system: 'system', light: 'sun', dark: 'moon' };

let interactiveLogged = false;
let volumesLogged = false;

function kindText(kind: string): string {
  return t(`drive.kind.${['fixed', 'removable', 'network', 'cdrom', 'ram'].includes(kind) ? kind : 'unknown'}`);
}

function notReadyText(d: DriveRoot, v: VolumeInfo): string {
  return d.kind === 'network' || v.timedOut ? t('drive.noConnect') : t('drive.unreadable');
}

export function ThemeButton() {
  const pref = watchStore((s) => s.themePref);
  const next = THEME_CYCLE[(THEME_CYCLE.indexOf(pref) + 1) % THEME_CYCLE.length];
  return (
    <button
      class="btn btn-quiet"
      data-testid="theme-button"
      title={t('theme.tip', { now: t(`theme.${pref}`), next: t(`theme.${next}`) })}
      onClick={() => setTheme(next)}
    >
      <Icon name={THEME_ICON[pref]} />
      <span>{t(`theme.${pref}`)}</span>
    </button>
  );
}

export function HomeView() {
  const root = watchStore((s) => s.root);
  const error = watchStore((s) => s.error);
  const connecting = watchStore((s) => s.connecting);
  const done = watchStore((s) => !!s.progress?.done);
  const tick = watchStore((s) => s.tick);
  const [drives, setDrives] = useState<DriveRoot[] | null>(null);
  const [volumes, setVolumes] = useState<Record<string, VolumeInfo>>({});
  const [selected, setSelected] = useState<string | null>(null);
  const [pathText, setPathText] = useState('');
  const [pending, setPending] = useState<NetTarget | null>(null);
  const [otherOpen, setOtherOpen] = useState(false);
  const [live, setLive] = useState<Reclaim | null>(null);
  const [saved, setSaved] = useState<Header[]>([]);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const t0 = performance.now();
    api.driveRoots().then(
      (list: DriveRoot[]) => {
        if (!alive.current) return;
        const ds = Array.isArray(list) ? list : [];
        setDrives(ds);
        let left = ds.length;
        const finish = () => {
          if (--left === 0) console.log(`volumes: ${ds.length} drives in ${Math.round(performance.now() - t0)} ms`);
        };
        for (const d of ds) {
          api.volumeInfo(d.root).then((v: VolumeInfo) => {
            if (alive.current) setVolumes((m) => ({ ...m, [d.root]: v }));
            finish();
          }, finish);
        }
      },
      (e) => {
        if (alive.current) setState({ error: String(e) });
      },
    );
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    api.savedIndexes().then(
      (list: Header[]) => {
        if (alive.current && Array.isArray(list)) setSaved(list);
      },
      () => {},
    );
  }, [root, done]);

  useEffect(() => {
    if (!root || !done) return;
    let gone = false;
    let calls = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = () => {
      calls++;
      api.suggestions().then(
        (r: any) => {
          // eslint-disable-line @typescript-eslint/no-explicit-any
          if (gone || !alive.current) return;
          const f = freedSummary(Array.isArray(r?.groups) ? r.groups : [], getState().metric);
          setLive({ bytes: f.freed, root, honest: f.ready });
          if ((!r?.ready || !f.ready) && calls < 200) timer = setTimeout(poll, 1500);
        },
        () => {},
      );
    };
    poll();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
    };
  }, [root, done, tick]);

  // Start-up timing lines, once per page.
  useEffect(() => {
    if (!drives) return;
    const local = drives.filter((d) => d.kind !== 'network');
    if (!interactiveLogged) {
      interactiveLogged = true;
      requestAnimationFrame(() =>
        console.log(
          `[startup] interactive: ${local.length} local drive cards (page +${Math.round(performance.now())} ms)`,
        ),
      );
    }
    if (!volumesLogged && local.every((d) => volumes[d.root])) {
      volumesLogged = true;
      console.log(
        `[startup] volumes: all ${local.length} local capacities shown (page +${Math.round(performance.now())} ms)`,
      );
    }
  }, [drives, volumes]);

  const requestScan = async (path: string) => {
    let ds = drives;
    if (!ds) {
      try {
        ds = await api.driveRoots();
      } catch {
        ds = [];
      }
    }
    const target = networkTargetOf(path, ds ?? []);
    if (target) setPending(target);
    else void openScan(path);
  };

  const submit = (e: Event) => {
    e.preventDefault();
    const p = pathText.trim();
    if (p) void requestScan(p);
  };

  const pick = async () => {
    const chosen = await openDialog({ directory: true, multiple: false, title: t('home.pickTitle') });
    if (chosen) void requestScan(chosen);
  };

  const ds = drives ?? [];
  const main = ds.filter((d) => !isMinorDrive(d, volumes[d.root]));
  const minor = ds.filter((d) => isMinorDrive(d, volumes[d.root]));
  const anyCritical = ds.some((d) => volumes[d.root] && driveSeverity(volumes[d.root]) === 'critical');
  const englishName = dictionaries.en?.['app.name'] ?? 'Korvantel';

  const card = (d: DriveRoot) => {
    const h = savedFor(d, saved, ds);
    return (
      <DriveCard
        key={d.root}
        drive={d}
        volume={volumes[d.root]}
        selected={selected === d.root}
        onSelect={() => setSelected(d.root)}
        onScan={() => {
          setSelected(d.root);
          void requestScan(d.root);
        }}
        reclaim={reclaimFor(d, root, live, h, ds)}
        saved={h}
      />
    );
  };

  return (
    <div class="home" data-testid="home-view">
      <header class="home-bar">
        <AppIcon />
        <span class="brand">{t('app.name')}</span>
        {t('app.name') !== englishName && <span class="brand-en">{englishName}</span>}
        <span class="spacer" />
        {root && (
          <button class="btn" data-testid="home-back" onClick={() => setState({ view: 'explore' })}>
            {t('home.backTo', { root })}
          </button>
        )}
        <ThemeButton />
        <button
          class="btn btn-quiet"
          data-testid="home-settings"
          title={t('top.settingsTip')}
          onClick={() => setState({ dialog: { kind: 'settings' } })}
        >
          <Icon name="gear" />
          <span>{t('top.settings')}</span>
        </button>
      </header>
      <main class="home-main">
        <section class="home-intro">
          <h1>{t('home.title')}</h1>
          <p data-testid="home-summary">
            {drives === null
              ? t('home.readingDrives')
              : t('home.summary', {
                  count: ds.length,
                  critical: anyCritical
                    ? t('home.summaryCritical', {
                        count: ds.filter((d) => volumes[d.root] && driveSeverity(volumes[d.root]) === 'critical')
                          .length,
                      })
                    : '',
                })}
          </p>
        </section>
        <form class="home-path" onSubmit={submit}>
          <input
            type="text"
            class="input"
            data-testid="home-path"
            placeholder={t('home.pathPlaceholder')}
            aria-label={t('home.pathLabel')}
            spellcheck={false}
            value={pathText}
            onInput={(e) => setPathText((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="btn btn-primary" data-testid="home-scan" disabled={!pathText.trim()}>
            {t('home.scan')}
          </button>
          <button type="button" class="btn" data-testid="home-pick" onClick={() => void pick()}>
            <Icon name="reveal" />
            <span>{t('home.pickScan')}</span>
          </button>
        </form>
        {connecting && !error && (
          <p class="home-status" role="status" data-testid="home-checking">
            {t('home.checking', { path: connecting })}
            {(connecting.startsWith('\\') || networkTargetOf(connecting, ds)) && ' ' + t('home.checkingNet')}
          </p>
        )}
        {error && (
          <p class="home-error" role="alert" data-testid="home-error">
            {error}
          </p>
        )}
        <div class="drive-grid" role="listbox" aria-label={t('home.drives')} data-testid="drive-grid">
          {main.map(card)}
        </div>
        {minor.length > 0 && (
          <>
            <button
              class="btn btn-quiet other-toggle"
              data-testid="home-other"
              aria-expanded={otherOpen}
              onClick={() => setOtherOpen(!otherOpen)}
            >
              <span class={otherOpen ? 'chev open' : 'chev'}>
                <Icon name="chevron" />
              </span>
              {t('home.otherDrives', { count: minor.length })}
              <span class="muted">{t('home.otherDrivesNote')}</span>
            </button>
            {otherOpen && (
              <div
                class="drive-grid"
                role="listbox"
                aria-label={t('home.otherDrivesLabel')}
                data-testid="drive-grid-other"
              >
                {minor.map(card)}
              </div>
            )}
          </>
        )}
      </main>
      {pending && (
        <NetworkScanConfirm
          target={pending}
          volume={Object.values(volumes).find((v) => samePath(v.root, pending.root))}
          onCancel={() => setPending(null)}
          onConfirm={() => {
            const p = pending.path;
            setPending(null);
            void openScan(p);
          }}
        />
      )}
    </div>
  );
}

interface CardProps {
  drive: DriveRoot;
  volume: VolumeInfo | undefined;
  selected: boolean;
  onSelect: () => void;
  onScan: () => void;
  reclaim: Reclaim | null;
  saved: Header | null;
}

export function DriveCard({ drive, volume, selected, onSelect, onScan, reclaim, saved }: CardProps) {
  const mode = watchStore((s) => s.mode);
  const sev = volume ? driveSeverity(volume) : 'unknown';
  const used = Math.round(usedPercent(volume));
  const kept = reservedPercent(volume);
  const label = volume?.label;
  const kind = kindText(drive.kind);
  const enabled = volume ? volume.ready : drive.kind !== 'network';
  const scanTip = enabled
    ? t('home.scanRoot', { root: drive.root })
    : volume
      ? t('home.driveUnreadable')
      : t('home.readingDrive');
  let detail: string | null = null;
  if (label || mode === 'advanced') detail = mode === 'advanced' && volume?.fs ? `${volume.fs} · ${kind}` : kind;
  return (
    <div
      class={`drive-card sev-${sev}${selected ? ' selected' : ''}`}
      role="option"
      aria-selected={selected}
      tabIndex={0}
      data-testid="drive-card"
      data-root={drive.root}
      data-severity={sev}
      onClick={onSelect}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          onSelect();
        }
      }}
    >
      <div class="card-head">
        <Icon name={drive.kind === 'network' ? 'network' : 'drive'} size={20} />
        <span class="card-letter">{drive.letter}</span>
        <span class="card-label">{label || kind}</span>
        {detail && <span class="card-detail muted">{detail}</span>}
      </div>
      <div
        class="cap-bar"
        role="meter"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={used}
        aria-label={drive.letter}
      >
        <div class="cap-fill" style={{ width: `${usedPercent(volume)}%` }} />
        {kept > 0 && <div class="cap-reserve" style={{ width: `${kept}%` }} title={t('home.reservedTip')} />}
      </div>
      <div class="card-free" data-testid="card-free">
        {!volume ? (
          <span class="muted">{t('common.loading')}</span>
        ) : volume.ready ? (
          <>
            <span class="free-big">{sizeText(volume.free)}</span>
            <span>{t('home.free')}</span>
            <span class="free-pct">{percentText(freePercent(volume))}</span>
            <span class="spacer" />
            <span class="muted" data-testid="card-used">
              {t('home.usedOf', { used: sizeText(usedBytes(volume)), total: sizeText(volume.total) })}
            </span>
            {reservedBytes(volume) > 0 && (
              <span class="card-reserve muted" title={t('home.reservedTip')} data-testid="card-reserve">
                {t('home.reserved', { size: sizeText(reservedBytes(volume)) })}
              </span>
            )}
          </>
        ) : (
          <span class="muted">{notReadyText(drive, volume)}</span>
        )}
      </div>
      <div class="card-reclaim" data-testid="card-reclaim">
        {reclaim ? (
          <span
            title={t('home.reclaimTip', {
              root: reclaim.root,
              extra: reclaim.honest ? t('home.reclaimTipShared') : '',
            })}
          >
            {reclaim.honest ? t('home.reclaimHonest') : t('home.reclaim')} <b>{sizeText(reclaim.bytes)}</b>
            {t('common.paren', { x: reclaim.root })}
          </span>
        ) : (
          <span>
            {t('home.reclaimUnknownLabel')} <span class="muted">{t('home.reclaimUnknownValue')}</span>
          </span>
        )}
      </div>
      {saved && (
        <div class="card-saved" data-testid="card-saved">
          <span>{t('home.lastScan')}</span> <b>{whenText(saved.scannedAt)}</b>
          <span title={saved.root}>{t('common.paren', { x: saved.root })}</span>
          <button
            class="btn btn-sm"
            data-testid="card-open-last"
            onClick={(e) => {
              e.stopPropagation();
              void openScan(saved.root, true);
            }}
          >
            {t('home.openLast')}
          </button>
        </div>
      )}
      {saved && saved.prev && <ChangeLine saved={saved} />}
      <div class="card-foot">
        <SeverityChip sev={sev} volume={volume} />
        <span class="spacer" />
        <button
          class="btn btn-sm btn-primary"
          data-testid="card-scan"
          disabled={!enabled}
          title={scanTip}
          onClick={(e) => {
            e.stopPropagation();
            onScan();
          }}
        >
          {t('home.scan')}
        </button>
      </div>
    </div>
  );
}

function ChangeLine({ saved }: { saved: Header }) {
  const [prevAt, prevBytes] = saved.prev as [number, number];
  const delta = saved.bytes - prevBytes;
  const tip = t('home.changeTip', {
    root: saved.root,
    when0: whenText(prevAt),
    size0: sizeText(prevBytes),
    when1: whenText(saved.scannedAt),
    size1: sizeText(saved.bytes),
  });
  return (
    <div class="card-change" title={tip} data-testid="card-change">
      <span>{t('home.sinceLast')}</span> <span class={deltaClass(delta)}>{signedSizeText(delta)}</span>{' '}
      <span class="muted">{t('common.paren', { x: `${whenText(prevAt)} → ${whenText(saved.scannedAt)}` })}</span>
    </div>
  );
}

function SeverityChip({ sev, volume }: { sev: string; volume: VolumeInfo | undefined }) {
  if (sev === 'critical' || sev === 'warning')
    return (
      <span class={`sev-chip sev-chip-${sev}`} data-testid="sev-chip">
        <Icon name="warning" size={14} />
        {t(`drive.sev.${sev}`)}
      </span>
    );
  if (sev === 'ok')
    return (
      <span class="sev-chip" data-testid="sev-chip">
        {t('drive.sev.ok')}
      </span>
    );
  return (
    <span class="sev-chip" data-testid="sev-chip">
      {volume?.ready ? t('drive.unreadable') : ''}
    </span>
  );
}

interface ConfirmProps {
  target: NetTarget;
  volume: VolumeInfo | undefined;
  onCancel: () => void;
  onConfirm: () => void;
}

export function NetworkScanConfirm({ target, volume, onCancel, onConfirm }: ConfirmProps) {
  const [own, setOwn] = useState<VolumeInfo | null | undefined>(volume);
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancelRef.current?.focus();
    if (volume) return;
    let gone = false;
    api.volumeInfo(target.root).then(
      (v: VolumeInfo) => {
        if (!gone) setOwn(v);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' || e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        onCancel();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onCancel]);
  const v = own ?? volume;
  const used = !v
    ? t('common.loading')
    : v.ready
      ? t('home.usedTotal', { used: sizeText(usedBytes(v)), total: sizeText(v.total) })
      : t('drive.noConnect');
  return (
    <div class="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        class="modal"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="net-ask"
        aria-describedby="net-warn"
        data-testid="net-confirm"
      >
        <h2 class="modal-title" id="net-ask">
          <Icon name="network" /> {t('home.netAsk')}
        </h2>
        <dl class="facts">
          <dt>{t('home.netDrive')}</dt>
          <dd>
            <b>{target.letter}</b>
            {v?.label ? t('common.paren', { x: v.label }) : ''}
          </dd>
          <dt>{t('home.netUsed')}</dt>
          <dd>{used}</dd>
          {!samePath(target.path, target.root) && (
            <>
              <dt>{t('home.netRange')}</dt>
              <dd data-testid="net-range">{target.path}</dd>
            </>
          )}
        </dl>
        <p class="warn-line" id="net-warn">
          <Icon name="warning" /> {t('home.netWarn')}
        </p>
        <div class="modal-buttons">
          <button ref={cancelRef} class="btn btn-primary" data-testid="net-cancel" onClick={onCancel}>
            {t('common.cancel')}
          </button>
          <button class="btn" data-testid="net-scan" onClick={onConfirm}>
            {t('home.netScanAnyway')}
          </button>
        </div>
      </div>
    </div>
  );
}
