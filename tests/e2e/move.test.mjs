// Moving a folder to a second drive (an ext4 image loop-mounted in the bridge's own mount
// namespace) from the item menu: the plan with that drive chosen, the progress, a cancel that
// leaves the folder where it was, a finished move with its result and toast, a symbolic link left
// behind, and the move back from the activity history with every file back in its old place.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { recordToasts, text, toastSeen } from './lib/app.mjs';
import { privateFolders, waitFor } from './lib/bridge.mjs';
import { driveUnavailable, makeDrive, seen } from './lib/drive.mjs';
import { rowByName, scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';

const NEEDS = ['start_scan', 'node_info', 'children', 'move_plan', 'move_start', 'move_status', 'move_cancel', 'move_back_plan', 'history_list', 'history_move_back'];
const FILES = 2500;
const noDrive = driveUnavailable('ext4');

// work/big: many small files in two levels (so a cancel lands during the copy) and one larger file.
function makeWork(parent) {
  const root = path.join(parent, 'work');
  for (let i = 0; i < FILES; i++) {
    const dir = path.join(root, 'big', `d${i % 25}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `f${i}.txt`), `file ${i} `.repeat(200));
  }
  fs.writeFileSync(path.join(root, 'big', 'blob.bin'), crypto.randomBytes(4 << 20));
  fs.writeFileSync(path.join(root, 'small.txt'), 'stays');
  return root;
}

// Every file below a folder with its digest, by relative path.
function manifest(dir) {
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
}

async function openMoveDialog(bridge, page, root, mount) {
  await scanFromHome(page, root);
  await waitScanDone(page);
  const big = await rowByName(bridge, 0, 'big');
  await page.click(`[data-testid="list-row"][data-id="${big.id}"]`, { button: 'right' });
  await page.click('[data-testid="ctx-move"]');
  const choice = page.locator(`[data-testid="mv-target"][data-drive="${mount}"] input`);
  await choice.waitFor({ timeout: 15000 });
  await choice.check();
  assert.equal(await page.textContent('[data-testid="mv-start"]'), text('en', 'mv.toBtn', { drive: mount }));
  return big;
}

test('a move cancelled at once leaves the folder whole where it was', { skip: noDrive ?? false }, async (t) => {
  const dirs = privateFolders();
  const drive = makeDrive(dirs, 'ext4', 256);
  await withExplorer(t, { needs: NEEDS, tree: makeWork, wrap: drive.wrap, dirs }, async ({ bridge, page, root }) => {
    const source = path.join(root, 'big');
    const before = manifest(source);
    await openMoveDialog(bridge, page, root, drive.mount);
    await page.click('[data-testid="mv-start"]');
    await page.click('[data-testid="mv-stop"]');
    await page.waitForSelector('[data-testid="mv-failed"]', { timeout: 60000 });
    assert.match(await page.textContent('[data-testid="mv-failed"]'), new RegExp(text('en', 'mv.notMoved').replace('.', '\\.')));
    const st = (await bridge.call('move_status')).value;
    assert.equal(st.result.ok, false);
    assert.equal(fs.lstatSync(source).isDirectory(), true, 'the folder is still a folder');
    assert.deepEqual(manifest(source), before);
    assert.equal(fs.existsSync(seen(bridge, st.result.to)), false, 'no copy is left on the other drive');
    await page.click('[data-testid="mv-done"]');
    assert.equal((await storeState(page)).toast, null, 'a failed move has no success toast');
  });
});

test('a folder moves to the second drive with progress and toast, and back from the history', { skip: noDrive ?? false }, async (t) => {
  const dirs = privateFolders();
  const drive = makeDrive(dirs, 'ext4', 256);
  await withExplorer(t, { needs: NEEDS, tree: makeWork, wrap: drive.wrap, dirs }, async ({ bridge, page, root }) => {
    const source = path.join(root, 'big');
    const before = manifest(source);
    await openMoveDialog(bridge, page, root, drive.mount);
    const plan = (
      await bridge.call('move_plan', { id: (await rowByName(bridge, 0, 'big')).id, generation: (await storeState(page)).scanId })
    ).value;
    assert.equal(plan.files, FILES + 1);
    await page.click('[data-testid="mv-start"]');
    await page.waitForSelector('[data-testid="mv-progress"]');
    await page.waitForSelector('[data-testid="mv-result-msg"]', { timeout: 120000 });
    const { result } = (await bridge.call('move_status')).value;
    assert.equal(result.ok, true, result.message);
    assert.equal(await page.textContent('[data-testid="mv-result-msg"]'), result.message);
    assert.equal(await page.locator('[data-testid="mv-drives"] tr').count(), result.drives.length);

    // The old place is a link to the copy, which holds every file.
    assert.equal(fs.lstatSync(source).isSymbolicLink(), true);
    assert.equal(fs.readlinkSync(source), result.to);
    assert.ok(result.to.startsWith(drive.mount + '/'), result.to);
    assert.deepEqual(manifest(seen(bridge, result.to)), before);

    await recordToasts(page);
    await page.click('[data-testid="mv-done"]');
    const toast = await toastSeen(page, () => true);
    assert.ok(toast.startsWith(text('en', 'mv.doneTo', { to: result.to, free: '' })), toast);
    assert.ok(toast.includes(`${drive.mount} `), `the toast names the drive by its mount point: ${toast}`);

    // The result names the folders to read again: the old place's parent, as an item of the index.
    assert.deepEqual(result.touched[0], { path: root, id: 0 });

    // The moved folder reads as a link now; its menu offers the move back, whose confirmation
    // names the size and both places.
    await waitFor(async () => (await rowByName(bridge, 0, 'big')).reparse === true, 10000, 'the index marks the link');
    const link = await rowByName(bridge, 0, 'big');
    await page.click(`[data-testid="list-row"][data-id="${link.id}"]`, { button: 'right' });
    await page.click('[data-testid="ctx-move-back"]');
    const named = await page.locator('[data-testid="mv-back-plan"]').textContent({ timeout: 15000 });
    assert.ok(named.includes(`"${result.to}"`) && named.includes(`"${source}"`), named);
    assert.match(named, /^\d+(\.\d)? MB /, named);
    await page.click('[data-testid="mv-cancel"]');
    // The history moves it back.
    await page.evaluate(() => window.__kvq.set({ dialog: { kind: 'history' } }));
    await page.click('[data-testid="hist-move-back"]');
    await page.waitForSelector('[data-testid="hist-msg"]', { timeout: 120000 });
    assert.equal(await page.textContent('[data-testid="hist-msg"]'), text('en', 'mv.backDone'));
    await page.waitForSelector('[data-testid="hist-row"].undone', { timeout: 10000 });
    assert.equal(fs.lstatSync(source).isDirectory(), true, 'the folder is back');
    assert.deepEqual(manifest(source), before);
    assert.equal(fs.existsSync(seen(bridge, result.to)), false, 'the far copy is gone');
  });
});
