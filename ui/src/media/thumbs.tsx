import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/runtime';
import { MEDIA } from './logic';

interface Waiting {
  run: () => Promise<unknown>;
  wanted: () => boolean;
}

let active = 0;
const queue: Waiting[] = [];

function next(): void {
  while (active < MEDIA.loadsAtOnce && queue.length) {
    const job = queue.shift()!;
    // A box that left the page before its turn costs the core nothing.
    if (!job.wanted()) continue;
    active++;
    void job.run().finally(() => {
      active--;
      next();
    });
  }
}

/** Runs picture loads at most four at a time, in the order they were asked for. */
export function limitedLoad<T>(load: () => Promise<T>, wanted: () => boolean = () => true): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    queue.push({
      run: () => load().then(resolve, reject),
      wanted: () => {
        const w = wanted();
        if (!w) reject(new Error('dropped'));
        return w;
      },
    });
    next();
  });
}

/** Loads that are running or waiting; for tests. */
export const loadState = () => ({ active, waiting: queue.length });

export function jpegUrl(bytes: ArrayBuffer): string {
  return URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
}

/** A picture box that loads its JPEG once it scrolls into view and releases it when it goes. */
export function Thumb({
  load,
  loadKey,
  alt,
  class: cls,
  testid = 'sim-thumb',
}: {
  load: () => Promise<ArrayBuffer>;
  loadKey: string;
  alt: string;
  class?: string;
  testid?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const loadRef = useRef(load);
  loadRef.current = load;

  useEffect(() => {
    let gone = false;
    let made: string | null = null;
    setUrl(null);
    setFailed(false);
    const begin = () =>
      limitedLoad(
        () => loadRef.current(),
        () => !gone,
      ).then(
        (bytes) => {
          if (gone) return;
          made = jpegUrl(bytes);
          setUrl(made);
        },
        () => !gone && setFailed(true),
      );
    let observer: IntersectionObserver | null = null;
    if (typeof IntersectionObserver === 'function' && box.current) {
      observer = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          observer?.disconnect();
          observer = null;
          void begin();
        }
      });
      observer.observe(box.current);
    } else void begin();
    return () => {
      gone = true;
      observer?.disconnect();
      if (made) URL.revokeObjectURL(made);
    };
  }, [loadKey]);

  return (
    <div ref={box} class={cls ? `sim-thumb ${cls}` : 'sim-thumb'} data-testid={testid}>
      {url ? (
        <img src={url} alt={alt} draggable={false} />
      ) : failed ? (
        <span class="muted sim-nopreview" data-testid="sim-no-preview">
          {t('sim.noPreview')}
        </span>
      ) : null}
    </div>
  );
}
