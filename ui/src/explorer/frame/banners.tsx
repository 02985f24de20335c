import { useEffect, useState } from 'preact/hooks';
import { api } from '../../client';
import { deltaClass, durationText, signedSizeText, sizeText, whenText } from '../../i18n/format';
import { t } from '../../i18n/runtime';
import { dismissFor, isDismissed, openScan, setState, watchStore } from '../../store';
import { RichText } from '../../widgets/RichText';
import { Icon } from '../../widgets/icons';
import { panel } from '../slots';
import { useChangesPoller } from './changesPoller';

function BannerCloseButton({ k }: { k: string }) {
  return (
    <button
      class="icon-btn"
      aria-label={t('banner.close')}
      title={t('banner.closeTip')}
      data-testid={`banner-close-${k}`}
      onClick={() => dismissFor(k)}
    >
      <Icon name="close" />
    </button>
  );
}

export function SavedScanBanner() {
  const p = watchStore((s) => s.progress);
  const root = watchStore((s) => s.root);
  const dismissed = isDismissed('saved');
  if (dismissed || !p || p.mode !== 'saved' || !p.scannedAt || !root) return null;
  return (
    <div class="banner banner-note" data-testid="banner-saved">
      <span class="banner-text">
        <RichText text={t('saved.banner', { when: whenText(p.scannedAt), dur: durationText(p.elapsedMs) })} />
      </span>
      <button class="btn btn-sm" onClick={() => void openScan(root)}>
        {t('top.rescan')}
      </button>
      <BannerCloseButton k="saved" />
    </div>
  );
}

export function LostRootBanner() {
  const p = watchStore((s) => s.progress);
  const root = watchStore((s) => s.root);
  if (!p || !p.done || !p.lost || !root) return null;
  return (
    <div class="banner banner-alert" role="alert" data-testid="banner-lost">
      <Icon name="warning" />
      <span class="banner-text">
        <RichText text={t('lost.banner', { root })} />
      </span>
      <button class="btn btn-sm" onClick={() => void openScan(root)}>
        {t('top.rescan')}
      </button>
    </div>
  );
}

export function ChangesBanner() {
  const d = useChangesPoller();
  const tab = watchStore((s) => s.tab);
  const dismissed = isDismissed('changes');
  if (dismissed || !d || d.state !== 'ready' || d.prevAt == null || d.delta == null) return null;
  const added = d.addedFiles ?? 0;
  const removed = d.removedFiles ?? 0;
  const resized = d.resizedFiles ?? 0;
  if (d.delta === 0 && !added && !removed && !resized) return null;
  return (
    <div class="banner banner-note" data-testid="banner-changes">
      <span class="banner-text">
        {t('chg.vsLast', { when: whenText(d.prevAt) })} <b class={deltaClass(d.delta)}>{signedSizeText(d.delta)}</b>{' '}
        <span class="muted">{t('chg.counts', { added, removed, resized })}</span>
      </span>
      {tab !== 'changes' && panel('tab.changes') && (
        <button class="btn btn-sm" onClick={() => setState({ tab: 'changes' })}>
          {t('chg.see')}
        </button>
      )}
      <BannerCloseButton k="changes" />
    </div>
  );
}

const GIB = 1073741824;

export function hiddenBannerShown(sum: { used: number; gap: number } | null | undefined): boolean {
  return !!sum && sum.gap >= Math.max(GIB, 0.03 * sum.used);
}

export function HiddenSpaceBanner() {
  const done = watchStore((s) => !!s.progress?.done);
  const tick = watchStore((s) => s.tick);
  const dismissed = isDismissed('hidden');
  const [sum, setSum] = useState<any>(null); // eslint-disable-line @typescript-eslint/no-explicit-any
  useEffect(() => {
    if (!done) return;
    api.hiddenSpace().then(
      (r) => setSum(r ?? null),
      () => setSum(null),
    );
  }, [done, tick]);
  if (dismissed || !done || !hiddenBannerShown(sum)) return null;
  const text = t('hid.banner', {
    drive: sum.drive,
    used: sizeText(sum.used),
    found: sizeText((sum.scanned ?? 0) - (sum.doubleCounted ?? 0)),
    gap: sizeText(sum.gap),
  });
  return (
    <div class="banner banner-warn" data-testid="banner-hidden">
      <span class="banner-text">
        <RichText text={text} />
      </span>
      {panel('tab.analysis') && (
        <button class="btn btn-sm" onClick={() => setState({ tab: 'analysis', analysisSub: 'hidden' })}>
          {t('hid.see')}
        </button>
      )}
      <BannerCloseButton k="hidden" />
    </div>
  );
}
