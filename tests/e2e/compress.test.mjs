// Compression from the item menu in advanced mode: on ext4 the entry stays in the menu, disabled,
// saying why, and the core refuses the dialog's estimate, which then shows only that message with
// its OK button; on a btrfs image (loop-mounted in the bridge's own mount namespace) the folder is
// estimated, compressed with its result shown, and uncompressed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { text } from './lib/app.mjs';
import { privateFolders } from './lib/bridge.mjs';
import { driveUnavailable, makeDrive, seen } from './lib/drive.mjs';
import { rowByName, scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';

const NEEDS = ['start_scan', 'node_info', 'children', 'compress_estimate', 'compress_start', 'compress_status', 'refresh_folder'];
const noBtrfs = driveUnavailable('btrfs');

// work/docs: text that compresses well, in a few files.
function writeDocs(root) {
  const docs = path.join(root, 'docs');
  fs.mkdirSync(docs, { recursive: true });
  for (let i = 0; i < 6; i++) fs.writeFileSync(path.join(docs, `page${i}.txt`), `line ${i} of a long and dull report\n`.repeat(60000));
  return root;
}

async function openMenu(bridge, page, root) {
  await scanFromHome(page, root);
  await waitScanDone(page);
  await page.evaluate(() => window.__kvq.set({ mode: 'advanced' }));
  const docs = await rowByName(bridge, 0, 'docs');
  await page.click(`[data-testid="list-row"][data-id="${docs.id}"]`, { button: 'right' });
  assert.equal(await page.textContent('[data-testid="ctx-compress"]'), text('en', 'ctx.compress'));
  return docs;
}

async function openCompress(bridge, page, root) {
  const docs = await openMenu(bridge, page, root);
  await page.click('[data-testid="ctx-compress"]');
  await page.waitForSelector('[data-testid="compress-dialog"]');
  return docs;
}

test('on ext4 the entry says why it is not available, and the core refuses the estimate', async (t) => {
  await withExplorer(
    t,
    { needs: NEEDS, tree: (parent) => writeDocs(path.join(parent, 'work')) },
    async ({ bridge, page, root }) => {
      const docs = await openMenu(bridge, page, root);
      assert.equal(await page.isDisabled('[data-testid="ctx-compress"]'), true);
      assert.equal(await page.textContent('[data-testid="ctx-compress-why"]'), text('en', 'ctx.compressNo'));
      await page.keyboard.press('Escape');
      // A dialog opened all the same shows the core's refusal and nothing else.
      await page.evaluate((id) => window.__kvq.set({ dialog: { kind: 'compress', id, name: 'docs', on: true, generation: window.__kvq.state().scanId } }), docs.id);
      await page.waitForSelector('[data-testid="compress-dialog"]');
      const refusal = await bridge.call('compress_estimate', { id: docs.id, generation: (await storeState(page)).scanId });
      assert.equal(refusal.ok, false, 'ext4 cannot compress');
      await page.waitForSelector('[data-testid="cp-failure"]');
      assert.equal((await page.textContent('[data-testid="cp-failure"]')).trim(), refusal.error);
      assert.equal(await page.locator('[data-testid="cp-start"]').count(), 0);
      assert.equal(await page.textContent('[data-testid="cp-got-it"]'), text('en', 'common.gotIt'));
      await page.click('[data-testid="cp-got-it"]');
      assert.equal((await storeState(page)).dialog, null);
    },
  );
});

test('on btrfs a folder is estimated, compressed and uncompressed from the dialog', { skip: noBtrfs ?? false }, async (t) => {
  const dirs = privateFolders();
  const drive = makeDrive(dirs, 'btrfs', 256);
  const tree = (_parent, bridge) => {
    writeDocs(seen(bridge, path.join(drive.mount, 'work')));
    return path.join(drive.mount, 'work');
  };
  await withExplorer(t, { needs: NEEDS, tree, wrap: drive.wrap, dirs }, async ({ bridge, page, root }) => {
    const docs = await openCompress(bridge, page, root);
    await page.waitForSelector('[data-testid="cp-est"]', { timeout: 30000 });
    await page.click('[data-testid="cp-start"]');
    await page.waitForSelector('[data-testid="cp-result"]', { timeout: 60000 });
    const done = (await bridge.call('compress_status')).value.result;
    assert.equal(done.failed, 0, done.failures.join('\n'));
    assert.equal(await page.textContent('.modal-title'), text('en', 'cp.done', { name: 'docs' }));
    await page.click('[data-testid="cp-done"]');

    await page.evaluate((id) => window.__kvq.set({ dialog: { kind: 'compress', id, name: 'docs', on: false, generation: window.__kvq.state().scanId } }), docs.id);
    await page.waitForSelector('[data-testid="cp-un-about"]');
    await page.click('[data-testid="cp-start"]');
    await page.waitForSelector('[data-testid="cp-result"]', { timeout: 60000 });
    assert.equal(await page.textContent('.modal-title'), text('en', 'cp.undone', { name: 'docs' }));
    const back = (await bridge.call('compress_status')).value.result;
    assert.equal(back.failed, 0, back.failures.join('\n'));
    for (let i = 0; i < 6; i++)
      assert.equal(
        fs.readFileSync(seen(bridge, path.join(root, 'docs', `page${i}.txt`)), 'utf8'),
        `line ${i} of a long and dull report\n`.repeat(60000),
      );
  });
});
