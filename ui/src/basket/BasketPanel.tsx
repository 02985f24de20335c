import { useEffect, useState } from 'preact/hooks';
import { ItemLine, sharedWorthNoting, SuggestionsCallout, type ListRow } from '../advice/common';
import { api, failureText } from '../client';
import { sizeText } from '../i18n/format';
import { t } from '../i18n/runtime';
import { clearBasket, removeFromBasket, requestDelete, setState, watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { RichText } from '../widgets/RichText';

export interface Summary {
  ids: number[];
  total: number;
  rows: ListRow[];
}

export interface Honest {
  ready: boolean;
  total: number;
  freed: number;
  shared: number;
  estimated: boolean;
  checked: number;
  toCheck: number;
}

const HONEST_POLL_MS = 700;
const HONEST_MAX = 120;

export function BasketPanel() {
  const basket = watchStore((s) => s.basket);
  const tick = watchStore((s) => s.tick);
  const planning = watchStore((s) => s.planning);
  const [summary, setSummary] = useState<Summary | null>(null);
  const [honest, setHonest] = useState<Honest | null>(null);
  // Shown only while no summary came at all: a basket with items never reads as empty.
  const [failed, setFailed] = useState<string | null>(null);

  useEffect(() => {
    setHonest(null);
    if (!basket.length) {
      setSummary(null);
      return;
    }
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let asked = 0;
    api.basketSummary(basket).then(
      (r) => {
        if (gone || !r) return;
        setSummary(r as unknown as Summary);
        setFailed(null);
      },
      (e) => !gone && setFailed(failureText(e)),
    );
    const poll = () => {
      asked++;
      api.basketHonest(basket).then(
        (r: Honest) => {
          if (gone || !r) return;
          if (r.ready) setHonest(r);
          else if (asked < HONEST_MAX) timer = setTimeout(poll, HONEST_POLL_MS);
        },
        () => {},
      );
    };
    poll();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
    };
  }, [basket, tick]);

  const rows = basket.length ? (summary?.rows ?? []) : [];
  const ready = !!honest?.ready;
  // Blocks on the disk: the figure the deletion gives back, not the items' apparent sizes.
  const disk = rows.reduce((a, r) => a + (((r as { alloc?: number }).alloc ?? r.size) || 0), 0);
  const big = ready ? honest!.freed : disk;
  return (
    <section class="basket-panel" data-testid="basket-panel">
      <div class="basket-head">
        <b>{t('basket.title')}</b>
        <div class="basket-figure">
          {ready && rows.length > 0 && <span class="muted">{t('home.reclaimHonest')} </span>}
          <span class="big-num" data-testid="basket-size">
            {sizeText(big)}
          </span>{' '}
          <span class="muted" data-testid="basket-count">
            {t('basket.count', {
              count: rows.length,
              counting: basket.length && !ready ? t('basket.countingShort') : '',
            })}
          </span>
        </div>
        {ready && sharedWorthNoting(honest!.shared, honest!.total) && (
          <p class="rich-note" data-testid="basket-shared">
            <RichText
              text={t('basket.shared', {
                total: sizeText(honest!.total),
                shared: sizeText(honest!.shared),
                est: honest!.estimated ? t('del.sampled') : '',
              })}
            />
          </p>
        )}
      </div>
      <div class="basket-list" data-testid="basket-list">
        {rows.length ? (
          rows.map((r) => <ItemLine key={r.id} row={r} onRemove={() => removeFromBasket([r.id])} />)
        ) : basket.length && !summary ? (
          failed && (
            <p class="fail-text" role="alert" data-testid="basket-error">
              {failed}
            </p>
          )
        ) : (
          <>
            <SuggestionsCallout />
            <p class="muted" data-testid="basket-empty">
              {t('basket.empty')}
            </p>
          </>
        )}
      </div>
      <div class="basket-foot">
        <button
          type="button"
          class="btn btn-primary basket-start"
          disabled={!rows.length || planning}
          data-testid="basket-start"
          onClick={() => summary && void requestDelete(summary.ids)}
        >
          {planning ? (
            <>
              <span class="spinner" aria-hidden="true" />
              {t('del.preparing')}
            </>
          ) : (
            t('basket.start')
          )}
        </button>
        <button
          type="button"
          class="btn btn-quiet"
          disabled={!rows.length}
          data-testid="basket-take-all"
          onClick={clearBasket}
        >
          {t('basket.takeAll')}
        </button>
      </div>
      <KeptLink />
    </section>
  );
}

export function KeptLink() {
  const tick = watchStore((s) => s.tick);
  const [counts, setCounts] = useState({ keep: 0, review: 0 });
  useEffect(() => {
    let gone = false;
    api.tagList().then(
      (list: { kind: number }[]) => {
        if (gone || !Array.isArray(list)) return;
        setCounts({
          keep: list.filter((m) => m.kind === 1).length,
          review: list.filter((m) => m.kind === 2).length,
        });
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [tick]);
  if (!counts.keep && !counts.review) return null;
  return (
    <button
      type="button"
      class="link-btn kept-link"
      aria-label={t('kept.linkLabel', { count: counts.keep })}
      data-testid="kept-link"
      onClick={() => setState({ dialog: { kind: 'tags' } })}
    >
      <Icon name="lock" size={14} />
      {t('kept.link', {
        count: counts.keep,
        review: counts.review ? t('kept.linkReview', { count: counts.review }) : '',
      })}
    </button>
  );
}
