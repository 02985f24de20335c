import { countText, dateTimeText, shareText, sizeText } from '../../i18n/format';
import { t } from '../../i18n/runtime';
import { shownName } from '../../names';
import { onDiskOffered } from '../../platform';
import { watchStore } from '../../store';
import { FolderGlyph } from '../../widgets/icons';

/** Facts of the current folder from the store's folder record; empty until its first answer. */
export function SummaryBar() {
  const folder = watchStore((s) => s.folder);
  const mode = watchStore((s) => s.mode);
  const info = folder?.info;
  if (!info) return <div class="summary-bar" aria-label={t('sum.label')} data-testid="summary-bar" />;
  const name = shownName(info.name);
  return (
    <div class="summary-bar" aria-label={t('sum.label')} data-testid="summary-bar">
      <FolderGlyph open />
      <b class="sum-name" title={name}>
        {name}
      </b>
      <span>
        {t('col.size')} <strong>{sizeText(info.size)}</strong>
      </span>
      {onDiskOffered(mode) && (
        <span>
          {t('metric.alloc')} {sizeText(info.alloc)}
        </span>
      )}
      <span>
        {t('common.files')} {countText(info.files)}
      </span>
      {mode === 'advanced' && (
        <span>
          {t('common.folders')} {countText(info.dirs)}
        </span>
      )}
      <span>
        {t('sum.modified')} {dateTimeText(info.mtime)}
      </span>
      {folder.top5Sum !== null && folder.top5Whole !== null && (folder.total ?? 0) > 5 && folder.top5Whole > 0 && (
        <span title={t('sum.top5Tip')} data-testid="sum-top5">
          {t('sum.top5')} <b>{shareText(folder.top5Sum, folder.top5Whole)}</b>
        </span>
      )}
    </div>
  );
}
