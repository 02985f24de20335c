import { t } from '../../i18n/runtime';
import { shownName } from '../../names';
import { splitPath } from '../../paths';
import { goBack, goForward, goUp, navigateTo, openScan, setState, watchStore } from '../../store';
import { Icon } from '../../widgets/icons';
import { panel } from '../slots';

/** Each name of the chain shown as it stands, however long: the crumb cuts it with an ellipsis. */
export function Breadcrumbs() {
  const root = watchStore((s) => s.root);
  const chain = watchStore((s) => s.folder?.ancestors) ?? [];
  if (!root) return null;
  const segs = splitPath(root);
  const outside = segs.slice(0, -1);
  const rootLabel = segs[segs.length - 1] ?? root;
  return (
    <nav class="crumbs" aria-label={t('top.path')} data-testid="breadcrumbs">
      {outside.map((s, i) => (
        <span key={`o${i}`} class="crumb-outside muted" title={t('top.outside')}>
          {shownName(s)}
          <Icon name="chevron" size={12} />
        </span>
      ))}
      {chain.map((a, i) => {
        const last = i === chain.length - 1;
        const label = shownName(i === 0 ? rootLabel : a.name);
        return (
          <span key={a.id} class={last ? 'crumb-wrap last' : 'crumb-wrap'}>
            {i > 0 && <Icon name="chevron" size={12} />}
            <button
              class={last ? 'crumb current' : 'crumb'}
              disabled={last}
              title={label}
              data-testid="crumb"
              onClick={() => navigateTo(a.id)}
            >
              {label}
            </button>
          </span>
        );
      })}
    </nav>
  );
}

// The name search box plugs in from the filter's folder.
function SearchSlot() {
  const View = panel('search-box');
  return View ? <View /> : null;
}

export function TopBar() {
  const histIndex = watchStore((s) => s.histIndex);
  const histLen = watchStore((s) => s.history.length);
  const current = watchStore((s) => s.current);
  const root = watchStore((s) => s.root);
  const running = watchStore((s) => !!s.progress && !s.progress.done);
  return (
    <header class="top-bar" data-testid="top-bar">
      <div class="nav-group">
        <button
          class="icon-btn"
          title={t('top.home')}
          aria-label={t('top.home')}
          data-testid="top-home"
          onClick={() => setState({ view: 'home' })}
        >
          <Icon name="home" />
        </button>
        <span class="divider" />
        <button
          class="icon-btn"
          title={t('top.back')}
          aria-label={t('top.back')}
          data-testid="top-back"
          disabled={histIndex <= 0}
          onClick={goBack}
        >
          <Icon name="back" />
        </button>
        <button
          class="icon-btn"
          title={t('top.fwd')}
          aria-label={t('top.fwd')}
          data-testid="top-fwd"
          disabled={histIndex >= histLen - 1}
          onClick={goForward}
        >
          <Icon name="forward" />
        </button>
        <button
          class="icon-btn"
          title={t('top.up')}
          aria-label={t('top.up')}
          data-testid="top-up"
          disabled={current === 0}
          onClick={() => void goUp()}
        >
          <Icon name="up" />
        </button>
      </div>
      <Breadcrumbs />
      <span class="spacer" />
      <SearchSlot />
      <button
        class="btn"
        title={t('top.rescan')}
        data-testid="top-rescan"
        disabled={!root || running}
        onClick={() => root && void openScan(root)}
      >
        <Icon name="refresh" />
        {t('top.rescan')}
      </button>
      <button
        class="btn btn-quiet"
        title={t('top.settingsTip')}
        data-testid="top-settings"
        onClick={() => setState({ dialog: { kind: 'settings' } })}
      >
        <Icon name="gear" />
        {t('top.settings')}
      </button>
    </header>
  );
}
