// Steps the explorer tests share: a bridge with a scanned tree, the page on it, and the
// readings of the list and the store that the assertions compare with the core.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { describeFailure, missingCommands, openApp } from './app.mjs';
import { startBridge, waitFor } from './bridge.mjs';
import { makeTree } from './fixture.mjs';

export const BROWSING = ['start_scan', 'cancel_scan', 'node_info', 'children', 'ancestors', 'index_of'];

export async function withExplorer(
  t,
  { needs = BROWSING, tree = makeTree, launchArgs = ['--onboarding', 'skip'], viewport, scrollbars, wrap, dirs } = {},
  body,
) {
  const bridge = await startBridge({ launchArgs, wrap, ...(dirs ? { dirs } : {}) });
  let app;
  try {
    const missing = await missingCommands(bridge, needs);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = tree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')), bridge);
    app = await openApp(bridge, { ...(viewport ? { viewport } : {}), scrollbars });
    await body({ bridge, page: app.page, app, root });
    assert.deepEqual(app.problems, [], 'the page reported errors');
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
}

// Types the folder into the home view's field and starts the scan there.
export async function scanFromHome(page, root) {
  await page.fill('[data-testid="home-path"]', root);
  await page.click('[data-testid="home-scan"]');
  await page.waitForSelector('[data-testid="explorer-view"]', { timeout: 15000 });
}

export const storeState = (page) => page.evaluate(() => window.__kvq.state());

export async function waitScanDone(page, ms = 30000) {
  await page.waitForFunction(() => window.__kvq?.state().progress?.done === true, null, { timeout: ms });
}

// The ids of the list's loaded rows in the order they are drawn (rows are placed absolutely).
export function listIds(page) {
  return page.$$eval('[data-testid="list-body"] [data-testid="list-row"]:not(.placeholder)', (rows) =>
    rows
      .map((r) => ({ id: Number(r.getAttribute('data-id')), top: r.getBoundingClientRect().top }))
      .sort((a, b) => a.top - b.top)
      .map((r) => r.id),
  );
}

export async function coreIds(bridge, id, sort, desc, metric = 'size') {
  const r = await bridge.call('children', { id, sort, desc, offset: 0, limit: 200, metric });
  assert.equal(r.ok, true, r.error);
  return r.value.rows.map((row) => row.id);
}

export async function listMatchesCore(bridge, page, id, sort, desc, metric) {
  const want = await coreIds(bridge, id, sort, desc, metric);
  let got = [];
  try {
    await waitFor(async () => {
      got = await listIds(page);
      return JSON.stringify(got) === JSON.stringify(want);
    }, 5000);
  } catch {
    assert.deepEqual(got, want, `list sorted by ${sort} ${desc ? 'descending' : 'ascending'}`);
  }
}

export async function rowByName(bridge, parent, name) {
  const r = await bridge.call('children', { id: parent, sort: 'name', desc: false, offset: 0, limit: 200, metric: 'size' });
  const row = r.value.rows.find((x) => x.name === name);
  assert.ok(row, `${name} is listed by the core`);
  return row;
}

