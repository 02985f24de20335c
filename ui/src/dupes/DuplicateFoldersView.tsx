import { useEffect, useRef, useState } from 'preact/hooks';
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
import { RevealButton, startFailed } from './common';

export function DuplicateFoldersView() {
  const current = watchStore((s) => s.current);
  const scanId = watchStore((s) => s.scanId);
  const [status, setStatus] = useState<DupFoldersStatus | null>(null);
  const [ticked, setTicked] = useState<Set<number>>(new Set());
  const live = useRef({ gone: false, asked: 0 });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const ask = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const n = ++live.current.asked;
    api.dupFoldersStatus().then(
      (s: DupFoldersStatus | null) => {
        if (live.current.gone || n !== live.current.asked) return;
        setStatus(s ?? null);
        if (s?.running) timer.current = setTimeout(ask, LIMITS.dupFoldersPollMs);
      },
      () => {
        if (!live.current.gone && n === live.current.asked) setStatus(null);
      },
    );
  };

  useEffect(() => {
    live.current.gone = false;
    ask();
    return () => {
      live.current.gone = true;
      if (timer.current) clearTimeout(timer.current);
    };
  }, [scanId]);

  const start = () => {
    setTicked(new Set());
    api.dupFoldersStart(current).then(() => !live.current.gone && ask(), startFailed);
  };

  const running = !!status?.running;
  const result = !running ? (status?.result ?? null) : null;
  const groups = result ?? [];
  const sizeOf = new Map<number, number>();
  for (const g of groups) for (const f of g.folders) sizeOf.set(f.id, g.size);
  const tickedIds = [...ticked];
  const bytes = tickedIds.reduce((s, id) => s + (sizeOf.get(id) ?? 0), 0);
  const save = groups.reduce((s, g) => s + g.size * (g.folders.length - 1), 0);

  return (
    <div class="dp-view" data-testid="df-view">
      <div class="dp-options">
        <p class="df-intro">
          <RichText text={t('df.intro')} />
        </p>
        <span class="spacer" />
        <button class="btn btn-primary" data-testid="df-start" disabled={running} onClick={start}>
          {status?.result ? t('df.again') : t('df.start')}
        </button>
      </div>
      {running && (
        <p class="dp-progress" data-testid="df-progress">
          {t('df.comparing', { done: sizeText(status!.done), total: sizeText(status!.total) })}
        </p>
      )}
      {result && (
        <>
          <div class="dp-result-head">
            <div>
              <div class="dp-headline" data-testid="df-save">
                {t('df.save', { size: sizeText(save) })}
              </div>
              <div class="muted" data-testid="df-summary">
                {t('df.summary', { count: groups.length, secs: ((status!.elapsedMs ?? 0) / 1000).toFixed(1) })}
              </div>
            </div>
          </div>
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
      )}
    </div>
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
