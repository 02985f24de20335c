// The real page on the bridge: its catalogue texts as the tests expect them, and the steps
// most tests share.
import fs from 'node:fs';
import path from 'node:path';

import { openPage } from './browser.mjs';
import { repoRoot, waitFor } from './bridge.mjs';

const i18nDir = path.join(repoRoot, 'core/frame/i18n');

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return {};
  }
}

// The texts of one language as the page holds them: the shared file, then the Linux overlay.
export function catalogue(lang) {
  return { ...readJson(path.join(i18nDir, `${lang}.json`)), ...readJson(path.join(i18nDir, 'linux', `${lang}.json`)) };
}

// The text of a key with its {name} arguments filled in, or the key when no file has it.
export function text(lang, key, args = {}) {
  const t = catalogue(lang)[key] ?? catalogue('en')[key] ?? key;
  return t.replace(/\{(\w+)\}/g, (m, name) => (name in args ? String(args[name]) : m));
}

// Is the command served by this build? Tests of a feature whose commands are not there yet skip.
export async function served(bridge, name, args = {}) {
  const r = await bridge.call(name, args);
  return !(r.ok === false && r.error === `Command ${name} not found`);
}

export async function missingCommands(bridge, names) {
  const out = [];
  for (const n of names) if (!(await served(bridge, n))) out.push(n);
  return out;
}

export async function openApp(bridge, options) {
  const app = await openPage(bridge, options);
  await app.page.waitForSelector('[data-testid="home-view"]', { timeout: 20000 });
  return app;
}

export function screenshotPath(name) {
  const dir = process.env.KV_SCREENSHOT_DIR || path.join(repoRoot, 'build/screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, `${name}.png`);
}

// A failing test's message also carries what the page reported and a screenshot of it.
export async function describeFailure(t, app, e) {
  if (app?.problems.length) e.message += `\npage problems:\n${app.problems.join('\n')}`;
  if (!app) return;
  const shot = screenshotPath(`failed-${t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}`);
  await app.page.screenshot({ path: shot }).then(
    () => (e.message += `\nscreenshot: ${shot}`),
    () => {},
  );
}

// The pseudo-language's form of an English text: accented letters, padding, brackets.
export function pseudo(s) {
  const map = { a: 'á', e: 'é', i: 'í', o: 'ó', u: 'ú', A: 'Å', E: 'É', O: 'Ö', c: 'ç', n: 'ñ' };
  const chars = [...s];
  const body = chars.map((c) => map[c] ?? c).join('');
  let n = Math.ceil((chars.length * 2) / 5);
  let pad = '';
  while (n > 0) {
    pad += ' ' + '~'.repeat(Math.min(5, n));
    n -= 5;
  }
  return `⟦${body}${pad}⟧`;
}

// Waits until no drive card still shows the loading text in its free line.
export async function volumesShown(page, loadingText, ms = 10000) {
  await page.waitForFunction(
    (loading) => {
      const lines = [...document.querySelectorAll('[data-testid="card-free"]')];
      return lines.length > 0 && lines.every((l) => l.textContent.trim() !== loading);
    },
    loadingText,
    { timeout: ms },
  );
}

// Every text the toast shows from now on, kept in the page: a toast leaves after a few seconds,
// which a busy machine can let pass before a test looks.
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const seen = () => {
      const el = document.querySelector('[data-testid="toast"]');
      const s = el?.firstChild?.textContent?.trim();
      if (s && window.__toasts[window.__toasts.length - 1] !== s) window.__toasts.push(s);
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}
export const toasts = (page) => page.evaluate(() => window.__toasts);

// The latest toast text recorded since recordToasts, once there is one that `ok` accepts.
export async function toastSeen(page, ok, ms = 15000) {
  let hit;
  await waitFor(
    async () => (hit = ((await toasts(page)) ?? []).findLast(ok)) !== undefined,
    ms,
    'a toast as expected',
  );
  return hit;
}
