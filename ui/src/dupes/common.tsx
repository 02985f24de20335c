import type { ComponentChildren } from 'preact';
import { api, failureText } from '../client';
import { t } from '../i18n/runtime';
import { shownName } from '../names';
import { setState, watchStore } from '../store';
import { Icon } from '../widgets/icons';
import { progressPct } from './logic';

export function Chip({
  on,
  onClick,
  testid,
  title,
  disabled,
  children,
}: {
  on?: boolean;
  onClick: () => void;
  testid: string;
  title?: string;
  disabled?: boolean;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={on ? 'chip on' : 'chip'}
      aria-pressed={on === undefined ? undefined : on}
      title={title}
      disabled={disabled}
      data-testid={testid}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** Whole scan (id 0) or the current folder; `scope` is the id the search starts from. */
export function ScopeChips({ scope, onScope }: { scope: 'all' | 'here'; onScope: (s: 'all' | 'here') => void }) {
  const root = watchStore((s) => s.root);
  return (
    <span class="dp-chips">
      <span class="muted">{t('dp.range')}</span>
      <Chip on={scope === 'all'} testid="dp-scope-all" onClick={() => onScope('all')}>
        {t('dp.whole', { root: shownName(root ?? '') })}
      </Chip>
      <Chip on={scope === 'here'} testid="dp-scope-here" onClick={() => onScope('here')}>
        {t('fbar.here')}
      </Chip>
    </span>
  );
}

export function ProgressBar({ done, total }: { done: number; total: number }) {
  return (
    <span class="dp-bar" role="progressbar" aria-valuenow={Math.round(progressPct(done, total))}>
      <span style={{ width: `${progressPct(done, total).toFixed(1)}%` }} />
    </span>
  );
}

/** A path cut at its start, so the end (the name) stays visible. */
export function CutPath({ children, title }: { children: ComponentChildren; title?: string }) {
  return (
    <span class="dp-path" title={title}>
      <bdi>{children}</bdi>
    </span>
  );
}

export function RevealButton({ id, testid = 'dp-reveal' }: { id: number; testid?: string }) {
  return (
    <button
      type="button"
      class="icon-btn"
      title={t('ctx.reveal')}
      aria-label={t('ctx.reveal')}
      data-testid={testid}
      onClick={(e) => {
        e.stopPropagation();
        api.revealItem(id).catch((err) => setState({ toast: failureText(err), toastAction: null }));
      }}
    >
      <Icon name="reveal" />
    </button>
  );
}

/** A failed start shows where the user pressed; the next status tells the true state. */
export const startFailed = (e: unknown) => setState({ toast: failureText(e), toastAction: null });
