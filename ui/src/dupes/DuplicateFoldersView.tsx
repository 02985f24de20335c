import { useState } from 'preact/hooks';
import { KeepButton } from '../advice/common';
import { api } from '../client';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { watchStore } from '../store';
import { RichText } from '../widgets/RichText';
import { FolderGlyph } from '../widgets/icons';
import { LIMITS, splitCommonPath, type DupFolderGroup, type DupFoldersStatus } from './logic';
import { addManyToBasket } from './ConfirmManyDialog';
import { RevealButton } from './common';
import { FolderGroupsView } from './FolderGroupsView';

export function DuplicateFoldersView() {
  const current = watchStore((s) => s.current);
  const scanId = watchStore((s) => s.scanId);
  const [ticked, setTicked] = useState<Set<number>>(new Set());

  return (
    <FolderGroupsView<DupFolderGroup, DupFoldersStatus>
      prefix="df"
      fetchStatus={api.dupFoldersStatus}
      pollMs={LIMITS.dupFoldersPollMs}
      askAgainOn={scanId}
      lead={
        <p class="df-intro">
          <RichText text={t('df.intro')} />
        </p>
      }
      startText={t('df.start')}
      againText={t('df.again')}
      onStart={() => {
        setTicked(new Set());
        return api.dupFoldersStart(current);
      }}
      progress={(status) => (
        <p class="dp-progress" data-testid="df-progress">
          {t('df.comparing', { done: sizeText(status.done), total: sizeText(status.total) })}
        </p>
      )}
      head={(status, groups) => (
        <>
          <div class="dp-headline" data-testid="df-save">
            {t('df.save', { size: sizeText(groups.reduce((s, g) => s + g.size * (g.folders.length - 1), 0)) })}
          </div>
          <div class="muted" data-testid="df-summary">
            {t('df.summary', { count: groups.length, secs: ((status.elapsedMs ?? 0) / 1000).toFixed(1) })}
          </div>
        </>
      )}
      groups={(groups) => {
        const sizeOf = new Map<number, number>();
        for (const g of groups) for (const f of g.folders) sizeOf.set(f.id, g.size);
        const tickedIds = [...ticked];
        const bytes = tickedIds.reduce((s, id) => s + (sizeOf.get(id) ?? 0), 0);
        return (
          <>
            <div class="dp-tickrow">
              <span class="muted">{t('df.tickNote')}</span>
              <span class="spacer" />
              <button
                class="btn btn-sm btn-primary"
                data-testid="df-add-checked"
                disabled={!ticked.size}
                onClick={() => addManyToBasket(tickedIds, bytes, false)}
              >
                {t('df.addChecked', { count: ticked.size })}
              </button>
              <KeepButton ids={tickedIds} kept={false} disabled={!ticked.size} />
            </div>
            {!groups.length && (
              <p class="muted" data-testid="df-none">
                {t('df.none')}
              </p>
            )}
            {groups.map((g, i) => (
              <FolderGroup
                key={i}
                group={g}
                ticked={ticked}
                onTick={(id) =>
                  setTicked((s) => {
                    const n = new Set(s);
                    if (n.has(id)) n.delete(id);
                    else n.add(id);
                    return n;
                  })
                }
              />
            ))}
          </>
        );
      }}
    />
  );
}

function FolderGroup({
  group,
  ticked,
  onTick,
}: {
  group: DupFolderGroup;
  ticked: Set<number>;
  onTick: (id: number) => void;
}) {
  const basket = watchStore((s) => s.basket);
  const runs = splitCommonPath(group.paths);
  return (
    <div class="df-group" data-testid="df-group">
      <div class="dp-group-head">
        <b>{t('df.copies', { count: group.folders.length })}</b>
        <span class="muted">{t('df.each', { size: sizeText(group.size), count: group.files })}</span>
        <span class="spacer" />
        <span class="dp-saves">{t('df.keepOne', { size: sizeText(group.size * (group.folders.length - 1)) })}</span>
      </div>
      {group.folders.map((f, k) => {
        const inBasket = basket.includes(f.id);
        const run = runs[k] ?? { head: '', middle: group.paths[k] ?? f.name, tail: '' };
        return (
          <label key={f.id} class="df-row" data-testid="df-row" data-id={f.id}>
            <input
              type="checkbox"
              checked={ticked.has(f.id)}
              disabled={inBasket}
              data-testid="df-tick"
              onChange={() => onTick(f.id)}
            />
            <FolderGlyph size={14} />
            <span class="dp-path" title={shownName(group.paths[k] ?? '')}>
              <bdi>
                {run.head && <span class="df-same">{shownName(run.head)}</span>}
                {run.middle && <span class="df-diff">{shownName(run.middle)}</span>}
                {run.tail && <span class="df-same">{shownName(run.tail)}</span>}
              </bdi>
            </span>
            {f.kept && <span class="badge">{t('df.kept')}</span>}
            {inBasket && (
              <span class="badge" data-testid="df-in-basket">
                {t('sg.inBasket')}
              </span>
            )}
            <RevealButton id={f.id} />
          </label>
        );
      })}
    </div>
  );
}
