import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../client';
import { t } from '../i18n/runtime';
import { openDialog } from '../shell';
import { setState, watchStore } from '../store';
import { Modal } from '../widgets/Modal';

export interface Rules {
  names: string[];
  paths: string[];
  globs: string[];
}

const lower = (s: string) => s.toLowerCase();

export type PresetKind = 'name' | 'path' | 'glob';

/** The list of the rules a common item goes into: names and patterns ignore letter case, paths do not. */
const listFor = (kind: PresetKind | undefined) => (kind === 'path' ? 'paths' : kind === 'glob' ? 'globs' : 'names');
const sameRule = (kind: PresetKind | undefined) =>
  kind === 'path' ? (a: string, b: string) => a === b : (a: string, b: string) => lower(a) === lower(b);

export function presetOn(rules: Rules, value: string, kind?: PresetKind): boolean {
  const same = sameRule(kind);
  return rules[listFor(kind)].some((n) => same(n, value));
}

/** Turns a common item off (every spelling of it goes) or on (its own spelling is added). */
export function togglePreset(rules: Rules, value: string, kind?: PresetKind): Rules {
  const key = listFor(kind);
  const same = sameRule(kind);
  return presetOn(rules, value, kind)
    ? { ...rules, [key]: rules[key].filter((n) => !same(n, value)) }
    : { ...rules, [key]: [...rules[key], value] };
}

function listOf(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

export function ExclusionsDialog() {
  const mode = watchStore((s) => s.mode);
  const [rules, setRules] = useState<Rules | null>(null);
  const [common, setCommon] = useState<[string, string, PresetKind?][]>([]);
  const [globOpen, setGlobOpen] = useState(false);
  const [glob, setGlob] = useState('');
  const [error, setError] = useState<string | null>(null);
  // The rules the core last accepted, and the number of the latest change sent.
  const saved = useRef<Rules | null>(null);
  const sent = useRef(0);
  useEffect(() => {
    api.excludeRules().then(
      (r) => {
        const got: Rules = {
          names: listOf(r?.rules?.names),
          paths: listOf(r?.rules?.paths),
          globs: listOf(r?.rules?.globs),
        };
        saved.current = got;
        setRules(got);
        setCommon(Array.isArray(r?.common) ? r.common : []);
        setGlobOpen(got.globs.length > 0);
      },
      (e) => setError(String(e)),
    );
  }, []);
  const close = () => setState({ dialog: null });
  const change = (next: Rules) => {
    setRules(next);
    const n = ++sent.current;
    api.setExcludeRules(next).then(
      () => {
        saved.current = next;
        if (n === sent.current) setError(null);
      },
      (e) => {
        // The core kept the rules it had; the list goes back to them, with the core's reason.
        if (n !== sent.current) return;
        setRules(saved.current);
        setError(String(e));
      },
    );
  };
  const addFolder = async () => {
    const path = await openDialog({ directory: true, multiple: false, title: t('excl.pickTitle') });
    if (!path || !rules || rules.paths.includes(path)) return;
    change({ ...rules, paths: [...rules.paths, path] });
  };
  const addGlob = () => {
    const g = glob.trim();
    if (!g || !rules) return;
    setGlob('');
    if (!rules.globs.includes(g)) change({ ...rules, globs: [...rules.globs, g] });
  };
  const without = (key: keyof Rules, i: number) =>
    rules && change({ ...rules, [key]: rules[key].filter((_, j) => j !== i) });
  const entries = rules
    ? [
        ...rules.names.map((v, i) => ({ key: 'names' as const, i, text: t('excl.byName', { v }) })),
        ...rules.paths.map((v, i) => ({ key: 'paths' as const, i, text: v })),
        ...rules.globs.map((v, i) => ({ key: 'globs' as const, i, text: t('excl.byGlob', { v }) })),
      ]
    : [];
  return (
    <Modal title={t('excl.title')} onClose={close} onEnter={close} wide testid="exclude-dialog">
      {error && (
        <div class="set-error" role="alert" data-testid="excl-error">
          {error}
        </div>
      )}
      {rules && (
        <>
          <p class="muted">{t('excl.help')}</p>
          <div class="excl-common" role="group" aria-label={t('excl.common')}>
            <span>{t('excl.commonLabel')}</span>
            {common.map(([label, folder, kind]) => {
              const on = presetOn(rules, folder, kind);
              return (
                <button
                  key={folder}
                  class={on ? 'chip chip-on' : 'chip'}
                  aria-pressed={on}
                  data-testid="excl-preset"
                  data-name={folder}
                  onClick={() => change(togglePreset(rules, folder, kind))}
                >
                  {(on ? '✓ ' : '+ ') + label}
                </button>
              );
            })}
          </div>
          <ul class="excl-list" data-testid="excl-list">
            {entries.length === 0 && <li class="muted">{t('excl.none')}</li>}
            {entries.map((e) => (
              <li key={`${e.key}:${e.i}`} data-testid="excl-rule">
                <span class="excl-text">{e.text}</span>
                <button class="btn btn-sm btn-quiet" onClick={() => without(e.key, e.i)}>
                  {t('common.remove')}
                </button>
              </li>
            ))}
          </ul>
          <div class="excl-actions">
            <button class="btn btn-sm" data-testid="excl-add-folder" onClick={() => void addFolder()}>
              {t('excl.addFolder')}
            </button>
            {mode === 'advanced' && !globOpen && (
              <button class="link-btn" data-testid="excl-advanced" onClick={() => setGlobOpen(true)}>
                {t('excl.advanced')}
              </button>
            )}
          </div>
          {globOpen && (
            <div class="excl-glob">
              <input
                class="input"
                type="text"
                data-testid="excl-glob"
                aria-label={t('excl.globLabel')}
                placeholder={t('excl.globPh')}
                value={glob}
                onInput={(e) => setGlob((e.target as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    addGlob();
                  }
                }}
              />
              <button class="btn btn-sm" data-testid="excl-glob-add" disabled={!glob.trim()} onClick={addGlob}>
                {t('common.add')}
              </button>
            </div>
          )}
        </>
      )}
      <div class="modal-buttons">
        <button class="btn btn-primary" data-testid="excl-done" onClick={close}>
          {t('common.done')}
        </button>
      </div>
    </Modal>
  );
}
