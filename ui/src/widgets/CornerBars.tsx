import { useEffect, useState } from 'preact/hooks';
import { api, type DataNotice as Notice } from '../client';
import { panel } from '../explorer/slots';
import { t } from '../i18n/runtime';

/** What became of the data folder at start-up, asked once each time the root creates it. */
export function DataNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);
  useEffect(() => {
    let gone = false;
    api.dataNotice().then(
      (n) => !gone && n?.kind && setNotice(n),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  if (!notice) return null;
  return (
    <div class={`corner-note data-notice data-${notice.kind}`} role="status" data-testid="data-notice">
      <span class="corner-text">{notice.message}</span>
      <button class="link-btn" data-testid="data-notice-ok" onClick={() => setNotice(null)}>
        {t('common.gotIt')}
      </button>
    </div>
  );
}

/** The notes in the bottom left corner: the data-folder notice, an interrupted deletion, then the update bar. */
export function CornerBars() {
  const Update = panel('corner.update');
  const Interrupted = panel('corner.interrupted');
  return (
    <div class="corner-bars" data-testid="corner-bars">
      <DataNotice />
      {Interrupted && <Interrupted />}
      {Update && <Update />}
    </div>
  );
}
