import { signal } from '@preact/signals';
import { useState } from 'preact/hooks';
import { api } from '../client';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { refreshTouched } from '../refresh';
import { failHere, getState, setState, type Dialog } from '../store';
import { Modal } from '../widgets/Modal';
import { RichText } from '../widgets/RichText';
import { pickKeeper, rowPath, type DupeGroupView } from './logic';

export interface MergeRequest {
  kind: 'merge';
  keep: number;
  keepPath: string;
  dups: number[];
  dupPaths: string[];
  size: number;
}

/**
 * The copies merged in this page's life, for the scan they belong to. The finder's result in the
 * core lists their groups until the next search, which no longer finds them.
 */
export const mergedCopies = signal<{ scanId: number | null; ids: ReadonlySet<number> }>({
  scanId: null,
  ids: new Set(),
});

/** The groups that still hold copies to merge: a group whose unlocked copies were merged leaves. */
export function withoutMerged(groups: DupeGroupView[], scanId: number | null): DupeGroupView[] {
  const merged = mergedCopies.value;
  if (merged.scanId !== scanId || merged.ids.size === 0) return groups;
  return groups.filter((g) => {
    const locked = new Set(g.locked);
    const unlocked = g.rows.filter((r) => !locked.has(r.id));
    return !(unlocked.length >= 2 && unlocked.every((r) => merged.ids.has(r.id)));
  });
}

function noteMerged(ids: number[]) {
  const scanId = getState().scanId;
  const before = mergedCopies.value;
  const kept = before.scanId === scanId ? [...before.ids] : [];
  mergedCopies.value = { scanId, ids: new Set([...kept, ...ids]) };
}

/** What a merge of one group asks for: the unlocked copy with the shortest path stays. */
export function mergeRequest(g: DupeGroupView): MergeRequest | null {
  const locked = new Set(g.locked);
  const unlocked = g.rows.filter((r) => !locked.has(r.id));
  const keeper = unlocked.length >= 2 ? pickKeeper(unlocked, 'shortest') : null;
  if (!keeper) return null;
  const others = unlocked.filter((r) => r !== keeper);
  return {
    kind: 'merge',
    keep: keeper.id,
    keepPath: rowPath(keeper),
    dups: others.map((r) => r.id),
    dupPaths: others.map(rowPath),
    size: g.size,
  };
}

export function MergeButton({ group }: { group: DupeGroupView }) {
  const req = mergeRequest(group);
  if (!req) return null;
  return (
    <button
      type="button"
      class="btn btn-sm"
      title={t('dp.mergeTip')}
      data-testid="dp-merge"
      onClick={() => setState((s) => ({ dialog: { ...req, generation: s.scanId } }))}
    >
      {t('merge.btn')}
    </button>
  );
}

export function MergeDialog({ dialog }: { dialog: Dialog }) {
  const d = dialog as unknown as MergeRequest;
  const dups = Array.isArray(d.dups) ? d.dups : [];
  const paths = Array.isArray(d.dupPaths) ? d.dupPaths : [];
  const [busy, setBusy] = useState(false);
  const close = () => {
    if (!busy) setState({ dialog: null });
  };
  const merge = async () => {
    setBusy(true);
    try {
      const n = Number(
        await api.mergeHardlinks(d.keep, dups, (dialog.generation as number | null | undefined) ?? null),
      );
      void refreshTouched({ items: [d.keep, ...dups] });
      // Every copy of the group is now a name of the kept file, whether linked now or before.
      noteMerged([d.keep, ...dups]);
      // The freed figure follows the core's count of links made, never the number asked for.
      setState({
        dialog: null,
        toast: n > 0 ? t('merge.done', { n, count: n, size: sizeText(n * (d.size || 0)) }) : t('merge.none'),
        toastAction: null,
      });
    } catch (e) {
      setState({ dialog: null });
      failHere(e);
      // Copies merged before the one that stopped the run stay merged.
      void refreshTouched({ items: [d.keep, ...dups] });
    }
  };
  return (
    <Modal
      title={t('merge.ask', { count: dups.length + 1 })}
      wide
      onClose={close}
      onEnter={close}
      testid="merge-dialog"
    >
      <p>
        <RichText text={t('merge.text', { size: sizeText((d.size || 0) * dups.length) })} />
      </p>
      <p class="muted" data-testid="merge-dates">
        {t('merge.dates')}
      </p>
      <ul class="merge-list">
        <li>
          <b data-testid="merge-keep">{t('merge.keep', { path: shownName(d.keepPath ?? '') })}</b>
        </li>
        {paths.slice(0, 5).map((p) => (
          <li key={p} data-testid="merge-same">
            {t('merge.same', { p: shownName(p) })}
          </li>
        ))}
      </ul>
      <div class="modal-buttons">
        <button type="button" class="btn" data-autofocus disabled={busy} data-testid="merge-cancel" onClick={close}>
          {t('common.cancel')}
        </button>
        <button
          type="button"
          class="btn btn-primary"
          disabled={busy}
          data-testid="merge-go"
          onClick={() => void merge()}
        >
          {t('merge.btn')}
        </button>
      </div>
    </Modal>
  );
}
