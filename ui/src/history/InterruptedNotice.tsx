import { useEffect, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { countText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { setState } from '../store';

/** A deletion that an earlier start of the program never finished, as its history record tells it. */
export interface InterruptedRun {
  id: number;
  kind: string;
  items: number;
  done: number;
  bytes: number;
  note: string;
}

export function interruptedText(r: InterruptedRun): string {
  const args = { done: countText(r.done), count: countText(r.items) };
  return r.kind === 'recycle' ? t('hist.cutBin', args) : t('hist.cutDel', args);
}

/** Asked once each time the root creates it: what an earlier, cut-off deletion left, with its restore. */
export function InterruptedNotice() {
  const [runs, setRuns] = useState<InterruptedRun[]>([]);
  const [busy, setBusy] = useState<number | null>(null);
  const [answers, setAnswers] = useState<Record<number, string>>({});
  useEffect(() => {
    let gone = false;
    api.historyInterrupted().then(
      (list: InterruptedRun[]) => !gone && Array.isArray(list) && setRuns(list),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  if (!runs.length) return null;

  const restore = async (id: number) => {
    setBusy(id);
    let answer: string;
    try {
      // The core's own message says what came back; nothing is claimed before it answered.
      answer = String(await api.historyRestore(id));
      setState((s) => ({ tick: s.tick + 1 }));
    } catch (e) {
      answer = failureText(e);
    }
    setAnswers((a) => ({ ...a, [id]: answer }));
    setBusy(null);
  };
  const dismiss = (id: number) => setRuns((list) => list.filter((r) => r.id !== id));

  return (
    <>
      {runs.map((r) => (
        <div
          key={r.id}
          class="corner-note interrupted-note"
          role="status"
          data-testid="interrupted-note"
          data-id={r.id}
        >
          <span class="corner-text">
            {interruptedText(r)}
            {answers[r.id] && (
              <>
                {' '}
                <b data-testid="interrupted-answer">{answers[r.id]}</b>
              </>
            )}
          </span>
          {r.kind === 'recycle' && r.done > 0 && answers[r.id] == null && (
            <button
              type="button"
              class="link-btn"
              disabled={busy !== null}
              data-testid="interrupted-restore"
              onClick={() => void restore(r.id)}
            >
              {busy === r.id ? t('hist.restoring') : t('hist.restore')}
            </button>
          )}
          <button
            type="button"
            class="link-btn"
            data-testid="interrupted-history"
            onClick={() => setState({ dialog: { kind: 'history' } })}
          >
            {t('set.history')}
          </button>
          <button type="button" class="link-btn" data-testid="interrupted-ok" onClick={() => dismiss(r.id)}>
            {t('common.gotIt')}
          </button>
        </div>
      ))}
    </>
  );
}
