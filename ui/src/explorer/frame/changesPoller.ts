import { useEffect, useState } from 'preact/hooks';
import { api } from '../../client';
import { watchStore } from '../../store';

/** The latest comparison with the previous scan of the same root, or null while there is none. */
export function useChangesPoller(): any {
  // eslint-disable-line @typescript-eslint/no-explicit-any
  const done = watchStore((s) => !!s.progress?.done);
  const tick = watchStore((s) => s.tick);
  const scanId = watchStore((s) => s.scanId);
  const [diff, setDiff] = useState<unknown>(null);
  useEffect(() => {
    if (!done) {
      setDiff(null);
      return;
    }
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let nones = 0;
    const ask = () => {
      api.scanChanges().then(
        (d) => {
          if (gone) return;
          setDiff(d);
          if (d?.state === 'computing') timer = setTimeout(ask, 800);
          else if (d?.state === 'none' && ++nones < 6) timer = setTimeout(ask, 800);
        },
        () => {},
      );
    };
    ask();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
    };
  }, [done, tick, scanId]);
  return diff;
}
