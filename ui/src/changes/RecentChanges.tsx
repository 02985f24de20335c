import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { AdminOffer } from '../explorer/frame';
import { t } from '../i18n/runtime';
import { sizeText } from '../i18n/format';
import { watchStore } from '../store';
import { CutName } from '../widgets/CutName';
import { Icon } from '../widgets/icons';

interface RecentRow {
  id: number;
  name: string;
  size: number;
  folder: string;
  what: string;
}

interface RecentResult {
  rows: RecentRow[];
  records: number;
  created: number;
  deleted: number;
  /** false: the drive keeps no change journal at all, which is no failure. */
  journal?: boolean;
  drive?: string;
}

/** Files of the drive that its change journal saw change in the last day. */
export function RecentChangesSection() {
  const elevated = watchStore((s) => s.elevated);
  const mode = watchStore((s) => s.progress?.mode ?? null);
  const [answer, setAnswer] = useState<RecentResult | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    setAnswer(null);
    setError(null);
    if (!elevated) return;
    let gone = false;
    api.recentChanges().then(
      (r: RecentResult) => !gone && setAnswer(r),
      (e: unknown) => !gone && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      gone = true;
    };
  }, [elevated, mode]);

  return (
    <section class="recent-changes" data-testid="recent-changes">
      <div class="chg-title">
        {t('usn.title')} <span class="muted">{t('usn.note')}</span>
      </div>
      {!elevated ? (
        <div class="recent-admin" data-testid="recent-admin">
          <Icon name="shield" /> {t('usn.admin')} <AdminOffer compact quiet />
        </div>
      ) : error !== null ? (
        <div class="recent-error" data-testid="recent-error">
          {error}
        </div>
      ) : !answer ? (
        <div class="muted">{t('common.loading')}</div>
      ) : answer.journal === false ? (
        <div class="muted" data-testid="recent-none">
          {t('usn.none', { drive: answer.drive ?? '' })}
        </div>
      ) : (
        <>
          <div data-testid="recent-counts">
            {t('usn.counts', { records: answer.records, created: answer.created, deleted: answer.deleted })}
          </div>
          {answer.rows.slice(0, 15).map((r) => (
            <div key={r.id} class="chg-row cut-host" data-testid="recent-row">
              <span class="chg-delta">{sizeText(r.size)}</span>
              <span class="chg-name">
                <CutName name={r.name} />
                <span class="muted chg-path">{r.folder}</span>
              </span>
              <span class="muted">{r.what}</span>
            </div>
          ))}
        </>
      )}
    </section>
  );
}
