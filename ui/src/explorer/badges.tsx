import { useState } from 'preact/hooks';
import { api } from '../client';
import { t } from '../i18n/runtime';
import { countText } from '../i18n/format';
import { shownName } from '../names';
import { failHere, setState } from '../store';
import { TagChip } from '../widgets/TagChip';
import type { Row } from './rows';

/**
 * A folder-type item the scan did not enter and that points nowhere is another file system
 * mounted there: the core records mount points like junctions, without a link target.
 */
export const isMountPoint = (r: Pick<Row, 'reparse' | 'isDir' | 'linkTarget'>) => r.reparse && r.isDir && !r.linkTarget;

export function MountBadge() {
  return (
    <span class="badge link-badge" title={t('list.mountTip')} data-testid="mount-badge">
      {t('list.mount')}
    </span>
  );
}

/** A link's chip; the narrow tree shows only its arrow and leaves the target to the tooltip. */
export function LinkBadge({ target, compact = false }: { target: string | null; compact?: boolean }) {
  if (target) {
    const shown = shownName(target);
    return (
      <span class="badge link-badge" title={t('list.linkTip', { target: shown })}>
        {compact ? t('list.link', { target: '' }).trim() || t('list.linkDir') : t('list.link', { target: shown })}
      </span>
    );
  }
  return (
    <span class="badge link-badge" title={t('list.linkDirTip')}>
      {t('list.linkDir')}
    </span>
  );
}

export function ExcludedBadge({ id }: { id: number }) {
  const [busy, setBusy] = useState(false);
  const run = async (e: Event) => {
    e.stopPropagation();
    setBusy(true);
    try {
      const n = await api.unexclude(id);
      setState((s) => ({
        tick: s.tick + 1,
        toast: t('excl.unexcluded', { n: countText(Number(n)) }),
        toastAction: null,
      }));
    } catch (err) {
      failHere(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <span
      class="badge excl-badge"
      title={t('excl.badgeTip')}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => e.stopPropagation()}
    >
      {t('excl.badgeLong')}
      <button class="link-btn" disabled={busy} onClick={run}>
        {busy ? t('excl.scanning') : t('excl.unexclude')}
      </button>
    </span>
  );
}

/** The marks and facts shown after an item's name; the tree shows a shorter set. */
export function Badges({ row, inTree }: { row: Row; inTree: boolean }) {
  return (
    <>
      <TagChip kind={row.tag} />
      {!inTree && row.pending && <span class="badge">{t('list.scanning')}</span>}
      {!inTree && row.denied && <span class="badge badge-warn">{t('list.denied')}</span>}
      {isMountPoint(row) ? (
        <MountBadge />
      ) : (
        row.reparse && (row.linkTarget || !inTree) && <LinkBadge target={row.linkTarget} compact={inTree} />
      )}
      {row.excluded &&
        (inTree ? (
          <span class="badge" title={t('excl.badgeTip')}>
            {t('excl.badge')}
          </span>
        ) : (
          <ExcludedBadge id={row.id} />
        ))}
      {!inTree && row.compressed && (
        <span class="badge" title={t('list.compressedTip')}>
          {t('list.compressed')}
        </span>
      )}
    </>
  );
}
