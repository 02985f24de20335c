// Pictures and clips made at test time with ImageMagick and ffmpeg (argv only, no shell), and the
// page readings the similar-items and preview tests share.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export function run(cmd, args) {
  execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A smooth, photo-like picture; the seed makes it repeatable and tells pictures apart.
export function photo(file, seed, size = '1200x900') {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  run('convert', ['-size', size, '-seed', String(seed), 'plasma:fractal', '-blur', '0x1', '-quality', '95', file]);
}

export function derive(from, file, ...ops) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  run('convert', [from, ...ops, file]);
}

// A 10 s clip of at least 1 MiB: constant bitrate, so the synthetic picture cannot shrink it.
export function clip(file, source, size, kbits) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const rate = `${kbits}k`;
  const input = source.startsWith('/') ? ['-i', source] : ['-f', 'lavfi', '-i', source, '-t', '10'];
  run('ffmpeg', [
    '-y',
    '-v',
    'error',
    ...input,
    '-vf',
    `scale=${size}`,
    '-c:v',
    'libx264',
    '-pix_fmt',
    'yuv420p',
    '-b:v',
    rate,
    '-minrate',
    rate,
    '-maxrate',
    rate,
    '-bufsize',
    `${kbits / 2}k`,
    '-x264-params',
    'nal-hrd=cbr',
    file,
  ]);
}

// Every picture of the selector has been decoded by the browser.
export async function allLoaded(page, selector) {
  return page.$$eval(selector, (imgs) => imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0));
}

// Remembers whether anything ran that a file name or text could have smuggled in.
export async function watchForInjection(page) {
  const seen = { dialogs: 0 };
  page.on('dialog', (d) => {
    seen.dialogs++;
    void d.dismiss();
  });
  return seen;
}

export async function injected(page) {
  return page.evaluate(() => ({
    hit: window.__hit ?? null,
    strayImages: document.querySelectorAll('img[src="x"], img[onerror]').length,
    scripts: [...document.querySelectorAll('script')].filter((s) => !s.src).length,
  }));
}

// Moves a range input the way a user's drag does: a new value and an input event.
export async function slide(page, selector, value) {
  await page.$eval(
    selector,
    (el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    },
    value,
  );
}
