import { api } from '../client';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { requestDelete, setState, type Dialog } from '../store';
import { Modal } from '../widgets/Modal';
import { RichText } from '../widgets/RichText';
import { GroupNotes } from './GroupNotes';
import type { BinInfo, DeleteResult } from './logic';

const MiB100 = 100 * 1024 * 1024;

const close = () => setState({ dialog: null });

/** A drive root as the texts name it: without its trailing separator, unless that is all it is. */
export function driveName(drive: string): string {
  return drive.length > 1 ? drive.replace(/[\\/]+$/, '') || drive : drive;
}

/** Whether the gain in free space falls so far short of what went that hard links must have kept it. */
export function linkedNote(bytes: number, gain: number): boolean {
  return bytes - gain > Math.max(MiB100, 0.2 * bytes);
}

export function DeleteReportDialog({ dialog }: { dialog: Dialog }) {
  const r = dialog.report as DeleteResult;
  const size = sizeText(r?.bytes ?? 0);
  const stopped = Array.isArray(r?.stopped) ? r.stopped : [];
  const partial = Array.isArray(r?.partial) ? r.partial : [];
  const failed = Array.isArray(r?.failed) ? r.failed : [];
  const gainKnown = r?.permanent && r.freeBefore != null && r.freeAfter != null;
  const gain = gainKnown ? Math.max(0, r.freeAfter! - r.freeBefore!) : 0;

  const emptyBin = async () => {
    let bin: BinInfo;
    try {
      bin = await api.recycleBinInfo(r.drive);
    } catch {
      return;
    }
    setState({ dialog: { kind: 'empty-bin', drive: r.drive, items: bin?.items ?? 0, bytes: bin?.bytes ?? 0 } });
  };

  return (
    <Modal
      title={
        r?.permanent
          ? t('done.deleted', { size, count: r?.done ?? 0 })
          : t('done.recycled', { size, count: r?.done ?? 0 })
      }
      wide
      onClose={close}
      onEnter={close}
      testid="delete-report"
    >
      {r?.permanent &&
        (gainKnown ? (
          <>
            <p data-testid="done-gain">
              <b>{t('del.doneGain', { size, drive: driveName(r.drive), gain: sizeText(gain) })}</b>
            </p>
            {linkedNote(r.bytes, gain) && (
              <p class="muted" data-testid="done-linked">
                {t('del.linkedNote')}
              </p>
            )}
          </>
        ) : (
          <p data-testid="done-bytes">
            <b>{t('del.doneBytes', { size })}</b>
          </p>
        ))}
      {stopped.length > 0 && (
        <div class="warn-line" data-testid="done-stopped">
          <span>{t('done.stopped', { count: stopped.length, size: sizeText(r.stoppedBytes ?? 0) })}</span>
          <button
            type="button"
            class="btn btn-sm"
            title={t('done.backTip')}
            data-testid="done-continue"
            onClick={() => void requestDelete(stopped, (dialog.generation as number | null | undefined) ?? null)}
          >
            {t('done.continue')}
          </button>
        </div>
      )}
      {partial.map((p) => (
        <p key={p.id} class="rich-note" data-testid="done-partial">
          <RichText
            text={t('done.partial', {
              path: shownName(p.path),
              done: sizeText(p.bytesDone),
              left: sizeText(p.bytesLeft),
              count: p.filesLeft,
              reason: p.reason,
            })}
          />
        </p>
      ))}
      <GroupNotes items={failed} kind="failed" />
      {!r?.permanent && ((r?.bytes ?? 0) > 0 || (r?.done ?? 0) > 0) && (
        <p class="muted" data-testid="done-in-bin">
          {t('done.inBin')}
          {r.bin?.capacity != null &&
            ' ' + t('done.binNow', { bytes: sizeText(r.bin.bytes), cap: sizeText(r.bin.capacity) })}{' '}
          <span data-testid="done-bin-space">{t('done.binSpace')}</span>
        </p>
      )}
      <div class="modal-buttons">
        {!r?.permanent && r?.drive && (
          <button
            type="button"
            class="btn btn-quiet danger-text"
            title={t('done.emptyTip')}
            data-testid="done-empty"
            onClick={() => void emptyBin()}
          >
            {t('done.empty')}
          </button>
        )}
        <span class="spacer" />
        <button type="button" class="btn btn-primary" data-autofocus data-testid="done-ok" onClick={close}>
          {t('common.gotIt')}
        </button>
      </div>
    </Modal>
  );
}
