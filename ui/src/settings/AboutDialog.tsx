import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { t } from '../i18n/runtime';
import { setState } from '../store';
import { AppIcon } from '../widgets/icons';
import { Modal } from '../widgets/Modal';
import { ossList, topLicences, type OssRecord } from './oss';

interface About {
  name: string;
  nameEn: string;
  version: string;
  buildDate: string;
  dataDir: string;
}

const FIRST_ROWS = 12;

export function AboutDialog({ list = ossList }: { list?: OssRecord[]; dialog?: unknown }) {
  const [about, setAbout] = useState<About | null>(null);
  const [all, setAll] = useState(false);
  useEffect(() => {
    api.about().then(
      (a: About) => setAbout(a),
      () => {},
    );
  }, []);
  const close = () => setState({ dialog: null });
  const name = t('app.name');
  const core = list.filter((r) => r.kind === 'core').length;
  const kinds = topLicences(list)
    .map((x) => t('about.ossKind', { k: x.k, n: x.n }))
    .join(t('filter.typeSep'));
  const rows = all ? list : list.slice(0, FIRST_ROWS);
  return (
    <Modal title={t('about.title')} onClose={close} onEnter={close} wide testid="about-dialog">
      <div class="about-head">
        <AppIcon size={64} />
        <div>
          <div class="about-name">
            <b data-testid="about-name">{name}</b>
            {name !== 'Korvantel' && (
              <span class="muted about-name-en" data-testid="about-name-en">
                Korvantel
              </span>
            )}
          </div>
          <div data-testid="about-ver">
            {t('about.ver', { ver: about?.version ?? '…', date: about?.buildDate ?? '…' })}
          </div>
          <div class="muted">{t('about.what')}</div>
        </div>
      </div>
      <div class="about-data">
        <b>{t('about.data')}</b>
        <code class="about-path" data-testid="about-data-dir">
          {about?.dataDir ?? '…'}
        </code>
        <div class="muted">{t('about.dataNote')}</div>
        <div>
          <button class="btn btn-sm" data-testid="about-open-data" onClick={() => api.openDataDir().catch(() => {})}>
            {t('about.openData')}
          </button>
        </div>
      </div>
      <div class="about-oss">
        <b>{t('about.oss')}</b>
        <div class="muted" data-testid="about-oss-count">
          {t('about.ossCount', { count: list.length, core, page: list.length - core })} {kinds}…
        </div>
        <div
          class={all ? 'about-table about-table-all' : 'about-table'}
          role="region"
          aria-label={t('about.licList')}
          tabIndex={0}
        >
          <table>
            <thead>
              <tr>
                <th>{t('about.pkg')}</th>
                <th>{t('about.version')}</th>
                <th>{t('about.license')}</th>
              </tr>
            </thead>
            <tbody data-testid="about-oss-rows">
              {rows.map((r) => (
                <tr key={`${r.kind}:${r.name}`}>
                  <td>
                    {r.name} <span class="muted">{t(`about.kind.${r.kind}`)}</span>
                  </td>
                  <td>{r.version}</td>
                  <td>{r.license}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        {!all && list.length > FIRST_ROWS && (
          <button class="link-btn" data-testid="about-show-all" onClick={() => setAll(true)}>
            {t('about.showAll', { count: list.length })}
          </button>
        )}
      </div>
      <div class="modal-buttons">
        <button class="btn btn-primary" data-autofocus data-testid="about-done" onClick={close}>
          {t('common.done')}
        </button>
      </div>
    </Modal>
  );
}
