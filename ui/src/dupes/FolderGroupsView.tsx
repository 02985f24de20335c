import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/runtime';
import { startFailed } from './common';

/** What every folder finder's status holds: a run in progress, or the last run's groups. */
export interface FolderJobStatus<G> {
  running: boolean;
  result: G[] | null;
}

/**
 * The frame of a folder finder (duplicate folders, similar folders): its options and start button,
 * the progress of a run, and the groups of the last result. The finder supplies its commands, texts
 * and the parts that differ; the polling of the core's status lives here once.
 */
export function FolderGroupsView<G, S extends FolderJobStatus<G>>({
  prefix,
  fetchStatus,
  pollMs,
  askAgainOn,
  lead,
  note,
  startText,
  againText,
  onStart,
  onStop,
  progress,
  head,
  groups,
  emptyText,
}: {
  /** The start of the finder's test ids ("df", "sf"). */
  prefix: string;
  fetchStatus: () => Promise<S | null>;
  pollMs: number;
  /** A value whose change makes the view ask for the status afresh (a new scan). */
  askAgainOn?: unknown;
  /** What stands before the start button. */
  lead: ComponentChildren;
  /** A line below the options. */
  note?: ComponentChildren;
  startText: string;
  /** The start button's text once there is a result. */
  againText?: string;
  onStart: () => Promise<unknown>;
  /** Without it, a run cannot be stopped and the start button waits for its end. */
  onStop?: () => Promise<unknown>;
  progress: (status: S) => ComponentChildren;
  /** The lines above the groups. */
  head: (status: S, result: G[]) => ComponentChildren;
  groups: (result: G[], status: S) => ComponentChildren;
  /** What shows while the core has no status at all. */
  emptyText?: string;
}) {
  const [status, setStatus] = useState<S | null>(null);
  const live = useRef({ gone: false, asked: 0 });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Only the latest fetch's answer counts, and the next one waits for it.
  const ask = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const n = ++live.current.asked;
    fetchStatus().then(
      (s: S | null) => {
        if (live.current.gone || n !== live.current.asked) return;
        setStatus(s ?? null);
        if (s?.running) timer.current = setTimeout(ask, pollMs);
      },
      () => {
        if (!live.current.gone && n === live.current.asked) setStatus(null);
      },
    );
  };

  useEffect(() => {
    live.current.gone = false;
    ask();
    return () => {
      live.current.gone = true;
      if (timer.current) clearTimeout(timer.current);
    };
  }, [askAgainOn]);

  const andAsk = (call: () => Promise<unknown>) => () => call().then(() => !live.current.gone && ask(), startFailed);

  const running = !!status?.running;
  const result = !running ? (status?.result ?? null) : null;
  return (
    <div class="dp-view" data-testid={`${prefix}-view`}>
      <div class="dp-options">
        {lead}
        <span class="spacer" />
        {running && onStop ? (
          <button class="btn" data-testid={`${prefix}-stop`} onClick={andAsk(onStop)}>
            {t('del.stop')}
          </button>
        ) : (
          <button class="btn btn-primary" data-testid={`${prefix}-start`} disabled={running} onClick={andAsk(onStart)}>
            {status?.result && againText ? againText : startText}
          </button>
        )}
      </div>
      {note}
      {running && progress(status!)}
      {result && (
        <>
          <div class="dp-result-head">
            <div>{head(status!, result)}</div>
          </div>
          {groups(result, status!)}
        </>
      )}
      {!running && !status && emptyText && (
        <div class="empty-panel dp-empty" data-testid={`${prefix}-empty`}>
          <p>{emptyText}</p>
        </div>
      )}
    </div>
  );
}
