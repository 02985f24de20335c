import { useEffect, useRef, useState } from 'preact/hooks';
import { MEDIA, type SimStatus } from './logic';

/**
 * The status of a similar-items job grouped at one threshold. Fetches are numbered and only the
 * latest answer counts, so a slider moved during a poll is never overwritten by an older grouping.
 */
export function useSimStatus(fetch: (threshold: number) => Promise<SimStatus | null>, threshold: number) {
  const [status, setStatus] = useState<SimStatus | null>(null);
  const [fetching, setFetching] = useState(false);
  const live = useRef({ gone: false, asked: 0 });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const want = useRef(threshold);
  want.current = threshold;

  const ask = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const n = ++live.current.asked;
    setFetching(true);
    fetch(want.current).then(
      (s) => {
        if (live.current.gone || n !== live.current.asked) return;
        setFetching(false);
        setStatus(s ?? null);
        if (s?.running) timer.current = setTimeout(ask, MEDIA.pollMs);
      },
      () => {
        if (live.current.gone || n !== live.current.asked) return;
        setFetching(false);
        setStatus(null);
      },
    );
  };

  useEffect(() => {
    live.current.gone = false;
    return () => {
      live.current.gone = true;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  useEffect(ask, [threshold]);

  return { status, fetching, ask, gone: () => live.current.gone };
}
