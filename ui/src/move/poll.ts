import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../client';
import { refreshTouched } from '../refresh';
import { setState } from '../store';
import type { MoveStatus } from './logic';

/**
 * Follows a job through its status command: the next request goes out only after the previous
 * answer, while `more` says the job runs; nothing is asked or set once the view is gone.
 */
export function useStatusPoll<T>(fetch: () => Promise<T>, ms: number, more: (v: T) => boolean, done?: (v: T) => void) {
  const [status, setStatus] = useState<T | null>(null);
  const alive = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Each follow() starts a new round; answers of an older round are dropped.
  const round = useRef(0);
  useEffect(
    () => () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const follow = () => {
    const mine = ++round.current;
    if (timer.current) clearTimeout(timer.current);
    const again = () => {
      if (alive.current && mine === round.current) timer.current = setTimeout(step, ms);
    };
    const step = () => {
      timer.current = null;
      fetch().then(
        (v) => {
          if (!alive.current || mine !== round.current) return;
          setStatus(v);
          if (more(v)) again();
          else done?.(v);
        },
        // A failed poll keeps the last answer on screen and asks again.
        again,
      );
    };
    step();
  };
  return { status, follow };
}

/** The move slot's status, followed every 300 ms while it runs; its end raises the tick once. */
export function useMovePoll(onEnd?: (s: MoveStatus) => void) {
  return useStatusPoll<MoveStatus>(
    () => api.moveStatus(),
    300,
    (s) => !!s?.running,
    (s) => {
      if (s?.result?.ok) void refreshTouched({ items: [s.result.from, s.result.to] });
      else setState((st) => ({ tick: st.tick + 1 }));
      onEnd?.(s);
    },
  );
}
