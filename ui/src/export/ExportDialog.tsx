import { useState } from 'preact/hooks';
import { api, failureText, type Format } from '../client';
import { t } from '../i18n/runtime';
import { saveDialog } from '../shell';
import { setState, type Dialog } from '../store';
import { Modal } from '../widgets/Modal';
import { exportDirPath, exportFileName, FORMATS, type ExportSource } from './tables';

export interface ExportOutcome {
  path: string;
  rows: number;
}

/**
 * One export run: the file inside the launch option's folder, else the one the user picks; null
 * when the user cancelled the save dialog. A failed command throws its message.
 */
export async function runExport(
  source: ExportSource,
  format: Format,
  onBusy: () => void = () => {},
  now: Date = new Date(),
): Promise<ExportOutcome | null> {
  const file = exportFileName(source.name, format, now);
  let dir: string | null = null;
  try {
    const d = await api.exportDir();
    dir = typeof d === 'string' && d ? d : null;
  } catch {
    dir = null;
  }
  let path: string | null;
  if (dir) path = exportDirPath(dir, file);
  else {
    const choice = FORMATS.find((f) => f.id === format);
    try {
      path = await saveDialog({
        defaultPath: file,
        filters: [{ name: choice ? t(choice.title) : format, extensions: [format] }],
      });
    } catch {
      return null;
    }
  }
  if (!path) return null;
  onBusy();
  const r =
    source.kind === 'list'
      ? await api.exportList(source.id, format, path)
      : await api.exportTable(await source.table(), format, path, source.reportRoot);
  return { path: String(r?.path ?? path), rows: Number(r?.rows ?? 0) };
}

export function ExportDialog({ dialog }: { dialog: Dialog }) {
  const source = dialog.source as ExportSource;
  const [busy, setBusy] = useState<Format | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<ExportOutcome | null>(null);
  const close = () => setState({ dialog: null });

  if (done)
    return (
      <Modal title={t('exp.done')} onClose={close} onEnter={close} testid="export-dialog">
        <p data-testid="export-saved">{t('exp.savedTo', { count: done.rows })}</p>
        <code class="export-path" data-testid="export-path">
          {done.path}
        </code>
        <div class="modal-buttons">
          <button
            class="btn"
            data-testid="export-reveal"
            onClick={() => api.revealPath(done.path).catch((e) => setError(failureText(e)))}
          >
            {t('ctx.reveal')}
          </button>
          <button class="btn btn-primary" data-autofocus data-testid="export-done" onClick={close}>
            {t('common.done')}
          </button>
        </div>
        {error && (
          <p class="export-err" data-testid="export-error">
            {error}
          </p>
        )}
      </Modal>
    );

  const choose = async (format: Format) => {
    if (busy) return;
    setError(null);
    try {
      const out = await runExport(source, format, () => setBusy(format));
      if (out) setDone(out);
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <Modal title={t('exp.title', { name: source.name })} onClose={close} onEnter={close} testid="export-dialog">
      <p class="muted">{t('exp.pick')}</p>
      <ul class="export-choices" role="list">
        {FORMATS.map((f) => (
          <li key={f.id} role="listitem">
            <button
              class="export-choice"
              disabled={busy !== null}
              data-testid={`export-${f.id}`}
              onClick={() => void choose(f.id)}
            >
              <span class={`export-badge export-${f.id}`}>{f.id.toUpperCase()}</span>
              <span class="export-text">
                <b>{busy === f.id ? t('exp.busy') : t(f.title)}</b>
                <span class="muted">{t(f.desc)}</span>
              </span>
            </button>
          </li>
        ))}
      </ul>
      {error && (
        <p class="export-err" data-testid="export-error">
          {error}
        </p>
      )}
      <div class="modal-buttons">
        <button class="btn" data-autofocus data-testid="export-cancel" onClick={close}>
          {t('common.cancel')}
        </button>
      </div>
    </Modal>
  );
}
