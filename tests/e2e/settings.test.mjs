// The settings dialog and the dialogs it opens, in Chromium against the real core: each row on
// its command, the exclusions and marks editors, the language kept across a reload, the keys
// help on F1, About in two languages, and the focus going in and coming back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { catalogue, describeFailure, missingCommands, openApp, screenshotPath, text } from './lib/app.mjs';
import { repoRoot, startBridge, waitFor } from './lib/bridge.mjs';
import { makeTree } from './lib/fixture.mjs';

const NEEDS = ['about', 'exclude_rules', 'set_exclude_rules', 'low_load_settings', 'set_low_load', 'tag_list'];

async function withApp(t, { needs = NEEDS, colorScheme, before } = {}, body) {
  const bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'] });
  let app;
  try {
    const missing = await missingCommands(bridge, needs);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    if (before) await before(bridge);
    app = await openApp(bridge, colorScheme ? { colorScheme } : undefined);
    await body({ bridge, page: app.page, app });
    assert.deepEqual(app.problems, [], 'the page reported errors');
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
}

const tid = (id) => `[data-testid="${id}"]`;
const activeTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? null);
const checked = (page, id) => page.$eval(tid(id), (el) => el.checked);

async function openSettings(page, from = 'home-settings') {
  await page.click(tid(from));
  await page.waitForSelector(tid('settings-dialog'));
  // The rows read their values when the dialog opens.
  await page.waitForFunction(() => !document.querySelector('[data-testid="set-about-note"]')?.textContent.includes('…'));
}

test('each settings row works on its command, and Escape gives the focus back to the button', (t) =>
  withApp(t, { before: (b) => b.call('set_low_load', { threads: 3, rate: 500 }) }, async ({ bridge, page }) => {
    await openSettings(page);
    await page.screenshot({ path: screenshotPath('settings') });
    assert.equal(await activeTestId(page), 'settings-done');
    // A rate set outside the presets shows none of them as chosen.
    for (const r of [50, 200, 1000]) assert.equal(await checked(page, `set-net-${r}`), false, `preset ${r}`);
    await page.click(`${tid('set-net')} label:has(${tid('set-net-1000')})`);
    await waitFor(async () => await checked(page, 'set-net-1000'), 5000, 'the chosen preset');
    assert.deepEqual((await bridge.call('low_load_settings')).value, { threads: 4, rate: 1000 });

    await page.click(`label:has(${tid('set-theme-dark')})`);
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.click(`label:has(${tid('set-size-large')})`);
    await page.waitForFunction(() => document.documentElement.dataset.textSize === 'large');
    const prefs = await page.evaluate(() => [localStorage.getItem('kvq.theme'), localStorage.getItem('kvq.textSize')]);
    assert.deepEqual(prefs, ['dark', 'large']);
    await page.click(`label:has(${tid('set-size-medium')})`);

    await page.keyboard.press('Escape');
    await page.waitForSelector(tid('settings-dialog'), { state: 'detached' });
    assert.equal(await activeTestId(page), 'home-settings');
  }));

test('the focus stays inside a dialog and every control shows a ring when reached by keyboard, light and dark', (t) =>
  withApp(t, {}, async ({ page }) => {
    for (const theme of ['light', 'dark']) {
      await page.evaluate((th) => window.__kvq.set({ themePref: th }), theme);
      await page.focus(tid('home-settings'));
      await page.keyboard.press('Enter');
      await page.waitForSelector(tid('settings-dialog'));
      const seen = new Set();
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press('Tab');
        const f = await page.evaluate(() => {
          const el = document.activeElement;
          // A radio button is drawn by its label, which carries the ring.
          const drawn = el.type === 'radio' ? el.closest('label') : el;
          const s = getComputedStyle(drawn);
          return {
            id: el.getAttribute('data-testid') ?? el.textContent,
            inside: !!el.closest('[data-testid="settings-dialog"]'),
            ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1,
          };
        });
        assert.ok(f.inside, `${theme}: Tab left the dialog at ${f.id}`);
        assert.ok(f.ring, `${theme}: no focus ring on ${f.id}`);
        seen.add(f.id);
      }
      for (const id of ['set-lang-select', 'set-excl-open', 'set-tags-open', 'set-about-open', 'settings-done'])
        assert.ok(seen.has(id), `${theme}: Tab never reached ${id}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector(tid('settings-dialog'), { state: 'detached' });
    }
  }));

test('an exclusion typed Node_Modules goes with the common item, folders are added once, and a refusal shows the core text', (t) =>
  withApp(
    t,
    { before: (b) => b.call('set_exclude_rules', { rules: { names: ['Node_Modules'], paths: [], globs: [] } }) },
    async ({ bridge, page }) => {
      await openSettings(page);
      assert.equal(
        await page.textContent(tid('set-excl-note')),
        text('en', 'excl.intro') + text('en', 'excl.nowCount_one', { count: 1 }),
      );
      await page.click(tid('set-excl-open'));
      await page.waitForSelector(tid('excl-list'));
      const chip = `${tid('excl-preset')}[data-name="node_modules"]`;
      assert.match(await page.textContent(chip), /^✓ /);
      await page.click(chip);
      await waitFor(async () => (await bridge.call('exclude_rules')).value.rules.names.length === 0, 5000, 'the name removed');
      assert.match(await page.textContent(chip), /^\+ /);

      const folder = path.join(bridge.dirs.root, 'skip me');
      fs.mkdirSync(folder);
      for (let i = 0; i < 2; i++) {
        await bridge.queueDialog('open', folder);
        await page.click(tid('excl-add-folder'));
        await waitFor(async () => (await bridge.call('exclude_rules')).value.rules.paths.includes(folder), 5000, 'the folder added');
      }
      assert.deepEqual((await bridge.call('exclude_rules')).value.rules, { names: [], paths: [folder], globs: [] });
      assert.equal(await page.locator(tid('excl-rule')).count(), 1);

      // The Linux common items go into the list of their kind: the Trash of every home as a
      // pattern, Docker's folder by its path.
      for (const [name, key] of [
        ['*/.local/share/Trash', 'globs'],
        ['/var/lib/docker', 'paths'],
      ]) {
        await page.click(`${tid('excl-preset')}[data-name="${name}"]`);
        await waitFor(async () => (await bridge.call('exclude_rules')).value.rules[key].includes(name), 5000, `${name} added`);
      }
      await page.click(`${tid('excl-preset')}[data-name="/var/lib/docker"]`);
      await waitFor(async () => !(await bridge.call('exclude_rules')).value.rules.paths.includes('/var/lib/docker'), 5000, 'docker taken off');
      assert.deepEqual((await bridge.call('exclude_rules')).value.rules, { names: [], paths: [folder], globs: ['*/.local/share/Trash'] });

      // A folder in place of the rules file makes every save fail with the system's reason.
      const file = path.join(bridge.dirs.kvdata, 'exclude.json');
      fs.rmSync(file, { force: true });
      fs.mkdirSync(path.join(file, 'in the way'), { recursive: true });
      const refused = await bridge.call('set_exclude_rules', { rules: { names: ['x'], paths: [], globs: [] } });
      assert.equal(refused.ok, false);
      await page.click(chip);
      await page.waitForSelector(tid('excl-error'));
      assert.equal(await page.textContent(tid('excl-error')), refused.error);
      assert.match(await page.textContent(chip), /^\+ /, 'the refused change is taken back');
      await page.keyboard.press('Escape');
      await page.waitForSelector(tid('exclude-dialog'), { state: 'detached' });
      assert.equal(await activeTestId(page), 'home-settings');
    },
  ));

test('a mark removed from the marks list comes back with undo', (t) =>
  withApp(
    t,
    { needs: [...NEEDS, 'set_tag_path', 'remove_tag'] },
    async ({ bridge, page }) => {
      const root = makeTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
      const marked = path.join(root, 'beta');
      assert.equal((await bridge.call('set_tag_path', { path: marked, kind: 1 })).ok, true);
      await openSettings(page);
      await page.click(tid('set-tags-open'));
      await page.waitForSelector(`${tid('tags-row')}[data-path="${marked}"]`);
      assert.equal(await page.textContent(`${tid('tags-row')} b`), 'beta');
      assert.equal(await page.textContent(`label:has(${tid('tags-kind-1')})`), text('en', 'tags.keepN', { n: 1 }));
      await page.click(tid('tags-remove'));
      await page.waitForSelector(tid('tags-none'));
      assert.deepEqual((await bridge.call('tag_list')).value, []);
      assert.equal(await page.textContent('.toast'), text('en', 'tags.unkept', { name: 'beta' }) + text('en', 'common.undo'));
      await page.click('.toast-action');
      await page.waitForSelector(`${tid('tags-row')}[data-path="${marked}"]`);
      const list = (await bridge.call('tag_list')).value;
      assert.deepEqual(list.map((m) => [m.path, m.kind]), [[marked, 1]]);
    },
  ));

test('Japanese chosen in the settings renders the page and the core texts anew, and stays after a reload', (t) =>
  withApp(t, {}, async ({ bridge, page }) => {
    const ja = catalogue('ja');
    await openSettings(page);
    await page.selectOption(tid('set-lang-select'), 'ja');
    await page.waitForFunction((want) => document.querySelector('.modal-title')?.textContent === want, ja['set.title']);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja-JP');
    // The core answers in Japanese too: its common exclusion labels come translated.
    await page.click(tid('set-excl-open'));
    await page.waitForSelector(`${tid('excl-preset')}[data-name="node_modules"]`);
    assert.equal(await page.textContent(`${tid('excl-preset')}[data-name="node_modules"]`), `+ ${ja['excl.c.nodeModules']}`);
    await page.keyboard.press('Escape');
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector(tid('home-view'));
    await openSettings(page);
    assert.equal(await page.textContent('.modal-title'), ja['set.title']);
    assert.equal(await page.$eval(tid('set-lang-select'), (s) => s.value), 'ja');
    const labels = (await bridge.call('exclude_rules')).value.common.map((c) => c[0]);
    assert.ok(labels.includes(ja['excl.c.nodeModules']), 'the core was told the language again after the reload');
  }));

test('advanced mode chosen in the settings of the explorer shows the advanced columns', (t) =>
  withApp(t, { needs: [...NEEDS, 'start_scan', 'children', 'node_info'] }, async ({ bridge, page }) => {
    const root = makeTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    await page.fill(tid('home-path'), root);
    await page.click(tid('home-scan'));
    await page.waitForSelector(tid('explorer-view'), { timeout: 15000 });
    await page.waitForFunction(() => window.__kvq?.state().progress?.done === true, null, { timeout: 30000 });
    await page.waitForSelector(tid('col-size'));
    // The folder count is a column of advanced mode only.
    assert.equal(await page.locator(tid('col-dirs')).count(), 0);
    await openSettings(page, 'top-settings');
    await page.click(`label:has(${tid('set-mode-advanced')})`);
    await page.click(tid('settings-done'));
    await page.waitForSelector(tid('col-dirs'));
    await page.waitForSelector(tid('col-alloc'));
    assert.equal(await page.evaluate(() => localStorage.getItem('kvq.mode')), 'advanced');
    assert.equal(await activeTestId(page), 'top-settings');
  }));

test('F1 opens the keyboard help from anywhere, and Escape closes it', (t) =>
  withApp(t, { needs: [] }, async ({ page }) => {
    await page.keyboard.press('F1');
    await page.waitForSelector(tid('keys-dialog'));
    assert.equal(await activeTestId(page), 'keys-ok');
    const rows = await page.$$eval(`${tid('keys-dialog')} table.keys tr`, (trs) => trs.map((tr) => tr.textContent));
    assert.equal(rows.length, 12);
    assert.equal(rows[6], text('en', 'keys.space') + text('en', 'keys.spaceDo'));
    assert.equal(rows[11], 'F1' + text('en', 'keys.f1'));
    await page.keyboard.press('Escape');
    await page.waitForSelector(tid('keys-dialog'), { state: 'detached' });
  }));

test('About shows the core facts and the open-source list, in English and in Japanese', (t) =>
  withApp(t, {}, async ({ bridge, page }) => {
    const about = (await bridge.call('about')).value;
    assert.equal(about.dataDir, bridge.dirs.kvdata);
    const listFile = path.join(repoRoot, 'ui/src/settings/generated/oss.json');
    const list = fs.existsSync(listFile) ? JSON.parse(fs.readFileSync(listFile, 'utf8')) : [];
    for (const lang of ['en', 'ja']) {
      if (lang === 'ja') await page.evaluate(() => window.__kvq.setLang('ja'));
      await openSettings(page);
      assert.equal(await page.textContent(tid('set-about-note')), text(lang, 'about.rowNote', { ver: about.version }));
      await page.click(tid('set-about-open'));
      await page.waitForSelector(tid('about-dialog'));
      const want = text(lang, 'about.ver', { ver: about.version, date: about.buildDate });
      await page.waitForFunction((w) => document.querySelector('[data-testid="about-ver"]')?.textContent === w, want);
      assert.equal(await page.textContent('.modal-title'), text(lang, 'about.title'));
      assert.equal(await page.textContent(tid('about-name')), 'Korvantel');
      assert.equal(await page.locator(tid('about-name-en')).count(), 0, 'the name shows once while it is not translated');
      assert.equal(await page.textContent(tid('about-data-dir')), bridge.dirs.kvdata);
      assert.equal(await activeTestId(page), 'about-done');
      if (list.length) {
        const core = list.filter((r) => r.kind === 'core').length;
        assert.ok(
          (await page.textContent(tid('about-oss-count'))).startsWith(
            text(lang, 'about.ossCount', { count: list.length, core, page: list.length - core }),
          ),
        );
        assert.equal(await page.locator(`${tid('about-oss-rows')} tr`).count(), Math.min(12, list.length));
        if (list.length > 12) {
          await page.click(tid('about-show-all'));
          assert.equal(await page.locator(`${tid('about-oss-rows')} tr`).count(), list.length);
        }
      }
      await page.screenshot({ path: screenshotPath(`about-${lang}`) });
      await page.keyboard.press('Enter');
      await page.waitForSelector(tid('about-dialog'), { state: 'detached' });
    }
  }));
