// The explorer at the smallest common laptop screen, 1366 × 768: every list column readable in
// advanced mode, and long names, links and mount-free folders cut with an ellipsis, never
// pushing the list's icons, the crumbs, the summary or a tree row's size out of sight; names in
// the search results, the basket and the similar-video cards keep their ends readable; and the
// screenshots of the home view, the explorer, the suggestions and similar videos in two languages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { catalogue, screenshotPath } from './lib/app.mjs';
import { waitFor } from './lib/bridge.mjs';
import { rowByName, scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';
import { makeTree } from './lib/fixture.mjs';
import { allLoaded, clip } from './lib/media.mjs';

const LONG = `${'very-long-folder-name-'.repeat(6)}end`;

// The usual tree, plus a folder with a long name holding a long-named file, and a link to a
// folder whose target is a long path.
function makeLongTree(parent) {
  const root = makeTree(parent);
  const deep = path.join(root, LONG);
  fs.mkdirSync(deep);
  fs.writeFileSync(path.join(deep, `${LONG}.dat`), Buffer.alloc(3000, 1));
  fs.symlinkSync(deep, path.join(root, 'shortcut'));
  // Enough rows that the list scrolls, and its scroll bar takes its width from the columns.
  for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(root, `extra-${i}.log`), Buffer.alloc(100 + i, 1));
  return root;
}

// Boxes of the matched elements, and whether each shows all of its text.
function boxes(page, selector) {
  return page.$$eval(selector, (els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, width: r.width, whole: e.scrollWidth <= e.clientWidth + 1, text: e.textContent };
    }),
  );
}

test('at 1366 × 768 every list column is readable and long names stay in their place', (t) =>
  withExplorer(t, { tree: makeLongTree, viewport: { width: 1366, height: 768 }, scrollbars: true }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    // By size, the long-named folder is among the first rows (on disk it ties with the small files).
    await page.evaluate(() => window.__kvq.set({ mode: 'advanced', hiddenCols: [], metric: 'size', sort: 'size' }));
    await page.waitForSelector('[data-testid="list-row"]:not(.placeholder)');
    // The part of the list that shows rows: the body without its scroll bar.
    const list = await page.$eval('[data-testid="list-body"]', (b) => ({
      right: b.getBoundingClientRect().left + b.clientLeft + b.clientWidth,
    }));

    // Each header shows its whole label, inside the list.
    const heads = await boxes(page, '[data-testid="folder-list"] .col-head');
    assert.equal(heads.length, 7, 'all seven columns are shown');
    for (const h of heads) {
      assert.ok(h.whole, `header "${h.text}" is cut`);
      assert.ok(h.right <= list.right + 0.5, `header "${h.text}" ends at ${h.right}, past the list at ${list.right}`);
    }
    // The rows' cells sit under their headers.
    const lefts = await page.$$eval('[data-testid="list-row"]:not(.placeholder)', (rows) =>
      [...rows[0].querySelectorAll('.cell')].map((c) => c.getBoundingClientRect().left),
    );
    assert.equal(lefts.length, heads.length);
    lefts.forEach((l, i) => assert.ok(Math.abs(l - heads[i].left) <= 1, `column ${heads[i].text} is off its header by ${l - heads[i].left} px`));
    // Every figure of every row is whole and inside the list; only names may be cut.
    const cells = await boxes(page, '[data-testid="list-row"]:not(.placeholder) .cell.num, [data-testid="list-row"]:not(.placeholder) .cell-pct .num');
    assert.ok(cells.length > 20);
    for (const c of cells) {
      assert.ok(c.whole && c.right <= list.right + 0.5, `cell "${c.text}" is cut or outside the list`);
    }

    // The long-named folder: its glyph keeps its size, its name is cut inside the name column.
    const long = await rowByName(bridge, 0, LONG);
    const row = `[data-testid="list-row"][data-id="${long.id}"]`;
    const [glyph] = await boxes(page, `${row} .cell-name > svg`);
    const [name] = await boxes(page, `${row} .name-text`);
    assert.ok(glyph.width >= 15, `the folder glyph is squeezed to ${glyph.width} px`);
    assert.ok(!name.whole && name.width >= 40, 'the long name is cut with room left for it');

    // Inside the long folder the crumbs and the summary cut the name and keep the rest in view.
    await page.dblclick(row);
    await page.waitForFunction((id) => window.__kvq.state().folder?.info?.id === id, long.id);
    const [crumbs] = await boxes(page, '[data-testid="breadcrumbs"]');
    const [search] = await boxes(page, '.top-bar .spacer ~ *');
    assert.ok(crumbs.right <= search.left + 0.5, 'the crumbs stay left of the search box');
    const current = await boxes(page, '[data-testid="crumb"]');
    assert.ok(current[current.length - 1].width >= 24, 'the current folder keeps a visible crumb');
    const [bar] = await boxes(page, '[data-testid="summary-bar"]');
    const parts = await boxes(page, '[data-testid="summary-bar"] > *');
    assert.ok(parts[parts.length - 1].right <= bar.right + 0.5, 'the summary bar shows its last fact');
    // The link in the tree keeps its name and its size in view.
    const link = await rowByName(bridge, 0, 'shortcut');
    // Selected from elsewhere, the tree scrolls the link's row into view.
    await page.evaluate((id) => window.__kvq.reveal(id), link.id);
    await page.waitForSelector(`[data-testid="tree-row"][data-id="${link.id}"]`);
    const [tree] = await boxes(page, '[data-testid="folder-tree"]');
    const treeRow = `[data-testid="tree-row"][data-id="${link.id}"]`;
    const [linkName] = await boxes(page, `${treeRow} .tree-name`);
    const [linkSize] = await boxes(page, `${treeRow} .tree-val`);
    assert.ok(linkName.whole && linkName.text === 'shortcut', 'the link row shows its whole short name');
    assert.ok(linkSize.whole && linkSize.right <= tree.right + 0.5 && linkSize.width > 0, 'the link row shows its size');

    // With the keyboard in the tree, its selected row shows the focus ring.
    await page.focus('[data-testid="folder-tree"]');
    const ring = await page.$eval(treeRow, (r) => getComputedStyle(r).boxShadow);
    assert.notEqual(ring, 'none', 'the focused tree shows where its cursor is');
    await page.screenshot({ path: screenshotPath('explorer-1366') });
  }));

const CLIP = 'Debian-12-installer-walkthrough-1080p (1).mp4';
const ISOS = ['ubuntu-24.04.1-desktop-amd64 (1).iso', 'ubuntu-24.04.1-desktop-amd64 (2).iso', 'ubuntu-24.04.1-live-server-amd64.iso'];

// A home folder as a new user has one: a video with its copies, installers downloaded twice, a
// project's packages and a virtual disk that holds little of its length.
function makeHome(parent) {
  const root = path.join(parent, 'home');
  const videos = path.join(root, 'Videos');
  clip(path.join(videos, CLIP), 'testsrc=duration=10:size=640x360:rate=25', '640:360', 1600);
  fs.copyFileSync(path.join(videos, CLIP), path.join(videos, 'Debian-12-installer-walkthrough-1080p (2).mp4'));
  clip(path.join(videos, 'old', 'Debian-12-installer-walkthrough-720p-copy.mkv'), path.join(videos, CLIP), '320:180', 1100);
  const dl = path.join(root, 'Downloads');
  fs.mkdirSync(dl, { recursive: true });
  ISOS.forEach((n, i) => fs.writeFileSync(path.join(dl, n), Buffer.alloc(2_000_000 + i * 100_000, i + 1)));
  const mods = path.join(root, 'code', 'site', 'node_modules', 'left-pad');
  fs.mkdirSync(mods, { recursive: true });
  fs.writeFileSync(path.join(root, 'code', 'site', 'package.json'), '{"name":"site"}');
  fs.writeFileSync(path.join(root, 'code', 'site', 'package-lock.json'), '{}');
  fs.writeFileSync(path.join(mods, 'index.js'), Buffer.alloc(900_000, 7));
  const vm = path.join(root, 'VirtualBox VMs', 'debian');
  fs.mkdirSync(vm, { recursive: true });
  const fd = fs.openSync(path.join(vm, 'debian.vdi'), 'w');
  fs.writeSync(fd, Buffer.alloc(3 << 20, 9));
  fs.ftruncateSync(fd, 512 << 20);
  fs.closeSync(fd);
  return root;
}

// How many characters of each cut name are in sight: the middle may go under the ellipsis, the
// end stays; a name is counted whole when nothing of it is hidden.
function namesInSight(page, selector) {
  return page.$$eval(selector, (names) =>
    names.map((el) => {
      const whole = el.textContent;
      const seen = (span, edge) => {
        if (!span) return 0;
        let n = 0;
        const walker = document.createTreeWalker(span, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode())
          for (let i = 0; i < t.length; i++) {
            const r = document.createRange();
            r.setStart(t, i);
            r.setEnd(t, i + 1);
            const b = r.getBoundingClientRect();
            if (b.width > 0 && b.right <= edge + 0.5) n++;
          }
        return n;
      };
      const head = el.querySelector('.cut-head');
      const tail = el.querySelector('.cut-tail');
      const box = el.getBoundingClientRect();
      const cut = head.scrollWidth > head.clientWidth + 1;
      // Under the ellipsis of a cut head lie about two characters.
      const shown = seen(head, head.getBoundingClientRect().right - (cut ? 10 : 0)) + seen(tail, box.right);
      return { whole, shown, cut: cut || shown < [...whole].length, width: box.width };
    }),
  );
}

// Frames load as their card comes into view: each card is shown once, then the first again.
async function framesShown(page) {
  const cards = page.locator('[data-testid="sim-card"]');
  const n = await cards.count();
  for (let i = 0; i < n; i++) await cards.nth(i).scrollIntoViewIfNeeded();
  const frames = '[data-testid="sim-frame"] img';
  await waitFor(async () => (await page.locator(frames).count()) === n * 5 && (await allLoaded(page, frames)), 60000, 'five frames per card');
  await cards.first().scrollIntoViewIfNeeded();
}

function assertReadable(list, what) {
  assert.ok(list.length > 0, `${what}: no names found`);
  for (const n of list) assert.ok(!n.cut || n.shown >= 12, `${what}: "${n.whole}" shows ${n.shown} characters in ${n.width} px`);
}

test('at 1366 × 768 the search results, the basket and the similar-video cards keep names readable, in English and Japanese', (t) =>
  withExplorer(
    t,
    { needs: ['start_scan', 'search', 'sim_video_tools', 'sim_videos_start', 'sim_videos_status', 'sim_video_frame', 'suggestions'], tree: makeHome, viewport: { width: 1366, height: 768 } },
    async ({ bridge, page, root }) => {
      const shots = [];
      const shot = async (name) => {
        const file = screenshotPath(name);
        await page.screenshot({ path: file });
        shots.push(file);
      };
      await page.waitForSelector('[data-testid="drive-card"] [data-testid="card-used"]', { timeout: 10000 });
      await shot('home-1366-en');
      await scanFromHome(page, root);
      await waitScanDone(page);
      assert.equal((await storeState(page)).metric, 'alloc');
      const vms = await rowByName(bridge, 0, 'VirtualBox VMs');
      await page.evaluate((id) => window.__kvq.set({ current: id }), vms.id);
      await page.waitForFunction(() => window.__kvq.treemapRects().length > 0);
      await page.evaluate(() => window.__kvq.set({ current: 0 }));
      await page.waitForFunction(() => window.__kvq.treemapRects().some((r) => r.name === 'Videos'));
      await shot('explorer-ondisk-1366-en');

      // Search results beside their row buttons, then the same items in the basket.
      await page.fill('[data-testid="search-box"]', 'amd64');
      await page.press('[data-testid="search-box"]', 'Enter');
      await page.waitForSelector('[data-testid="sr-row"]');
      await waitFor(async () => (await page.locator('[data-testid="sr-row"]').count()) === ISOS.length, 10000, 'the installers found');
      assertReadable(await namesInSight(page, '[data-testid="sr-row"] [data-testid="cut-name"]'), 'search results');
      const basketIcon = page.locator('[data-testid="sr-row"] [data-testid="basket-toggle"]').first();
      assert.ok((await basketIcon.getAttribute('aria-label')).length > 0, 'the icon button has a name for screen readers');
      assert.equal((await basketIcon.textContent()).trim(), '');
      const ids = await page.$$eval('[data-testid="sr-row"]', (rows) => rows.map((r) => Number(r.dataset.id)));
      await page.evaluate((b) => window.__kvq.set({ basket: b }), ids);
      await page.waitForSelector('[data-testid="basket-list"] [data-testid="item-line"]');
      await waitFor(async () => (await page.locator('[data-testid="basket-list"] [data-testid="item-line"]').count()) === ids.length, 10000, 'the basket rows');
      assertReadable(await namesInSight(page, '[data-testid="basket-list"] [data-testid="cut-name"]'), 'basket');

      await page.click('[data-testid="tab-suggest"]');
      await page.waitForSelector('[data-testid="sg-card"]', { timeout: 20000 });
      await shot('suggestions-1366-en');

      await page.click('[data-testid="tab-dupes"]');
      await page.click('[data-testid="dp-sub-videos"]');
      await page.click('[data-testid="sv-start"]');
      await page.waitForSelector('[data-testid="sim-result"]', { timeout: 120000 });
      await framesShown(page);
      const videoNames = await namesInSight(page, '[data-testid="sim-card"] [data-testid="cut-name"]');
      assert.equal(videoNames.length, 3);
      assertReadable(videoNames, 'similar videos');
      await shot('videos-1366-en');

      await page.evaluate(() => window.__kvq.setLang('ja'));
      const ja = catalogue('ja');
      await page.waitForFunction((want) => document.querySelector('[data-testid="tab-dupes"]')?.textContent === want, ja['tab.dupes']);
      await page.waitForSelector('[data-testid="sim-card"]', { timeout: 30000 });
      await framesShown(page);
      assertReadable(await namesInSight(page, '[data-testid="sim-card"] [data-testid="cut-name"]'), 'similar videos in Japanese');
      await shot('videos-1366-ja');
      await page.click('[data-testid="tab-suggest"]');
      await page.waitForSelector('[data-testid="sg-card"]', { timeout: 20000 });
      await shot('suggestions-1366-ja');
      await page.click('[data-testid="tab-map"]');
      await page.waitForFunction(() => window.__kvq.treemapRects().some((r) => r.name === 'Videos'));
      assertReadable(await namesInSight(page, '[data-testid="basket-list"] [data-testid="cut-name"]'), 'basket in Japanese');
      await shot('explorer-ondisk-1366-ja');
      await page.evaluate(() => window.__kvq.set({ view: 'home' }));
      await page.waitForSelector('[data-testid="drive-card"] [data-testid="card-used"]', { timeout: 10000 });
      await shot('home-1366-ja');
      console.log(`screenshots:\n${shots.join('\n')}`);
    },
  ));
