import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { addToBasket, setState, type Dialog } from '../store';
import { Modal } from '../widgets/Modal';
import { RichText } from '../widgets/RichText';
import { LIMITS } from './logic';

/** Many ticked items ask first; up to the limit they go into the basket at once. */
export function addManyToBasket(ids: number[], bytes: number, video: boolean): void {
  if (ids.length > LIMITS.confirmAbove)
    setState({ dialog: { kind: 'confirm-similar', ids, bytes, video }, menu: null });
  else void addToBasket(ids);
}

export function ConfirmManyDialog({ dialog }: { dialog: Dialog }) {
  const ids = (dialog.ids as number[]) ?? [];
  const what = dialog.video ? t('sim.videos') : t('sim.images');
  const close = () => setState({ dialog: null });
  return (
    <Modal
      title={t('sim.ask', { count: ids.length, what, size: sizeText(Number(dialog.bytes ?? 0)) })}
      onClose={close}
      onEnter={close}
      testid="confirm-many"
    >
      <p>
        <RichText text={t('sim.warn', { what })} />
      </p>
      <p class="muted">{t('sim.basketNote')}</p>
      <div class="modal-buttons">
        <button class="btn" data-autofocus data-testid="many-back" onClick={close}>
          {t('sim.back')}
        </button>
        <button
          class="btn btn-primary"
          data-testid="many-confirm"
          onClick={() => {
            close();
            void addToBasket(ids);
          }}
        >
          {t('sim.confirm')}
        </button>
      </div>
    </Modal>
  );
}
