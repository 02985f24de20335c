// The delete dialog on a second disk where desktops mount it: an ext4 image loop-mounted at
// /media/<user>/<name> over a private /media, inside a mount namespace that the bridge alone lives
// in (both mounts go with the bridge's process). A file there goes to that disk's own Trash, a
// folder there is deleted for good, and the folders that hold the disk stay blocked.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { text } from './lib/app.mjs';
import { privateFolders, waitFor } from './lib/bridge.mjs';
import { scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';

const NEEDS = ['start_scan', 'children', 'plan_delete', 'delete_items', 'recycle_bin_info'];
const DISK = '/media/kvtest-user/disk';

// The bridge's argv prefix: a private mount namespace, a private /media in it, the image mounted
// at DISK with a file and a folder on it, then the bridge itself.
function driveWrap(image) {
  const setup = [
    'mount -t tmpfs -o size=1m,mode=0755 tmpfs /media || exit 97',
    `mkdir -p ${DISK} && mount -o loop "$0" ${DISK} || exit 98`,
    `printf 'a photo' > ${DISK}/photo.jpg && mkdir -p ${DISK}/old/sub`,
    `printf 'aa' > ${DISK}/old/a.txt && printf 'bbb' > ${DISK}/old/sub/b.txt || exit 99`,
    'exec "$@"',
  ].join('\n');
  return ['unshare', '-m', '--propagation', 'private', 'sh', '-c', setup, image];
}

// An ext4 image of the size; a failing mkfs.ext4 throws with its own words.
function makeImage(image, mib) {
  fs.closeSync(fs.openSync(image, 'w'));
  fs.truncateSync(image, mib * 1024 * 1024);
  try {
    execFileSync('mkfs.ext4', ['-q', '-F', image], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    if (e.code === 'ENOENT') throw e;
    throw new Error(`mkfs.ext4 failed: ${String(e.stderr ?? e.message).trim()}`);
  }
}

// Why the drive cannot be had here (a missing capability), or null. An installed mkfs.ext4 that
// fails is no reason to skip: the test fails with its words.
function unavailable(dirs) {
  if (process.getuid?.() !== 0) return 'needs root for a mount namespace and a loop mount';
  const image = path.join(dirs.root, 'probe.img');
  try {
    makeImage(image, 16);
  } catch (e) {
    if (e.code === 'ENOENT') return 'mkfs.ext4 is not installed';
    throw e;
  }
  const r = spawnSync('unshare', [
    '-m',
    '--propagation',
    'private',
    'sh',
    '-c',
    'mount -t tmpfs tmpfs /media && mkdir /media/x && mount -o loop "$0" /media/x',
    image,
  ]);
  fs.rmSync(image, { force: true });
  return r.status === 0 ? null : `cannot mount in a private namespace: ${String(r.stderr).trim()}`;
}

// A path as the test process reaches it: through the bridge's own root, in its namespace.
const seen = (bridge, p) => path.join(`/proc/${bridge.pid}/root`, p);

test('the delete dialog on a disk under /media: its own Trash, for good, and the mount folders blocked', async (t) => {
  const dirs = privateFolders();
  let why;
  try {
    why = unavailable(dirs);
  } finally {
    if (why !== null) fs.rmSync(dirs.root, { recursive: true, force: true });
  }
  if (why) return t.skip(why);
  const image = path.join(dirs.root, 'disk.img');
  makeImage(image, 64);
  await withExplorer(t, { needs: NEEDS, wrap: driveWrap(image), dirs, tree: () => DISK }, async ({ bridge, page }) => {
    await scanFromHome(page, DISK);
    await waitScanDone(page);
    const rows = (
      await bridge.call('children', {
        id: 0,
        sort: 'name',
        desc: false,
        offset: 0,
        limit: 50,
        metric: 'size',
      })
    ).value.rows;
    const photo = rows.find((r) => r.name === 'photo.jpg');
    const old = rows.find((r) => r.name === 'old');
    assert.ok(photo && old, JSON.stringify(rows));

    // The file: the dialog offers the Trash, and the disk's own Trash takes it.
    await page.click(`[data-testid="list-row"][data-id="${photo.id}"]`);
    await waitFor(async () => (await storeState(page)).selected === photo.id, 5000, 'the file selected');
    await page.keyboard.press('Delete');
    await page.waitForSelector('[data-testid="delete-dialog"]', {
      timeout: 15000,
    });
    assert.equal(await page.isChecked('[data-testid="del-to-bin"]'), true);
    assert.equal(await page.$('[data-testid="del-too-big"]'), null, 'the disk has a usable Trash');
    await page.click('[data-testid="del-go"]');
    await page.waitForSelector('[data-testid="delete-report"]', {
      timeout: 30000,
    });
    const report = (await storeState(page)).dialog.report;
    assert.equal(report.done, 1, JSON.stringify(report));
    assert.equal(report.drive, `${DISK}/`);
    await page.waitForSelector('[data-testid="done-bin-space"]');
    await page.click('[data-testid="done-ok"]');
    const trash = `${DISK}/.Trash-${process.getuid()}`;
    assert.equal(fs.readFileSync(seen(bridge, `${trash}/files/photo.jpg`), 'utf8'), 'a photo');
    assert.match(fs.readFileSync(seen(bridge, `${trash}/info/photo.jpg.trashinfo`), 'utf8'), /\nPath=photo\.jpg\n/);

    // The folder, unticked: deleted for good.
    await page.click(`[data-testid="list-row"][data-id="${old.id}"]`);
    await waitFor(async () => (await storeState(page)).selected === old.id, 5000, 'the folder selected');
    await page.keyboard.press('Delete');
    await page.waitForSelector('[data-testid="delete-dialog"]', {
      timeout: 15000,
    });
    await page.uncheck('[data-testid="del-to-bin"]');
    await page.waitForSelector('[data-testid="del-perm-note"]');
    await page.click('[data-testid="del-go"]');
    await page.waitForSelector('[data-testid="delete-report"]', {
      timeout: 30000,
    });
    assert.equal((await storeState(page)).dialog.report.permanent, true);
    await page.click('[data-testid="done-ok"]');
    assert.equal(fs.existsSync(seen(bridge, `${DISK}/old`)), false);
    assert.equal(fs.existsSync(seen(bridge, `${trash}/files/old`)), false);

    // The mount folders themselves: refused by the plan with their reasons.
    const top = await bridge.call('plan_delete', { ids: [0], generation: (await storeState(page)).scanId });
    assert.equal(top.ok, true, top.error);
    assert.deepEqual(top.value.ids, []);
    assert.equal(top.value.blocked[0].reason, text('en', 'block.root'));
  });
});
