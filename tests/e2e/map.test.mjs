// The space map in Chromium against the real core, on the explorer's fixture tree: the treemap's
// fill, click, double-click, tooltip and context menu, a refresh that adds a file, the map filter,
// the sunburst walked with the keyboard, and the backing store at device scale 2.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { describeFailure, missingCommands, openApp, screenshotPath, text } from './lib/app.mjs';
import { startBridge, waitFor } from './lib/bridge.mjs';
import { makeTree } from './lib/fixture.mjs';

const NEEDS = ['start_scan', 'node_info', 'children', 'ancestors', 'treemap', 'sunburst', 'refresh_folder', 'search'];

async function withMap(t, { colorScheme = 'light', deviceScaleFactor = 1 } = {}, body) {
  const bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'] });
  let app;
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = makeTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    app = await openApp(bridge, { colorScheme, deviceScaleFactor });
    const { page } = app;
    await page.evaluate(() => localStorage.setItem('kvq.mapKind', 'treemap'));
    await page.fill('[data-testid="home-path"]', root);
    await page.click('[data-testid="home-scan"]');
    await page.waitForSelector('[data-testid="explorer-view"]', {
      timeout: 15000,
    });
    await page.waitForFunction(() => window.__kvq?.state().progress?.done === true, null, { timeout: 30000 });
    await page.waitForFunction(() => window.__kvq.treemapRects?.().length > 0, null, { timeout: 10000 });
    await settled(page);
    await body({ bridge, page, root });
    assert.deepEqual(app.problems, [], 'the page reported errors');
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
}

const rects = (page) => page.evaluate(() => window.__kvq.treemapRects());

// Until a layout for the chart's present size arrives, an older one is only stretched and nothing
// can be hit; the tests act on a settled layout.
async function settled(page) {
  await page.waitForFunction(
    () => {
      const b = window.__kvq.treemapBox();
      const rs = window.__kvq.treemapRects();
      if (!b || !rs.length) return false;
      const right = Math.max(...rs.map((r) => r.x + r.w));
      const bottom = Math.max(...rs.map((r) => r.y + r.h));
      return Math.abs(right - b.width) < 1 && Math.abs(bottom - b.height) < 1;
    },
    null,
    { timeout: 10000 },
  );
}
const state = (page) => page.evaluate(() => window.__kvq.state());

async function rectNamed(page, name) {
  await settled(page);
  let r;
  await waitFor(async () => (r = (await rects(page)).find((x) => x.name === name)), 5000, `a box named ${name}`);
  return r;
}

// A point of the rectangle in page coordinates, a little inside its top-left corner or at its centre.
async function pagePoint(page, r, where = 'centre') {
  const box = await page.evaluate(() => window.__kvq.treemapBox());
  if (where === 'centre') return { x: box.x + r.x + r.w / 2, y: box.y + r.y + r.h / 2 };
  return { x: box.x + r.x + 6, y: box.y + r.y + 6 };
}

async function nodeId(bridge, parent, name) {
  const r = await bridge.call('children', {
    id: parent,
    sort: 'name',
    desc: false,
    offset: 0,
    limit: 100,
  });
  return r.value.rows.find((x) => x.name === name)?.id;
}

test('the treemap fills its box, selects on click, opens on double-click and tells the path', async (t) => {
  await withMap(t, {}, async ({ bridge, page, root }) => {
    const box = await page.evaluate(() => window.__kvq.treemapBox());
    const top = (await rects(page)).filter((r) => r.depth === 0);
    const area = top.reduce((s, r) => s + r.w * r.h, 0);
    assert.ok(
      Math.abs(area / (box.width * box.height) - 1) < 0.01,
      `boxes cover ${area} of ${box.width} x ${box.height}`,
    );
    await page.screenshot({ path: screenshotPath('map-treemap-light') });

    // The tooltip holds the item's real path, fetched from the core.
    const zeta = await rectNamed(page, 'zeta.txt');
    const p = await pagePoint(page, zeta);
    await page.mouse.move(p.x, p.y);
    await page.waitForFunction(
      (want) => document.querySelector('[data-testid="tm-tip-path"]')?.textContent === want,
      path.join(root, 'zeta.txt'),
      { timeout: 5000 },
    );

    // A click selects the list's row.
    await page.mouse.click(p.x, p.y);
    await page.waitForFunction((id) => window.__kvq.state().selected === id, zeta.node);
    await page.waitForSelector(`[data-testid="list-row"][data-id="${zeta.node}"][aria-selected="true"]`);
    await page.waitForSelector(`[data-testid="tree-row"].selected[data-id="${zeta.node}"]`);

    // A double-click on the opened folder's band drills in: crumbs, list and tree follow.
    const archive = await rectNamed(page, 'Archive');
    assert.equal(archive.kind, 1);
    const q = await pagePoint(page, archive, 'corner');
    await page.mouse.dblclick(q.x, q.y);
    await page.waitForFunction((id) => window.__kvq.state().current === id, archive.node);
    await page.waitForFunction(() =>
      [...document.querySelectorAll('[data-testid="crumb"]')].some((c) => c.textContent.includes('Archive')),
    );
    const kids = (
      await bridge.call('children', {
        id: archive.node,
        sort: 'size',
        desc: true,
        offset: 0,
        limit: 50,
      })
    ).value.rows;
    await waitFor(
      async () => {
        const drawn = new Set((await rects(page)).filter((r) => r.depth === 0).map((r) => r.node));
        return kids.every((k) => drawn.has(k.id));
      },
      5000,
      'the children of Archive on the map',
    );
    await page.waitForSelector(`[data-testid="list-row"][data-id="${kids[0].id}"]`);
    await page.waitForSelector(`[data-testid="tree-row"].current[data-id="${archive.node}"]`);
    const perf = await page.evaluate(() => window.__kvq.perf);
    assert.ok(perf.lastTreemapMs !== null && perf.rects > 0, JSON.stringify(perf));
  });
});

test('a file added and its folder refreshed from the map menu appears on the map', async (t) => {
  await withMap(t, {}, async ({ page, root }) => {
    const file = path.join(root, 'beta', 'fresh.bin');
    fs.writeFileSync(file, Buffer.alloc(900_000, 1));
    const beta = await rectNamed(page, 'beta');
    const p = await pagePoint(page, beta, 'corner');
    await page.mouse.click(p.x, p.y, { button: 'right' });
    await page.click('[data-testid="ctx-refresh"]');
    const fresh = await rectNamed(page, 'fresh.bin');
    // The map opens on the space on disk here, and a box says what it is sized by.
    assert.equal((await state(page)).metric, 'alloc');
    assert.equal(fresh.size, fs.statSync(file).blocks * 512);
  });
});

test('a search put on the map leaves what does not match with hl 0, and the banner says so', async (t) => {
  await withMap(t, { colorScheme: 'dark' }, async ({ page }) => {
    await page.screenshot({ path: screenshotPath('map-treemap-dark') });
    // Only the .dat files hold "dat" in their names; the results tab puts the search on the map.
    if (!(await page.evaluate(() => window.__kvq.state().filterOpen))) await page.click('[data-testid="fbar-toggle"]');
    await page.fill('[data-testid="fbar-syntax"]', 'dat');
    await page.click('[data-testid="sr-on-map"]');
    await page.waitForSelector('[data-testid="tm-filter-banner"]');
    await waitFor(
      async () => (await rects(page)).some((r) => r.name === 'zeta.txt' && r.hl === 0),
      5000,
      'zeta.txt unlit',
    );
    const all = await rects(page);
    for (const name of ['zeta.txt', 'alpha.bin', 'Mid.log'])
      assert.equal(all.find((r) => r.name === name)?.hl, 0, name);
    assert.ok(all.find((r) => r.name === 'Archive').hl > 0);
    await page.screenshot({ path: screenshotPath('map-treemap-filter-dark') });
    await page.click('[data-testid="tm-filter-banner"] button:last-child');
    await waitFor(async () => (await rects(page)).every((r) => r.hl === 255), 5000, 'everything lit again');
  });
});

test('at device scale 2 the backing store is twice the CSS size', async (t) => {
  await withMap(t, { deviceScaleFactor: 2 }, async ({ page }) => {
    const c = await page.$eval('[data-testid="treemap-canvas"]', (el) => ({
      w: el.width,
      h: el.height,
      cw: el.getBoundingClientRect().width,
      ch: el.getBoundingClientRect().height,
      r: window.devicePixelRatio,
    }));
    assert.equal(c.r, 2);
    assert.equal(c.w, Math.round(c.cw * 2));
    assert.equal(c.h, Math.round(c.ch * 2));
    await page.screenshot({ path: screenshotPath('map-treemap-scale2') });
  });
});

test('the sunburst is walked and opened with the keyboard', async (t) => {
  await withMap(t, {}, async ({ bridge, page }) => {
    await page.click('label:has(input[name="map-kind"]) >> nth=1');
    await page.waitForSelector('[data-testid="sunburst"] path.sb-arc');
    await page.waitForFunction(() => window.__kvq.sunburstArcs() > 0);
    await page.screenshot({ path: screenshotPath('map-sunburst-light') });
    // At the scan root nothing lies above: the centre offers no way up.
    assert.equal(await page.locator('[data-testid="sb-centre"] .sb-hint').count(), 0);
    // "Show on map" from File types isolates a category on the rings too.
    await page.evaluate(() => window.__kvq.set({ isolateCat: 0 }));
    await page.waitForSelector('[data-testid="sunburst"] path.sb-arc.faded');
    const arcs = await page.$$eval('[data-testid="sunburst"] path.sb-arc', (ps) => ps.map((p) => p.classList.contains('faded')));
    assert.ok(arcs.includes(false), 'the files of the category stay');
    await page.click('[data-testid="legend-all"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid="sunburst"] path.sb-arc.faded'));
    await page.focus('[data-testid="sunburst"]');
    await page.waitForSelector('[data-testid="sb-focus"]');
    // Arc 0 is the largest child, Archive; outward goes to its own largest child.
    // The tooltip follows the focused arc on the next render.
    const tipIs = (name, is = true) =>
      page.waitForFunction(
        ([n, want]) => (document.querySelector('[data-testid="sb-tip"] b')?.textContent === n) === want,
        [name, is],
        { timeout: 5000 },
      );
    await tipIs('Archive');
    await page.keyboard.press('ArrowRight');
    await tipIs('Archive', false);
    await page.keyboard.press('ArrowLeft');
    await tipIs('Archive');
    await page.keyboard.press('ArrowUp');
    await tipIs('f0.dat');
    await page.keyboard.press('ArrowDown');
    await tipIs('Archive');
    const archive = await nodeId(bridge, 0, 'Archive');
    await page.keyboard.press('Enter');
    await page.waitForFunction((id) => window.__kvq.state().current === id, archive);
    await page.waitForFunction(
      () => window.__kvq.sunburstArcs() > 0 && document.querySelector('[data-testid="sb-centre"]'),
    );
    // Inside a folder the centre goes back up, and says so.
    assert.equal(await page.textContent('[data-testid="sb-centre"] .sb-hint'), text('en', 'sun.centerUp'));
    await page.click('[data-testid="sb-centre"]');
    await page.waitForFunction(() => window.__kvq.state().current === 0);
  });
});
