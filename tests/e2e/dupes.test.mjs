// The duplicates tab in Chromium against the real core: identical files found, ticked by "Keep the
// newest" and by a chosen folder, the ticked copies in the basket with the space deleting them really
// frees (one copy has a second name outside the scan); identical folders found and one put in the
// basket (folders from 1 MiB); a similar pair opened and compared before one side goes into the basket.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from './lib/bridge.mjs';
import { scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';

const MiB = 1024 * 1024;
const DAY = 86400;
const BASE = Date.UTC(2024, 5, 1) / 1000;

function write(p, size, fill, mtime) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, Buffer.alloc(size, fill));
  if (mtime) fs.utimesSync(p, mtime, mtime);
}

// work/a|b|c/big.bin: three copies, b the newest, c with a second name outside the scan;
// work/data/v.dat and work/database/v.dat: two copies, database the newer;
// work/app/node_modules/pkg/v.dat: a third copy of v.dat inside a developer cache (locked);
// work/app/node_modules/x|y/lib.bin: copies found only inside the cache (the app-needed list);
// work/a/other.bin: the same size as big.bin with other bytes.
function makeFiles(parent) {
  const root = path.join(parent, 'work');
  write(path.join(root, 'a', 'big.bin'), 3 * MiB, 0x41, BASE - 30 * DAY);
  write(path.join(root, 'b', 'big.bin'), 3 * MiB, 0x41, BASE - 1 * DAY);
  write(path.join(root, 'c', 'big.bin'), 3 * MiB, 0x41, BASE - 10 * DAY);
  fs.mkdirSync(path.join(parent, 'outside'));
  fs.linkSync(path.join(root, 'c', 'big.bin'), path.join(parent, 'outside', 'c-link.bin'));
  write(path.join(root, 'data', 'v.dat'), 2 * MiB, 0x42, BASE - 20 * DAY);
  write(path.join(root, 'database', 'v.dat'), 2 * MiB, 0x42, BASE - 2 * DAY);
  write(path.join(root, 'app', 'node_modules', 'pkg', 'v.dat'), 2 * MiB, 0x42, BASE);
  write(path.join(root, 'app', 'node_modules', 'x', 'lib.bin'), MiB + 5, 0x43);
  write(path.join(root, 'app', 'node_modules', 'y', 'lib.bin'), MiB + 5, 0x43);
  write(path.join(root, 'a', 'other.bin'), 3 * MiB, 0x5a, BASE - 3 * DAY);
  return root;
}

const rowPath = (r) => path.join(r.folder, r.name);

async function tickedPaths(page, byId) {
  const ids = await page.$$eval('[data-testid="dp-row"].dp-extra', (rows) => rows.map((r) => Number(r.dataset.id)));
  return ids.map((id) => byId.get(id)).sort();
}

async function openDupes(page, sub) {
  await page.click('[data-testid="tab-dupes"]');
  await page.click(`[data-testid="dp-sub-${sub}"]`);
}

test('identical files: found, ticked by newest and by folder, and the ticked copies in the basket with what they really free', async (t) => {
  await withExplorer(
    t,
    { needs: ['start_scan', 'dupes_start', 'dupes_status', 'dupes_groups', 'basket_honest', 'kept_among'], tree: makeFiles },
    async ({ bridge, page, root }) => {
      await scanFromHome(page, root);
      await waitScanDone(page);
      await openDupes(page, 'same');
      await page.waitForSelector('[data-testid="dp-intro"]');
      await page.click('[data-testid="dp-start"]');
      await page.waitForSelector('[data-testid="dp-wasted"]', { timeout: 30000 });

      const status = (await bridge.call('dupes_status')).value;
      assert.equal(status.groups, 2, 'the core found two groups; the same-size file with other bytes is none');
      assert.equal(status.programGroups, 1, 'the copies inside the cache only are listed apart');
      const groups = (await bridge.call('dupes_groups', { offset: 0, limit: 200, needed: false })).value;
      assert.equal(await page.locator('[data-testid="dp-group"]').count(), 2);
      const byId = new Map(groups.flatMap((g) => g.rows.map((r) => [r.id, path.relative(root, rowPath(r))])));

      // Every group open, so every row can be read.
      const toggles = page.locator('[data-testid="dp-group-toggle"][aria-expanded="false"]');
      while ((await toggles.count()) > 0) await toggles.first().click();
      assert.equal(await page.locator('[data-testid="dp-row"]').count(), 6);

      // The copy inside the cache is locked with the core's reason, even though it is the newest.
      const vGroup = groups.find((g) => g.locked.length === 1);
      assert.ok(vGroup, 'the core locked the copy inside node_modules');
      const locked = page.locator(`[data-testid="dp-row"][data-id="${vGroup.locked[0]}"]`);
      assert.equal(await locked.getAttribute('title'), `Locked: ${vGroup.lockedWhy[0]}`);
      assert.ok(vGroup.lockedWhy[0].length > 0);
      assert.equal(await locked.locator('[data-testid="dp-tick"]').isDisabled(), true);

      await page.click('[data-testid="dp-rule-newest"]');
      assert.deepEqual(await tickedPaths(page, byId), ['a/big.bin', 'c/big.bin', 'data/v.dat']);

      // The folder rule keeps the copy in the chosen folder and ticks nothing in a group without one.
      await page.selectOption('[data-testid="dp-in-folder"]', path.join(root, 'database'));
      await page.click('[data-testid="dp-rule-folder"]');
      assert.deepEqual(await tickedPaths(page, byId), ['data/v.dat']);

      // The app-needed list opens on request and none of its copies is ticked by a rule.
      await page.click('[data-testid="dp-needed-toggle"]');
      await page.click('.dp-group-needed [data-testid="dp-group-toggle"]');
      assert.equal(await page.locator('.dp-group-needed [data-testid="dp-row"]').count(), 2);

      await page.click('[data-testid="dp-rule-newest"]');
      assert.equal(await page.locator('.dp-group-needed .dp-extra').count(), 0);
      await page.click('[data-testid="dp-add-checked"]');
      await waitFor(async () => (await storeState(page)).basket.length === 3, 5000, 'ticked copies in the basket');
      const basket = (await storeState(page)).basket;
      assert.deepEqual(basket.map((id) => byId.get(id)).sort(), ['a/big.bin', 'c/big.bin', 'data/v.dat']);

      // c/big.bin keeps its other name, so only a/big.bin and data/v.dat free space.
      let honest;
      await waitFor(
        async () => (honest = (await bridge.call('basket_honest', { ids: basket })).value)?.ready,
        15000,
        'the core counted the basket',
      );
      assert.equal(honest.freed, 5 * MiB);
      await waitFor(
        async () => (await page.textContent('[data-testid="basket-size"]'))?.trim() === '5.0 MB',
        10000,
        'the basket shows the really-freed figure',
      );
    },
  );
});

test('duplicate folders: found with their differing part, one put into the basket', async (t) => {
  const tree = (parent) => {
    const root = path.join(parent, 'work');
    for (const copy of ['proj-1', 'proj-2']) {
      write(path.join(root, copy, 'src', 'main.c'), 1_200_000, 0x61);
      write(path.join(root, copy, 'README'), 5_000, 0x62);
    }
    write(path.join(root, 'other', 'main.c'), 1_200_000, 0x63);
    return root;
  };
  await withExplorer(
    t,
    { needs: ['start_scan', 'dup_folders_start', 'dup_folders_status', 'kept_among'], tree },
    async ({ bridge, page, root }) => {
      await scanFromHome(page, root);
      await waitScanDone(page);
      await openDupes(page, 'dupfolders');
      await page.click('[data-testid="df-start"]');
      await page.waitForSelector('[data-testid="df-group"]', { timeout: 30000 });

      const core = (await bridge.call('dup_folders_status')).value;
      assert.equal(core.result.length, 1);
      assert.deepEqual(core.result[0].paths.map((p) => path.relative(root, p)).sort(), ['proj-1', 'proj-2']);
      const diffs = await page.$$eval('[data-testid="df-row"] .df-diff', (els) => els.map((e) => e.textContent));
      assert.deepEqual(diffs.sort(), ['proj-1', 'proj-2']);

      // Nothing is ticked for the user; the ticked folder goes in and its box is then locked.
      assert.equal(await page.locator('[data-testid="df-tick"]:checked').count(), 0);
      const first = page.locator('[data-testid="df-row"]').first();
      const id = Number(await first.getAttribute('data-id'));
      await first.locator('[data-testid="df-tick"]').check();
      await page.click('[data-testid="df-add-checked"]');
      await waitFor(async () => (await storeState(page)).basket.includes(id), 5000, 'the folder in the basket');
      await first.locator('[data-testid="df-in-basket"]').waitFor();
      assert.equal(await first.locator('[data-testid="df-tick"]').isDisabled(), true);
    },
  );
});

test('similar folders: a pair found, its comparison opened, and one side added from there', async (t) => {
  // Pairs need at least 10 MiB in common.
  const tree = (parent) => {
    const root = path.join(parent, 'work');
    for (let i = 0; i < 12; i++) {
      write(path.join(root, 'photos', `img${i}.jpg`), MiB + i * 1000, 0x30 + i);
      write(path.join(root, 'photos-old', `img${i}.jpg`), MiB + i * 1000, 0x30 + i);
    }
    write(path.join(root, 'photos', 'only-new.jpg'), 30_000, 0x71);
    write(path.join(root, 'photos', 'edited.jpg'), 25_000, 0x72);
    write(path.join(root, 'photos-old', 'edited.jpg'), 25_000, 0x73);
    return root;
  };
  await withExplorer(
    t,
    { needs: ['start_scan', 'sim_folders_start', 'sim_folders_status', 'sim_folders_compare', 'kept_among'], tree },
    async ({ bridge, page, root }) => {
      await scanFromHome(page, root);
      await waitScanDone(page);
      await openDupes(page, 'folders');
      await page.click('[data-testid="sf-start"]');
      await page.waitForSelector('[data-testid="sf-pair"]', { timeout: 30000 });

      const pairs = (await bridge.call('sim_folders_status')).value.result;
      assert.ok(pairs.length >= 1, 'the core found the pair');
      const pair = pairs[0];
      assert.deepEqual([pair.aPath, pair.bPath].map((p) => path.relative(root, p)).sort(), ['photos', 'photos-old']);

      // A pair ranked by quick digests offers no basket button until its comparison is open.
      assert.equal(await page.locator('[data-testid="basket-toggle"]').count(), 0);
      await page.locator('[data-testid="sf-pair-toggle"]').first().click();
      await page.waitForSelector('[data-testid="sf-compare"]', { timeout: 15000 });
      const cmp = (await bridge.call('sim_folders_compare', { a: pair.a, b: pair.b })).value;
      for (const box of ['onlyA', 'onlyB', 'differ', 'same'])
        assert.match(await page.textContent(`[data-testid="sf-box-${box}"]`), new RegExp(`(^|\\D)${cmp[box].count} files?`));
      assert.equal(cmp.same.count, 12);

      await page.click('[data-testid="sf-side-B"] [data-testid="basket-toggle"]');
      await waitFor(async () => (await storeState(page)).basket.includes(pair.b), 5000, 'side B in the basket');
    },
  );
});
