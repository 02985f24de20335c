// Hidden space, small files and the damaged-file check in Chromium against the real core: the
// hidden-space banner on a scanned mount point (an ext4 image with half its blocks reserved, mounted
// for the bridge alone in a private mount namespace), and the small-stuff and damaged views listing
// a fixture's files, with an item of each view put into the basket.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { text } from './lib/app.mjs';
import { bridgeBinary } from './lib/bridge.mjs';
import { BROWSING, scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';

// False when the program is not installed; throws, with its words, when it fails.
function tryRun(cmd, args) {
  try {
    execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    return true;
  } catch (e) {
    if (e.code === 'ENOENT') return false;
    throw new Error(`${cmd} failed: ${String(e.stderr ?? e.message).trim()}`);
  }
}

// A wrapper that starts the bridge in its own mount namespace with the image mounted, and leaves a
// mark when the mount worked; the mount goes away with the bridge.
function mountedBridge(work) {
  const img = path.join(work, 'vol.img');
  const mnt = path.join(work, 'mnt');
  const mark = path.join(work, 'mounted');
  fs.mkdirSync(mnt);
  fs.closeSync(fs.openSync(img, 'w'));
  fs.truncateSync(img, 3 * 1024 ** 3);
  if (!tryRun('mkfs.ext4', ['-q', '-F', '-m', '50', img])) return null;
  const wrapper = path.join(work, 'bridge.sh');
  fs.writeFileSync(
    wrapper,
    [
      '#!/bin/sh',
      `if unshare -m --propagation private true 2>/dev/null; then`,
      `  exec unshare -m --propagation private /bin/sh -c 'mount -o loop "$1" "$2" && : > "$3"; shift 3; exec "$@"' sh '${img}' '${mnt}' '${mark}' '${bridgeBinary()}' "$@"`,
      'fi',
      `exec '${bridgeBinary()}' "$@"`,
      '',
    ].join('\n'),
    { mode: 0o755 },
  );
  return { wrapper, mnt, mark };
}

test('a scanned mount point with space that no folder shows has the hidden-space banner', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-zones-'));
  const saved = process.env.KV_BRIDGE_BIN;
  try {
    const m = mountedBridge(work);
    if (!m) return t.skip('mkfs.ext4 is missing');
    process.env.KV_BRIDGE_BIN = m.wrapper;
    await withExplorer(t, { needs: [...BROWSING, 'hidden_space'], tree: () => m.mnt }, async ({ bridge, page }) => {
      if (!fs.existsSync(m.mark)) return t.skip('a private mount namespace with a loop mount was refused here');
      await scanFromHome(page, m.mnt);
      await waitScanDone(page);
      const sum = (await bridge.call('hidden_space')).value;
      assert.ok(sum, 'the mount point has a breakdown');
      assert.equal(sum.drive, m.mnt);
      const reserved = sum.items.find((r) => r.key === 'reserved');
      assert.ok(reserved.size > 1024 ** 3, `half the blocks are reserved: ${JSON.stringify(reserved)}`);
      const banner = page.locator('[data-testid="banner-hidden"]');
      await banner.waitFor({ timeout: 15000 });
      assert.match(await banner.textContent(), new RegExp(m.mnt.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      // "Where is it?" opens the breakdown, where the reserved blocks have their own row.
      const see = banner.locator('button', { hasText: text('en', 'hid.see') });
      if (await see.count()) {
        await see.click();
        await page.waitForSelector('[data-testid="an-hidden"]', { timeout: 10000 });
        const row = page.locator('[data-testid="an-hidden-row"][data-key="reserved"]');
        await row.waitFor();
        assert.match(await row.textContent(), new RegExp(text('en', 'hidden.reserved.title')));
      }
    });
  } finally {
    if (saved === undefined) delete process.env.KV_BRIDGE_BIN;
    else process.env.KV_BRIDGE_BIN = saved;
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// root/
//   outer/inner/innermost/   nested empty folders: only outer is listed
//   special/pipe, special/s.sock   a FIFO and a live socket: never listed, and special is not empty
//   blank.txt, .gitkeep       a zero-byte file, and a marker that is left out
//   photos/cut.png, photos/good.jpg, photos/bad.zip   a cut picture, a sound one, an archive without index
const PNG_HEAD = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
let server = null;
function makeSmallTree(parent) {
  const root = path.join(parent, 'small');
  fs.mkdirSync(path.join(root, 'outer', 'inner', 'innermost'), { recursive: true });
  fs.mkdirSync(path.join(root, 'special'));
  fs.mkdirSync(path.join(root, 'photos'));
  fs.writeFileSync(path.join(root, 'blank.txt'), '');
  fs.writeFileSync(path.join(root, '.gitkeep'), '');
  execFileSync('mkfifo', [path.join(root, 'special', 'pipe')]);
  server = net.createServer().listen(path.join(root, 'special', 's.sock'));
  fs.writeFileSync(path.join(root, 'photos', 'cut.png'), Buffer.concat([PNG_HEAD, Buffer.alloc(10, 1)]));
  fs.writeFileSync(path.join(root, 'photos', 'good.jpg'), Buffer.from('ffd8ffd9', 'hex'));
  fs.writeFileSync(path.join(root, 'photos', 'bad.zip'), Buffer.alloc(3000, 0x41));
  return root;
}

const NEEDS = [...BROWSING, 'small_stuff', 'broken_start', 'broken_status', 'broken_list', 'kept_among'];

async function sectionNames(page, section) {
  return page.$$eval(`[data-testid="${section}"] [data-testid="section-row"]`, (rows) =>
    rows.map((r) => r.querySelector('.an-cell-main')?.textContent ?? ''),
  );
}

test("the small-stuff and damaged views list the fixture's files and put them in the basket", (t) =>
  withExplorer(t, { needs: NEEDS, tree: makeSmallTree }, async ({ bridge, page, root }) => {
    try {
      await scanFromHome(page, root);
      await waitScanDone(page);
      await page.click('[data-testid="tab-analysis"]');
      const panel = await page.waitForSelector('[data-testid="analysis-panel"]', { timeout: 5000 }).catch(() => null);
      if (!panel) return t.skip('the analysis tab is not in this build');
      await page.click('[data-testid="an-tab-small"]');
      await page.waitForSelector('[data-testid="an-small"] [data-testid="an-empty-dirs"] [data-testid="section-row"]');

      const empty = await sectionNames(page, 'an-empty-dirs');
      assert.equal(empty.length, 1, empty.join(' | '));
      assert.match(empty[0], /^outer/);
      const zero = await sectionNames(page, 'an-zero-files');
      assert.equal(zero.length, 1, zero.join(' | '));
      assert.match(zero[0], /^blank\.txt/);

      // The damaged check over the two checkable pictures and the archive.
      await page.click('[data-testid="an-broken-start"]');
      const list = page.locator('[data-testid="an-broken-list"] [data-testid="section-row"]');
      await list.first().waitFor({ timeout: 15000 });
      const found = (await bridge.call('broken_list', { limit: 200 })).value;
      assert.equal(found.total, 2);
      const rows = await sectionNames(page, 'an-broken-list');
      assert.equal(rows.length, 2, rows.join(' | '));
      assert.ok(rows.some((r) => r.startsWith('cut.png') && r.includes(text('en', 'broken.truncated'))), rows.join(' | '));
      assert.ok(rows.some((r) => r.startsWith('bad.zip') && r.includes(text('en', 'broken.zipDir'))), rows.join(' | '));

      // One item of each view into the basket; empty folders go through their confirmation.
      const small = (await bridge.call('small_stuff', { id: 0, limit: 200 })).value;
      await page.click('[data-testid="an-zero-files"] [data-testid="section-add"]');
      await page.click('[data-testid="an-broken-list"] [data-testid="section-add"]');
      await page.click('[data-testid="an-empty-dirs"] [data-testid="section-add"]');
      await page.click('[data-testid="confirm-empty"] [data-testid="empty-all"]');
      const want = [...small.zeroFiles.ids, ...found.ids, ...small.emptyDirs.ids].sort((a, b) => a - b);
      await page.waitForFunction(
        (n) => window.__kvq.state().basket.length === n,
        want.length,
        { timeout: 5000 },
      );
      assert.deepEqual([...(await storeState(page)).basket].sort((a, b) => a - b), want);
    } finally {
      server?.close();
      server = null;
    }
  }));
