import { useState } from 'preact/hooks';
import { api } from '../client';
import { categoryColor } from '../explorer/palette';
import { RiskChip } from '../advice/common';
import { addButtonState, BasketToggleButton, KeepButton, UndoAddButton } from '../filter/basketButtons';
import { dateText, sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { addToBasket, setState, watchStore, type Dialog } from '../store';
import { Icon, FolderGlyph } from '../widgets/icons';
import { Modal } from '../widgets/Modal';
import { TagChip } from '../widgets/TagChip';
import { barFraction, measuredBytes, type IdRowsPage, type ListRow } from './logic';

export function ShareBar({ value, max, color }: { value: number; max: number; color: string }) {
  const f = barFraction(value, max);
  return (
    <span class="an-bar" data-testid="share-bar">
      {f > 0 && <span class="an-bar-fill" style={{ width: `${(f * 100).toFixed(2)}%`, background: color }} />}
    </span>
  );
}

export const openMenu = (e: MouseEvent, id: number) => {
  e.preventDefault();
  setState({ menu: { x: e.clientX, y: e.clientY, ids: [id] } });
};

export function RevealButton({ id }: { id: number }) {
  return (
    <button
      class="icon-btn"
      title={t('ctx.reveal')}
      aria-label={t('ctx.reveal')}
      data-testid="an-reveal"
      onClick={(e) => {
        e.stopPropagation();
        api.revealItem(id).catch((err) => setState({ toast: String(err), toastAction: null }));
      }}
    >
      <Icon name="reveal" />
    </button>
  );
}

function Dot({ cat }: { cat: number }) {
  return <span class="an-dot" style={{ background: categoryColor(cat) }} />;
}

function NameWithTag({ row }: { row: ListRow }) {
  return (
    <span class="an-name">
      {shownName(row.name)}
      <TagChip kind={row.tag || (row.kept ? 1 : 0)} />
    </span>
  );
}

export function RankedFileList({ rows, measure = 'size' }: { rows: ListRow[]; measure?: 'alloc' | 'size' }) {
  return (
    <ol class="an-ranked" data-testid="ranked-list">
      {rows.map((r, i) => (
        <li key={r.id} class="an-rrow" data-testid="ranked-row" data-id={r.id} onContextMenu={(e) => openMenu(e, r.id)}>
          <span class="an-rank muted">{i + 1}</span>
          <Dot cat={r.cat} />
          <span class="an-cell-main">
            <NameWithTag row={r} />
            <span class="muted an-folder">{r.folder}</span>
          </span>
          <span class="muted an-date">{dateText(r.mtime)}</span>
          <span class="an-size">{sizeText(measuredBytes(r, measure))}</span>
          <RevealButton id={r.id} />
          <BasketToggleButton id={r.id} stop />
          <KeepButton ids={[r.id]} kept={r.tag === 1 || r.kept} />
        </li>
      ))}
    </ol>
  );
}

export function ItemListSection({
  title,
  hint,
  list,
  showWhy,
  review,
  testid,
}: {
  title: string;
  hint: string;
  list: IdRowsPage<ListRow & { why?: string }>;
  showWhy?: boolean;
  review?: boolean;
  testid: string;
}) {
  const [open, setOpen] = useState(true);
  const basket = watchStore((s) => s.basket);
  const state = addButtonState(list.ids, basket, t('an.addAll'));
  const more = list.total - list.rows.length;
  const add = () => {
    const ids = state.toAdd ?? [];
    if (!ids.length) return;
    if (review) setState({ dialog: { kind: 'confirm-empty', ids, count: ids.length }, menu: null });
    else void addToBasket(ids);
  };
  return (
    <section class="an-section" data-testid={testid}>
      <div class="an-section-head">
        <button
          class="icon-btn an-chevron"
          title={open ? t('common.collapse') : t('sg.toggleOpen')}
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          <span class={open ? 'chev open' : 'chev'}>
            <Icon name="chevron" size={14} />
          </span>
        </button>
        <b>{title}</b>
        <span class="muted" data-testid="section-count">
          {t('sg.countOnly', { count: list.total })}
        </span>
        {review && <RiskChip risk="review" />}
        {list.bytes > 0 && <span class="muted">{t('sb.total', { size: sizeText(list.bytes) })}</span>}
        {state.inBasket.length > 0 && (
          <span class="muted" data-testid="section-in-basket">
            {t('an.inBasket', { count: state.inBasket.length })}
          </span>
        )}
        <span class="spacer" />
        <button class="btn btn-sm" disabled={state.disabled} data-testid="section-add" onClick={add}>
          {state.text}
        </button>
        <UndoAddButton ids={state.inBasket} all={state.disabled && state.inBasket.length > 0} />
      </div>
      <p class="muted an-hint">{hint}</p>
      {open && (
        <div class="an-items">
          {list.rows.map((r) => (
            <div
              key={r.id}
              class="an-item"
              data-testid="section-row"
              data-id={r.id}
              onContextMenu={(e) => openMenu(e, r.id)}
            >
              {r.isDir ? <FolderGlyph /> : <Dot cat={r.cat} />}
              <span class="an-cell-main">
                <NameWithTag row={r} />
                <span class="muted an-folder">{r.folder}</span>
                {showWhy && r.why && <span class="an-why">{r.why}</span>}
              </span>
              {!r.isDir && <span class="an-size">{sizeText(r.size)}</span>}
              <RevealButton id={r.id} />
            </div>
          ))}
          {more > 0 && (
            <p class="muted" data-testid="section-more">
              {t('an.more', { count: more })}
            </p>
          )}
        </div>
      )}
    </section>
  );
}

export function ConfirmEmptyFoldersDialog({ dialog }: { dialog: Dialog }) {
  const ids = (dialog.ids as number[]) ?? [];
  const count = Number(dialog.count ?? ids.length);
  const close = () => setState({ dialog: null });
  return (
    <Modal title={t('empty.ask', { count })} onClose={close} onEnter={close} testid="confirm-empty">
      <p>{t('empty.text')}</p>
      <p class="muted">{t('empty.hint')}</p>
      <div class="modal-buttons">
        <button class="btn" data-autofocus data-testid="empty-not-now" onClick={close}>
          {t('empty.notNow')}
        </button>
        <button
          class="btn btn-primary"
          data-testid="empty-all"
          onClick={() => {
            close();
            void addToBasket(ids);
          }}
        >
          {t('empty.all')}
        </button>
      </div>
    </Modal>
  );
}
