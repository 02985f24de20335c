// Debian's Chromium, driven by playwright-core, with a fresh profile per test.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir || !path.isAbsolute(dir)) continue;
    const p = path.join(dir, 'chromium');
    try {
      fs.accessSync(p, fs.constants.X_OK);
      if (fs.statSync(p).isFile()) return p;
    } catch {}
  }
  throw new Error('chromium not found on PATH (scripts/bootstrap installs it)');
}

const ARGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Opens the bridge's entry address in a new browser; the page's console errors are kept so
// that a failing test can show them.
// `scrollbars` keeps the scroll bars that headless runs hide by default, as the window shows them.
export async function openPage(
  bridge,
  { viewport = { width: 1400, height: 900 }, colorScheme = 'light', deviceScaleFactor = 1, scrollbars = false } = {},
) {
  const profile = fs.mkdtempSync(path.join(bridge.dirs.root, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: ARGS,
    viewport,
    colorScheme,
    deviceScaleFactor,
    ...(scrollbars ? { ignoreDefaultArgs: ['--hide-scrollbars'] } : {}),
    timeout: 30000,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(15000);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    // Failed loads are reported below with their address instead.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    const where = new URL(r.url()).pathname;
    // A failed command answers 400 by design; the page shows or swallows its text. The
    // browser asks for an icon on its own; the page never names one.
    if (r.status() === 400 && where.startsWith('/__ipc/')) return;
    if (r.status() >= 400 && where !== '/favicon.ico') problems.push(`http ${r.status()}: ${r.url()}`);
  });
  // Errors the browser reports only as window events (a ResizeObserver loop, for one) count too.
  await page.addInitScript(() =>
    window.addEventListener('error', (e) => {
      if (!e.error) console.error(`window error: ${e.message}`);
    }),
  );
  await page.goto(bridge.url, { waitUntil: 'load' });
  return {
    page,
    context,
    problems,
    async close() {
      await context.close().catch(() => {});
    },
  };
}
