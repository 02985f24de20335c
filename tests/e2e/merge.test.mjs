// Identical files found by the duplicate finder and merged into hard links from the merge dialog:
// the copy with the shortest path is kept, the toast gives the space the core's count frees, every
// group ends as one inode on disk with each name still holding the bytes, and the history records
// the merge; a refused merge shows its reason in the toast.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { text } from './lib/app.mjs';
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
    for (const [name, g] of Object.entries(GROUPS)) {
      const group = page.locator('[data-testid="dp-group"]', { hasText: name });
      await group.locator('[data-testid="dp-merge"]').click();
      await page.waitForSelector('[data-testid="merge-dialog"]');
      const keep = path.join(root, g.at[0], name);
      assert.equal(await page.textContent('[data-testid="merge-keep"]'), text('en', 'merge.keep', { path: keep }));
      assert.equal(await page.locator('[data-testid="merge-same"]').count(), g.at.length - 1);
      await page.click('[data-testid="merge-go"]');
      await page.waitForSelector('[data-testid="merge-dialog"]', { state: 'detached' });
      const n = g.at.length - 1;
      const freed = `${((n * g.size) / MiB).toFixed(1)} MB`;
      const key = n === 1 ? 'merge.done_one' : 'merge.done';
      assert.equal((await storeState(page)).toast, text('en', key, { n, size: freed }));

      const stats = g.at.map((dir) => fs.statSync(path.join(root, dir, name)));
      assert.equal(new Set(stats.map((s) => s.ino)).size, 1, `${name}: one inode for every name`);
      assert.equal(stats[0].nlink, g.at.length);
      for (const dir of g.at)
        assert.ok(fs.readFileSync(path.join(root, dir, name)).equals(Buffer.alloc(g.size, g.fill)), `${dir}/${name} holds its bytes`);
    }
    const merges = (await bridge.call('history_list')).value.filter((e) => e.kind === 'merge');
    assert.equal(merges.length, 2);
    assert.deepEqual(merges.map((e) => e.target).sort(), Object.entries(GROUPS).map(([name, g]) => path.join(root, g.at[0], name)).sort());
  });
});

test('a merge the core refuses closes the dialog and says why in the toast', async (t) => {
  await withExplorer(t, { needs: NEEDS, tree: makeFiles }, async ({ bridge, page, root }) => {
    await findGroups(page, root);
    await bridge.fail('merge_hardlinks', 'The two files are not on the same drive, so they cannot be merged');
    await page.locator('[data-testid="dp-merge"]').first().click();
    await page.click('[data-testid="merge-go"]');
    await page.waitForSelector('[data-testid="merge-dialog"]', { state: 'detached' });
    assert.equal((await storeState(page)).toast, 'The two files are not on the same drive, so they cannot be merged');
    const inodes = GROUPS['x.bin'].at.map((dir) => fs.statSync(path.join(root, dir, 'x.bin')).ino);
    assert.equal(new Set(inodes).size, 3, 'nothing was linked');
  });
});
