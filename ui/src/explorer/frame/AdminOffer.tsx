import { api } from '../../client';
import { t } from '../../i18n/runtime';
import { watchStore } from '../../store';
import { Icon } from '../../widgets/icons';

/** Reopens the program with administrator rights; hidden where the platform cannot elevate. */
export function AdminOffer({ compact = false, quiet = false }: { compact?: boolean; quiet?: boolean }) {
  const elevated = watchStore((s) => s.elevated);
  const canElevate = watchStore((s) => s.canElevate);
  const root = watchStore((s) => s.root);
  if (elevated || !canElevate) return null;
  const go = () => api.restartAsAdmin(root).catch((e) => console.warn(`restart as admin: ${e}`));
  if (quiet)
    return (
      <button class="link-btn admin-quiet" title={t('scan.adminTip')} data-testid="admin-offer" onClick={go}>
        {t('scan.adminQuiet')}
      </button>
    );
  return (
    <button
      class={compact ? 'btn btn-sm admin-btn' : 'btn admin-btn'}
      title={t('scan.adminTip')}
      data-testid="admin-offer"
      onClick={go}
    >
      <Icon name="shield" />
      {t('scan.admin')}
    </button>
  );
}
