import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { ScopeChips, startFailed } from '../dupes/common';
import { countText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { openDialog } from '../shell';
import { watchStore } from '../store';
import { Likeness } from './Likeness';
import { ffmpegDir, MEDIA, setFfmpegDir, type SimStatus, type VideoTools } from './logic';
import { SimProgress } from './SimilarImagesView';
import { SimResultView } from './SimResultView';
import { useSimStatus } from './useSimStatus';

export function SimilarVideosView() {
  const [dir, setDir] = useState<string | null>(() => ffmpegDir());
  // undefined while the core is still looking for the tools.
  const [tools, setTools] = useState<VideoTools | null | undefined>(undefined);
  const [asked, setAsked] = useState(0);

  useEffect(() => {
    let gone = false;
    setTools(undefined);
    api.simVideoTools(dir).then(
      (v: VideoTools | null) => !gone && setTools(v ?? null),
      () => !gone && setTools(null),
    );
    return () => {
      gone = true;
    };
  }, [dir, asked]);

  if (tools === undefined)
    return (
      <div class="dp-view" data-testid="sv-view">
        <p class="muted" data-testid="ff-checking">
          {t('ff.checking')}
        </p>
      </div>
    );
  if (!tools)
    return (
      <div class="dp-view" data-testid="sv-view">
        <FfmpegSetup
          dir={dir}
          onPicked={(d) => {
            setFfmpegDir(d);
            setDir(d);
            setAsked((n) => n + 1);
          }}
          onRecheck={() => setAsked((n) => n + 1)}
        />
      </div>
    );
  return <VideoFinder tools={tools} dir={dir} />;
}

function FfmpegSetup({
  dir,
  onPicked,
  onRecheck,
}: {
  dir: string | null;
  onPicked: (dir: string) => void;
  onRecheck: () => void;
}) {
  const pick = () => openDialog({ directory: true, title: t('ff.pick') }).then((d) => d && onPicked(d), startFailed);
  return (
    <div class="empty-panel ff-setup" data-testid="ff-setup">
      <h3>{t('ff.need')}</h3>
      <p>{t('ff.why')}</p>
      <ol>
        <li>{t('ff.step1')}</li>
        <li>{t('ff.step2')}</li>
        <li>{t('ff.step3')}</li>
      </ol>
      <div class="dp-options">
        <button class="btn btn-primary" data-testid="ff-pick" onClick={pick}>
          {t('ff.pickBtn')}
        </button>
        <button class="btn" data-testid="ff-recheck" onClick={onRecheck}>
          {t('small.recheck')}
        </button>
      </div>
      {dir && (
        <p class="muted" data-testid="ff-dir-none">
          {t('ff.dirNone', { dir: shownName(dir) })}
        </p>
      )}
      <p class="muted">{t('ff.others')}</p>
    </div>
  );
}

function VideoFinder({ tools, dir }: { tools: VideoTools; dir: string | null }) {
  const current = watchStore((s) => s.current);
  const [scope, setScope] = useState<'all' | 'here'>('all');
  const [threshold, setThreshold] = useState(MEDIA.videoThreshold.initial);
  const { status, fetching, ask, gone } = useSimStatus(
    (th) => api.simVideosStatus(th) as Promise<SimStatus | null>,
    threshold,
  );
  const start = () =>
    api
      .simVideosStart(scope === 'all' ? 0 : current, MEDIA.videoMinSize, dir)
      .then(() => !gone() && ask(), startFailed);
  const stop = () => api.simCancel('videos').then(() => !gone() && ask(), startFailed);
  const running = !!status?.running;

  return (
    <div class="dp-view" data-testid="sv-view">
      <div class="dp-options">
        <ScopeChips scope={scope} onScope={setScope} />
        <Likeness
          value={threshold}
          min={MEDIA.videoThreshold.min}
          max={MEDIA.videoThreshold.max}
          onChange={setThreshold}
        />
        <span class="spacer" />
        {running ? (
          <button class="btn" data-testid="sv-stop" onClick={stop}>
            {t('del.stop')}
          </button>
        ) : (
          <button class="btn btn-primary" data-testid="sv-start" onClick={start}>
            {t('sv.start')}
          </button>
        )}
      </div>
      <p class="muted" title={shownName(tools.ffmpeg)} data-testid="sv-note">
        {t('sv.note')}
      </p>
      {running && (
        <SimProgress
          status={status!}
          text={t('sv.progress', { n: countText(status!.done), total: countText(status!.total) })}
        />
      )}
      {!running && status?.result && (
        <>
          {fetching && (
            <p class="sim-regroup" data-testid="sim-regroup">
              {t('sim.regroup')}
            </p>
          )}
          <SimResultView status={status} video rules={['resolution', 'largest']} dir={dir} />
        </>
      )}
      {!running && !status?.result && !fetching && (
        <div class="empty-panel dp-empty" data-testid="sv-empty">
          <p>{t('sv.empty')}</p>
        </div>
      )}
    </div>
  );
}
