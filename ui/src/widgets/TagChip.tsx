import { t } from '../i18n/runtime';
import { Icon } from './icons';

export function TagChip({ kind }: { kind: number }) {
  if (kind === 1)
    return (
      <span class="badge tag-chip tag-keep" title={t('tag.keepTip')} data-testid="tag-keep">
        <Icon name="lock" size={12} />
        {t('tag.keep')}
      </span>
    );
  if (kind === 2)
    return (
      <span class="badge tag-chip tag-review" title={t('tag.reviewTip')} data-testid="tag-review">
        <Icon name="flag" size={12} />
        {t('tag.review')}
      </span>
    );
  return null;
}
