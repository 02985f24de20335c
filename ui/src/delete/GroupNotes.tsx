import { useState } from 'preact/hooks';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { sep } from '../paths';
import { Icon } from '../widgets/icons';
import { groupByReason } from './logic';

const PATHS_SHOWN = 3;

type Kind = 'blocked' | 'warn' | 'failed';
const TITLES: Record<Kind, string> = { blocked: 'grp.blocked', warn: 'grp.warn', failed: 'grp.failed' };

/** One note per reason: the items that share it, the folder they lie in, a few of their paths. */
export function GroupNotes({ items, kind }: { items: { path: string; reason: string }[]; kind: Kind }) {
  return (
    <>
      {groupByReason(items).map((g) => (
        <GroupNote key={g.reason} kind={kind} reason={g.reason} paths={g.items.map((x) => x.path)} folder={g.folder} />
      ))}
    </>
  );
}

function GroupNote({ kind, reason, paths, folder }: { kind: Kind; reason: string; paths: string[]; folder: string }) {
  const [all, setAll] = useState(false);
  const shown = all ? paths : paths.slice(0, PATHS_SHOWN);
  return (
    <div class={kind === 'warn' ? 'grp-note grp-warn' : 'grp-note grp-block'} data-testid={`grp-${kind}`}>
      <Icon name={kind === 'warn' ? 'warning' : 'shield'} size={14} />
      <div class="grp-body">
        <div>
          <b>
            {t(TITLES[kind], { count: paths.length })}
            {folder && t('common.paren', { x: shownName(folder) + sep() + '…' })}
          </b>
          {t('common.colon')}
          <span data-testid="grp-reason">{reason}</span>
        </div>
        <ul class={all ? 'grp-paths grp-all' : 'grp-paths'}>
          {shown.map((p, i) => (
            <li key={i} data-testid="grp-path">
              {shownName(p)}
            </li>
          ))}
        </ul>
        {paths.length > PATHS_SHOWN && (
          <button type="button" class="link-btn" data-testid="grp-expand" onClick={() => setAll(!all)}>
            {all ? t('common.collapse') : t('grp.expand', { n: paths.length })}
          </button>
        )}
      </div>
    </div>
  );
}
