import { describe, expect, it } from 'vitest';
import { EtaEstimator } from './eta';

describe('EtaEstimator', () => {
  it('waits at least 15 s of work and never shows 100 % before the end', () => {
    const e = new EtaEstimator();
    for (let ms = 0; ms < 15000; ms += 500) {
      const r = e.update(ms, ms, 60000);
      expect(r.text).toBe('Estimating…');
    }
    expect(e.update(15000, 15000, 60000).text).toBe('Less than a minute left');
    expect(e.update(16000, 60000, 60000).pct).toBe(99);
  });

  it('does not count preparation phases as work time', () => {
    const e = new EtaEstimator();
    e.update(0, 0, 100, 'listing');
    e.update(60000, 0, 100, 'probing');
    // Work starts now; 60 s of listing must not count towards the warm-up.
    expect(e.update(61000, 1, 100).text).toBe('Estimating…');
    expect(e.update(70000, 5, 100).text).toBe('Estimating…');
  });

  it('climbs towards a higher estimate in steps at most every 5 s, and drops at once', () => {
    const e = new EtaEstimator();
    // A steady rate that leaves 3 minutes after 20 s of work, then a crawl that means 10 minutes.
    let now = 0;
    let f = 0;
    const shown: string[] = [];
    const step = (ms: number, rate: number) => {
      now += ms;
      f += rate * ms;
      return e.update(now, f * 1e6, 1e6).text;
    };
    const fast = 0.9 / (3 * 60000 + 20000);
    for (let i = 0; i < 40; i++) step(500, fast);
    expect(step(500, fast)).toMatch(/About [34] min left/);
    // Slow down so much that the true estimate becomes about 10 minutes.
    for (let i = 0; i < 200; i++) {
      const text = step(500, 0.0000001);
      if (shown[shown.length - 1] !== text) shown.push(text);
    }
    const minutes = shown.map((s) => Number(/About (\d+) min/.exec(s)?.[1])).filter((n) => n);
    for (let i = 1; i < minutes.length; i++) {
      const prev = minutes[i - 1];
      expect(minutes[i] - prev).toBeLessThanOrEqual(Math.max(1, Math.ceil(prev * 0.25)));
    }
    expect(minutes[minutes.length - 1]).toBeGreaterThan(minutes[0]);
  });

  it('walks 3 -> 10 minutes as 4, 5, 7, 9, 10 and falls straight to 2', () => {
    // Drive the private display rule through a fake estimate sequence.
    const e = new EtaEstimator() as unknown as {
      estimate: (t: number, f: number) => number | null;
      update: EtaEstimator['update'];
    };
    let next = 3;
    e.estimate = () => next;
    const seen: string[] = [];
    let now = 0;
    seen.push(e.update(now, 0, 1).text);
    next = 10;
    for (let i = 0; i < 30; i++) {
      now += 1000;
      const text = e.update(now, 0, 1).text;
      if (seen[seen.length - 1] !== text) seen.push(text);
    }
    expect(seen.map((s) => Number(/(\d+)/.exec(s)?.[1]))).toEqual([3, 4, 5, 7, 9, 10]);
    next = 2;
    expect(e.update(now + 100, 0, 1).text).toBe('About 2 min left');
  });
});
