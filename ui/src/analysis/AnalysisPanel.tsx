import { t } from '../i18n/runtime';
import { setState, watchStore } from '../store';
import { shownSub, subTabs } from './logic';
import { AgesView, HiddenSpaceView, LongPathsView, OwnersView, SmallStuffView, TopFilesView, TypesView } from './views';
import '../widgets/subtabs.css';
import './analysis.css';

/** The explorer's analysis tab: the current folder from one angle at a time. */
export function AnalysisPanel() {
  const sub = watchStore((s) => s.analysisSub);
  const mode = watchStore((s) => s.mode);
  const folder = watchStore((s) => s.current);
  const shown = shownSub(sub, mode);
  return (
    <div class="subtab-page analysis" data-testid="analysis-panel">
      <div role="tablist" class="seg sub-tabs" data-testid="an-tabs">
        {subTabs(mode).map((x) => (
          <button
            key={x.id}
            role="tab"
            aria-selected={sub === x.id}
            class={sub === x.id ? 'on' : ''}
            data-testid={`an-tab-${x.id}`}
            onClick={() => setState({ analysisSub: x.id })}
          >
            {t(x.key)}
          </button>
        ))}
      </div>
      <div class="subtab-body an-body" key={shown}>
        {shown === 'types' ? (
          <TypesView folder={folder} />
        ) : shown === 'ages' ? (
          <AgesView folder={folder} />
        ) : shown === 'top' ? (
          <TopFilesView folder={folder} />
        ) : shown === 'small' ? (
          <SmallStuffView folder={folder} />
        ) : shown === 'long' ? (
          <LongPathsView folder={folder} />
        ) : shown === 'owners' ? (
          <OwnersView folder={folder} />
        ) : (
          <HiddenSpaceView />
        )}
      </div>
    </div>
  );
}
