import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../client';
import { EtaEstimator } from '../i18n/eta';
import { countText, durationText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { baseName } from '../paths';
import { progressFraction, smallItemsLeft, tailOf, type DeleteProgress } from './logic';

function currentDetail(p: DeleteProgress, permanent: boolean): string {
  const size = sizeText(p.currentBytes);
  if (p.currentCount > 1) return t('del.curFiles', { size, n: countText(p.currentCount) });
  if (p.currentFiles <= 1) return t('del.curSize', { size });
  if (permanent)
    return t('del.curPerm', {
      size,
      done: countText(Math.min(p.currentFilesDone, p.currentFiles)),
      n: countText(p.currentFiles),
    });
  return t('del.curWin', { size, n: countText(p.currentFiles) });
}

export function DeleteProgressView({ permanent }: { permanent: boolean }) {
  const [p, setP] = useState<DeleteProgress | null>(null);
  const [stopping, setStopping] = useState(false);
  const [now, setNow] = useState(() => performance.now());
  const mounted = useRef(performance.now());
  const eta = useRef(new EtaEstimator());

  useEffect(() => {
    let gone = false;
    const offs: (() => void)[] = [];
    const keep = (off: Promise<() => void>) =>
      off.then(
        (f) => (gone ? f() : offs.push(f)),
        () => {},
      );
    keep(api.onDeleteProgress((ev: DeleteProgress) => !gone && ev && setP(ev)));
    keep(api.onDeleteStopping(() => !gone && setStopping(true)));
    const timer = setInterval(() => setNow(performance.now()), 500);
    return () => {
      gone = true;
      clearInterval(timer);
      for (const f of offs) f();
    };
  }, []);

  if (!p)
    return (
      <div class="del-progress" data-testid="del-progress">
        <p class="muted">{t('del.preparing')}</p>
      </div>
    );

  const elapsed = Math.max(0, now - mounted.current);
  const frac = progressFraction(p);
  const remaining = eta.current.update(performance.now() - mounted.current, frac * 1e6, 1e6, p.phase).text;
  const pct = Math.round(frac * 100);
  const prep = p.phase === 'listing' || p.phase === 'probing';
  const small = stopping ? null : smallItemsLeft(p);
  const n = p.total > 0 ? Math.min(p.total, Math.max(1, p.index)) : 1;
  return (
    <div class="del-progress" data-testid="del-progress">
      <div
        class="del-bar"
        role="progressbar"
        aria-label={t('del.progress')}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct}
      >
        <div class={prep ? 'del-fill striped' : 'del-fill'} style={{ width: `${frac * 100}%` }} />
      </div>
      {prep && !stopping && (
        <p class="muted" data-testid="del-phase">
          {p.phase === 'listing'
            ? t('del.listing', { name: shownName(tailOf(p.current ?? '')), n: countText(p.phaseN) })
            : t('del.probing', { n: countText(p.phaseN), total: countText(p.phaseTotal) })}{' '}
          {t('del.elapsed', { dur: durationText(elapsed) })}
        </p>
      )}
      <p data-testid="del-main">
        <b>{t('del.done', { done: sizeText(p.doneBytes), total: sizeText(p.totalBytes) })}</b>{' '}
        {t('del.nth', { n: countText(n), total: countText(p.total) })}
        {!stopping && remaining && ' · ' + remaining}
      </p>
      {small && (
        <p class="muted" data-testid="del-small-left">
          {t('del.smallLeft', { left: countText(small.left), size: sizeText(small.bytes) })}
        </p>
      )}
      {stopping ? (
        <p class="warn-line" role="status" data-testid="del-stopping">
          {permanent ? t('del.stoppingPerm') : t('del.stopping')}
        </p>
      ) : (
        p.current && (
          <p class="muted del-current" title={shownName(p.current)} data-testid="del-current">
            {t('del.current', { name: shownName(baseName(p.current)) })} {currentDetail(p, permanent)}
          </p>
        )
      )}
    </div>
  );
}
