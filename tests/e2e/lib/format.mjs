// The page's English number texts, for comparing what it shows with figures the test measured.
const oneDecimal = new Intl.NumberFormat('en', { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false });
const percent = new Intl.NumberFormat('en', { style: 'percent', minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false });

// 1024-based, one decimal, as the page's sizeText.
export function sizeText(bytes) {
  if (bytes < 1024) return `${Math.trunc(bytes)} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  if (Math.round(v * 10) / 10 >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${oneDecimal.format(v)} ${units[u]}`;
}

export function shareText(part, whole) {
  const p = whole > 0 ? (part / whole) * 100 : 0;
  return p > 0 && p < 0.1 ? `<${percent.format(0.001)}` : percent.format(p / 100);
}
