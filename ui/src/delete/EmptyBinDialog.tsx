import { useState } from 'preact/hooks';
import { api } from '../client';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { failHere, setState, type Dialog } from '../store';
import { Modal } from '../widgets/Modal';
import { RichText } from '../widgets/RichText';
import { driveName } from './DeleteReportDialog';

export function EmptyBinDialog({ dialog }: { dialog: Dialog }) {
  const drive = String(dialog.drive ?? '');
  const [busy, setBusy] = useState(false);
  const close = () => setState({ dialog: null });
  const empty = async () => {
    setBusy(true);
    try {
      await api.emptyRecycleBin(drive);
    } catch (e) {
      close();
      failHere(e);
      return;
    }
    setState((s) => ({
      dialog: null,
      toast: t('bin.emptied', { drive: driveName(drive) }),
      toastAction: null,
      tick: s.tick + 1,
    }));
  };
  return (
    <Modal title={t('bin.ask')} onClose={busy ? () => {} : close} onEnter={busy ? undefined : close} testid="empty-bin">
      <p>
        <RichText
          text={t('bin.askText', {
            drive: driveName(drive),
            count: Number(dialog.items ?? 0),
            size: sizeText(Number(dialog.bytes ?? 0)),
          })}
        />
      </p>
      <div class="modal-buttons">
        <button
          type="button"
          class="btn btn-primary"
          disabled={busy}
          data-autofocus
          data-testid="bin-cancel"
          onClick={close}
        >
          {t('common.cancel')}
        </button>
        <button
          type="button"
          class="btn btn-danger"
          disabled={busy}
          data-testid="bin-empty"
          onClick={() => void empty()}
        >
          {t('bin.emptyBtn')}
        </button>
      </div>
    </Modal>
  );
}
