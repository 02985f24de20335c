import { useEffect, useRef, useState } from 'preact/hooks';

/**
 * The answer of the latest request for the given inputs: asked again whenever one of them changes,
 * an older request's late answer is dropped, and a failure keeps what is shown.
 */
export function useAnswer<T>(ask: (() => Promise<T>) | null, deps: unknown[]): T | null {
  const [answer, setAnswer] = useState<T | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    const n = ++seq.current;
    if (!ask) return;
    ask().then(
      (v) => {
        if (n === seq.current) setAnswer(v);
      },
      () => {},
    );
  }, deps);
  useEffect(
    () => () => {
      seq.current++;
    },
    [],
  );
  return answer;
}
