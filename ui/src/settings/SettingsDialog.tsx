import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api } from '../client';
import { languageList, systemLanguage, t, type LangId } from '../i18n/runtime';
import { setLanguage, setMode, setState, setTextSize, setTheme, TEXT_SIZES, watchStore } from '../store';
import { Modal } from '../widgets/Modal';
import { AiSection } from './AiSection';
import { UpdateSection } from './UpdateSection';

export const RATE_PRESETS = [
  { label: 'rate.veryLight', rate: 50, threads: 1 },
  { label: 'rate.light', rate: 200, threads: 2 },
  { label: 'rate.normal', rate: 1000, threads: 4 },
];

function Row({
  name,
  note,
  children,
  testid,
}: {
  name: string;
  note?: ComponentChildren;
  children: ComponentChildren;
  testid: string;
}) {
  return (
    <div class="set-row" data-testid={testid}>
      <div class="set-text">
        <b>{name}</b>
        {note && <div class="muted">{note}</div>}
      </div>
      <div class="set-control">{children}</div>
    </div>
  );
}

/** Radio buttons drawn as one segmented control. */
export function Choice<T extends string | number>({
  name,
  label,
  value,
  options,
  onPick,
  vertical,
}: {
  name: string;
  label: string;
  value: T | null;
  options: { id: T; text: string }[];
  onPick: (id: T) => void;
  vertical?: boolean;
}) {
  return (
    <div class={vertical ? 'seg seg-vertical' : 'seg'} role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <label key={String(o.id)} class={o.id === value ? 'on' : undefined}>
          <input
            type="radio"
            name={name}
            value={String(o.id)}
            checked={o.id === value}
            data-testid={`${name}-${o.id}`}
            onChange={() => onPick(o.id)}
          />
          {o.text}
        </label>
      ))}
    </div>
  );
}

export function SettingsDialog() {
  const langPref = watchStore((s) => s.langPref);
  const mode = watchStore((s) => s.mode);
  const themePref = watchStore((s) => s.themePref);
  const textSize = watchStore((s) => s.textSize);
  const [ruleCount, setRuleCount] = useState<number | null>(null);
  const [rate, setRate] = useState<number | null>(null);
  const [, setPending] = useState(0);
  const [netError, setNetError] = useState<string | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    api.excludeRules().then(
      (r) => {
        const rules = r?.rules ?? {};
        setRuleCount((rules.names?.length ?? 0) + (rules.paths?.length ?? 0) + (rules.globs?.length ?? 0));
      },
      () => {},
    );
    api.lowLoadSettings().then(
      (s) => setRate(typeof s?.rate === 'number' ? s.rate : null),
      () => {},
    );
    api.about().then(
      (a) => setVersion(typeof a?.version === 'string' ? a.version : null),
      () => {},
    );
  }, []);
  const close = () => setState({ dialog: null });
  const open = (kind: string) => setState({ dialog: { kind } });
  const pickRate = (r: number) => {
    const p = RATE_PRESETS.find((x) => x.rate === r);
    if (!p) return;
    // The choice shows only once the core has taken it; until then the radios draw the old one.
    setPending((n) => n + 1);
    api.setLowLoad(p.threads, p.rate).then(
      () => {
        setRate(p.rate);
        setNetError(null);
      },
      (e) => {
        console.log(`set_low_load: ${e}`);
        setNetError(String(e));
        setPending((n) => n + 1);
      },
    );
  };
  const sysName = languageList.find((l) => l.id === systemLanguage())?.name ?? 'English';
  return (
    <Modal title={t('set.title')} onClose={close} testid="settings-dialog">
      <div class="set-rows">
        <Row name={t('set.lang')} note={t('set.langNote')} testid="set-lang">
          <select
            class="input"
            aria-label={t('set.lang')}
            data-testid="set-lang-select"
            value={langPref}
            onChange={(e) => void setLanguage((e.target as HTMLSelectElement).value as LangId | 'system')}
          >
            <option value="system">{t('set.langSystem', { lang: sysName })}</option>
            {languageList.map((l) => (
              <option key={l.id} value={l.id}>
                {l.name}
              </option>
            ))}
          </select>
        </Row>
        <Row name={t('set.mode')} note={t('set.modeNote')} testid="set-mode">
          <Choice
            name="set-mode"
            label={t('set.mode')}
            value={mode}
            options={[
              { id: 'simple', text: t('set.simple') },
              { id: 'advanced', text: t('set.advanced') },
            ]}
            onPick={setMode}
          />
        </Row>
        <Row name={t('set.look')} testid="set-look">
          <Choice
            name="set-theme"
            label={t('set.look')}
            value={themePref}
            options={(['system', 'light', 'dark'] as const).map((id) => ({ id, text: t(`theme.${id}`) }))}
            onPick={setTheme}
          />
        </Row>
        <Row name={t('set.textSize')} note={t('set.textSizeNote')} testid="set-text-size">
          <Choice
            name="set-size"
            label={t('set.textSize')}
            value={textSize}
            options={TEXT_SIZES.map((s) => ({ id: s.id, text: t(`textSize.${s.id}`) }))}
            onPick={setTextSize}
          />
        </Row>
        <Row
          name={t('excl.title')}
          note={
            <span data-testid="set-excl-note">
              {t('excl.intro')}
              {ruleCount ? t('excl.nowCount', { count: ruleCount }) : ''}
            </span>
          }
          testid="set-excl"
        >
          <button class="btn btn-sm" data-testid="set-excl-open" onClick={() => open('exclude')}>
            {t('excl.setup')}
          </button>
        </Row>
        <Row
          name={t('set.net')}
          note={
            <>
              {t('set.netNote')}
              {netError && (
                <div class="set-error" role="alert" data-testid="set-net-error">
                  {netError}
                </div>
              )}
            </>
          }
          testid="set-net"
        >
          <Choice
            name="set-net"
            label={t('set.netLabel')}
            value={rate}
            vertical
            options={RATE_PRESETS.map((p) => ({ id: p.rate, text: t(p.label) }))}
            onPick={pickRate}
          />
        </Row>
        <AiSection />
        <Row name={t('set.history')} note={t('set.historyNote')} testid="set-history">
          <button class="btn btn-sm" data-testid="set-history-open" onClick={() => open('history')}>
            {t('set.historyBtn')}
          </button>
        </Row>
        <Row name={t('set.tags')} note={t('set.tagsNote')} testid="set-tags">
          <button class="btn btn-sm" data-testid="set-tags-open" onClick={() => open('tags')}>
            {t('set.tagsBtn')}
          </button>
        </Row>
        <Row name={t('set.help')} note={t('set.helpNote')} testid="set-help">
          <button
            class="btn btn-sm"
            data-testid="set-intro"
            onClick={() => setState({ dialog: null, onboarding: true })}
          >
            {t('set.intro')}
          </button>
          <button class="btn btn-sm" data-testid="set-keys-open" onClick={() => open('help')}>
            {t('keys.title')}
          </button>
        </Row>
        <UpdateSection />
        <Row
          name={t('about.row', { app: t('app.name') })}
          note={<span data-testid="set-about-note">{t('about.rowNote', { ver: version ?? '…' })}</span>}
          testid="set-about"
        >
          <button class="btn btn-sm" data-testid="set-about-open" onClick={() => open('about')}>
            {t('about.btn')}
          </button>
        </Row>
      </div>
      <div class="modal-buttons">
        <button class="btn btn-primary" data-autofocus data-testid="settings-done" onClick={close}>
          {t('common.done')}
        </button>
      </div>
    </Modal>
  );
}
