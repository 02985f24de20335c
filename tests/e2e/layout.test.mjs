// The explorer at the smallest common laptop screen, 1366 × 768: every list column readable in
// advanced mode, and long names, links and mount-free folders cut with an ellipsis, never
// pushing the list's icons, the crumbs, the summary or a tree row's size out of sight.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { screenshotPath } from './lib/app.mjs';
import { rowByName, scanFromHome, waitScanDone, withExplorer } from './lib/explorer.mjs';
import { makeTree } from './lib/fixture.mjs';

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
