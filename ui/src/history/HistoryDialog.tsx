import { useEffect, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { dateTimeText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { baseName } from '../paths';
import { setState } from '../store';
import { Modal } from '../widgets/Modal';
import { MoveProgress } from '../move/MoveDialog';
import { useMovePoll } from '../move/poll';

export interface HistoryItem {
  path: string;
  size: number;
  ok: boolean;
}

export interface HistoryEntry {
  id: number;
  at: number;
  kind: string;
  items: HistoryItem[];
  bytes: number;
  target: string | null;
  note: string;
  undone: number | null;
}

const KIND_LABELS: Record<string, string> = {
  recycle: 'hist.recycle',
  delete: 'hist.delete',
  move: 'ctx.moveTitle',
  'move-back': 'mv.backBtn',
  merge: 'hist.merge',
};

/** What one entry's line names: the first item, how many there were, where they went, the note. */
export function entryText(e: HistoryEntry): string {
  const items = Array.isArray(e.items) ? e.items : [];
  let text = items.length ? shownName(baseName(items[0].path)) : '';
  if (items.length >= 2) text += ' ' + t('hist.andN', { count: items.length });
  if (e.target) text += ' → ' + shownName(e.target);
  const note = e.undone != null ? t('hist.undone', { note: e.note, when: dateTimeText(e.undone) }) : e.note;
  return note ? `${text} ${note}` : text;
}

export function HistoryDialog() {
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [restoring, setRestoring] = useState<number | null>(null);
  const [movingBack, setMovingBack] = useState(false);
  const { status: moveStatus, follow } = useMovePoll((s) => {
    // Success is said only on the core's result, never on the end of the polling alone.
    if (s.result) setMessage(s.result.ok ? t('mv.backDone') : s.result.message);
    setMovingBack(false);
    void load();
  });
  const close = () => setState({ dialog: null });

  const load = () =>
    api.historyList().then(
      (list) => setEntries(Array.isArray(list) ? list : []),
      () => setEntries([]),
    );
  useEffect(() => {
    void load();
  }, []);

  const restore = async (id: number) => {
    setRestoring(id);
    try {
      setMessage(String(await api.historyRestore(id)));
    } catch (e) {
      setMessage(failureText(e));
    }
    setState((s) => ({ tick: s.tick + 1 }));
    await load();
    setRestoring(null);
  };

  const moveBack = async (id: number) => {
    setMessage(null);
    setMovingBack(true);
    try {
      await api.historyMoveBack(id);
      follow();
    } catch (e) {
      setMessage(failureText(e));
      setMovingBack(false);
    }
  };

  return (
    <Modal title={t('set.history')} wide onClose={close} testid="history-dialog">
      <p class="muted">{t('hist.intro')}</p>
      {message && (
        <p class="hist-msg" role="status" data-testid="hist-msg">
          {message}
        </p>
      )}
      {entries && !entries.length && (
        <p class="muted" data-testid="hist-none">
          {t('hist.none')}
        </p>
      )}
      {movingBack && <MoveProgress s={moveStatus} />}
      <div class="hist-list">
        {(entries ?? []).map((e) => (
          <div
            key={e.id}
            class={e.undone != null ? 'hist-row undone' : 'hist-row'}
            data-testid="hist-row"
            data-id={e.id}
          >
            <span class="muted num">{dateTimeText(e.at)}</span>
            <span class="hist-kind">{t(KIND_LABELS[e.kind] ?? e.kind)}</span>
            <span
              class="hist-what"
              title={(e.items ?? []).map((x) => shownName(x.path)).join('\n')}
              data-testid="hist-what"
            >
              {entryText(e)}
            </span>
            <span class="num">{sizeText(e.bytes)}</span>
            <span>
              {e.kind === 'recycle' && e.undone == null && (
                <button
                  type="button"
                  class="btn btn-sm"
                  disabled={restoring !== null}
                  data-testid="hist-restore"
                  onClick={() => void restore(e.id)}
                >
                  {restoring === e.id ? t('hist.restoring') : t('hist.restore')}
                </button>
              )}
              {e.kind === 'move' && e.undone == null && (
                <button
                  type="button"
                  class="btn btn-sm"
                  disabled={movingBack}
                  data-testid="hist-move-back"
                  onClick={() => void moveBack(e.id)}
                >
                  {t('mv.backBtn')}
                </button>
              )}
            </span>
          </div>
        ))}
      </div>
      <div class="modal-buttons">
        <button type="button" class="btn btn-primary" data-autofocus data-testid="hist-done" onClick={close}>
          {t('common.done')}
        </button>
      </div>
    </Modal>
  );
}
