// The explorer in Chromium against the real core, on folder trees the tests make: a scan started
// from the home view, the list in the core's order for every sort key, folders and crumbs,
// marks across a reload, cancelling a scan, and a folder of 100,000 files.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { screenshotPath, text } from './lib/app.mjs';
import { waitFor } from './lib/bridge.mjs';
import {
  BROWSING,
  listMatchesCore,
  rowByName,
  scanFromHome,
  storeState,
  waitScanDone,
  withExplorer,
} from './lib/explorer.mjs';
import { makeManyFiles } from './lib/fixture.mjs';

test('a scan from the home view opens the explorer, and the list follows the core for every sort key', (t) =>
  withExplorer(t, {}, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const st = await storeState(page);
    assert.equal(st.root, root);
    assert.equal(st.current, 0);
    // Every progress event of the scan reached the page.
    assert.equal(st.progress.files, 19);
    assert.ok(st.tick >= 1);
    const status = page.locator('[data-testid="status-bar"]');
    await status.getByText(text('en', 'sb.files', { count: 19 }), { exact: true }).waitFor();

    // Advanced mode with no hidden column shows every sortable column.
    await page.evaluate(() => window.__kvq.set({ mode: 'advanced', hiddenCols: [] }));
    const sort0 = await storeState(page);
    await listMatchesCore(bridge, page, 0, sort0.sort, sort0.desc, sort0.metric);
    const file = screenshotPath('explorer');
    await page.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
    for (const key of ['name', 'size', 'alloc', 'files', 'dirs', 'mtime']) {
      await page.click(`[data-testid="col-${key}"]`);
      let s = await storeState(page);
      assert.equal(s.sort, key);
      // A new key starts descending, except the name, which starts ascending.
      assert.equal(s.desc, key !== 'name', `first click on ${key}`);
      await listMatchesCore(bridge, page, 0, key, s.desc, s.metric);
      await page.click(`[data-testid="col-${key}"]`);
      s = await storeState(page);
      assert.equal(s.desc, key === 'name', `second click on ${key}`);
      await listMatchesCore(bridge, page, 0, key, s.desc, s.metric);
    }
  }));

test('opening a folder lists its children, and the breadcrumb leads back to the root', (t) =>
  withExplorer(t, {}, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const archive = await rowByName(bridge, 0, 'Archive');
    await page.dblclick(`[data-testid="list-row"][data-id="${archive.id}"]`);
    await page.waitForFunction((id) => window.__kvq.state().current === id, archive.id);
    const s = await storeState(page);
    await listMatchesCore(bridge, page, archive.id, s.sort, s.desc, s.metric);

    const crumbs = page.locator('[data-testid="crumb"]');
    await waitFor(async () => (await crumbs.count()) === 2, 5000, 'two crumbs');
    assert.equal((await crumbs.nth(1).textContent()).trim(), 'Archive');
    assert.equal(await crumbs.nth(1).isDisabled(), true, 'the current folder is not a link');
    assert.equal((await crumbs.nth(0).textContent()).trim(), path.basename(root));
    await crumbs.nth(0).click();
    await page.waitForFunction(() => window.__kvq.state().current === 0);
    await listMatchesCore(bridge, page, 0, s.sort, s.desc, s.metric);
  }));

test('keep and review marks show again after the page is reloaded and the folder scanned anew', (t) =>
  withExplorer(t, { needs: [...BROWSING, 'set_tag', 'tag_list'] }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const keep = await rowByName(bridge, 0, 'beta');
    const review = await rowByName(bridge, 0, 'zeta.txt');
    for (const [row, entry] of [
      [keep, 'ctx-keep'],
      [review, 'ctx-review'],
    ]) {
      await page.click(`[data-testid="list-row"][data-id="${row.id}"]`, { button: 'right' });
      await page.click(`[data-testid="context-menu"] [data-testid="${entry}"]`);
    }
    const chip = (id, kind) => `[data-testid="list-row"][data-id="${id}"] [data-testid="tag-${kind}"]`;
    await page.waitForSelector(chip(keep.id, 'keep'));
    await page.waitForSelector(chip(review.id, 'review'));

    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('[data-testid="home-view"]');
    await scanFromHome(page, root);
    await waitScanDone(page);
    const keep2 = await rowByName(bridge, 0, 'beta');
    const review2 = await rowByName(bridge, 0, 'zeta.txt');
    await page.waitForSelector(chip(keep2.id, 'keep'));
    await page.waitForSelector(chip(review2.id, 'review'));
    assert.equal(await page.locator('[data-testid="list-body"] [data-testid^="tag-"]').count(), 2);
  }));

// Many small folders, read in the low-load mode of network scans at its slowest rate, so that
// the scan runs for seconds whatever the disk.
// At the slowest low-load rate (20 folders a second) its scan takes a minute: longer than every
// step before the cancel may wait, so the cancel finds it running even on a busy machine.
const WIDE_DIRS = 1200;
function makeWideTree(parent) {
  const root = path.join(parent, 'wide');
  for (let d = 0; d < WIDE_DIRS; d++) makeManyFiles(root, `dir-${String(d).padStart(4, '0')}`, 3);
  return root;
}

test('cancelling a running scan stops it and says so', (t) =>
  withExplorer(
    t,
    { tree: makeWideTree, needs: [...BROWSING, 'set_low_load'], launchArgs: ['--onboarding', 'skip', '--simulate-network'] },
    async ({ bridge, page, root }) => {
      assert.equal((await bridge.call('set_low_load', { threads: 1, rate: 20 })).ok, true);
      await scanFromHome(page, root);
      // While it runs, the strip shows the scan and the status bar says so.
      const strip = page.locator('[data-testid="scan-strip"]');
      await strip.getByText(text('en', 'scan.scanning')).waitFor({ timeout: 5000 });
      const running = text('en', 'sb.scanning').split('{dur}')[0];
      assert.ok((await page.textContent('[data-testid="sb-state"]')).startsWith(running));
      await page.click('[data-testid="scan-cancel"]', { timeout: 5000 });
      await waitScanDone(page, 15000);
      const st = await storeState(page);
      assert.equal(st.progress.cancelled, true);
      assert.ok(st.progress.files < WIDE_DIRS * 3, `the scan stopped before reading every folder (${st.progress.files} files)`);
      await page.waitForSelector('[data-testid="scan-strip"]', { state: 'detached' });
      const status = (await page.textContent('[data-testid="sb-state"]')).trim();
      const [before, after] = text('en', 'sb.stopped').split('{dur}');
      assert.ok(status.startsWith(before) && status.endsWith(after) && status !== before + after, status);
    },
  ));

test('a folder of 100,000 files scrolls to its last row', (t) =>
  withExplorer(t, { tree: (p) => (makeManyFiles(path.join(p, 'big'), 'many', 100_000), path.join(p, 'big')) }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page, 60000);
    const many = await rowByName(bridge, 0, 'many');
    await page.dblclick(`[data-testid="list-row"][data-id="${many.id}"]`);
    await page.waitForFunction((id) => window.__kvq.state().current === id, many.id);
    const s = await storeState(page);
    const first = await bridge.call('children', { id: many.id, sort: s.sort, desc: s.desc, offset: 0, limit: 0, metric: s.metric });
    assert.equal(first.value.total, 100_000);
    const last = await bridge.call('children', { id: many.id, sort: s.sort, desc: s.desc, offset: 99_999, limit: 1, metric: s.metric });
    const lastId = last.value.rows[0].id;
    await page.waitForSelector('[data-testid="list-row"]');
    await page.$eval('[data-testid="list-body"]', (el) => {
      el.scrollTop = el.scrollHeight;
    });
    const lastRow = page.locator(`[data-testid="list-row"][data-id="${lastId}"]`);
    await lastRow.waitFor({ timeout: 10000 });
    const box = await lastRow.boundingBox();
    const body = await page.locator('[data-testid="list-body"]').boundingBox();
    assert.ok(box.y + box.height <= body.y + body.height + 1, 'the last row is inside the list');
    // The list draws a window of rows, not all of them.
    assert.ok((await page.locator('[data-testid="list-row"]').count()) < 500);
  }));
