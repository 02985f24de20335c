import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { setState, watchStore, type Dialog } from '../store';
import { Icon } from '../widgets/icons';
import { Modal } from '../widgets/Modal';
import { RichText } from '../widgets/RichText';
import { progressPercent, releaseNotes, type UpdateInfo } from './types';

interface Progress {
  done: number;
  total: number | null;
}

/** Listens to the download's progress while shown; a late registration is undone at once. */
function useUpdateProgress(on: boolean): Progress | null {
  const [p, setP] = useState<Progress | null>(null);
  useEffect(() => {
    if (!on) return;
    let gone = false;
    let off: (() => void) | undefined;
    Promise.resolve(
      api.onUpdateProgress((e: { done?: number; total?: number | null }) => {
        if (!gone) setP({ done: Number(e?.done) || 0, total: typeof e?.total === 'number' ? e.total : null });
      }),
    ).then((un) => {
      if (gone) un?.();
      else off = un;
    });
    return () => {
      gone = true;
      off?.();
    };
  }, [on]);
  return p;
}

function ProgressView({ p }: { p: Progress | null }) {
  const pct = p ? progressPercent(p.done, p.total) : null;
  const text = !p
    ? t('upd.connecting')
    : pct !== null
      ? t('upd.got', { done: sizeText(p.done), total: sizeText(p.total ?? 0) })
      : t('upd.gotN', { done: sizeText(p.done) });
  return (
    <div class="update-progress" data-testid="update-progress">
      <div
        class={pct === null ? 'update-track update-indeterminate' : 'update-track'}
        role="progressbar"
        aria-label={t('upd.progress')}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={pct ?? undefined}
      >
        <div class="update-fill" style={pct === null ? undefined : { width: `${pct}%` }} />
      </div>
      <div class="muted" data-testid="update-progress-text">
        {text}
      </div>
    </div>
  );
}

export function UpdateDialog({ dialog }: { dialog: Dialog }) {
  const offer = dialog.offer as UpdateInfo;
  const lang = watchStore((s) => s.lang);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const progress = useUpdateProgress(busy);
  const close = () => setState({ dialog: null });
  if (failure !== null) {
    const done = () => setState({ dialog: null, updateOffer: null });
    return (
      <Modal title={t('upd.notInstalled')} onClose={done} onEnter={done} testid="update-dialog">
        <div class="dlg-warn update-failed" role="alert" data-testid="update-failed">
          <Icon name="warning" />
          <span>{failure}</span>
        </div>
        <div class="modal-buttons">
          <button class="btn btn-primary" data-autofocus data-testid="update-gotit" onClick={done}>
            {t('common.gotIt')}
          </button>
        </div>
      </Modal>
    );
  }
  const notes = releaseNotes(offer, lang);
  const install = () => {
    setBusy(true);
    // On success the core ends the program; only a failure comes back here.
    api.updateInstall().then(
      () => {},
      (e) => {
        setBusy(false);
        setFailure(String(e));
      },
    );
  };
  return (
    <Modal title={t('upd.to', { v: offer.version })} onClose={busy ? () => {} : close} testid="update-dialog">
      {notes !== null ? (
        <div class="update-notes" data-testid="update-notes">
          {notes}
        </div>
      ) : (
        <div class="muted" data-testid="update-notes">
          {t('upd.noNotes')}
        </div>
      )}
      <p>
        <RichText text={t('upd.how', { app: t('app.name') })} />
      </p>
      <div class="modal-buttons">
        <button class="btn" data-autofocus data-testid="update-dialog-later" disabled={busy} onClick={close}>
          {t('upd.later')}
        </button>
        <button class="btn btn-primary" data-testid="update-dialog-now" disabled={busy} onClick={install}>
          {busy ? t('upd.downloading') : t('upd.now')}
        </button>
      </div>
      {busy && <ProgressView p={progress} />}
    </Modal>
  );
}
