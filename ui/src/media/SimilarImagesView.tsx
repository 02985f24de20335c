import { useState } from 'preact/hooks';
import { api } from '../client';
import { Chip, ProgressBar, ScopeChips, startFailed } from '../dupes/common';
import { countText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { watchStore } from '../store';
import { Likeness } from './Likeness';
import { MEDIA, type SimStatus } from './logic';
import { SimResultView } from './SimResultView';
import { useSimStatus } from './useSimStatus';

export function SimProgress({ status, text }: { status: SimStatus; text: string }) {
  return (
    <div class="dp-progress" data-testid="sim-progress">
      <ProgressBar done={status.done} total={status.total} />
      <span>
        {text}
        {' · '}
        {status.total > 0 ? `${Math.floor(Math.min(100, (status.done / status.total) * 100))} %` : t('del.preparing')}
      </span>
      {status.cacheHits > 0 && <span class="muted">{t('dp.cached', { count: countText(status.cacheHits) })}</span>}
      <span class="muted">{t('sim.otherTabs')}</span>
    </div>
  );
}

export function SimilarImagesView() {
  const current = watchStore((s) => s.current);
  const [scope, setScope] = useState<'all' | 'here'>('all');
  const [minSize, setMinSize] = useState<number>(MEDIA.imageMinSizes[0]);
  const [threshold, setThreshold] = useState(MEDIA.imageThreshold.initial);
  const { status, fetching, ask, gone } = useSimStatus(
    (th) => api.simImagesStatus(th) as Promise<SimStatus | null>,
    threshold,
  );

  const start = () =>
    api.simImagesStart(scope === 'all' ? 0 : current, minSize).then(() => !gone() && ask(), startFailed);
  const stop = () => api.simCancel('images').then(() => !gone() && ask(), startFailed);
  const running = !!status?.running;

  return (
    <div class="dp-view" data-testid="si-view">
      <div class="dp-options">
        <ScopeChips scope={scope} onScope={setScope} />
        <span class="dp-chips">
          <span class="muted">{t('sim.onlyLook')}</span>
          {MEDIA.imageMinSizes.map((m, i) => (
            <Chip key={m} on={minSize === m} testid={`si-min-${m}`} onClick={() => setMinSize(m)}>
              {i === 0 ? t('sim.min100k') : t('dp.min1')}
            </Chip>
          ))}
        </span>
        <Likeness
          value={threshold}
          min={MEDIA.imageThreshold.min}
          max={MEDIA.imageThreshold.max}
          onChange={setThreshold}
        />
        <span class="spacer" />
        {running ? (
          <button class="btn" data-testid="si-stop" onClick={stop}>
            {t('del.stop')}
          </button>
        ) : (
          <button class="btn btn-primary" data-testid="si-start" onClick={start}>
            {t('si.start')}
          </button>
        )}
      </div>
      <p class="muted">{t('si.note')}</p>
      {running && (
        <SimProgress
          status={status!}
          text={t('si.progress', { n: countText(status!.done), total: countText(status!.total) })}
        />
      )}
      {!running && status?.result && (
        <>
          {fetching && (
            <p class="sim-regroup" data-testid="sim-regroup">
              {t('sim.regroup')}
            </p>
          )}
          <SimResultView status={status} video={false} rules={['resolution', 'largest', 'newest']} />
        </>
      )}
      {!running && !status?.result && !fetching && (
        <div class="empty-panel dp-empty" data-testid="si-empty">
          <p>{t('si.empty')}</p>
        </div>
      )}
    </div>
  );
}
