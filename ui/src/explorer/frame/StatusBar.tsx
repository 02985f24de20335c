import { useEffect, useState } from 'preact/hooks';
import { api } from '../../client';
import { durationText, sizeText } from '../../i18n/format';
import { t } from '../../i18n/runtime';
import { bytesOf } from '../../measure';
import { shownName } from '../../names';
import { driveOf } from '../../paths';
import { watchStore } from '../../store';
import { Icon } from '../../widgets/icons';
import { AdminOffer } from './AdminOffer';

export function StatusBar() {
  const p = watchStore((s) => s.progress);
  const root = watchStore((s) => s.root);
  const tick = watchStore((s) => s.tick);
  const metric = watchStore((s) => s.metric);
  const mode = watchStore((s) => s.mode);
  const elevated = watchStore((s) => s.elevated);
  const scanId = watchStore((s) => s.scanId);
  const done = !!p?.done;
  // Once the scan is done the root's facts follow later deletions and refreshes; until their
  // first answer after the end, the progress record's totals stay.
  const rootInfo = watchStore((s) => (s.rootInfo && s.rootInfo.scanId === s.scanId ? s.rootInfo : null));
  const [doneAt, setDoneAt] = useState<number | null>(null);
  const [free, setFree] = useState<{ drive: string; free: number } | null>(null);
  useEffect(() => setDoneAt(done ? tick : null), [done, scanId]);
  const rootFacts = done && rootInfo && doneAt !== null && rootInfo.tick >= doneAt ? rootInfo.info : null;
  useEffect(() => {
    setFree(null);
    if (!done || !root) return;
    let gone = false;
    // The drive of the root comes from the mount table, as the home view shows it.
    api.driveRoots().then(
      (ds) => {
        const d = driveOf(root, Array.isArray(ds) ? ds : []);
        if (!d || d.kind === 'network' || gone) return;
        api.volumeInfo(d.root).then(
          (v) => !gone && v?.ready && setFree({ drive: d.letter, free: v.free }),
          () => {},
        );
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [root, done, tick]);
  const dur = p ? durationText(p.elapsedMs) : '';
  const state = !p
    ? t('sb.ready')
    : !p.done
      ? t('sb.scanning', { dur })
      : p.cancelled
        ? t('sb.stopped', { dur })
        : t('sb.done', { dur });
  const files = rootFacts ? rootFacts.files : p?.files;
  const dirs = rootFacts ? rootFacts.dirs : p?.dirs;
  const bytes = rootFacts ? bytesOf(rootFacts, metric) : p?.bytes;
  return (
    <footer class="status-bar" data-testid="status-bar">
      <span data-testid="sb-state">{state}</span>
      {p && (
        <>
          <span class="sep" />
          <span>{t('sb.files', { count: files ?? 0 })}</span>
          {mode === 'advanced' && <span>{t('sb.dirs', { count: dirs ?? 0 })}</span>}
          <span data-testid="sb-total">{t('sb.total', { size: sizeText(bytes ?? 0) })}</span>
        </>
      )}
      {!!p && p.excluded > 0 && (
        <>
          <span class="sep" />
          <span title={t('sb.excludedTip')}>{t('sb.excluded', { count: p.excluded })}</span>
        </>
      )}
      {!!p && p.errors > 0 && (
        <>
          <span class="sep" />
          <span class="warn-ink" title={p.lost ? t('sb.lostTip') : t('sb.deniedTip')}>
            <Icon name="warning" size={13} />
            {p.lost ? t('sb.errLost', { count: p.errors }) : t('sb.errDenied', { count: p.errors })}
          </span>
        </>
      )}
      <span class="spacer" />
      {free && <span data-testid="sb-free">{t('sb.free', { drive: free.drive, free: sizeText(free.free) })}</span>}
      {root && (
        <span class="sb-root" title={shownName(root)}>
          {shownName(root)}
        </span>
      )}
      {p?.mode === 'mft' && (
        <span class="badge badge-good" title={t('sb.mftTip')}>
          {t('sb.mft')}
        </span>
      )}
      {!elevated && done && <AdminOffer compact quiet={!p?.slow} />}
      {mode === 'advanced' && (
        <span class={elevated ? 'good-ink' : ''} title={t('sb.permTip')}>
          <Icon name="shield" size={13} />
          {elevated ? t('sb.admin') : t('sb.normal')}
        </span>
      )}
    </footer>
  );
}
