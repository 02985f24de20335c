// After each action that changes files, the page reads again the folders it touched, so that the
// list, the map and an export show what is on disk without a new scan: a Trash delete put back
// from the history and a merge into a hard link on a plain folder, a compression on a btrfs image
// and a move to a second drive and back, each image loop-mounted for the bridge alone.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { privateFolders, waitFor } from './lib/bridge.mjs';
import { driveUnavailable, makeDrive, seen } from './lib/drive.mjs';
import { BROWSING, rowByName, scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';

const NEEDS = [...BROWSING, 'treemap', 'refresh_folder', 'id_of_path', 'delete_items', 'history_list', 'history_restore', 'merge_hardlinks', 'export_list'];
const noBtrfs = driveUnavailable('btrfs');
const noExt4 = driveUnavailable('ext4');
const DAY = 86400;
const ISO = 'ubuntu-24.04-desktop-amd64 (1).iso';

// work/dl: a download, a note, and two copies of a picture written a day apart.
function makeWork(parent) {
  const root = path.join(parent, 'work');
  const dl = path.join(root, 'dl');
  fs.mkdirSync(path.join(root, 'pics'), { recursive: true });
  fs.mkdirSync(dl);
  fs.writeFileSync(path.join(dl, ISO), crypto.randomBytes(300_000));
  fs.writeFileSync(path.join(dl, 'readme.txt'), 'stays\n');
  const pic = crypto.randomBytes(200_000);
  const now = Math.floor(Date.now() / 1000);
  for (const [name, at] of [
    ['a.jpg', now - 40 * DAY],
    ['copy of a.jpg', now - 2 * DAY],
  ]) {
    const p = path.join(root, 'pics', name);
    fs.writeFileSync(p, pic);
    fs.utimesSync(p, at, at);
  }
  return root;
}

// What the page shows of a folder once it is the current one: its list rows and its map's names.
async function shown(page, folderId) {
  await page.evaluate((id) => window.__kvq.set({ current: id, tab: 'map' }), folderId);
  await page.waitForFunction((id) => window.__kvq.state().current === id, folderId);
  return page.evaluate(() => ({
    list: [...document.querySelectorAll('[data-testid="list-row"]:not(.placeholder) .name-text')].map((e) => e.textContent),
    map: window.__kvq.treemapRects().map((r) => r.name),
  }));
}

async function waitShown(page, folderId, name, want, what) {
  let last;
  await waitFor(
    async () => {
      last = await shown(page, folderId);
      return last.list.includes(name) === want && last.map.includes(name) === want;
    },
    15000,
    `${what}: ${JSON.stringify(last)}`,
  );
}

async function exported(bridge, folderId, dir) {
  const file = path.join(dir, `export-${Date.now()}.csv`);
  const r = await bridge.call('export_list', { id: folderId, format: 'csv', path: file });
  assert.equal(r.ok, true, r.error);
  return fs.readFileSync(file, 'utf8');
}

test('a Trash delete put back from the history, and a merge into a hard link, show without a rescan', (t) =>
  withExplorer(t, { needs: NEEDS, tree: makeWork }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const scanId = (await storeState(page)).scanId;
    const name = ISO;
    const dl = await rowByName(bridge, 0, 'dl');
    const iso = await rowByName(bridge, dl.id, name);

    const del = await bridge.call('delete_items', { ids: [iso.id], permanent: false, generation: scanId });
    assert.equal(del.ok, true, del.error);
    await page.evaluate(() => window.__kvq.set({ tick: window.__kvq.state().tick + 1 }));
    await waitShown(page, dl.id, name, false, 'the download leaves the list and the map');

    await page.evaluate(() => window.__kvq.set({ dialog: { kind: 'history' } }));
    await page.click('[data-testid="hist-restore"]');
    await page.waitForSelector('[data-testid="hist-row"].undone', { timeout: 20000 });
    assert.ok(fs.existsSync(path.join(root, 'dl', name)), 'the file is back on disk');
    await page.click('[data-testid="hist-done"]');
    await waitShown(page, dl.id, name, true, 'the restored download in the list and the map');
    assert.match(await exported(bridge, dl.id, bridge.dirs.tmp), /ubuntu-24\.04-desktop-amd64 \(1\)\.iso/);

    // The copy becomes a second name of the picture, which it reads with the picture's own date.
    const pics = await rowByName(bridge, 0, 'pics');
    const keep = await rowByName(bridge, pics.id, 'a.jpg');
    const copy = await rowByName(bridge, pics.id, 'copy of a.jpg');
    assert.notEqual(copy.mtime, keep.mtime);
    await page.evaluate(
      ([k, d, p]) =>
        window.__kvq.set({
          dialog: {
            kind: 'merge',
            keep: k,
            keepPath: `${p}/a.jpg`,
            dups: [d],
            dupPaths: [`${p}/copy of a.jpg`],
            size: 200000,
            generation: window.__kvq.state().scanId,
          },
        }),
      [keep.id, copy.id, path.join(root, 'pics')],
    );
    await page.click('[data-testid="merge-go"]');
    await waitFor(async () => (await rowByName(bridge, pics.id, 'copy of a.jpg')).mtime === keep.mtime, 15000, 'the index reads the link');
    assert.equal(fs.statSync(path.join(root, 'pics', 'copy of a.jpg')).ino, fs.statSync(path.join(root, 'pics', 'a.jpg')).ino);
    const copyNow = await rowByName(bridge, pics.id, 'copy of a.jpg');
    await page.evaluate((id) => window.__kvq.set({ current: id }), pics.id);
    await page.waitForSelector(`[data-testid="list-row"][data-id="${copyNow.id}"]`, { timeout: 10000 });
    const dates = await page.$$eval('[data-testid="list-row"]:not(.placeholder)', (rows) =>
      rows.map((r) => r.querySelector('.cell:last-child').textContent),
    );
    assert.equal(new Set(dates).size, 1, `both names show one date: ${dates}`);
    assert.equal((await storeState(page)).scanId, scanId, 'no new scan was started');
  }));

test('a compressed folder shows as compressed without a rescan', { skip: noBtrfs ?? false }, async (t) => {
  const dirs = privateFolders();
  const drive = makeDrive(dirs, 'btrfs', 256);
  const tree = (_parent, bridge) => {
    const docs = seen(bridge, path.join(drive.mount, 'work', 'docs'));
    fs.mkdirSync(docs, { recursive: true });
    for (let i = 0; i < 4; i++) fs.writeFileSync(path.join(docs, `page${i}.txt`), `line ${i} of a long report\n`.repeat(60000));
    return path.join(drive.mount, 'work');
  };
  await withExplorer(t, { needs: [...NEEDS, 'compress_start', 'compress_status'], tree, wrap: drive.wrap, dirs }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const docs = await rowByName(bridge, 0, 'docs');
    assert.equal(docs.compressed, false);
    await page.evaluate((id) => window.__kvq.set({ mode: 'advanced', dialog: { kind: 'compress', id, name: 'docs', on: true, generation: window.__kvq.state().scanId } }), docs.id);
    await page.waitForSelector('[data-testid="cp-est"]', { timeout: 30000 });
    await page.click('[data-testid="cp-start"]');
    await page.waitForSelector('[data-testid="cp-result"]', { timeout: 60000 });
    await page.click('[data-testid="cp-done"]');
    await waitFor(async () => (await rowByName(bridge, 0, 'docs')).compressed === true, 15000, 'the index reads the folder again');
    await page.waitForSelector(`[data-testid="list-row"][data-id="${docs.id}"] .badge`, { timeout: 10000 });
  });
});

test('a folder moved to another drive and back shows in its place without a rescan', { skip: noExt4 ?? false }, async (t) => {
  const dirs = privateFolders();
  const drive = makeDrive(dirs, 'ext4', 256);
  await withExplorer(t, { needs: [...NEEDS, 'move_plan', 'move_start', 'move_status', 'history_move_back'], tree: makeWork, wrap: drive.wrap, dirs }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const scanId = (await storeState(page)).scanId;
    const dl = await rowByName(bridge, 0, 'dl');
    await page.evaluate((id) => window.__kvq.set({ dialog: { kind: 'move', id, generation: window.__kvq.state().scanId } }), dl.id);
    const choice = page.locator(`[data-testid="mv-target"][data-drive="${drive.mount}"] input`);
    await choice.waitFor({ timeout: 15000 });
    await choice.check();
    await page.click('[data-testid="mv-start"]');
    await page.waitForSelector('[data-testid="mv-result-msg"]', { timeout: 60000 });
    await page.click('[data-testid="mv-done"]');
    await waitFor(async () => (await rowByName(bridge, 0, 'dl')).reparse === true, 15000, 'the folder reads as a link');
    const link = await rowByName(bridge, 0, 'dl');
    await page.evaluate(() => window.__kvq.set({ current: 0 }));
    await page.waitForSelector(`[data-testid="list-row"][data-id="${link.id}"] .link-badge`, { timeout: 10000 });

    await page.evaluate(() => window.__kvq.set({ dialog: { kind: 'history' } }));
    await page.click('[data-testid="hist-move-back"]');
    await page.waitForSelector('[data-testid="hist-row"].undone', { timeout: 60000 });
    await page.click('[data-testid="hist-done"]');
    await waitFor(async () => (await rowByName(bridge, 0, 'dl')).reparse === false, 15000, 'the folder is a folder again');
    const back = await rowByName(bridge, 0, 'dl');
    await waitShown(page, back.id, ISO, true, 'the moved-back files in the list and the map');
    assert.match(await exported(bridge, back.id, bridge.dirs.tmp), /readme\.txt/);
    assert.equal((await storeState(page)).scanId, scanId, 'no new scan was started');
  });
});
