import { t } from '../i18n/runtime';
import { setState } from '../store';
import type { ExportSource } from './tables';

/** Opens the export dialog on the source the view yields; a view with nothing to export yields null. */
export function ExportButton({
  source,
  small,
  testid = 'export-button',
}: {
  source: () => Promise<ExportSource | null> | ExportSource | null;
  small?: boolean;
  testid?: string;
}) {
  return (
    <button
      class={small ? 'btn btn-sm btn-export' : 'btn btn-export'}
      title={t('exp.tip')}
      data-testid={testid}
      onClick={async () => {
        let s: ExportSource | null;
        try {
          s = await source();
        } catch {
          return;
        }
        if (s) setState({ dialog: { kind: 'export', source: s }, menu: null });
      }}
    >
      {t('exp.btn')}
    </button>
  );
}
