import { cached, localeTag, numberFmt, translate } from './runtime';

const UNITS = ['KB', 'MB', 'GB', 'TB', 'PB'];

function oneDecimal(loc: string) {
  return cached(
    `d1|${loc}`,
    () => new Intl.NumberFormat(loc, { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false }),
  );
}

export function sizeText(bytes: number): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes < 1024) return `${Math.trunc(bytes)} B`;
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  // 1,048,575 bytes would read "1024.0 KB": such a value belongs to the next unit.
  if (Math.round(v * 10) / 10 >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${oneDecimal(localeTag()).format(v)} ${UNITS[u]}`;
}

export function countText(n: number): string {
  return numberFmt(localeTag()).format(Math.round(n));
}

function pctFmt(loc: string) {
  return cached(
    `pc|${loc}`,
    () =>
      new Intl.NumberFormat(loc, {
        style: 'percent',
        minimumFractionDigits: 1,
        maximumFractionDigits: 1,
        useGrouping: false,
      }),
  );
}

export function percentText(p: number): string {
  const f = pctFmt(localeTag());
  if (p > 0 && p < 0.1) return '<' + f.format(0.001);
  return f.format((Number.isFinite(p) ? p : 0) / 100);
}

export function shareText(part: number, whole: number): string {
  return percentText(whole > 0 ? (part / whole) * 100 : 0);
}

function dateFmt(loc: string) {
  return cached(`dt|${loc}`, () => new Intl.DateTimeFormat(loc, { year: 'numeric', month: '2-digit', day: '2-digit' }));
}
function timeFmt(loc: string) {
  return cached(
    `tm|${loc}`,
    () => new Intl.DateTimeFormat(loc, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }),
  );
}

export function dateText(seconds: number | null | undefined): string {
  if (!seconds) return '—';
  return dateFmt(localeTag()).format(new Date(seconds * 1000));
}

export function timeText(date: Date): string {
  return timeFmt(localeTag()).format(date);
}

export function dateTimeText(seconds: number | null | undefined): string {
  if (!seconds) return '—';
  return `${dateText(seconds)} ${timeText(new Date(seconds * 1000))}`;
}

export function durationText(ms: number): string {
  if (ms < 1000) return translate('time.ms', { n: Math.round(ms) });
  if (ms < 60000) return translate('time.sec', { n: oneDecimal(localeTag()).format(ms / 1000) });
  const total = Math.round(ms / 1000);
  return translate('time.minSec', { m: Math.floor(total / 60), s: total % 60 });
}

export function secShortText(ms: number): string {
  return translate('time.secShort', { n: oneDecimal(localeTag()).format(ms / 1000) });
}

function midnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function whenText(seconds: number, now: Date = new Date()): string {
  const at = new Date(seconds * 1000);
  const days = Math.round((midnight(now) - midnight(at)) / 86400000);
  const time = timeText(at);
  if (days === 0) return translate('time.today', { time });
  if (days === 1) return translate('time.yesterday', { time });
  return `${dateText(seconds)} ${time}`;
}

/** A change of size with its sign: "+" for growth and for no change, "−" (U+2212) for a shrink. */
export function signedSizeText(delta: number): string {
  return (delta >= 0 ? '+' : '\u2212') + sizeText(Math.abs(delta));
}

/** Only real growth takes the alarm colour; no change reads as the good colour, as a shrink does. */
export function deltaClass(delta: number): 'delta-grow' | 'delta-shrink' {
  return delta > 0 ? 'delta-grow' : 'delta-shrink';
}
