import { useEffect, useState } from 'preact/hooks';
import { BasketToggleButton } from '../advice/common';
import { api } from '../client';
import { countText, secShortText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { LIMITS, type CompareBucket, type FolderCompare, type SimFolderPair, type SimFoldersStatus } from './logic';
import { CutPath, ProgressBar, RevealButton, ScopeChips } from './common';
import { FolderGroupsView } from './FolderGroupsView';

/** The least that a pair of similar folders shares, as the core's finder counts it. */
export const SIM_FOLDERS_MIN_SHARED = 10 * 1024 * 1024;

export function SimilarFoldersView() {
  const current = watchStore((s) => s.current);
  const [scope, setScope] = useState<'all' | 'here'>('all');
  const [openPair, setOpenPair] = useState<string | null>(null);

  return (
    <FolderGroupsView<SimFolderPair, SimFoldersStatus>
      prefix="sf"
      fetchStatus={api.simFoldersStatus}
      pollMs={LIMITS.simPollMs}
      lead={<ScopeChips scope={scope} onScope={setScope} />}
      note={<p class="muted">{t('sf.intro')}</p>}
      startText={t('sf.start')}
      onStart={() => {
        setOpenPair(null);
        return api.simFoldersStart(scope === 'all' ? 0 : current);
      }}
      onStop={() => api.simCancel('folders')}
      progress={(status) => (
        <div class="dp-progress" data-testid="sf-progress">
          <ProgressBar done={status.done} total={status.total} />
          <span>
            {status.stage <= 1
              ? t('sf.step1')
              : t('sf.step2', { done: sizeText(status.done), total: sizeText(status.total) })}
            {' · '}
            {status.total > 0
              ? `${Math.floor(Math.min(100, (status.done / status.total) * 100))} %`
              : t('del.preparing')}
          </span>
          {status.cacheHits > 0 && <span class="muted">{t('dp.cached', { count: countText(status.cacheHits) })}</span>}
          <span class="muted">{t('sim.otherTabs')}</span>
        </div>
      )}
      head={(status, pairs) => (
        <>
          <div class="dp-headline" data-testid="sf-pairs">
            {pairs.length ? t('sf.pairs', { count: pairs.length }) : t('sf.none')}
          </div>
          {!pairs.length && (
            <div class="muted" data-testid="sf-none-why">
              {t('sf.noneWhy', { size: sizeText(SIM_FOLDERS_MIN_SHARED) })}
            </div>
          )}
          {status.cancelled && <div class="warn-line">{t('sim.stopped')}</div>}
          <div class="muted" data-testid="sf-read">
            {t('sf.read', { read: sizeText(status.readBytes), secs: secShortText(status.elapsedMs ?? 0) })}
          </div>
        </>
      )}
      groups={(pairs) =>
        pairs.map((p) => {
          const key = `${p.a}:${p.b}`;
          return (
            <PairBlock
              key={key}
              pair={p}
              open={openPair === key}
              onToggle={() => setOpenPair(openPair === key ? null : key)}
            />
          );
        })
      }
      emptyText={t('sf.empty')}
    />
  );
}

function PairBlock({ pair, open, onToggle }: { pair: SimFolderPair; open: boolean; onToggle: () => void }) {
  const pct = Math.round(Math.max(0, Math.min(1, pair.similarity)) * 100);
  return (
    <div class={open ? 'sf-pair open' : 'sf-pair'} data-testid="sf-pair" data-a={pair.a} data-b={pair.b}>
      <div class="sf-pair-head">
        <button
          type="button"
          class="icon-btn"
          title={open ? t('common.collapse') : t('sf.compare')}
          aria-expanded={open}
          data-testid="sf-pair-toggle"
          onClick={onToggle}
        >
          <span class={open ? 'chev open' : 'chev'}>
            <Icon name="chevron" size={12} />
          </span>
        </button>
        <span class="sf-pct" title={t('sf.pctTip')} data-testid="sf-pct">
          <b>{pct} %</b>
          <span class="dp-bar sf-pct-bar">
            <span style={{ width: `${pct}%` }} />
          </span>
        </span>
        <span class="sf-paths" onClick={onToggle}>
          <span class="sf-path-line">
            <b>A</b>
            <CutPath title={shownName(pair.aPath)}>{shownName(pair.aPath)}</CutPath>
          </span>
          <span class="sf-path-line">
            <b>B</b>
            <CutPath title={shownName(pair.bPath)}>{shownName(pair.bPath)}</CutPath>
          </span>
        </span>
        <span class="muted" title={t('sf.sidesTip')}>
          A {sizeText(pair.aBytes)} · B {sizeText(pair.bBytes)}
        </span>
        <span class="dp-saves">{t('sf.keepOne', { size: sizeText(pair.shared) })}</span>
      </div>
      {open && <Comparison pair={pair} />}
    </div>
  );
}

const BOXES = ['onlyA', 'onlyB', 'differ', 'same'] as const;
type BoxId = (typeof BOXES)[number];

function boxTitle(b: BoxId): string {
  if (b === 'onlyA') return t('sf.onlyA');
  if (b === 'onlyB') return t('sf.onlyB');
  if (b === 'differ') return t('sf.differ');
  return t('sf.same');
}

function Comparison({ pair }: { pair: SimFolderPair }) {
  const [cmp, setCmp] = useState<FolderCompare | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [box, setBox] = useState<BoxId>('onlyA');
  useEffect(() => {
    let gone = false;
    api.simFoldersCompare(pair.a, pair.b).then(
      (c: FolderCompare) => !gone && setCmp(c),
      (e: unknown) => !gone && setError(String(e)),
    );
    return () => {
      gone = true;
    };
  }, [pair.a, pair.b]);
  if (error)
    return (
      <p class="warn-line" data-testid="sf-compare-error">
        {error}
      </p>
    );
  if (!cmp) return <p class="muted">{t('sf.comparing')}</p>;
  const chosen: CompareBucket = cmp[box];
  return (
    <div class="sf-compare" data-testid="sf-compare">
      {(
        [
          ['A', pair.a, pair.aBytes],
          ['B', pair.b, pair.bBytes],
        ] as const
      ).map(([side, id, bytes]) => (
        <div class="sf-side" key={side} data-testid={`sf-side-${side}`}>
          <b>{side}</b>
          <span class="muted">{t('sf.noCache', { size: sizeText(bytes) })}</span>
          <span class="spacer" />
          <RevealButton id={id} />
          <BasketToggleButton id={id} label={t('sf.addWhole')} />
        </div>
      ))}
      <div class="sf-boxes" role="tablist">
        {BOXES.map((b) => (
          <button
            key={b}
            type="button"
            role="tab"
            aria-selected={box === b}
            class={box === b ? 'sf-box on' : 'sf-box'}
            data-testid={`sf-box-${b}`}
            onClick={() => setBox(b)}
          >
            <b>{boxTitle(b)}</b>
            <span>{t('an.nFiles', { count: cmp[b].count })}</span>
            <span class="muted">{sizeText(cmp[b].bytes)}</span>
          </button>
        ))}
      </div>
      <ul class="sf-files" data-testid="sf-files">
        {chosen.top.slice(0, LIMITS.compareFiles).map(([rel, size]) => (
          <li key={rel}>
            <CutPath>{shownName(rel)}</CutPath>
            <span class="num">{sizeText(size)}</span>
          </li>
        ))}
        {!chosen.count && <li class="muted">{t('sf.noFiles')}</li>}
        {chosen.count > LIMITS.compareFiles && (
          <li class="muted">{t('sf.more', { count: chosen.count - LIMITS.compareFiles })}</li>
        )}
      </ul>
    </div>
  );
}
