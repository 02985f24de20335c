import { t } from '../i18n/runtime';
import { setState } from '../store';
import { Modal } from '../widgets/Modal';

// [keys, text]; a key column that is a catalogue key is shown translated.
const KEYS: [string, string][] = [
  ['↑ / ↓', 'keys.updown'],
  ['← / →', 'keys.leftright'],
  ['Enter', 'keys.enter'],
  ['Backspace', 'keys.backspace'],
  ['Alt + ← / →', 'keys.altArrows'],
  ['Delete', 'keys.delete'],
  ['keys.space', 'keys.spaceDo'],
  ['Ctrl + F', 'keys.ctrlF'],
  ['Ctrl + C', 'keys.ctrlC'],
  ['keys.multi', 'keys.multiDo'],
  ['Esc', 'keys.esc'],
  ['F1', 'keys.f1'],
];

export function KeysHelpDialog() {
  const close = () => setState({ dialog: null });
  return (
    <Modal title={t('keys.title')} onClose={close} testid="keys-dialog">
      <p class="muted">{t('keys.intro')}</p>
      <table class="keys">
        <tbody>
          {KEYS.map(([k, text]) => (
            <tr key={text}>
              <td>
                <kbd>{k.startsWith('keys.') ? t(k) : k}</kbd>
              </td>
              <td>{t(text)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="modal-buttons">
        <button class="btn btn-primary" data-autofocus data-testid="keys-ok" onClick={close}>
          {t('common.gotIt')}
        </button>
      </div>
    </Modal>
  );
}
