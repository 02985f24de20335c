import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type NodeInfo } from '../client';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import {
  addToBasket,
  copyPathsToClipboard,
  copyRowsToClipboard,
  failHere,
  requestDelete,
  setState,
  setTagFor,
  takeOutOfBasket,
  watchStore,
} from '../store';
import { MoveMenuEntries } from '../move/MenuEntries';
import { Icon } from '../widgets/icons';
import { panel } from './slots';

export function menuPosition(x: number, y: number, w: number, h: number) {
  return { left: Math.max(0, Math.min(x, w - 230)), top: Math.max(0, Math.min(y, h - 450)) };
}

export function ContextMenu() {
  const menu = watchStore((s) => s.menu);
  const basket = watchStore((s) => s.basket);
  const box = useRef<HTMLDivElement>(null);

  const ids = menu?.ids ?? [];
  const single = ids.length === 1;
  // Entries that depend on what the one item is wait for its facts.
  const [info, setInfo] = useState<NodeInfo | null>(null);
  const one = single ? ids[0] : null;
  useEffect(() => {
    setInfo(null);
    if (one === null) return;
    let gone = false;
    api.nodeInfo(one).then(
      (r) => !gone && setInfo(r),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [menu, one]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setState({ menu: null });
    const down = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        close();
      }
    };
    window.addEventListener('mousedown', down, true);
    window.addEventListener('keydown', key, true);
    window.addEventListener('blur', close);
    return () => {
      window.removeEventListener('mousedown', down, true);
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('blur', close);
    };
  }, [menu]);

  if (!menu) return null;
  const pos = menuPosition(menu.x, menu.y, window.innerWidth, window.innerHeight);
  const run = (fn: () => unknown) => () => {
    setState({ menu: null });
    void fn();
  };
  const allInBasket = ids.length > 0 && ids.every((id) => basket.includes(id));
  const toast = (text: string) => setState({ toast: text, toastAction: null });

  const copyPath = async () => {
    if (!single) return copyPathsToClipboard(ids);
    try {
      toast(t('ctx.copiedPath', { p: shownName(await api.copyPath(ids[0])) }));
    } catch (e) {
      failHere(e);
    }
  };
  const refresh = async () => {
    try {
      const n = await api.refreshFolder(ids[0]);
      setState((s) => ({ tick: s.tick + 1, toast: t('ctx.refreshed', { count: Number(n) }), toastAction: null }));
    } catch (e) {
      failHere(e);
    }
  };

  return (
    <div
      ref={box}
      class="menu ctx-menu"
      role="menu"
      style={{ left: `${pos.left}px`, top: `${pos.top}px` }}
      data-testid="context-menu"
    >
      {ids.length > 1 && <div class="menu-head muted">{t('ctx.selected', { count: ids.length })}</div>}
      {panel('explain') && (
        <button
          class="menu-item strong"
          role="menuitem"
          disabled={!single}
          data-testid="ctx-what"
          onClick={run(() => setState({ explain: ids[0] }))}
        >
          {t('ctx.what')}
        </button>
      )}
      {panel('explain') && <hr />}
      <button
        class="menu-item"
        role="menuitem"
        disabled={!single}
        data-testid="ctx-open"
        onClick={run(() => api.openItem(ids[0]).catch(failHere))}
      >
        {t('ctx.open')}
      </button>
      <button
        class="menu-item"
        role="menuitem"
        disabled={!single}
        data-testid="ctx-reveal"
        onClick={run(() => api.revealItem(ids[0]).catch(failHere))}
      >
        {t('ctx.reveal')}
      </button>
      <button
        class="menu-item"
        role="menuitem"
        title={t('ctx.copyTip')}
        data-testid="ctx-copy"
        onClick={run(() => copyRowsToClipboard(ids))}
      >
        {t('ctx.copy')}
        <span class="key-hint">Ctrl+C</span>
      </button>
      <button class="menu-item" role="menuitem" data-testid="ctx-copy-path" onClick={run(copyPath)}>
        {single ? t('ctx.copyPath') : t('ctx.copyPaths', { count: ids.length })}
      </button>
      <hr />
      {single && info?.id === ids[0] && info.isDir && !info.reparse && (
        <button class="menu-item" role="menuitem" data-testid="ctx-refresh" onClick={run(refresh)}>
          {t('ctx.refresh')}
        </button>
      )}
      {single && info?.id === ids[0] && <MoveMenuEntries info={info} run={run} />}
      {allInBasket ? (
        <button class="menu-item" role="menuitem" data-testid="ctx-take-out" onClick={run(() => takeOutOfBasket(ids))}>
          {t('ctx.takeOut')}
        </button>
      ) : (
        <button class="menu-item" role="menuitem" data-testid="ctx-add" onClick={run(() => addToBasket(ids))}>
          {t('basket.add')}
        </button>
      )}
      <hr />
      <button
        class="menu-item"
        role="menuitem"
        title={t('ctx.keepTip')}
        data-testid="ctx-keep"
        onClick={run(() => setTagFor(ids, 1))}
      >
        <Icon name="lock" />
        {t('ctx.keep')}
      </button>
      <button
        class="menu-item"
        role="menuitem"
        title={t('ctx.reviewTip')}
        data-testid="ctx-review"
        onClick={run(() => setTagFor(ids, 2))}
      >
        <Icon name="flag" />
        {t('ctx.review')}
      </button>
      <button class="menu-item" role="menuitem" data-testid="ctx-unmark" onClick={run(() => setTagFor(ids, 0))}>
        {t('tags.unmark')}
      </button>
      <hr />
      <button class="menu-item danger" role="menuitem" data-testid="ctx-delete" onClick={run(() => requestDelete(ids))}>
        {t('ctx.delete')}
      </button>
    </div>
  );
}
