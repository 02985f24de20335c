import { t } from '../i18n/runtime';
import { setState, watchStore } from '../store';
import type { UpdateInfo } from './types';

/** The corner note of an offered release. */
export function UpdateBar() {
  const offer = watchStore((s) => s.updateOffer) as UpdateInfo | null;
  if (!offer) return null;
  const open = () => setState({ dialog: { kind: 'update', offer } });
  return (
    <div class="corner-note update-bar" role="status" data-testid="update-bar">
      <span class="update-dot" aria-hidden="true" />
      <span class="corner-text">{t('upd.new', { v: offer.version })}</span>
      <button class="link-btn" data-testid="update-whats-new" onClick={open}>
        {t('upd.whatsNew')}
      </button>
      <span class="update-sep">・</span>
      <button class="link-btn" data-testid="update-now" onClick={open}>
        <b>{t('upd.now')}</b>
      </button>
      <span class="update-sep">・</span>
      <button class="link-btn" data-testid="update-later" onClick={() => setState({ updateOffer: null })}>
        {t('upd.later')}
      </button>
    </div>
  );
}
