import { t } from '../i18n/runtime';
import { addToBasket, setTagFor, takeOutOfBasket, watchStore } from '../store';
import { Icon } from '../widgets/icons';

export interface AddState {
  text: string;
  disabled: boolean;
  /** null: not loaded, the caller fetches the ids at click time. */
  toAdd: number[] | null;
  inBasket: number[];
}

export function addButtonState(ids: number[] | null, basket: number[], label: string): AddState {
  if (!ids || !ids.length) return { text: label, disabled: !!ids, toAdd: ids, inBasket: [] };
  const have = new Set(basket);
  const out = ids.filter((id) => !have.has(id));
  const inBasket = ids.filter((id) => have.has(id));
  if (!inBasket.length) return { text: label, disabled: false, toAdd: ids, inBasket };
  if (!out.length) return { text: t('basket.allAdded'), disabled: true, toAdd: [], inBasket };
  return { text: t('basket.addRest', { count: out.length }), disabled: false, toAdd: out, inBasket };
}

/**
 * Puts one item in the basket or takes it out. In rows that repeat it (`icon`), it is an icon
 * whose words are its accessible name and tooltip, so the row's name keeps the width.
 */
export function BasketToggleButton({
  id,
  label,
  stop,
  icon,
}: {
  id: number;
  label?: string;
  stop?: boolean;
  icon?: boolean;
}) {
  const inBasket = watchStore((s) => s.basket.includes(id));
  const text = inBasket ? t('basket.inTake') : (label ?? t('basket.add'));
  const cls = icon ? 'icon-btn basket-icon' : 'btn btn-sm';
  return (
    <button
      class={inBasket ? `${cls} in-basket` : cls}
      title={inBasket ? t('basket.inTip') : icon ? text : undefined}
      aria-label={icon ? text : undefined}
      aria-pressed={icon ? inBasket : undefined}
      data-testid="basket-toggle"
      onClick={(e) => {
        if (stop) e.stopPropagation();
        if (inBasket) takeOutOfBasket([id]);
        else void addToBasket([id]);
      }}
    >
      {icon ? <Icon name={inBasket ? 'basketIn' : 'basket'} /> : text}
    </button>
  );
}

export function UndoAddButton({ ids, all }: { ids: number[]; all: boolean }) {
  if (!ids.length) return null;
  return (
    <button
      class="btn btn-sm btn-quiet"
      aria-label={t('basket.cancelGroup')}
      data-testid="undo-add"
      onClick={() => takeOutOfBasket(ids)}
    >
      {all ? t('common.cancel') : t('basket.cancelN', { count: ids.length })}
    </button>
  );
}

export function KeepButton({
  ids,
  kept,
  disabled,
}: {
  ids: number[] | (() => Promise<number[]> | number[]);
  kept: boolean;
  disabled?: boolean;
}) {
  return (
    <button
      class={kept ? 'icon-btn keep-btn on' : 'icon-btn keep-btn'}
      aria-label={kept ? t('tags.unkeep') : t('ctx.keep')}
      title={kept ? t('basket.keptTip') : t('basket.keepTip')}
      aria-pressed={kept}
      disabled={disabled}
      data-testid="keep-button"
      onClick={async (e) => {
        e.stopPropagation();
        const list = typeof ids === 'function' ? await ids() : ids;
        if (kept) await setTagFor(list, 0, 1);
        else await setTagFor(list, 1, 0);
      }}
    >
      <Icon name="lock" />
    </button>
  );
}
