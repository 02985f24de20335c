import { useChangesPoller } from '../explorer/frame';
import { t } from '../i18n/runtime';
import { sizeText, whenText } from '../i18n/format';
import { sep } from '../paths';
import { reveal, setState } from '../store';
import { signedSize } from './chart';
import { RecentChangesSection } from './RecentChanges';
import { TrendChart } from './TrendChart';
import { CutName } from '../widgets/CutName';
import './changes.css';

export interface DiffRow {
  path: string;
  id: number | null;
  old: number;
  new: number;
  delta: number;
  isDir: boolean;
  kind: 1 | 2 | 3;
}

function Delta({ delta }: { delta: number }) {
  return <span class={delta > 0 ? 'chg-delta chg-grow' : 'chg-delta chg-good'}>{signedSize(delta)}</span>;
}

function DiffLine({ row, folders }: { row: DiffRow; folders: boolean }) {
  const cut = row.path.lastIndexOf(sep());
  const name = cut >= 0 ? row.path.slice(cut + 1) : row.path;
  const parent = cut > 0 ? row.path.slice(0, cut) : cut === 0 ? sep() : '';
  return (
    <div class="chg-row cut-host" data-testid="chg-row">
      <Delta delta={row.delta} />
      <span class="chg-name">
        <span class="chg-title">
          <CutName name={name} />
          {row.kind === 1 && <span class="chg-badge chg-badge-new">{t('chg.new')}</span>}
          {row.kind === 2 && <span class="chg-badge">{t('chg.gone')}</span>}
        </span>
        <span class="muted chg-path">{parent}</span>
      </span>
      {folders && row.kind === 3 && (
        <span class="muted chg-sizes">
          {sizeText(row.old)} → {sizeText(row.new)}
        </span>
      )}
      {row.id !== null && (
        <button
          class="link-btn chg-map"
          title={t('search.onMap')}
          data-testid="chg-on-map"
          onClick={() => {
            setState({ tab: 'map' });
            void reveal(row.id as number);
          }}
        >
          {t('search.onMap')}
        </button>
      )}
    </div>
  );
}

/** The sections of a comparison, in their order, with the rows each takes; empty ones left out. */
export function diffSections(d: {
  folders?: DiffRow[];
  added?: DiffRow[];
  resized?: DiffRow[];
  removed?: DiffRow[];
}): { title: string; hint: string | null; rows: DiffRow[]; folders: boolean }[] {
  const folders = d.folders ?? [];
  return [
    { title: 'chg.grew', hint: 'chg.grewHint', rows: folders.filter((r) => r.delta > 0), folders: true },
    { title: 'chg.added', hint: 'chg.addedHint', rows: d.added ?? [], folders: false },
    { title: 'chg.resized', hint: 'chg.resizedHint', rows: d.resized ?? [], folders: false },
    { title: 'chg.shrank', hint: null, rows: folders.filter((r) => r.delta < 0), folders: true },
    { title: 'chg.removed', hint: 'chg.removedHint', rows: d.removed ?? [], folders: false },
  ].filter((s) => s.rows.length > 0);
}

/** The explorer's changes tab: what changed since the previous scan, the trend, recent changes. */
export function ChangesPanel() {
  const d = useChangesPoller();
  if (!d) return null;
  if (d.state === 'computing')
    return (
      <div class="changes-tab" data-testid="changes-panel">
        <div class="muted" data-testid="chg-note">
          {t('chg.computing')}
        </div>
      </div>
    );
  if (d.state !== 'ready' || d.prevAt == null)
    return (
      <div class="changes-tab" data-testid="changes-panel">
        <div class="muted" data-testid="chg-note">
          {t('chg.first')}
        </div>
        <TrendChart />
        <RecentChangesSection />
      </div>
    );
  return (
    <div class="changes-tab" data-testid="changes-panel">
      <div class="chg-summary" data-testid="chg-summary">
        <span class={d.delta > 0 ? 'chg-big chg-grow' : 'chg-big chg-good'}>{signedSize(d.delta ?? 0)}</span>
        <span>
          {t('chg.totals', {
            when: whenText(d.prevAt),
            size0: sizeText(d.oldTotal ?? 0),
            size1: sizeText(d.newTotal ?? 0),
          })}
        </span>
      </div>
      <TrendChart />
      <div class="chg-grid">
        {diffSections(d).map((s) => (
          <section key={s.title} class="chg-section" data-testid={`chg-section-${s.title.slice(4)}`}>
            <div class="chg-title">
              {t(s.title)}
              {s.hint && <span class="muted"> · {t(s.hint)}</span>}
            </div>
            {s.rows.slice(0, 15).map((r, i) => (
              <DiffLine key={`${s.title}${i}`} row={r} folders={s.folders} />
            ))}
          </section>
        ))}
      </div>
      <RecentChangesSection />
    </div>
  );
}
