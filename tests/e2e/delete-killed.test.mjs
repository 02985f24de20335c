// A deletion killed halfway (kill -9 of the bridge, which runs the engine) leaves its record: the
// next start names the interrupted run from its history entry, says what is in the Trash and
// offers its restore in the page; the Trash holds no record of ours without its item.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { describeFailure, missingCommands, openApp, text } from './lib/app.mjs';
import { privateFolders, startBridge, waitFor } from './lib/bridge.mjs';
import { scanFromHome, storeState, waitScanDone } from './lib/explorer.mjs';

const NEEDS = ['start_scan', 'children', 'delete_items', 'history_list', 'history_interrupted', 'history_restore'];
const ITEMS = 3000;
// Each folder item is listed before it goes; the pause makes a run long enough to cut.
const SLOW = { KORVANTEL_TEST_HOOKS: '1', KORVANTEL_TEST_SLOW_LIST_MS: '3' };

function makeItems(parent) {
  const root = path.join(parent, 'items');
  for (let i = 0; i < ITEMS; i++) {
    fs.mkdirSync(path.join(root, `d${i}`), { recursive: true });
    fs.writeFileSync(path.join(root, `d${i}`, 'f'), `item ${i}`);
  }
  return root;
}

const count = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).length : 0);

// Starts a delete of every item, kills the bridge once `cut` says enough went, and waits for
// its end. The delete's own reply never comes.
async function killMidway(bridge, generation, permanent, cut) {
  const rows = (
    await bridge.call('children', { id: 0, sort: 'name', desc: false, offset: 0, limit: ITEMS + 10, metric: 'size' })
  ).value.rows;
  assert.equal(rows.length, ITEMS);
  bridge.call('delete_items', { ids: rows.map((r) => r.id), permanent, generation }).catch(() => {});
  await waitFor(() => cut(), 60000, 'the deletion half way');
  process.kill(bridge.pid, 'SIGKILL');
  await waitFor(
    () => {
      try {
        process.kill(bridge.pid, 0);
        return false;
      } catch {
        return true;
      }
    },
    10000,
    'the bridge gone',
  );
}

// One run cut by kill -9, then the next start of the program on the same folders: `after` gets
// the new bridge and its page.
async function cutAndRestart(t, permanent, cut, after) {
  const dirs = privateFolders();
  const root = makeItems(dirs.root);
  let bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'], dirs, env: SLOW });
  let app;
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    app = await openApp(bridge);
    await scanFromHome(app.page, root);
    await waitScanDone(app.page);
    const generation = (await storeState(app.page)).scanId;
    await app.close();
    app = null;
    await killMidway(bridge, generation, permanent, () => cut(dirs, root));
    const state = cut(dirs, root);
    bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'], dirs });
    app = await openApp(bridge);
    await app.page.waitForSelector('[data-testid="interrupted-note"]', { timeout: 15000 });
    await after({ bridge, page: app.page, dirs, root, state });
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
}

const noteText = (page) => page.textContent('[data-testid="interrupted-note"] .corner-text').then((s) => s.trim());
const grouped = (n) => n.toLocaleString('en-US');

test('kill -9 during a Trash deletion: the next start names it, offers its restore, and no record of ours is left alone', async (t) => {
  const files = (dirs) => path.join(dirs.data, 'Trash', 'files');
  // Cut once a third went; the state is how many are in the Trash.
  const cut = (dirs) => (count(files(dirs)) >= ITEMS / 3 ? count(files(dirs)) : 0);
  await cutAndRestart(t, false, cut, async ({ bridge, page, dirs, root, state: inTrash }) => {
    assert.ok(inTrash > 0 && inTrash < ITEMS, `${inTrash} in the Trash`);
    assert.equal(await noteText(page), text('en', 'hist.cutBin', { done: grouped(inTrash), count: grouped(ITEMS) }));
    // Every record of the Trash has its item: the one a kill may cut off was taken back.
    const info = path.join(dirs.data, 'Trash', 'info');
    for (const n of fs.readdirSync(info))
      assert.ok(fs.existsSync(path.join(files(dirs), n.replace(/\.trashinfo$/, ''))), n);
    const record = (await bridge.call('history_list')).value[0];
    assert.equal(record.kind, 'recycle');
    assert.equal(record.interrupted, true);
    assert.equal(record.items.filter((i) => i.ok).length, inTrash);

    await page.click('[data-testid="interrupted-restore"]');
    await page.waitForSelector('[data-testid="interrupted-answer"]', { timeout: 60000 });
    assert.equal(
      await page.textContent('[data-testid="interrupted-answer"]'),
      text('en', 'hist.restored', { count: inTrash, missing: '', exists: '', failed: '' }),
    );
    assert.equal(count(root), ITEMS);
    for (let i = 0; i < ITEMS; i += 97)
      assert.equal(fs.readFileSync(path.join(root, `d${i}`, 'f'), 'utf8'), `item ${i}`);
    assert.equal(count(files(dirs)), 0);
  });
});

test('kill -9 during a permanent deletion: the next start says how much of it went', async (t) => {
  // Cut once a third went; the state is how many are gone.
  const cut = (dirs, root) => (count(root) <= (ITEMS * 2) / 3 ? ITEMS - count(root) : 0);
  await cutAndRestart(t, true, cut, async ({ bridge, page, state: gone }) => {
    assert.ok(gone > 0 && gone < ITEMS, `${gone} deleted`);
    assert.equal(await noteText(page), text('en', 'hist.cutDel', { done: grouped(gone), count: grouped(ITEMS) }));
    assert.equal(await page.$('[data-testid="interrupted-restore"]'), null, 'nothing of it is in the Trash');
    const record = (await bridge.call('history_list')).value[0];
    assert.equal(record.kind, 'delete');
    assert.equal(record.interrupted, true);
    assert.equal(record.note, text('en', 'hist.interruptedDel', { done: gone, count: ITEMS }));
  });
});
