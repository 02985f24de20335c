import { t } from '../i18n/runtime';

export function Likeness({
  value,
  min,
  max,
  onChange,
}: {
  value: number;
  min: number;
  max: number;
  onChange: (v: number) => void;
}) {
  return (
    <label class="sim-likeness">
      <span class="muted">{t('sim.likeness')}</span>
      <span class="muted">{t('sim.veryAlike')}</span>
      <input
        type="range"
        min={min}
        max={max}
        step={1}
        value={value}
        aria-label={t('sim.likeness')}
        data-testid="sim-likeness"
        onInput={(e) => onChange(Number((e.target as HTMLInputElement).value))}
      />
      <span class="muted">{t('sim.someAlike')}</span>
    </label>
  );
}
