import type { NodeInfo } from '../client';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { setState, watchStore } from '../store';

/** The move, move-back and compress entries of the item menu, for the one item it was opened on. */
export function MoveMenuEntries({ info, run }: { info: NodeInfo; run: (fn: () => unknown) => () => void }) {
  const mode = watchStore((s) => s.mode);
  const id = info.id;
  const folder = info.isDir && !info.reparse;
  const link = info.reparse && !!info.linkTarget;
  // The dialog acts on the item as the scan shown now knows it.
  const open = (dialog: Record<string, unknown>) =>
    run(() => setState((s) => ({ dialog: { ...dialog, generation: s.scanId } as never })));
  return (
    <>
      {folder && (
        <button
          class="menu-item"
          role="menuitem"
          title={t('ctx.moveTip')}
          data-testid="ctx-move"
          onClick={open({ kind: 'move', id })}
        >
          {t('ctx.move')}
        </button>
      )}
      {link && (
        <button
          class="menu-item"
          role="menuitem"
          title={t('ctx.movedTo', { link: shownName(info.linkTarget ?? '') })}
          data-testid="ctx-move-back"
          onClick={open({ kind: 'move', id, back: true })}
        >
          {t('ctx.moveBack')}
        </button>
      )}
      {folder && mode === 'advanced' && info.canCompress === false && (
        // Where the file system cannot compress, the entry stays in its place and says why.
        <>
          <button
            class="menu-item"
            role="menuitem"
            disabled
            title={t('ctx.compressNo')}
            aria-describedby="ctx-compress-why"
            data-testid="ctx-compress"
          >
            {info.compressed ? t('ctx.uncompress') : t('ctx.compress')}
          </button>
          <div id="ctx-compress-why" class="menu-note" data-testid="ctx-compress-why">
            {t('ctx.compressNo')}
          </div>
        </>
      )}
      {folder && mode === 'advanced' && info.canCompress !== false && (
        <button
          class="menu-item"
          role="menuitem"
          title={t('ctx.compressTip')}
          data-testid="ctx-compress"
          onClick={open({ kind: 'compress', id, name: info.name, on: !info.compressed })}
        >
          {info.compressed ? t('ctx.uncompress') : t('ctx.compress')}
        </button>
      )}
    </>
  );
}
