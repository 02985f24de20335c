import type { ListRow } from '../advice/common';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { addToBasket, setState, type Dialog } from '../store';
import { Modal } from '../widgets/Modal';

export const LISTED = 5;

export function KeptWarnDialog({ dialog }: { dialog: Dialog }) {
  const ids = (dialog.ids as number[]) ?? [];
  const rows = (dialog.rows as ListRow[]) ?? [];
  const close = () => setState({ dialog: null });
  return (
    <Modal title={'🔒 ' + t('kept.ask')} onClose={close} onEnter={close} testid="kept-warn">
      <ul class="plain-list">
        {rows.slice(0, LISTED).map((r) => (
          <li key={r.id}>
            <b>{shownName(r.name)}</b>
            <div class="muted">
              {shownName(r.folder)} · {sizeText(r.size)}
            </div>
          </li>
        ))}
      </ul>
      {rows.length > LISTED && <p class="muted">{t('del.more', { count: rows.length - LISTED })}</p>}
      <div class="modal-buttons">
        <button type="button" class="btn" data-autofocus data-testid="kept-no" onClick={close}>
          {t('kept.no')}
        </button>
        <button
          type="button"
          class="btn btn-danger"
          data-testid="kept-yes"
          onClick={() => {
            close();
            void addToBasket(ids, true);
          }}
        >
          {t('kept.yes')}
        </button>
      </div>
    </Modal>
  );
}
