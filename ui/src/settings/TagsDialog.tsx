import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { dateTimeText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { sep } from '../paths';
import { setState, watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { Modal } from '../widgets/Modal';

interface Mark {
  path: string;
  kind: number;
  added: number;
  id: number | null;
  size: number | null;
}

export function splitMarkPath(path: string): { name: string; folder: string } {
  const at = path.lastIndexOf(sep());
  return at < 0 ? { name: path, folder: '' } : { name: path.slice(at + 1) || path, folder: path.slice(0, at) };
}

export function TagsDialog() {
  const tick = watchStore((s) => s.tick);
  const [marks, setMarks] = useState<Mark[]>([]);
  const [kind, setKind] = useState(1);
  const [error, setError] = useState<string | null>(null);
  // Removing a mark and its undo both raise the tick, so the list is asked for again.
  useEffect(() => {
    let live = true;
    api.tagList().then(
      (list) => live && setMarks(Array.isArray(list) ? list : []),
      () => live && setMarks([]),
    );
    return () => {
      live = false;
    };
  }, [tick]);
  const close = () => setState({ dialog: null });
  const remove = async (m: Mark) => {
    try {
      await api.removeTag(m.path);
    } catch (e) {
      setError(String(e));
      return;
    }
    setError(null);
    const name = splitMarkPath(m.path).name;
    setState((s) => ({
      tick: s.tick + 1,
      toast: t(m.kind === 1 ? 'tags.unkept' : 'tags.unmarked', { name }),
      toastAction: {
        label: t('common.undo'),
        run: () => {
          setState({ toast: null, toastAction: null });
          api.setTagPath(m.path, m.kind).then(
            () => setState((st) => ({ tick: st.tick + 1 })),
            (e) => setState({ error: String(e) }),
          );
        },
      },
    }));
  };
  const shown = marks.filter((m) => m.kind === kind);
  const count = (k: number) => marks.filter((m) => m.kind === k).length;
  return (
    <Modal title={t('set.tags')} onClose={close} wide testid="tags-dialog">
      <div class="seg" role="radiogroup" aria-label={t('tags.which')}>
        {[1, 2].map((k) => (
          <label key={k} class={k === kind ? 'on' : undefined}>
            <input
              type="radio"
              name="tags-kind"
              checked={k === kind}
              data-testid={`tags-kind-${k}`}
              onChange={() => setKind(k)}
            />
            {t(k === 1 ? 'tags.keepN' : 'tags.reviewN', { n: count(k) })}
          </label>
        ))}
      </div>
      <p class="muted">{t('tags.note')}</p>
      {error && (
        <div class="set-error" role="alert" data-testid="tags-error">
          {error}
        </div>
      )}
      {shown.length === 0 && (
        <p class="muted" data-testid="tags-none">
          {t('tags.none')}
        </p>
      )}
      <ul class="tags-list" data-testid="tags-list">
        {shown.map((m) => {
          const { name, folder } = splitMarkPath(m.path);
          return (
            <li key={m.path} class="tags-row" data-testid="tags-row" data-path={m.path} title={m.path}>
              <Icon name={m.kind === 1 ? 'lock' : 'flag'} />
              <span class="tags-where">
                <b>{name}</b> <span class="muted">{folder}</span>
              </span>
              {m.id !== null && m.size !== null ? (
                <span>{sizeText(m.size)}</span>
              ) : (
                <span class="muted">{t('tags.outside')}</span>
              )}
              <span class="muted">{dateTimeText(m.added)}</span>
              <button
                class="btn btn-sm"
                onClick={() => api.revealPath(m.path).catch((e) => setState({ error: String(e) }))}
              >
                {t('common.openFolder')}
              </button>
              <button class="btn btn-sm btn-quiet" data-testid="tags-remove" onClick={() => void remove(m)}>
                {t(m.kind === 1 ? 'tags.unkeep' : 'tags.unmark')}
              </button>
            </li>
          );
        })}
      </ul>
      <div class="modal-buttons">
        <button class="btn btn-primary" data-testid="tags-done" onClick={close}>
          {t('common.done')}
        </button>
      </div>
    </Modal>
  );
}
