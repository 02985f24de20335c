// The treemap's request pacing: at most one request per 700 ms while a scan runs, a 60 ms
// debounce on resizes, and answers older than the newest request dropped.
import { decodeTreemap, type TmRect } from './decode';
import { planRequest, RESIZE_DEBOUNCE_MS, type HeldLayout } from './geometry';

export interface Want extends HeldLayout {
  metric: string;
  filter: unknown;
}

export interface Layout extends HeldLayout {
  rects: TmRect[];
  fetchMs: number;
}

export class TreemapRequester {
  private held: HeldLayout | null = null;
  private lastStart = -Infinity;
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly fetch: (w: Want) => Promise<ArrayBuffer>,
    private readonly onLayout: (l: Layout) => void,
    private readonly now: () => number = () => performance.now(),
  ) {}

  update(want: Want, scanning: boolean): void {
    const plan = planRequest(this.held, want, scanning, this.now(), this.lastStart);
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (plan === 'skip') return;
    if (plan === 'debounce') {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.send(want);
      }, RESIZE_DEBOUNCE_MS);
      return;
    }
    this.send(want);
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.seq++;
  }

  private send(want: Want): void {
    const n = ++this.seq;
    const started = this.now();
    this.lastStart = started;
    this.fetch(want).then(
      (buf) => {
        if (n !== this.seq) return;
        let rects: TmRect[];
        try {
          rects = decodeTreemap(buf);
        } catch (e) {
          console.warn('treemap failed', String(e));
          return;
        }
        const held = { node: want.node, w: want.w, h: want.h, key: want.key };
        this.held = held;
        this.onLayout({ ...held, rects, fetchMs: this.now() - started });
      },
      (e) => {
        if (n === this.seq) console.warn('treemap failed', String(e));
      },
    );
  }
}
