import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { t } from '../i18n/runtime';
import { setState } from '../store';
import { Choice } from './SettingsDialog';

interface UpdateSettings {
  available: boolean;
  enabled: boolean;
  source: string;
}

/** The automatic-update row, shown only when the core has somewhere to look for updates. */
export function UpdateSection() {
  const [settings, setSettings] = useState<UpdateSettings | null>(null);
  // A refused change draws the radios again, so the one the click moved goes back.
  const [, redraw] = useState(0);
  useEffect(() => {
    api.updateSettings().then(
      (s: UpdateSettings) => setSettings(s),
      () => {},
    );
  }, []);
  if (!settings?.available) return null;
  const pick = (on: boolean) => {
    // The radios move only once the core has stored the choice.
    api.setUpdateEnabled(on).then(
      () => {
        setSettings({ ...settings, enabled: on });
        if (!on) setState({ updateOffer: null });
      },
      (e) => {
        console.log(`set_update_enabled: ${e}`);
        redraw((n) => n + 1);
      },
    );
  };
  return (
    <div class="set-row" data-testid="set-update">
      <div class="set-text">
        <b>{t('upd.auto')}</b>
        <div class="muted">{t('upd.autoNote')}</div>
      </div>
      <div class="set-control">
        <Choice
          name="set-update"
          label={t('upd.auto')}
          value={settings.enabled ? 'on' : 'off'}
          options={[
            { id: 'on', text: t('common.on') },
            { id: 'off', text: t('common.off') },
          ]}
          onPick={(id) => pick(id === 'on')}
        />
      </div>
    </div>
  );
}
