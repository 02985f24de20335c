import { api } from '../../client';
import { EtaEstimator } from '../../i18n/eta';
import { countText, durationText, sizeText } from '../../i18n/format';
import { t } from '../../i18n/runtime';
import { shownName } from '../../names';
import { watchStore } from '../../store';
import { Icon } from '../../widgets/icons';
import { AdminOffer } from './AdminOffer';

let eta: { scanId: number; est: EtaEstimator } | null = null;

export function ScanStrip() {
  const p = watchStore((s) => s.progress);
  const root = watchStore((s) => s.root);
  if (p && p.done) return null;
  if (!p)
    return (
      <div class="scan-strip" role="status" data-testid="scan-strip">
        <div class="bar-indet">
          <span />
        </div>
        <div class="strip-row">
          <b>{t('scan.starting', { root: root ?? '' })}</b>
        </div>
      </div>
    );
  let pct: number | null = null;
  let etaText = '';
  if (p.workTotal > 0) {
    if (!eta || eta.scanId !== p.scanId) eta = { scanId: p.scanId, est: new EtaEstimator() };
    const r = eta.est.update(p.elapsedMs, p.workDone || 0, p.workTotal);
    pct = r.pct;
    etaText = r.text;
  }
  const current = shownName(p.current || '…');
  return (
    <div class="scan-strip" role="status" data-testid="scan-strip">
      {pct === null ? (
        <div class="bar-indet">
          <span />
        </div>
      ) : (
        <div
          class="bar-det"
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct}
          aria-label={t('scan.progressLabel')}
        >
          <span style={{ width: `${pct}%` }} />
        </div>
      )}
      <div class="strip-row" aria-live="polite">
        <b>{t('scan.scanning')}</b>
        {pct !== null && (
          <span class="strip-pct" data-testid="scan-pct">
            <b class="big">{pct}</b>%<span class="muted">{etaText}</span>
          </span>
        )}
        {p.lowLoad && (
          <span class="chip chip-good" title={t('scan.lowLoadTip')}>
            {t('scan.lowLoad')}
          </span>
        )}
        <Fact label={t('common.files')} value={countText(p.files)} />
        <Fact label={t('common.folders')} value={countText(p.dirs)} />
        <Fact label={t('scan.totalSize')} value={sizeText(p.bytes)} />
        <Fact label={t('scan.speed')} value={t('scan.speedValue', { n: countText(Math.round(p.filesPerSec || 0)) })} />
        <Fact label={t('scan.elapsed')} value={durationText(p.elapsedMs)} />
        <span class="strip-current" title={current}>
          <span class="muted">{t('scan.current')}</span> {current}
        </span>
        <AdminOffer compact />
        <button
          class="btn btn-sm btn-quiet danger-text"
          data-testid="scan-cancel"
          onClick={() => api.cancelScan().catch(() => {})}
        >
          <Icon name="close" />
          {t('common.cancel')}
        </button>
      </div>
    </div>
  );
}

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <span class="fact">
      <span class="muted">{label}</span> <b>{value}</b>
    </span>
  );
}
