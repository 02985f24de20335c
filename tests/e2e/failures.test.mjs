// Commands that fail where the user acted: the failure shows there at once, in the core's words
// (or as unavailable when this build lacks the command), and no success text shows at any time.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { recordToasts, text, toastSeen, toasts } from './lib/app.mjs';
import { waitFor } from './lib/bridge.mjs';
import { BROWSING, rowByName, scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';
import { makeTree } from './lib/fixture.mjs';

async function openMenu(page, id) {
  await page.click(`[data-testid="list-row"][data-id="${id}"]`, { button: 'right' });
  await page.waitForSelector('[data-testid="context-menu"]');
}

test('a failed delete plan, basket check and reveal each say so at once, with no success toast', (t) =>
  withExplorer(t, { needs: [...BROWSING, 'kept_among', 'reveal_item'] }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const zeta = await rowByName(bridge, 0, 'zeta.txt');
    const beta = await rowByName(bridge, 0, 'beta');
    const unserved = text('en', 'err.noCommand');
    await bridge.fail('plan_delete', 'Injected: the plan failed');
    // What the core now answers is what the page must show; a command this build lacks reads as unavailable.
    const plan = await bridge.call('plan_delete', { ids: [zeta.id], generation: (await storeState(page)).scanId });
    assert.equal(plan.ok, false);
    const planText = /^Command \S+ not found$/.test(plan.error) ? unserved : plan.error;
    await bridge.fail('kept_among', 'Injected: the marks cannot be read');
    await bridge.fail('reveal_item', 'Injected: no file manager answered');
    await recordToasts(page);

    // Delete on the list's selected row.
    await page.click(`[data-testid="list-row"][data-id="${zeta.id}"]`);
    await page.press('[data-testid="list-body"]', 'Delete');
    await toastSeen(page, (s) => s === planText);

    await openMenu(page, beta.id);
    await page.click('[data-testid="ctx-add"]');
    await toastSeen(page, (s) => s === 'Injected: the marks cannot be read');

    await openMenu(page, beta.id);
    await page.click('[data-testid="ctx-reveal"]');
    await toastSeen(page, (s) => s === 'Injected: no file manager answered');

    const st = await storeState(page);
    assert.deepEqual(st.basket, [], 'nothing went into the basket');
    assert.equal(st.dialog, null, 'no delete dialog opened');
    assert.deepEqual(await toasts(page), [
      planText,
      'Injected: the marks cannot be read',
      'Injected: no file manager answered',
    ]);
    // Nothing is left over for the home view to show later.
    assert.equal(st.error, null);
    await page.click('[data-testid="top-home"]');
    await page.waitForSelector('[data-testid="home-view"]');
    assert.equal(await page.locator('[data-testid="home-error"]').count(), 0);
    const raw = await page.locator('body').innerText();
    assert.doesNotMatch(raw, /Command \S+ not found/);

    // Once the fault is cleared the same action succeeds and only then says so.
    await bridge.fail('kept_among', null);
    await page.click('[data-testid="home-back"]');
    await page.waitForSelector('[data-testid="explorer-view"]');
    await openMenu(page, beta.id);
    await page.click('[data-testid="ctx-add"]');
    await toastSeen(page, (s) => s === text('en', 'basket.added_one'));
    assert.deepEqual((await storeState(page)).basket, [beta.id]);
  }));

// Every file below a folder with its size and modification time.
function listing(dir) {
  return fs
    .readdirSync(dir, { recursive: true })
    .sort()
    .map((rel) => {
      const st = fs.lstatSync(path.join(dir, rel));
      return `${rel} ${st.size} ${st.mtimeMs}`;
    });
}

test('a delete confirmed on a scan the core has replaced is refused in the words of the core, and neither tree changes', (t) =>
  withExplorer(t, { needs: [...BROWSING, 'plan_delete', 'delete_items'] }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const zeta = await rowByName(bridge, 0, 'zeta.txt');
    await page.click(`[data-testid="list-row"][data-id="${zeta.id}"]`);
    await page.press('[data-testid="list-body"]', 'Delete');
    await page.waitForSelector('[data-testid="del-go"]');

    // Another scan takes the core's index while the dialog is open: the ids the page holds name
    // that scan's items now.
    const other = makeTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'other-')));
    const before = [listing(root), listing(other)];
    const started = await bridge.call('start_scan', { path: other });
    assert.equal(started.ok, true, started.error);
    await waitFor(
      async () => (await bridge.call('children', { id: 0, sort: 'name', desc: false, offset: 0, limit: 50, metric: 'size' })).value?.rows?.length > 0,
      30000,
      'the other scan listed',
    );
    await recordToasts(page);
    await page.click('[data-testid="del-go"]');
    await toastSeen(page, (s) => s === text('en', 'err.staleIds'));
    assert.equal((await storeState(page)).dialog, null);
    assert.deepEqual(await toasts(page), [text('en', 'err.staleIds')]);
    assert.deepEqual([listing(root), listing(other)], before);
  }));
