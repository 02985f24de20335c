import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/runtime';
import { emptyFilter, setFilterOpen, watchStore, type Filter } from '../store';
import { categoryColor } from '../explorer/palette';
import { applyFilter } from './apply';
import { sizeChipLabel } from './loosen';
import {
  AGE_CHIPS,
  bytesToSlider,
  CHIP_ORDER,
  filterSizeText,
  filterText,
  isEmptyFilter,
  parseFilter,
  sameFilter,
  SIZE_CHIPS,
  sliderToBytes,
  typeWord,
} from './syntax';
import './filter.css';

const MiB = 1024 ** 2;

export const PRESETS: { name: string; filter: Partial<Filter> }[] = [
  { name: 'bigVideo', filter: { cats: [1], minSize: 100 * MiB } },
  { name: 'oldBig', filter: { minSize: 100 * MiB, ageDays: 365 } },
  { name: 'installer', filter: { installer: true } },
  { name: 'cache', filter: { cats: [8] } },
  { name: 'empty', filter: { empty: true } },
];

function Chip({
  on,
  disabled,
  title,
  testid,
  dashed,
  onClick,
  children,
}: {
  on: boolean;
  disabled: boolean;
  title?: string;
  testid: string;
  dashed?: boolean;
  onClick: () => void;
  children: preact.ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={`chip${dashed ? ' chip-preset' : ''}${on ? ' on' : ''}`}
      aria-pressed={on}
      disabled={disabled}
      title={title}
      data-testid={testid}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** The one-line filter text box: read half a second after the last key, Escape clears. */
function SyntaxBox({ filter, off }: { filter: Filter; off: boolean }) {
  const [text, setText] = useState(() => filterText(filter));
  const [error, setError] = useState<string | null>(null);
  const editing = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    setError(null);
    if (!editing.current) setText(filterText(filter));
  }, [filter]);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const read = (line: string) => {
    timer.current = null;
    editing.current = false;
    const r = parseFilter(line);
    if (r.errors.length) {
      setError(r.errors[0]);
      return;
    }
    applyFilter(r.filter);
    setError(null);
    setText(filterText(r.filter));
  };

  return (
    <div class="fbar-row">
      <input
        type="text"
        class="fbar-syntax"
        aria-label={t('fbar.syntax')}
        placeholder={t('fbar.syntaxPh')}
        spellcheck={false}
        autocomplete="off"
        disabled={off}
        value={text}
        data-testid="fbar-syntax"
        onInput={(e) => {
          const v = (e.currentTarget as HTMLInputElement).value;
          setText(v);
          editing.current = true;
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => read(v), 500);
        }}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          e.preventDefault();
          if (timer.current) clearTimeout(timer.current);
          timer.current = null;
          editing.current = false;
          applyFilter(emptyFilter());
        }}
      />
      {error ? (
        <span class="fbar-error" role="alert" data-testid="fbar-error">
          {error}
        </span>
      ) : (
        <span class="fbar-hint" data-testid="fbar-hint">
          {t('fbar.hint')}
        </span>
      )}
      <button
        type="button"
        class="btn btn-sm"
        disabled={off || !text}
        data-testid="fbar-syntax-clear"
        onClick={() => applyFilter(emptyFilter())}
      >
        {t('fbar.clear')}
      </button>
    </div>
  );
}

export function FilterBar() {
  const filter = watchStore((s) => s.filter);
  const open = watchStore((s) => s.filterOpen);
  const off = watchStore((s) => !s.progress?.done);
  const [custom, setCustom] = useState(false);
  const [pos, setPos] = useState(() => (filter.minSize !== null ? bytesToSlider(filter.minSize) : 50));
  useEffect(() => {
    if (filter.minSize !== null) setPos(bytesToSlider(filter.minSize));
  }, [filter]);

  const change = (patch: Partial<Filter>) => applyFilter({ ...filter, ...patch });
  const customOn = custom || (filter.minSize !== null && !SIZE_CHIPS.includes(filter.minSize));

  return (
    <div class={off ? 'fbar fbar-off' : 'fbar'} data-testid="fbar">
      <div class="fbar-row">
        <span class="fbar-label">{t('fbar.presets')}</span>
        {PRESETS.map((p) => {
          const preset = { ...emptyFilter(), ...p.filter, scope: filter.scope };
          const on = sameFilter(filter, preset);
          return (
            <Chip
              key={p.name}
              dashed
              on={on}
              disabled={off}
              title={t(`filter.tpl.${p.name}Tip`)}
              testid={`fbar-preset-${p.name}`}
              onClick={() => applyFilter(on ? { ...emptyFilter(), scope: filter.scope } : preset)}
            >
              {t(`filter.tpl.${p.name}`)}
            </Chip>
          );
        })}
        {!open && !isEmptyFilter(filter) && (
          <>
            <code class="fbar-pill" title={t('fbar.active')} data-testid="fbar-active">
              {filterText(filter)}
            </code>
            <button
              type="button"
              class="btn btn-sm"
              data-testid="fbar-clear"
              onClick={() => applyFilter(emptyFilter())}
            >
              {t('fbar.clear')}
            </button>
          </>
        )}
        <span class="spacer" />
        <button
          type="button"
          class="btn btn-sm btn-quiet"
          title={t('fbar.toggleTip')}
          aria-pressed={open}
          data-testid="fbar-toggle"
          onClick={() => setFilterOpen(!open)}
        >
          {open ? t('fbar.hide') : t('fbar.show')}
        </button>
      </div>
      {open && (
        <>
          <div class="fbar-row">
            <span class="fbar-label">{t('fbar.type')}</span>
            {CHIP_ORDER.map((code) => (
              <Chip
                key={code}
                on={filter.cats.includes(code)}
                disabled={off}
                testid={`fbar-type-${code}`}
                onClick={() =>
                  change({
                    cats: filter.cats.includes(code) ? filter.cats.filter((c) => c !== code) : [...filter.cats, code],
                  })
                }
              >
                <span class="swatch" style={{ background: categoryColor(code) }} />
                {typeWord(code)}
              </Chip>
            ))}
            <span class="fbar-sep" />
            <span class="fbar-label">{t('fbar.size')}</span>
            {SIZE_CHIPS.map((b) => (
              <Chip
                key={b}
                on={filter.minSize === b}
                disabled={off}
                testid={`fbar-size-${b}`}
                onClick={() => {
                  setCustom(false);
                  change({ minSize: filter.minSize === b ? null : b });
                }}
              >
                {sizeChipLabel(b)}
              </Chip>
            ))}
            <Chip
              on={customOn}
              disabled={off}
              title={t('fbar.customTip')}
              testid="fbar-custom"
              onClick={() => setCustom(!customOn)}
            >
              {t('fbar.custom')}
            </Chip>
            {customOn && (
              <label class="fbar-slider">
                <input
                  type="range"
                  min={0}
                  max={100}
                  step={1}
                  value={Math.round(pos)}
                  aria-label={t('fbar.minSize')}
                  disabled={off}
                  data-testid="fbar-slider"
                  onInput={(e) => {
                    const p = Number((e.currentTarget as HTMLInputElement).value);
                    setPos(p);
                    change({ minSize: sliderToBytes(p) });
                  }}
                />
                <span data-testid="fbar-slider-value">
                  {t('fbar.atLeast', { size: filterSizeText(filter.minSize ?? sliderToBytes(Math.round(pos))) })}
                </span>
              </label>
            )}
          </div>
          <div class="fbar-row">
            <span class="fbar-label">{t('fbar.age')}</span>
            {AGE_CHIPS.map((a) => (
              <Chip
                key={a.days}
                on={filter.ageDays === a.days}
                disabled={off}
                title={t('fbar.ageTip', { age: t(a.key) })}
                testid={`fbar-age-${a.days}`}
                onClick={() => change({ ageDays: filter.ageDays === a.days ? null : a.days })}
              >
                {t(a.key)}
              </Chip>
            ))}
            <span class="fbar-sep" />
            <span class="fbar-label">{t('fbar.range')}</span>
            <Chip
              on={filter.scope === 'all'}
              disabled={off}
              testid="fbar-scope-all"
              onClick={() => change({ scope: 'all' })}
            >
              {t('fbar.whole')}
            </Chip>
            <Chip
              on={filter.scope === 'current'}
              disabled={off}
              testid="fbar-scope-current"
              onClick={() => change({ scope: 'current' })}
            >
              {t('fbar.here')}
            </Chip>
          </div>
          <SyntaxBox filter={filter} off={off} />
        </>
      )}
    </div>
  );
}
