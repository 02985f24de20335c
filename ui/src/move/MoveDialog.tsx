import { useEffect, useRef, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { countText, durationText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { setState, type Dialog } from '../store';
import { CutName } from '../widgets/CutName';
import { Icon } from '../widgets/icons';
import { Modal } from '../widgets/Modal';
import { RichText } from '../widgets/RichText';
import {
  backPlanText,
  firstOkDrive,
  fraction,
  freeChange,
  moveToast,
  stageName,
  type MoveBackPlan,
  type MovePlan,
  type MoveStatus,
} from './logic';
import { useMovePoll } from './poll';

export function MoveProgress({ s }: { s: MoveStatus | null }) {
  const frac = s ? fraction(s.doneBytes, s.totalBytes) : 0;
  const pct = Math.round(frac * 100);
  return (
    <div class="mv-progress" data-testid="mv-progress">
      <div class="del-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
        <div class="del-fill" style={{ width: `${frac * 100}%` }} />
      </div>
      <p class="muted" data-testid="mv-progress-text">
        {s
          ? t('mv.progress', {
              stage: stageName(s.stage),
              done: sizeText(s.doneBytes),
              total: sizeText(s.totalBytes),
              files: countText(s.doneFiles),
              totalFiles: countText(s.totalFiles),
            })
          : stageName(0)}
      </p>
    </div>
  );
}

export function MoveDialog({ dialog }: { dialog: Dialog }) {
  const id = Number(dialog.id);
  const back = dialog.back === true;
  const generation = (dialog.generation as number | null | undefined) ?? null;
  const [plan, setPlan] = useState<MovePlan | null>(null);
  const [backPlan, setBackPlan] = useState<MoveBackPlan | null>(null);
  const [drive, setDrive] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [started, setStarted] = useState(false);
  const [starting, setStarting] = useState(false);
  const { status, follow } = useMovePoll();

  useEffect(() => {
    if (!back) return;
    let gone = false;
    // The confirmation names what goes where; the button does not wait for it.
    api.moveBackPlan(id, generation).then(
      (p: MoveBackPlan) => !gone && setBackPlan(p),
      (e: unknown) => !gone && setError(failureText(e)),
    );
    return () => {
      gone = true;
    };
  }, [id, back, generation]);

  useEffect(() => {
    if (back) return;
    let gone = false;
    api.movePlan(id, generation).then(
      (p: MovePlan) => {
        if (gone) return;
        setPlan(p);
        setDrive(firstOkDrive(p));
      },
      (e: unknown) => !gone && setError(failureText(e)),
    );
    return () => {
      gone = true;
    };
  }, [id, back, generation]);

  const running = started && (!status || status.running);
  const result = started && status && !status.running ? status.result : null;
  const finished = started && !!status && !status.running;
  const doneBtn = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (finished) doneBtn.current?.focus();
  }, [finished]);

  const close = () => {
    if (running || starting) return;
    if (result?.ok) setState({ dialog: null, toast: moveToast(result, back), toastAction: null });
    else setState({ dialog: null });
  };

  const canStart = !started && !starting && (back || (!!plan && !plan.blocked && !!drive));
  const start = async () => {
    if (!canStart) return;
    setError(null);
    setStarting(true);
    try {
      await (back ? api.moveBackStart(id, generation) : api.moveStart(id, drive!, generation));
      setStarted(true);
      follow();
    } catch (e) {
      setError(failureText(e));
    }
    setStarting(false);
  };
  const cancel = () => api.moveCancel().catch((e: unknown) => setError(failureText(e)));

  const title = back ? t('mv.backBtn') : t('ctx.moveTitle');
  return (
    <Modal title={title} wide onClose={close} onEnter={running || starting ? undefined : close} testid="move-dialog">
      {error && (
        <p class="error-text" role="alert" data-testid="mv-error">
          {error}
        </p>
      )}
      {!started && back && backPlan && backPlanText(backPlan) && (
        <p class="mv-back-plan" data-testid="mv-back-plan">
          {backPlanText(backPlan)}
        </p>
      )}
      {!started && back && <p data-testid="mv-back-text">{t('mv.backText')}</p>}
      {!started && plan && <PlanView plan={plan} drive={drive} onDrive={setDrive} />}
      {running && <MoveProgress s={status} />}
      {finished && result && (
        <div class="mv-result" data-testid="mv-result">
          {result.ok ? (
            <>
              <p>
                <b data-testid="mv-result-msg">{result.message}</b>
              </p>
              <p>{t('mv.result', { size: sizeText(result.bytes), dir: t(back ? 'mv.dirBack' : 'mv.dirTo') })}</p>
              <p>
                <code>{shownName(result.from)}</code> → <code>{shownName(result.to)}</code>
              </p>
              <p class="muted">
                {t('mv.check', { copy: durationText(result.copyMs), verify: durationText(result.verifyMs) })}
              </p>
              <table class="mv-drives" data-testid="mv-drives">
                <tbody>
                  {(result.drives ?? []).map(([root, before, after]) => {
                    const change = freeChange(before, after);
                    return (
                      <tr key={root}>
                        <td>
                          <Icon name="drive" size={14} /> {shownName(root)}
                        </td>
                        <td>{t('mv.free', { size: sizeText(before) })}</td>
                        <td>→</td>
                        <td class={change.up ? 'mv-up' : undefined}>{change.text}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </>
          ) : (
            <p class="mv-failed" data-testid="mv-failed">
              <Icon name="warning" size={14} /> <b>{t(back ? 'mv.notBack' : 'mv.notMoved')}</b> {result.message}
            </p>
          )}
        </div>
      )}
      <div class="modal-buttons">
        {!started && (
          <>
            <button type="button" class="btn" data-autofocus data-testid="mv-cancel" onClick={close}>
              {t('common.cancel')}
            </button>
            <button
              type="button"
              class="btn btn-primary"
              disabled={!canStart}
              data-testid="mv-start"
              onClick={() => void start()}
            >
              {back ? t('mv.backBtn') : t('mv.toBtn', { drive: drive ?? t('mv.otherDrive') })}
            </button>
          </>
        )}
        {running && (
          <button type="button" class="btn" data-testid="mv-stop" onClick={() => void cancel()}>
            {t('mv.cancelUndo')}
          </button>
        )}
        {finished && (
          <button ref={doneBtn} type="button" class="btn btn-primary" data-testid="mv-done" onClick={close}>
            {t('common.done')}
          </button>
        )}
      </div>
    </Modal>
  );
}

function PlanView({ plan, drive, onDrive }: { plan: MovePlan; drive: string | null; onDrive: (d: string) => void }) {
  const targets = plan.targets ?? [];
  return (
    <div class="mv-plan" data-testid="mv-plan">
      <p>
        <b>{shownName(plan.path)}</b> {t('mv.planHead', { size: sizeText(plan.size), count: plan.files })}
      </p>
      {plan.blocked ? (
        <p class="mv-blocked" data-testid="mv-blocked">
          <Icon name="warning" size={14} /> {plan.blocked}
        </p>
      ) : (
        <>
          <p data-testid="mv-explain">
            <RichText
              text={t('mv.explain', {
                drive: drive ?? t('mv.otherDrive'),
                eta: durationText(Math.max(0, plan.etaSecs) * 1000),
              })}
            />
          </p>
          {targets.length ? (
            <div class="mv-targets" role="radiogroup" aria-label={t('mv.targets')}>
              {targets.map((x) => (
                <label
                  key={x.drive}
                  class={x.ok ? 'mv-target cut-host' : 'mv-target off'}
                  title={shownName(x.dest)}
                  data-testid="mv-target"
                  data-drive={x.drive}
                >
                  <input
                    type="radio"
                    name="mv-drive"
                    value={x.drive}
                    checked={drive === x.drive}
                    disabled={!x.ok}
                    onChange={() => onDrive(x.drive)}
                  />
                  <Icon name="drive" size={14} />
                  <b>{shownName(x.drive)}</b>
                  <span class="muted">{x.label}</span>
                  <span>{t('mv.free', { size: sizeText(x.free) })}</span>
                  {x.ok ? (
                    <span class="mv-dest">
                      → <CutName name={x.dest} />
                    </span>
                  ) : (
                    <span class="mv-reason">{x.reason}</span>
                  )}
                </label>
              ))}
            </div>
          ) : (
            <p class="muted" data-testid="mv-no-targets">
              {t('mv.noTargets')}
            </p>
          )}
        </>
      )}
    </div>
  );
}
