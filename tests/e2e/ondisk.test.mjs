// The measure in Chromium against the real core, on a folder with a sparse 1 GiB disk image that
// holds 10 MiB, an archive with a second name and ordinary files: a first scan opens on the space
// on disk, and every figure the page shows is then what du counts; Size turns each into the files'
// sizes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { text } from './lib/app.mjs';
import { waitFor } from './lib/bridge.mjs';
import { BROWSING, rowByName, scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';
import { shareText, sizeText } from './lib/format.mjs';

const MiB = 1024 * 1024;
const NEEDS = [...BROWSING, 'treemap', 'basket_summary', 'basket_honest', 'plan_delete', 'suggestions', 'suggestion_items', 'analysis_top'];

// disk/
//   vm/disk.img             1 GiB long, 10 MiB written
//   media/archive.tar       6 MiB, with a second name in backup/
//   proj/node_modules/...   the packages of a project (a cleanup suggestion)
//   docs/, readme.md        ordinary files
function makeDisk(parent) {
  const root = path.join(parent, 'disk');
  for (const d of ['vm', 'media', 'backup', 'docs', 'proj/node_modules/a', 'proj/node_modules/b'])
    fs.mkdirSync(path.join(root, d), { recursive: true });
  const fd = fs.openSync(path.join(root, 'vm', 'disk.img'), 'w');
  fs.writeSync(fd, crypto.randomBytes(10 * MiB));
  fs.ftruncateSync(fd, 1024 * MiB);
  fs.closeSync(fd);
  fs.writeFileSync(path.join(root, 'media', 'archive.tar'), crypto.randomBytes(6 * MiB));
  fs.linkSync(path.join(root, 'media', 'archive.tar'), path.join(root, 'backup', 'archive.tar'));
  fs.writeFileSync(path.join(root, 'proj', 'package.json'), '{"name":"proj"}');
  fs.writeFileSync(path.join(root, 'proj', 'package-lock.json'), '{}');
  fs.writeFileSync(path.join(root, 'proj', 'node_modules', 'a', 'index.js'), crypto.randomBytes(400_000));
  fs.writeFileSync(path.join(root, 'proj', 'node_modules', 'b', 'x.js'), crypto.randomBytes(300_000));
  fs.writeFileSync(path.join(root, 'docs', 'notes.txt'), 'n'.repeat(5000));
  fs.writeFileSync(path.join(root, 'docs', 'report.pdf'), crypto.randomBytes(200_000));
  fs.writeFileSync(path.join(root, 'readme.md'), '# disk\n');
  return root;
}

function filesIn(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesIn(p));
    else out.push(p);
  }
  return out;
}

// What du counts for the files below a folder (a file with two names once), and their sizes.
const onDisk = (dir) => Number(execFileSync('du', ['-cB1', '--', ...filesIn(dir)]).toString().trim().split('\n').pop().split('\t')[0]);
const sizes = (dir) => filesIn(dir).reduce((a, p) => a + fs.lstatSync(p).size, 0);

const rects = (page) => page.evaluate(() => window.__kvq.treemapRects());

async function rectOf(page, name, size) {
  let r;
  await waitFor(async () => (r = (await rects(page)).find((x) => x.name === name)) && (size === undefined || r.size === size), 10000, `the box of ${name} by ${size}`);
  return r;
}

// The tooltip of a box, pointed at a little inside its top-left corner.
async function tipOf(page, r) {
  const box = await page.evaluate(() => window.__kvq.treemapBox());
  await page.mouse.move(box.x + r.x + 6, box.y + r.y + 6);
  await page.waitForSelector('[data-testid="tm-tip"]');
  return page.$eval('[data-testid="tm-tip"]', (tip) => ({
    label: tip.querySelector('dt').textContent,
    bytes: tip.querySelector('[data-testid="tm-tip-bytes"]').textContent,
    share: tip.querySelector('[data-testid="tm-tip-share"]').textContent,
  }));
}

const cell = (page, id, sel) => page.textContent(`[data-testid="list-row"][data-id="${id}"] ${sel}`);
const textOf = (page, sel) => page.textContent(sel).then((s) => s.trim());

// The share the five largest children take, by the core's own figures in that measure.
async function top5(bridge, metric) {
  const sort = metric === 'alloc' ? 'alloc' : 'size';
  const r = (await bridge.call('children', { id: 0, sort, desc: true, offset: 0, limit: 5, metric })).value;
  return shareText(r.rows.reduce((a, x) => a + x[sort], 0), r.parentValue);
}

test('a first scan opens on the space on disk: map, tooltip, list, tree, basket rows and summary count what du counts, and Size the sizes', (t) =>
  withExplorer(t, { needs: NEEDS, tree: makeDisk }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    assert.equal((await storeState(page)).metric, 'alloc');
    assert.equal(await page.isChecked('[data-testid="metric-alloc"] input'), true);

    const vmDir = path.join(root, 'vm');
    const vm = await rowByName(bridge, 0, 'vm');
    const disk = await rowByName(bridge, vm.id, 'disk.img');
    const byMeasure = async (metric, vmBytes, diskBytes) => {
      await rectOf(page, 'vm', vmBytes);
      await rectOf(page, 'disk.img', diskBytes);
      const tip = await tipOf(page, await rectOf(page, 'vm'));
      assert.equal(tip.label, text('en', metric === 'alloc' ? 'metric.alloc' : 'col.size'));
      assert.equal(tip.bytes, sizeText(vmBytes));
      // The tooltip's share of the folder is the list's share of this level.
      await waitFor(async () => (await cell(page, vm.id, '.cell-pct .num')) === tip.share, 5000, `the list share ${tip.share}`);
      await waitFor(async () => (await textOf(page, `[data-testid="tree-row"][data-id="${vm.id}"] .tree-val`)) === sizeText(vmBytes), 5000, 'the tree figure');
      await waitFor(async () => (await textOf(page, '[data-testid="basket-list"] .item-size')) === sizeText(diskBytes), 5000, 'the basket row');
      await waitFor(async () => (await textOf(page, '[data-testid="sum-top5"] b')) === (await top5(bridge, metric)), 5000, 'the five largest');
    };

    await page.evaluate((id) => window.__kvq.set({ basket: [id] }), disk.id);
    assert.equal(disk.alloc, onDisk(vmDir));
    assert.ok(disk.alloc < 11 * MiB, `the image takes ${disk.alloc} bytes on disk`);
    await byMeasure('alloc', onDisk(vmDir), onDisk(vmDir));
    assert.equal(await cell(page, vm.id, '.cell-alloc'), sizeText(onDisk(vmDir)));

    await page.click('[data-testid="metric-size"]');
    await byMeasure('size', sizes(vmDir), 1024 * MiB);
    assert.equal(await cell(page, vm.id, '.cell-size'), sizeText(sizes(vmDir)));
  }));

test('the totals, the analyses, the basket, the plan and the suggestions count what du counts, and Size the sizes', (t) =>
  withExplorer(t, { needs: NEEDS, tree: makeDisk }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const vm = await rowByName(bridge, 0, 'vm');
    const disk = await rowByName(bridge, vm.id, 'disk.img');
    const diskOnDisk = onDisk(path.join(root, 'vm'));
    const mods = path.join(root, 'proj', 'node_modules');

    // The whole scan: the archive's blocks once, whichever of its names comes first.
    await waitFor(async () => (await textOf(page, '[data-testid="sb-total"]')) === text('en', 'sb.total', { size: sizeText(onDisk(root)) }), 10000, 'the status bar total');

    await page.evaluate(() => window.__kvq.set({ tab: 'analysis', analysisSub: 'top' }));
    const ranked = `[data-testid="ranked-row"][data-id="${disk.id}"] .an-size`;
    await waitFor(async () => (await page.$(ranked)) && (await textOf(page, ranked)) === sizeText(diskOnDisk), 15000, 'the largest files');

    await page.evaluate((id) => window.__kvq.set({ tab: 'map', basket: [id] }), disk.id);
    await waitFor(async () => (await textOf(page, '[data-testid="basket-size"]')) === sizeText(diskOnDisk), 20000, 'the basket frees the blocks');
    await page.click('[data-testid="basket-start"]');
    await page.waitForSelector('[data-testid="delete-dialog"]', { timeout: 15000 });
    assert.ok((await page.textContent('.modal-title')).includes(sizeText(diskOnDisk)), await page.textContent('.modal-title'));
    await page.keyboard.press('Escape');

    await page.click('[data-testid="tab-suggest"]');
    const card = '[data-testid="sg-card"][data-rule="node-modules"]';
    await waitFor(async () => (await page.$(`${card} [data-testid="sg-freed"]`)) && (await textOf(page, `${card} [data-testid="sg-freed"]`)) === sizeText(onDisk(mods)), 20000, 'the suggestion frees the blocks');

    await page.click('[data-testid="metric-size"]');
    await page.evaluate(() => window.__kvq.set({ tab: 'analysis', analysisSub: 'top' }));
    await waitFor(async () => (await page.$(ranked)) && (await textOf(page, ranked)) === sizeText(1024 * MiB), 15000, 'the largest files by size');
    await waitFor(async () => (await textOf(page, '[data-testid="sb-total"]')) === text('en', 'sb.total', { size: sizeText(sizes(root)) }), 10000, 'the status bar by size');
  }));
