import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { countText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { refreshTouched } from '../refresh';
import { setState, type Dialog } from '../store';
import { Icon } from '../widgets/icons';
import { Modal } from '../widgets/Modal';
import { RichText } from '../widgets/RichText';
import { fraction, type CompressEstimate, type CompressResult, type CompressStatus } from './logic';
import { useStatusPoll } from './poll';

export function compressResultText(r: CompressResult, on: boolean): string {
  return t('cp.result', {
    count: Math.max(0, r.files - r.failed),
    stopped: r.cancelled ? t('cp.stopped') : '',
    before: sizeText(r.allocBefore),
    after: sizeText(r.allocAfter),
    saved: on && r.allocBefore > r.allocAfter ? t('cp.saved', { size: sizeText(r.allocBefore - r.allocAfter) }) : '',
  });
}

export function CompressDialog({ dialog }: { dialog: Dialog }) {
  const id = Number(dialog.id);
  const on = dialog.on !== false;
  const generation = (dialog.generation as number | null | undefined) ?? null;
  const name = shownName(String(dialog.name ?? ''));
  const [estimate, setEstimate] = useState<CompressEstimate | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // Only a job this dialog started ends in its finished view.
  const started = useRef(false);
  const [finished, setFinished] = useState<CompressResult | null>(null);
  const close = () => setState({ dialog: null });

  const { status, follow } = useStatusPoll<CompressStatus | null>(
    () => api.compressStatus(),
    400,
    (s) => !!s?.running,
    (s) => {
      if (!started.current || !s?.result) return;
      setFinished(s.result);
      void refreshTouched({ folders: [id] });
    },
  );

  useEffect(() => {
    let gone = false;
    follow();
    if (on)
      api.compressEstimate(id, generation).then(
        (e: CompressEstimate) => !gone && setEstimate(e),
        (e: unknown) => !gone && setFailure(failureText(e)),
      );
    return () => {
      gone = true;
    };
  }, [id, on, generation]);

  const start = async () => {
    try {
      await api.compressStart(id, on, generation);
      started.current = true;
      follow();
    } catch (e) {
      setFailure(failureText(e));
    }
  };
  const stop = () => api.compressCancel().catch((e: unknown) => setFailure(failureText(e)));

  const title = finished ? t(on ? 'cp.done' : 'cp.undone', { name }) : t(on ? 'cp.title' : 'cp.untitle', { name });
  const running = !!status?.running;
  const doneBtn = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (finished || failure) doneBtn.current?.focus();
  }, [finished, failure]);

  let body;
  let buttons;
  if (failure) {
    body = (
      <p class="dlg-warn update-failed" role="alert" data-testid="cp-failure">
        <Icon name="warning" size={14} /> {failure}
      </p>
    );
    buttons = (
      <button ref={doneBtn} type="button" class="btn btn-primary" data-testid="cp-got-it" onClick={close}>
        {t('common.gotIt')}
      </button>
    );
  } else if (finished) {
    body = (
      <div data-testid="cp-result">
        <p>
          <RichText text={compressResultText(finished, on)} />
        </p>
        {finished.failed > 0 && (
          <p class="warn-line" data-testid="cp-failed">
            <Icon name="warning" size={14} />{' '}
            {t('cp.failed', { count: finished.failed, first: finished.failures?.[0] ?? '' })}
          </p>
        )}
      </div>
    );
    buttons = (
      <button ref={doneBtn} type="button" class="btn btn-primary" data-testid="cp-done" onClick={close}>
        {t('common.done')}
      </button>
    );
  } else if (running) {
    const frac = fraction(status!.done, status!.total);
    body = (
      <div data-testid="cp-progress">
        <div
          class="del-bar"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(frac * 100)}
        >
          <div class="del-fill" style={{ width: `${frac * 100}%` }} />
        </div>
        <p class="muted" data-testid="cp-progress-text">
          {sizeText(status!.done)} / {sizeText(status!.total)}
        </p>
      </div>
    );
    buttons = (
      <button type="button" class="btn" data-testid="cp-stop" onClick={() => void stop()}>
        {t('del.stop')}
      </button>
    );
  } else {
    body = on ? (
      <div data-testid="cp-estimate">
        <p class="muted">{t('cp.about')}</p>
        {estimate ? (
          <p data-testid="cp-est">
            <RichText
              text={t('cp.est', {
                count: estimate.files,
                now: sizeText(estimate.allocNow),
                after: sizeText(estimate.allocAfter),
                save: sizeText(Math.max(0, estimate.allocNow - estimate.allocAfter)),
              })}
            />{' '}
            <span class="muted">
              {t('cp.sampled', { count: countText(estimate.sampledFiles), bytes: sizeText(estimate.sampledBytes) })}
            </span>
          </p>
        ) : (
          <p class="muted" data-testid="cp-estimating">
            {t('cp.estimating')}
          </p>
        )}
      </div>
    ) : (
      <p data-testid="cp-un-about">{t('cp.unAbout')}</p>
    );
    buttons = (
      <>
        <button type="button" class="btn" data-autofocus data-testid="cp-cancel" onClick={close}>
          {t('common.cancel')}
        </button>
        <button
          type="button"
          class="btn btn-primary"
          disabled={on && !estimate}
          data-testid="cp-start"
          onClick={() => void start()}
        >
          {on ? t('cp.start') : t('ctx.uncompress')}
        </button>
      </>
    );
  }

  return (
    <Modal title={title} onClose={close} onEnter={close} testid="compress-dialog">
      {body}
      <div class="modal-buttons">{buttons}</div>
    </Modal>
  );
}
