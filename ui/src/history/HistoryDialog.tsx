import { useEffect, useState } from 'preact/hooks';
import { api, failureText } from '../client';
import { dateTimeText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { baseName } from '../paths';
import { refreshTouched } from '../refresh';
import { setState } from '../store';
import { CutName } from '../widgets/CutName';
import { Modal } from '../widgets/Modal';
import { MoveProgress } from '../move/MoveDialog';
import { useMovePoll } from '../move/poll';

export interface HistoryItem {
  path: string;
  size: number;
  ok: boolean;
  restored?: boolean;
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
  /** The run it records is still going on (its items are not all in their place yet). */
  running?: boolean;
  interrupted?: boolean;
}

const KIND_LABELS: Record<string, string> = {
  recycle: 'hist.recycle',
  delete: 'hist.delete',
  move: 'ctx.moveTitle',
  'move-back': 'mv.backBtn',
  merge: 'hist.merge',
};

/** What one entry's line names: the first item's name, then how many there were, where they went, the note. */
export function entryParts(e: HistoryEntry): { name: string; rest: string } {
  const items = Array.isArray(e.items) ? e.items : [];
  const name = items.length ? baseName(items[0].path) : '';
  let rest = items.length >= 2 ? ' ' + t('hist.andN', { count: items.length }) : '';
  if (e.target) rest += ' → ' + shownName(e.target);
  const note = e.undone != null ? t('hist.undone', { note: e.note, when: dateTimeText(e.undone) }) : e.note;
  return { name, rest: note ? `${rest} ${note}` : rest };
}

export function entryText(e: HistoryEntry): string {
  const { name, rest } = entryParts(e);
  return (shownName(name) + rest).trim();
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
      const items = entries?.find((e) => e.id === id)?.items ?? [];
      await refreshTouched({ items: items.filter((x) => x.ok).map((x) => x.path) });
    } catch (e) {
      setMessage(failureText(e));
      setState((s) => ({ tick: s.tick + 1 }));
    }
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
            class={e.undone != null ? 'hist-row cut-host undone' : 'hist-row cut-host'}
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
              <CutName name={entryParts(e).name} />
              <span class="hist-rest">{entryParts(e).rest}</span>
            </span>
            <span class="num">{sizeText(e.bytes)}</span>
            <span>
              {e.kind === 'recycle' && e.undone == null && !e.running && (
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
