import { translate } from './runtime';

const WARM_UP = 5000;
const MIN_OBSERVE = 10000;
const MIN_PROGRESS = 0.02;
const WINDOW = 20000;
const RECENT = 5000;
const RECENT_SPLIT = 2000;
const SPEED_UP = 1.5;
const RISE_GAP = 5000;

interface Sample {
  t: number;
  f: number;
}

// Remaining-time estimate for one job. Time spent in preparation phases does not count as work,
// the rate is measured over a sliding window, and the shown value may fall at once but only climbs
// in small steps, so a brief stall does not make the estimate jump about.
export class EtaEstimator {
  private work = 0;
  private lastCall: number | null = null;
  private samples: Sample[] = [];
  private start: Sample | null = null;
  private shown: number | null = null;
  private changedAt = 0;

  update(now: number, done: number, total: number, phase?: string): { pct: number; text: string } {
    const f = total > 0 ? Math.min(1, Math.max(0, done / total)) : 0;
    const pct = Math.round(Math.min(f, 0.99) * 100);
    if (phase === 'listing' || phase === 'probing') {
      this.lastCall = now;
      return { pct, text: this.text() };
    }
    if (this.lastCall !== null) this.work += Math.max(0, now - this.lastCall);
    this.lastCall = now;
    const t = this.work;
    const last = this.samples[this.samples.length - 1];
    if (!last || t > last.t) this.samples.push({ t, f });
    else last.f = f;
    while (this.samples.length > 2 && t - this.samples[1].t >= WINDOW) this.samples.shift();
    if (!this.start && t >= WARM_UP) this.start = { t, f };
    const minutes = this.estimate(t, f);
    if (minutes !== null) {
      if (this.shown === null || minutes < this.shown) {
        this.shown = minutes;
        this.changedAt = now;
      } else if (minutes > this.shown && now - this.changedAt >= RISE_GAP) {
        this.shown = Math.min(minutes, this.shown + Math.max(1, Math.ceil(this.shown * 0.25)));
        this.changedAt = now;
      }
    }
    return { pct, text: this.text() };
  }

  private at(x: number): Sample {
    let found = this.samples[0];
    for (const s of this.samples) {
      if (s.t <= x) found = s;
      else break;
    }
    return found;
  }

  private rate(a: number, b: number): number {
    const sa = this.at(a);
    const sb = this.at(b);
    return sb.t > sa.t ? (sb.f - sa.f) / (sb.t - sa.t) : 0;
  }

  private estimate(t: number, f: number): number | null {
    const s = this.start;
    if (!s) return null;
    const since = t - s.t;
    if (since < MIN_OBSERVE || (f - s.f < MIN_PROGRESS && since < WINDOW)) return null;
    let rate = this.rate(Math.max(s.t, t - WINDOW), t);
    if (since >= RECENT) {
      const early = this.rate(t - RECENT, t - RECENT_SPLIT);
      const late = this.rate(t - RECENT_SPLIT, t);
      if (early >= SPEED_UP * rate && late >= SPEED_UP * rate) rate = this.rate(t - RECENT, t);
    }
    if (!(rate > 0)) return null;
    return Math.max(1, Math.ceil((1 - f) / rate / 60000));
  }

  private text(): string {
    const m = this.shown;
    if (m === null) return translate('eta.wait');
    if (m <= 1) return translate('eta.lt1');
    if (m < 120) return translate('eta.min', { minutes: m });
    return translate('eta.hours', { hours: Math.round(m / 60) });
  }
}
