// The home view in Chromium against the real core: drives, language, theme, pseudo-language.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { catalogue, missingCommands, openApp, pseudo, screenshotPath, text, volumesShown } from './lib/app.mjs';
import { privateFolders, startBridge, waitFor } from './lib/bridge.mjs';
import { driveUnavailable, makeDrive } from './lib/drive.mjs';
import { sizeText } from './lib/format.mjs';

const SKIP_ONBOARDING = ['--onboarding', 'skip'];

async function withApp(t, { launchArgs = SKIP_ONBOARDING, needs = [], colorScheme, wrap, dirs } = {}, body) {
  const bridge = await startBridge({ launchArgs, wrap, ...(dirs ? { dirs } : {}) });
  let app;
  try {
    const missing = await missingCommands(bridge, needs);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    app = await openApp(bridge, colorScheme ? { colorScheme } : undefined);
    await body({ bridge, page: app.page, app });
    assert.deepEqual(app.problems, [], 'the page reported errors');
  } catch (e) {
    if (app?.problems.length) e.message += `\npage problems:\n${app.problems.join('\n')}`;
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
}

const cardRoots = (page) =>
  page.$$eval('[data-testid="drive-card"]', (cards) => cards.map((c) => c.getAttribute('data-root')));

test('the home view lists the drives the core reports, in its order', (t) =>
  withApp(t, { needs: ['drive_roots', 'volume_info'] }, async ({ bridge, page }) => {
    const roots = (await bridge.call('drive_roots')).value;
    assert.ok(Array.isArray(roots) && roots.length > 0, 'the core lists at least "/"');
    await waitFor(async () => (await cardRoots(page)).length > 0, 10000, 'the first drive card');
    // A drive joins the collapsed group of small drives only once its facts are known.
    await volumesShown(page, text('en', 'common.loading'));
    const other = await page.$('[data-testid="home-other"]');
    if (other && (await other.getAttribute('aria-expanded')) !== 'true') await other.click();
    await waitFor(async () => (await cardRoots(page)).length === roots.length, 10000, 'one card per drive');
    const main = await page.$$eval('[data-testid="drive-grid"] > [data-testid="drive-card"]', (cs) => cs.map((c) => c.getAttribute('data-root')));
    const shown = await cardRoots(page);
    assert.deepEqual([...shown].sort(), roots.map((r) => r.root).sort());
    // The main grid keeps the core's order, leaving out only the small drives.
    assert.deepEqual(main, roots.map((r) => r.root).filter((r) => main.includes(r)));
    for (const r of roots) {
      const letter = await page.textContent(`[data-testid="drive-card"][data-root="${r.root}"] .card-letter`);
      assert.equal(letter, r.letter);
    }
    const file = screenshotPath('home');
    await page.screenshot({ path: file, fullPage: true });
    console.log(`screenshot: ${file}`);
  }));

test('switching the language renders the page again in Japanese, and it stays after a reload', (t) =>
  withApp(t, {}, async ({ page }) => {
    const ja = catalogue('ja');
    if (!ja['home.title'] || !ja['theme.system']) return t.skip('the catalogue has no Japanese home texts yet');
    assert.equal(await page.textContent('[data-testid="home-view"] h1'), text('en', 'home.title'));
    const hasHook = await page.evaluate(() => typeof window.__kvq?.setLang === 'function');
    if (!hasHook) return t.skip('the page offers no __kvq.setLang to switch the language');
    await page.evaluate(() => window.__kvq.setLang('ja'));
    await page.waitForFunction((want) => document.querySelector('[data-testid="home-view"] h1')?.textContent === want, ja['home.title']);
    assert.equal((await page.textContent('[data-testid="theme-button"]')).trim(), ja['theme.system']);
    assert.equal(await page.getAttribute('[data-testid="home-path"]', 'placeholder'), ja['home.pathPlaceholder']);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction((want) => document.querySelector('[data-testid="home-view"] h1')?.textContent === want, ja['home.title']);
  }));

test('the theme button cycles system, light, dark and back, and tells the window', (t) =>
  withApp(t, { colorScheme: 'dark' }, async ({ bridge, page }) => {
    const themeOf = () => page.evaluate(() => document.documentElement.dataset.theme);
    const button = '[data-testid="theme-button"]';
    // The browser prefers dark, so "system" and "light" look different.
    await waitFor(async () => (await themeOf()) === 'dark', 5000, 'the system theme');
    assert.equal((await page.textContent(button)).trim(), text('en', 'theme.system'));
    for (const [pref, look] of [
      ['light', 'light'],
      ['dark', 'dark'],
      ['system', 'dark'],
    ]) {
      await page.click(button);
      await page.waitForFunction(([sel, want]) => document.querySelector(sel)?.textContent.trim() === want, [button, text('en', `theme.${pref}`)]);
      // The document's theme follows the render in an effect, so it may lag the button by a frame.
      await waitFor(async () => (await themeOf()) === look, 5000, `the ${look} look for ${pref}`);
      assert.equal(await page.evaluate(() => localStorage.getItem('kvq.theme')), pref);
    }
    const told = (await bridge.shellLog()).filter((e) => e.call === 'set_theme').map((e) => e.args.theme);
    assert.deepEqual(told, [null, 'light', 'dark', null]);
  }));

// A visible text that carries no brackets must be data: a path, a number, a size, a drive's
// own name, or the English product name shown beside the translated one.
function isData(s, known) {
  if (known.has(s)) return true;
  if (s === 'Korvantel') return true;
  if (s.startsWith('/')) return true;
  return /^[<>~]?[\d\s.,:%+\-−–—()·→×/]*(B|KB|MB|GB|TB|PB)?[\s%)]*$/.test(s);
}

test('in the pseudo-language the home view shows no untranslated text', (t) =>
  withApp(t, { launchArgs: [...SKIP_ONBOARDING, '--lang', 'qps'], needs: ['drive_roots', 'volume_info'] }, async ({ bridge, page }) => {
    await page.waitForFunction(() => document.querySelector('[data-testid="home-view"] h1')?.textContent.includes('⟦'));
    await waitFor(async () => (await cardRoots(page)).length > 0, 10000, 'drive cards');
    // The volume facts' lines are checked too, and the group of small drives.
    await volumesShown(page, pseudo(text('en', 'common.loading')));
    const other = await page.$('[data-testid="home-other"]');
    if (other) {
      await other.click();
      await page.waitForSelector('[data-testid="drive-grid-other"]');
    }
    const known = new Set();
    for (const d of (await bridge.call('drive_roots')).value) {
      known.add(d.root).add(d.letter);
      const v = await bridge.call('volume_info', { root: d.root });
      if (v.ok && v.value) for (const k of ['label', 'fs']) if (v.value[k]) known.add(v.value[k]);
    }
    const texts = await page.evaluate(() => {
      const out = [];
      const visible = (el) => {
        if (!el || !el.getClientRects().length) return false;
        const st = getComputedStyle(el);
        return st.visibility !== 'hidden' && st.display !== 'none';
      };
      const walker = document.createTreeWalker(document.getElementById('root'), NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const s = n.textContent.trim();
        if (s && visible(n.parentElement)) out.push(s);
      }
      for (const el of document.querySelectorAll('#root [placeholder]')) if (visible(el)) out.push(el.getAttribute('placeholder'));
      return out;
    });
    assert.ok(texts.length > 5, 'the home view shows texts');
    const untranslated = texts.filter((s) => !(s.includes('⟦') && s.includes('⟧')) && !isData(s, known));
    assert.deepEqual(untranslated, []);
  }));

test('the folder picker: a cancelled choice does nothing, a chosen folder is scanned', (t) =>
  withApp(t, { needs: ['start_scan'] }, async ({ bridge, page }) => {
    const folder = fs.mkdtempSync(path.join(bridge.dirs.root, 'picked-'));
    fs.writeFileSync(path.join(folder, 'one.txt'), 'one');
    await bridge.queueDialog('open', null);
    await page.click('[data-testid="home-pick"]');
    await waitFor(async () => (await bridge.shellLog()).some((e) => e.call === 'open_dialog'), 5000, 'the picker');
    await page.waitForTimeout(300);
    assert.ok(await page.isVisible('[data-testid="home-view"]'), 'a cancelled pick stays home');
    assert.equal((await page.evaluate(() => window.__kvq.state().root)) ?? null, null);

    await bridge.queueDialog('open', folder);
    await page.click('[data-testid="home-pick"]');
    await page.waitForFunction((want) => window.__kvq.state().root === want, folder);
    await page.waitForSelector('[data-testid="explorer-view"]');
    const asked = (await bridge.shellLog()).filter((e) => e.call === 'open_dialog').map((e) => e.args);
    assert.deepEqual(asked, [
      { directory: true, multiple: false, title: text('en', 'home.pickTitle') },
      { directory: true, multiple: false, title: text('en', 'home.pickTitle') },
    ]);
  }));

const noExt4 = driveUnavailable('ext4');

test('a drive card shows the used and free space df shows, and the blocks kept for root as a reserve', { skip: noExt4 ?? false }, async (t) => {
  const dirs = privateFolders();
  // Over 1 GiB, so that the card is in the main grid; mkfs.ext4 keeps 5 % for root.
  const drive = makeDrive(dirs, 'ext4', 1200);
  await withApp(t, { needs: ['drive_roots', 'volume_info'], wrap: drive.wrap, dirs }, async ({ bridge, page }) => {
    // df as the bridge sees it, in its own mount namespace, where nothing else writes.
    const [size, used, avail] = execFileSync('nsenter', ['-t', String(bridge.pid), '-m', '--', 'df', '-B1', '--output=size,used,avail', drive.mount])
      .toString()
      .trim()
      .split('\n')[1]
      .trim()
      .split(/\s+/)
      .map(Number);
    assert.ok(size - used - avail > 0, 'the drive keeps a reserve');
    const card = `[data-testid="drive-card"][data-root="${drive.mount}/"]`;
    await page.waitForSelector(`${card} [data-testid="card-used"]`, { timeout: 10000 });
    assert.equal(await page.textContent(`${card} .free-big`), sizeText(avail));
    assert.equal(await page.textContent(`${card} [data-testid="card-used"]`), text('en', 'home.usedOf', { used: sizeText(used), total: sizeText(size) }));
    assert.equal(await page.textContent(`${card} [data-testid="card-reserve"]`), text('en', 'home.reserved', { size: sizeText(size - used - avail) }));
    const meter = Number(await page.getAttribute(`${card} [role="meter"]`, 'aria-valuenow'));
    assert.equal(meter, Math.round((used / size) * 100));
  });
});
