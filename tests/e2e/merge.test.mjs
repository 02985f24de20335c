// Identical files found by the duplicate finder and merged into hard links from the merge dialog:
// the copy with the shortest path is kept, the toast gives the space the core's count frees, every
// group ends as one inode on disk with each name still holding the bytes and leaves the list, and
// the history records the merge once; merging it again makes nothing and records nothing; a
// refused merge (a copy another program holds) shows its reason in the toast, its group stays.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { recordToasts, text, toastSeen } from './lib/app.mjs';
import { scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';

const MiB = 1024 * 1024;
const NEEDS = ['start_scan', 'dupes_start', 'dupes_status', 'dupes_groups', 'merge_hardlinks', 'history_list'];

// work/x.bin three times (3 MiB), work/y.dat twice (2 MiB), each group with its own bytes.
const GROUPS = {
  'x.bin': { size: 3 * MiB, fill: 0x41, at: ['a', 'b/deeper', 'c/deeper/still'] },
  'y.dat': { size: 2 * MiB, fill: 0x42, at: ['p', 'q/longer'] },
};
function makeFiles(parent) {
  const root = path.join(parent, 'work');
  for (const [name, g] of Object.entries(GROUPS))
    for (const dir of g.at) {
      fs.mkdirSync(path.join(root, dir), { recursive: true });
      fs.writeFileSync(path.join(root, dir, name), Buffer.alloc(g.size, g.fill));
    }
  return root;
}

async function findGroups(page, root) {
  await scanFromHome(page, root);
  await waitScanDone(page);
  await page.evaluate(() => window.__kvq.set({ mode: 'advanced' }));
  await page.click('[data-testid="tab-dupes"]');
  await page.click('[data-testid="dp-sub-same"]');
  await page.click('[data-testid="dp-start"]');
  await page.waitForSelector('[data-testid="dp-wasted"]', { timeout: 30000 });
}

test('duplicates merged from the dialog become one inode per group, with the freed space in the toast', async (t) => {
  await withExplorer(t, { needs: NEEDS, tree: makeFiles }, async ({ bridge, page, root }) => {
    await findGroups(page, root);
    assert.equal(await page.locator('[data-testid="dp-merge"]').count(), 2);
    const groups = (await bridge.call('dupes_groups', { offset: 0, limit: 50, needed: false })).value;
    let left = 2;
    for (const [name, g] of Object.entries(GROUPS)) {
      const group = page.locator('[data-testid="dp-group"]', { hasText: name });
      await group.locator('[data-testid="dp-merge"]').click();
      await page.waitForSelector('[data-testid="merge-dialog"]');
      const keep = path.join(root, g.at[0], name);
      assert.equal(await page.textContent('[data-testid="merge-keep"]'), text('en', 'merge.keep', { path: keep }));
      assert.equal(await page.locator('[data-testid="merge-same"]').count(), g.at.length - 1);
      assert.equal(await page.textContent('[data-testid="merge-dates"]'), text('en', 'merge.dates'));
      await recordToasts(page);
      await page.click('[data-testid="merge-go"]');
      await page.waitForSelector('[data-testid="merge-dialog"]', { state: 'detached' });
      const n = g.at.length - 1;
      const freed = `${((n * g.size) / MiB).toFixed(1)} MB`;
      const key = n === 1 ? 'merge.done_one' : 'merge.done';
      assert.equal(await toastSeen(page, () => true), text('en', key, { n, size: freed }));

      const stats = g.at.map((dir) => fs.statSync(path.join(root, dir, name)));
      assert.equal(new Set(stats.map((s) => s.ino)).size, 1, `${name}: one inode for every name`);
      assert.equal(stats[0].nlink, g.at.length);
      for (const dir of g.at)
        assert.ok(fs.readFileSync(path.join(root, dir, name)).equals(Buffer.alloc(g.size, g.fill)), `${dir}/${name} holds its bytes`);
      left -= 1;
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="dp-group"]').length === n, left);
    }
    const merges = (await bridge.call('history_list')).value.filter((e) => e.kind === 'merge');
    assert.equal(merges.length, 2);
    assert.deepEqual(merges.map((e) => e.target).sort(), Object.entries(GROUPS).map(([name, g]) => path.join(root, g.at[0], name)).sort());

    // The same group again, as the finder's result still lists it: its copies are one file already.
    const x = groups.find((g) => g.rows[0].name === 'x.bin');
    const keepId = x.rows.find((r) => path.join(r.folder, r.name) === path.join(root, 'a', 'x.bin')).id;
    const again = await bridge.call('merge_hardlinks', {
      keep: keepId,
      dups: x.rows.map((r) => r.id).filter((id) => id !== keepId),
      generation: (await storeState(page)).scanId,
    });
    assert.equal(again.ok, true, again.error);
    assert.equal(again.value, 0);
    assert.equal((await bridge.call('history_list')).value.filter((e) => e.kind === 'merge').length, 2, 'no second entry');
  });
});

test('a copy that another program holds open is refused with its reason, and its group stays', async (t) => {
  await withExplorer(t, { needs: NEEDS, tree: makeFiles }, async ({ page, root }) => {
    await findGroups(page, root);
    const held = path.join(root, 'p', 'y.dat');
    // A writer appending to one copy: replacing it would send its later writes to a lost file.
    const holder = spawn('sh', ['-c', 'exec 3>>"$0"; echo ready; exec sleep 600', held], { stdio: ['ignore', 'pipe', 'ignore'] });
    t.after(() => holder.kill('SIGKILL'));
    await new Promise((resolve) => holder.stdout.once('data', resolve));
    const group = page.locator('[data-testid="dp-group"]', { hasText: 'y.dat' });
    await group.locator('[data-testid="dp-merge"]').click();
    await recordToasts(page);
    await page.click('[data-testid="merge-go"]');
    await page.waitForSelector('[data-testid="merge-dialog"]', { state: 'detached' });
    assert.equal(await toastSeen(page, () => true), text('en', 'merge.inUse', { path: held }));
    assert.equal(await group.locator('[data-testid="dp-merge"]').count(), 1, 'the group is still offered');
    const inodes = GROUPS['y.dat'].at.map((dir) => fs.statSync(path.join(root, dir, 'y.dat')).ino);
    assert.equal(new Set(inodes).size, 2, 'nothing was linked');
  });
});

test('a merge the core refuses closes the dialog and says why in the toast', async (t) => {
  await withExplorer(t, { needs: NEEDS, tree: makeFiles }, async ({ bridge, page, root }) => {
    await findGroups(page, root);
    await bridge.fail('merge_hardlinks', 'The two files are not on the same drive, so they cannot be merged');
    await page.locator('[data-testid="dp-merge"]').first().click();
    await recordToasts(page);
    await page.click('[data-testid="merge-go"]');
    await page.waitForSelector('[data-testid="merge-dialog"]', { state: 'detached' });
    assert.equal(await toastSeen(page, () => true), 'The two files are not on the same drive, so they cannot be merged');
    const inodes = GROUPS['x.bin'].at.map((dir) => fs.statSync(path.join(root, dir, 'x.bin')).ino);
    assert.equal(new Set(inodes).size, 3, 'nothing was linked');
  });
});
