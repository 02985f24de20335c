// The cleanup suggestions tab and the "What is this?" panel in Chromium against the real core: a
// project with node_modules and a Python cache scanned; the cards, the freed figure after counting,
// "Add to basket" filling the store's basket, Keep taking a group away, and the explanation of a file
// inside node_modules with the settings hint while AI is off.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { describeFailure, missingCommands, openApp, text } from './lib/app.mjs';
import { startBridge, waitFor } from './lib/bridge.mjs';
import { scanFromHome, storeState, waitScanDone } from './lib/explorer.mjs';

const NEEDS = ['start_scan', 'suggestions', 'suggestion_items', 'explain_item', 'kept_among', 'set_tag'];

function makeProject(parent) {
  const root = path.join(parent, 'work');
  const app = path.join(root, 'app');
  const mods = path.join(app, 'node_modules');
  for (const d of ['left-pad', 'lodash', 'react'].map((x) => path.join(mods, x))) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app"}');
  fs.writeFileSync(path.join(app, 'package-lock.json'), '{}');
  fs.writeFileSync(path.join(mods, 'left-pad', 'index.js'), Buffer.alloc(300_000, 0x61));
  fs.writeFileSync(path.join(mods, 'lodash', 'lodash.js'), Buffer.alloc(500_000, 0x62));
  fs.writeFileSync(path.join(mods, 'react', 'index.js'), Buffer.alloc(200_000, 0x63));
  // Enough files that a link-count pass over them takes a moment.
  const many = path.join(mods, 'many');
  fs.mkdirSync(many);
  for (let i = 0; i < 20000; i++) fs.writeFileSync(path.join(many, `m${i}.js`), 'x');
  const cache = path.join(root, 'tool', '__pycache__');
  fs.mkdirSync(cache, { recursive: true });
  fs.writeFileSync(path.join(root, 'tool', 'main.py'), 'print(1)\n');
  fs.writeFileSync(path.join(cache, 'main.cpython-311.pyc'), Buffer.alloc(40_000, 1));
  return root;
}

const card = (rule) => `[data-testid="sg-card"][data-rule="${rule}"]`;

test('the suggestions list their cards, count the freed space, fill the basket and drop a kept group', async (t) => {
  const bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'] });
  let app;
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = makeProject(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    app = await openApp(bridge);
    const { page } = app;
    await scanFromHome(page, root);
    await page.click('[data-testid="tab-suggest"]');
    await waitScanDone(page);

    await page.waitForSelector(card('node-modules'), { timeout: 15000 });
    await page.waitForSelector(card('pycache'));
    assert.equal(await page.getAttribute(`${card('node-modules')} [data-testid="risk-chip"]`, 'data-risk'), 'safe');
    await page.waitForSelector(`${card('node-modules')} [data-testid="sg-freed"]`, { timeout: 30000 });

    // The card's figure is the core's.
    const core = (await bridge.call('suggestions')).value;
    const nm = core.groups.find((g) => g.id === 'node-modules');
    assert.ok(nm && nm.freed !== null, 'the core has the figure too');
    const items = (await bridge.call('suggestion_items', { id: 'node-modules', limit: 0 })).value;
    assert.equal(items.total, 1, 'one project node_modules');

    // "Add to basket" puts the group's items into the store's basket.
    await page.click(`${card('node-modules')} [data-testid="sg-add"]`);
    await waitFor(async () => (await storeState(page)).basket.length === 1, 5000, 'basket filled');
    assert.deepEqual((await storeState(page)).basket, items.ids);
    await waitFor(
      async () =>
        (await page.textContent(`${card('node-modules')} [data-testid="sg-add"]`)) === text('en', 'basket.allAdded'),
      5000,
      'the add button reads all added',
    );

    // Keep on the Python cache's card marks it and the group leaves the list. The mark starts a new
    // really-freed job: while the core answers without a figure the other card shows its total,
    // then the figure again. Whether an answer comes before the job ends is the core's race, so the
    // page is held to what the core answered.
    const answers = [];
    page.on('response', async (r) => {
      if (!r.url().includes('/__ipc/suggestions')) return;
      const g = (await r.json().catch(() => null))?.groups?.find((x) => x.id === 'node-modules');
      if (g) answers.push(g.freed);
    });
    await page.evaluate((sel) => {
      window.__seen = [];
      new MutationObserver(() => {
        const el = document.querySelector(sel);
        const now = el?.querySelector('[data-testid="sg-freed"]') ? 'freed' : el ? 'total' : 'none';
        if (window.__seen[window.__seen.length - 1] !== now) window.__seen.push(now);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    }, card('node-modules'));
    await page.click(`${card('pycache')} .sg-actions [data-testid="keep-button"]`);
    await page.waitForSelector(card('pycache'), { state: 'detached', timeout: 10000 });
    await waitFor(() => answers.length > 0 && answers[answers.length - 1] !== null, 30000, 'the figure again');
    await page.waitForSelector(`${card('node-modules')} [data-testid="sg-freed"]`, { timeout: 5000 });
    const seen = await page.evaluate(() => window.__seen);
    if (answers.includes(null))
      assert.deepEqual(seen.slice(seen.indexOf('total')), ['total', 'freed'], `states ${seen} for answers ${answers}`);
    else {
      assert.ok(!seen.includes('total'), `no answer without a figure, yet the card counted: ${seen}`);
      t.diagnostic('the new really-freed job ended before the page asked');
    }
    const marks = (await bridge.call('tag_list')).value;
    assert.ok(marks.some((m) => m.kind === 1 && m.path.endsWith('__pycache__')), 'the cache is marked Keep');
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
});

test('"What is this?" on a file inside node_modules explains the folder and, AI off, points to the settings', async (t) => {
  const bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'] });
  let app;
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = makeProject(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    app = await openApp(bridge);
    const { page } = app;
    await scanFromHome(page, root);
    await waitScanDone(page);
    const file = path.join(root, 'app', 'node_modules', 'lodash', 'lodash.js');
    const id = await findId(bridge, file);
    await page.evaluate((x) => window.__kvq.set({ menu: { x: 200, y: 200, ids: [x] } }), id);
    await page.click('[data-testid="ctx-what"]');
    await page.waitForSelector('[data-testid="ex-rule-card"]', { timeout: 10000 });
    assert.match(await page.textContent('[data-testid="ex-inside"]'), /lodash\.js/);
    assert.match(await page.textContent('[data-testid="ex-inside"]'), /node_modules/);
    assert.equal(await page.textContent('[data-testid="ex-enable-hint"]'), text('en', 'ex.enableHint'));
    assert.equal(await page.$('[data-testid="ex-ask-ai"]'), null);
    assert.equal(await page.$('[data-testid="followup"]'), null);
    await page.click('[data-testid="ex-close"]');
    await page.waitForSelector('[data-testid="explain-panel"]', { state: 'detached' });
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
});

// Walks the core's children from the root down to a path's node.
async function findId(bridge, full) {
  const rootInfo = (await bridge.call('node_info', { id: 0 })).value;
  const rel = path.relative(rootInfo.path, full).split(path.sep);
  let id = 0;
  for (const name of rel) {
    const page = (await bridge.call('children', { id, sort: 'name', desc: false, offset: 0, limit: 500, metric: 'size' }))
      .value;
    const row = page.rows.find((r) => r.name === name);
    assert.ok(row, `${name} is listed`);
    id = row.id;
  }
  return id;
}
