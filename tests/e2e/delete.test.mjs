// The basket and the delete flow in Chromium against the real core, the Trash in the bridge's own
// XDG_DATA_HOME: items from the suggestions and the list, the basket's counts and freed figure, the
// plan (really-freed bytes, the shared note, "Node.js"), a Trash delete with progress and its report,
// the index after it, the Trash listing, the restore from the activity history; then a slowed run
// stopped half way, "continue" planning exactly what was left, and emptying the Trash.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { describeFailure, missingCommands, openApp, recordToasts, text, toastSeen } from './lib/app.mjs';
import { privateFolders, startBridge, waitFor } from './lib/bridge.mjs';
import { scanFromHome, storeState, waitScanDone } from './lib/explorer.mjs';
import { sizeText } from './lib/format.mjs';

const NEEDS = [
  'start_scan',
  'suggestions',
  'suggestion_items',
  'basket_summary',
  'basket_honest',
  'plan_delete',
  'delete_items',
  'cancel_delete',
  'recycle_bin_info',
  'empty_recycle_bin',
  'history_list',
  'history_restore',
];
const MiB = 1024 * 1024;

function makeFixture(parent) {
  const root = path.join(parent, 'work');
  const mods = path.join(root, 'proj', 'node_modules');
  for (const d of ['a', 'b', 'c']) fs.mkdirSync(path.join(mods, d), { recursive: true });
  fs.writeFileSync(path.join(root, 'proj', 'package.json'), '{"name":"proj"}');
  fs.writeFileSync(path.join(root, 'proj', 'package-lock.json'), '{}');
  fs.writeFileSync(path.join(root, 'proj', 'index.js'), 'console.log(1)\n');
  fs.writeFileSync(path.join(mods, 'a', 'index.js'), crypto.randomBytes(400_000));
  fs.writeFileSync(path.join(mods, 'b', 'x.js'), crypto.randomBytes(300_000));
  fs.writeFileSync(path.join(mods, 'c', 'y.js'), crypto.randomBytes(200_000));
  // A 60 MiB file whose second name stays outside the selection: its blocks stay on the disk.
  fs.mkdirSync(path.join(root, 'data'));
  fs.mkdirSync(path.join(root, 'keep'));
  const big = path.join(root, 'data', 'big.img');
  fs.writeFileSync(big, Buffer.alloc(60 * MiB, 7));
  fs.linkSync(big, path.join(root, 'keep', 'big-link.img'));
  return root;
}

const digests = (dir) => {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    }
  };
  walk(dir);
  return out;
};

const fileBytes = (dir) => {
  let sum = 0;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    sum += e.isDirectory() ? fileBytes(p) : fs.lstatSync(p).size;
  }
  return sum;
};

async function childByName(bridge, parent, name) {
  const r = await bridge.call('children', { id: parent, sort: 'name', desc: false, offset: 0, limit: 500, metric: 'size' });
  assert.equal(r.ok, true, r.error);
  return r.value.rows.find((x) => x.name === name) ?? null;
}

// The original paths the home Trash holds (gio's trash:// needs a running gvfs; the files are plain).
function trashList(bridge) {
  const info = path.join(bridge.dirs.data, 'Trash', 'info');
  if (!fs.existsSync(info)) return [];
  return fs
    .readdirSync(info)
    .filter((n) => n.endsWith('.trashinfo'))
    .map((n) => decodeURIComponent(/^Path=(.*)$/m.exec(fs.readFileSync(path.join(info, n), 'utf8'))?.[1] ?? ''));
}

// Puts a file into the home Trash the way a file manager does.
function trashByHand(bridge, file) {
  const trash = path.join(bridge.dirs.data, 'Trash');
  fs.mkdirSync(path.join(trash, 'files'), { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(trash, 'info'), { recursive: true, mode: 0o700 });
  const name = path.basename(file);
  fs.writeFileSync(
    path.join(trash, 'info', `${name}.trashinfo`),
    `[Trash Info]\nPath=${encodeURI(file)}\nDeletionDate=2026-01-02T03:04:05\n`,
  );
  fs.renameSync(file, path.join(trash, 'files', name));
}

test('a Trash delete from the basket: plan, progress, report, the index after it, and the restore', async (t) => {
  const bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'] });
  let app;
  // A running node process, so that the plan names the program to close.
  const node = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1e6)'], { stdio: 'ignore' });
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = makeFixture(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    const mods = path.join(root, 'proj', 'node_modules');
    const before = digests(mods);
    app = await openApp(bridge);
    const { page } = app;
    await scanFromHome(page, root);
    await waitScanDone(page);

    // From the suggestions: the project's node_modules.
    await page.click('[data-testid="tab-suggest"]');
    const nmCard = '[data-testid="sg-card"][data-rule="node-modules"]';
    await page.waitForSelector(`${nmCard} [data-testid="sg-add"]`, { timeout: 15000 });
    await page.click(`${nmCard} [data-testid="sg-add"]`);
    await waitFor(async () => (await storeState(page)).basket.length === 1, 5000, 'the group in the basket');

    // From the list: the big file, by the Space key.
    const data = await childByName(bridge, 0, 'data');
    const big = await childByName(bridge, data.id, 'big.img');
    await page.click('[data-testid="tab-map"]');
    await page.evaluate((id) => window.__kvq.reveal(id), big.id);
    await page.waitForSelector(`[data-testid="list-row"][data-id="${big.id}"]`, { timeout: 10000 });
    await page.click(`[data-testid="list-row"][data-id="${big.id}"]`);
    await waitFor(async () => (await storeState(page)).selected === big.id, 5000, 'the file selected');
    await page.keyboard.press(' ');
    await waitFor(async () => (await storeState(page)).basket.includes(big.id), 5000, 'the file in the basket');

    // The basket counts two items, then shows the really-freed figure of the core.
    const basket = (await storeState(page)).basket;
    await waitFor(
      async () => (await page.textContent('[data-testid="basket-count"]')) === text('en', 'basket.count', { count: 2, counting: '' }),
      20000,
      'the basket done counting',
    );
    const honest = (await bridge.call('basket_honest', { ids: basket })).value;
    assert.equal(honest.ready, true);
    assert.ok(honest.shared >= 60 * MiB - 4096, `the hard-linked file is shared: ${honest.shared}`);
    assert.equal(await page.textContent('[data-testid="basket-size"]'), sizeText(honest.freed));
    assert.match(await page.textContent('[data-testid="basket-shared"]'), /60\.0 MB/);

    // The plan: really-freed bytes with the shared note, and the program to close.
    await page.click('[data-testid="basket-start"]');
    await page.waitForSelector('[data-testid="delete-dialog"]', { timeout: 15000 });
    await page.waitForSelector('[data-testid="del-honest"]', { timeout: 15000 });
    assert.match(await page.textContent('[data-testid="del-honest"]'), /60\.0 MB/);
    assert.match(await page.textContent('[data-testid="del-close-apps"]'), /Node\.js/);
    assert.equal(await page.isChecked('[data-testid="del-to-bin"]'), true);

    // Delete to the Trash, with the progress view, then the report.
    await page.click('[data-testid="del-go"]');
    await page.waitForSelector('[data-testid="delete-report"]', { timeout: 60000 });
    const report = (await storeState(page)).dialog.report;
    assert.equal(report.permanent, false);
    assert.equal(report.done, 2);
    assert.deepEqual(report.failed, []);
    assert.match(await page.textContent('.modal-title'), /to the Trash/);
    await page.waitForSelector('[data-testid="done-in-bin"]');
    assert.deepEqual((await storeState(page)).basket, []);
    await page.click('[data-testid="done-ok"]');

    // The index, the list and the map follow: the folder is gone, the parent's size is what is on disk.
    assert.equal(fs.existsSync(mods), false);
    const proj = await childByName(bridge, 0, 'proj');
    assert.equal(await childByName(bridge, proj.id, 'node_modules'), null);
    assert.equal(proj.size, fileBytes(path.join(root, 'proj')));
    await page.evaluate((id) => window.__kvq.reveal(id), proj.id);
    await waitFor(
      async () => (await page.$$eval('[data-testid="list-row"] .name-text', (els) => els.map((e) => e.textContent))).every((n) => n !== 'node_modules'),
      10000,
      'the list drops node_modules',
    );

    // The Trash holds both paths; the history puts them back with their contents.
    const trashed = trashList(bridge);
    assert.ok(trashed.some((p) => p.endsWith('/proj/node_modules')), `trash: ${trashed}`);
    assert.ok(trashed.some((p) => p.endsWith('/data/big.img')), `trash: ${trashed}`);
    await page.click('[data-testid="top-settings"]');
    await page.click('[data-testid="set-history-open"]');
    await page.waitForSelector('[data-testid="hist-restore"]', { timeout: 10000 });
    await page.click('[data-testid="hist-restore"]');
    await page.waitForSelector('[data-testid="hist-msg"]', { timeout: 20000 });
    await page.waitForSelector('[data-testid="hist-row"].undone', { timeout: 10000 });
    assert.deepEqual(digests(mods), before);
    assert.equal(fs.statSync(path.join(root, 'data', 'big.img')).size, 60 * MiB);
    assert.equal(fs.statSync(path.join(root, 'data', 'big.img')).nlink, 2);
    await page.click('[data-testid="hist-done"]');
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    node.kill();
    await app?.close();
    await bridge.stop();
  }
});

test('Stop in a slowed run, "continue" plans exactly what was left, and the Trash is emptied', async (t) => {
  const dirs = privateFolders();
  const fake = path.join(dirs.root, 'fake-bin');
  const bridge = await startBridge({
    launchArgs: ['--onboarding', 'skip'],
    dirs,
    env: { KORVANTEL_TEST_HOOKS: '1', KORVANTEL_TEST_FAKE_RECYCLE: fake, KORVANTEL_TEST_FAKE_RECYCLE_MS: '1500' },
  });
  let app;
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-'));
    // Folders, since the Trash engine takes each folder on its own (files go in batches).
    for (let i = 0; i < 4; i++) {
      fs.mkdirSync(path.join(root, `old-${i}`));
      fs.writeFileSync(path.join(root, `old-${i}`, 'f.bin'), Buffer.alloc(1000 * (i + 1), i));
    }
    // Something already in the real Trash, for the emptying at the end.
    const stale = path.join(bridge.dirs.home, 'stale.txt');
    fs.writeFileSync(stale, 'x');
    trashByHand(bridge, stale);
    assert.equal(trashList(bridge).length, 1);

    app = await openApp(bridge);
    const { page } = app;
    await scanFromHome(page, root);
    await waitScanDone(page);
    const rows = (await bridge.call('children', { id: 0, sort: 'name', desc: false, offset: 0, limit: 50, metric: 'size' }))
      .value.rows;
    const ids = rows.map((r) => r.id);
    // The Delete key on a list row asks through the same plan, and Escape leaves everything in place.
    await page.click(`[data-testid="list-row"][data-id="${ids[0]}"]`);
    await waitFor(async () => (await storeState(page)).selected === ids[0], 5000, 'the row selected');
    await page.keyboard.press('Delete');
    await page.waitForSelector('[data-testid="delete-dialog"]', { timeout: 15000 });
    assert.equal(await page.textContent('.modal-title'), text('en', 'del.ask_one', { size: sizeText(rows[0].alloc) }));
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="delete-dialog"]', { state: 'detached' });
    assert.equal(fs.existsSync(path.join(root, rows[0].name)), true);
    // The context menu's basket entries: add one row, then take it out again.
    const row0 = `[data-testid="list-row"][data-id="${ids[1]}"]`;
    await page.click(row0, { button: 'right' });
    await page.click('[data-testid="ctx-add"]');
    await waitFor(async () => (await storeState(page)).basket.includes(ids[1]), 5000, 'added from the menu');
    await page.click(row0, { button: 'right' });
    await page.click('[data-testid="ctx-take-out"]');
    await waitFor(async () => (await storeState(page)).basket.length === 0, 5000, 'taken out from the menu');
    await page.evaluate((x) => window.__kvq.addToBasket(x), ids);
    await waitFor(async () => (await storeState(page)).basket.length === 4, 5000, 'the basket filled');
    await page.waitForSelector('[data-testid="basket-start"]:not([disabled])');
    await page.click('[data-testid="basket-start"]');
    await page.waitForSelector('[data-testid="delete-dialog"]', { timeout: 15000 });
    await page.click('[data-testid="del-go"]');
    await page.waitForSelector('[data-testid="del-main"]', { timeout: 15000 });
    await page.click('[data-testid="del-stop"]');
    await page.waitForSelector('[data-testid="del-stopping"]', { timeout: 5000 });
    await page.waitForSelector('[data-testid="delete-report"]', { timeout: 30000 });
    const report = (await storeState(page)).dialog.report;
    assert.ok(report.stopped.length >= 1 && report.stopped.length < 4, `stopped ${report.stopped}`);
    assert.equal(report.done + report.stopped.length, 4);
    assert.deepEqual([...(await storeState(page)).basket].sort(), [...report.stopped].sort());

    await page.click('[data-testid="done-continue"]');
    await page.waitForSelector('[data-testid="delete-dialog"]', { timeout: 15000 });
    assert.deepEqual((await storeState(page)).dialog.plan.ids, report.stopped);
    await page.click('[data-testid="del-cancel"]');

    // Emptying the Trash of the drive a Trash delete went to.
    await page.evaluate((r) => window.__kvq.set({ dialog: { kind: 'done', report: r } }), report);
    await page.click('[data-testid="done-empty"]');
    await page.waitForSelector('[data-testid="empty-bin"]', { timeout: 10000 });
    await recordToasts(page);
    await page.click('[data-testid="bin-empty"]');
    await page.waitForSelector('[data-testid="empty-bin"]', { state: 'detached', timeout: 20000 });
    const emptied = text('en', 'bin.emptied', { drive: report.drive.replace(/\/+$/, '') || '/' });
    assert.equal(await toastSeen(page, (s) => s === emptied), emptied);
    assert.deepEqual(trashList(bridge), []);
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
});
