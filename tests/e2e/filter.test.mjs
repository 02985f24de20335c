// The filter line, the chips and the name search box in Chromium against the real core, on a tree
// the test makes: every line's rows equal the core's own search for the query it stands for, and
// that answer equals what find(1) finds in the same tree.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { describeFailure, missingCommands, openApp, text } from './lib/app.mjs';
import { startBridge, waitFor } from './lib/bridge.mjs';

const MiB = 1024 ** 2;
const GiB = 1024 ** 3;
const DAY = 86400;
const NOW = Math.floor(Date.now() / 1000);
const XSS = '<img src=x onerror=alert(1)>.txt';

// Sparse files of set sizes and ages, Unicode names, empty folders, setup files of both systems,
// and 350 pictures of one kind.
function makeFilterTree(parent) {
  const root = path.join(parent, 'pool');
  const put = (rel, size, ageDays) => {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.closeSync(fs.openSync(p, 'w'));
    fs.truncateSync(p, size);
    const t = NOW - ageDays * DAY;
    fs.utimesSync(p, t, t);
  };
  put('media/holiday.mp4', 1.5 * GiB, 730);
  put('media/clip.mkv', 200 * MiB, 10);
  put('media/Movie Night.MP4', 50 * MiB, 400);
  put('media/trailer-report.mp4', 120 * MiB, 500);
  put('docs/report-2023.pdf', 300 * 1024, 800);
  put('docs/Résumé.docx', 40 * 1024, 5);
  put('docs/报告.txt', 12 * 1024, 100);
  put('docs/notes.txt', 2000, 30);
  put(`docs/${XSS}`, 100, 3);
  put('docs/reports/summary.txt', 700, 20);
  put('downloads/tool-setup.exe', 5 * MiB, 60);
  put('downloads/tool.exe', 1 * MiB, 60);
  put('downloads/pkg.msi', 2 * MiB, 90);
  put('downloads/viewer_1.2_amd64.deb', 3 * MiB, 200);
  put('downloads/editor.x86_64.rpm', 4 * MiB, 250);
  put('downloads/Notes.AppImage', 6 * MiB, 15);
  put('downloads/driver.run', 7 * MiB, 40);
  put('downloads/org.example.App.flatpakref', 600, 40);
  for (let i = 0; i < 350; i++) put(`pictures/pic-${String(i).padStart(3, '0')}.jpg`, 10_000 + i * 37, 20 + (i % 50));
  fs.mkdirSync(path.join(root, 'empty-box'));
  fs.mkdirSync(path.join(root, 'docs/old drafts'));
  return root;
}

// find(1) over the tree, as paths relative to it.
function find(root, args) {
  const out = execFileSync('find', [root, '-mindepth', '1', ...args, '-print0'], { encoding: 'utf8' });
  return out
    .split('\0')
    .filter(Boolean)
    .map((p) => path.relative(root, p))
    .sort();
}
const older = (days) => ['!', '-newermt', `@${NOW - days * DAY}`];
const anyName = (...globs) => ['(', ...globs.flatMap((g, i) => (i ? ['-o', '-iname', g] : ['-iname', g])), ')'];
const VIDEOS = anyName('*.mp4', '*.mkv');
const INSTALLERS = anyName(
  '*.msi',
  '*setup*.exe',
  '*install*.exe',
  '*.deb',
  '*.rpm',
  '*.appimage',
  '*.run',
  '*.flatpakref',
);

// Typed line, the box it goes to, the query the core is asked straight, and the find(1) oracle.
const CASES = [
  { line: 'report', box: 'search', query: { text: 'report' }, find: ['-iname', '*report*'] },
  { line: 'T*.mp?', box: 'syntax', query: { text: 'T*.mp?' }, find: ['-iname', 't*.mp?'] },
  { line: 'type:video', box: 'syntax', query: { cats: [1], filesOnly: true }, find: ['-type', 'f', ...VIDEOS] },
  {
    line: 'ext:PDF,.docx',
    box: 'syntax',
    query: { exts: ['pdf', 'docx'], filesOnly: true },
    find: ['-type', 'f', ...anyName('*.pdf', '*.docx')],
  },
  {
    line: 'size>100mb size<1gb',
    box: 'syntax',
    query: { minSize: 100 * MiB, maxSize: GiB, filesOnly: true },
    find: ['-type', 'f', '-size', `+${100 * MiB - 1}c`, '-size', `-${GiB + 1}c`],
  },
  {
    line: 'age>1y',
    box: 'syntax',
    query: { olderThanDays: 365, filesOnly: true },
    find: ['-type', 'f', ...older(365)],
  },
  { line: 'empty', box: 'syntax', query: { emptyDirs: true }, find: ['-type', 'd', '-empty'] },
  {
    line: 'installer',
    box: 'syntax',
    query: { installers: true, filesOnly: true },
    find: ['-type', 'f', ...INSTALLERS],
  },
  {
    line: 'type:video size>100mb age>300d',
    box: 'syntax',
    query: { cats: [1], minSize: 100 * MiB, olderThanDays: 300, filesOnly: true },
    find: ['-type', 'f', ...VIDEOS, '-size', `+${100 * MiB - 1}c`, ...older(300)],
  },
  {
    line: '类型:视频 大小>100mb 时间>300天',
    box: 'syntax',
    query: { cats: [1], minSize: 100 * MiB, olderThanDays: 300, filesOnly: true },
    find: ['-type', 'f', ...VIDEOS, '-size', `+${100 * MiB - 1}c`, ...older(300)],
  },
  {
    line: '種類：動画 サイズ＞100MB 経過＞300日',
    box: 'syntax',
    query: { cats: [1], minSize: 100 * MiB, olderThanDays: 300, filesOnly: true },
    find: ['-type', 'f', ...VIDEOS, '-size', `+${100 * MiB - 1}c`, ...older(300)],
  },
  {
    line: 'ext:jpg',
    box: 'syntax',
    query: { exts: ['jpg'], filesOnly: true },
    find: ['-type', 'f', '-iname', '*.jpg'],
  },
];

const state = (page) => page.evaluate(() => window.__kvq.state());
const shownIds = (page) =>
  page.$$eval('[data-testid="sr-row"]', (rows) => rows.map((r) => Number(r.getAttribute('data-id'))));

// Types a line into one of the two boxes and waits until the page has the answer of that search.
async function typeLine(page, box, line) {
  const before = await page.evaluate(() => window.__kvq.lastSearch ?? null);
  const sel = box === 'search' ? '[data-testid="search-box"]' : '[data-testid="fbar-syntax"]';
  await page.fill(sel, line);
  if (box === 'search') await page.press(sel, 'Enter');
  // The hook is a new record after every answer; its times tell two answers of one label apart.
  await page.waitForFunction(
    (prev) => {
      const s = window.__kvq.lastSearch;
      return s && JSON.stringify(s) !== prev && s.label === window.__kvq.state().search?.label;
    },
    JSON.stringify(before),
    { timeout: 10000 },
  );
}

async function coreSearch(bridge, query) {
  const r = await bridge.call('search', { query: { limit: 300, ...query } });
  assert.ok(r.ok, r.error);
  return r.value;
}

async function withFilterPage(t, body) {
  const bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'] });
  let app;
  try {
    const missing = await missingCommands(bridge, ['start_scan', 'search', 'children', 'ancestors']);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = makeFilterTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    app = await openApp(bridge);
    const { page } = app;
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await page.fill('[data-testid="home-path"]', root);
    await page.click('[data-testid="home-scan"]');
    await page.waitForSelector('[data-testid="explorer-view"]', { timeout: 15000 });
    await page.waitForFunction(() => window.__kvq?.state().progress?.done === true, null, { timeout: 30000 });
    if (!(await page.$('[data-testid="fbar-toggle"]'))) return t.skip('the filter bar is not in the explorer yet');
    if (!(await state(page)).filterOpen) await page.click('[data-testid="fbar-toggle"]');
    await body({ bridge, page, root, dialogs });
    assert.deepEqual(dialogs, [], 'a dialog opened');
    assert.deepEqual(app.problems, [], 'the page reported errors');
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
}

const rel = (root, row) => path.relative(root, path.join(row.folder, row.name));

const noSearchBox = async (page) => !(await page.$('[data-testid="search-box"]'));

test('every line shows the core search of its query, and that is what find finds', async (t) => {
  await withFilterPage(t, async ({ bridge, page, root }) => {
    if (await noSearchBox(page)) return t.skip('the search box is not in the top bar yet');
    for (const c of CASES) {
      await typeLine(page, c.box, c.line);
      const shown = await shownIds(page);
      const core = await coreSearch(bridge, c.query);
      const found = find(root, c.find);
      assert.ok(found.length > 0, `${c.line}: the fixture has something to find`);
      assert.deepEqual(
        shown,
        core.rows.map((r) => r.id),
        `${c.line}: rows`,
      );
      assert.equal((await page.evaluate(() => window.__kvq.lastSearch)).total, core.total, `${c.line}: count`);
      const countText = await page.textContent('[data-testid="sr-found"]');
      assert.ok(countText.startsWith(`${core.total.toLocaleString('en-US')} item`), `${c.line}: ${countText}`);
      assert.equal(core.total, found.length, `${c.line}: total against find`);
      if (core.total <= 300) assert.deepEqual(core.rows.map((r) => rel(root, r)).sort(), found, `${c.line}: find`);
      else {
        assert.equal(shown.length, 300);
        assert.ok(countText.includes(text('en', 'search.biggest', { count: 300 })), countText);
      }
    }
  });
});

test('this folder after navigating, an error line, a loosening chip, and a name that is markup', async (t) => {
  await withFilterPage(t, async ({ bridge, page, root, dialogs }) => {
    const docs = (await coreSearch(bridge, { text: 'docs' })).rows.find((r) => r.name === 'docs' && r.folder === root);
    await page.dblclick(`[data-testid="list-row"][data-id="${docs.id}"]`);
    await waitFor(async () => (await state(page)).current === docs.id, 5000, 'the docs folder');
    await typeLine(page, 'syntax', 'ext:txt in:here');
    const core = await coreSearch(bridge, { exts: ['txt'], filesOnly: true, scope: docs.id });
    assert.deepEqual(
      await shownIds(page),
      core.rows.map((r) => r.id),
    );
    assert.deepEqual(
      core.rows.map((r) => rel(root, r)).sort(),
      find(path.join(root, 'docs'), ['-type', 'f', '-iname', '*.txt']).map((p) => `docs/${p}`),
    );

    // A line the parser refuses shows its message and leaves the filter and rows as they were.
    const before = await shownIds(page);
    const label = (await state(page)).search.label;
    await page.fill('[data-testid="fbar-syntax"]', 'size>lots');
    const alert = await page.waitForSelector('[data-testid="fbar-error"][role="alert"]', { timeout: 5000 });
    assert.match(await alert.textContent(), /"size>lots"/);
    assert.equal((await state(page)).search.label, label);
    assert.deepEqual(await shownIds(page), before);

    // Nothing is older than three years: the hints offer the next age chip, which finds the film.
    await typeLine(page, 'syntax', 'type:video size>1gb age>3y');
    assert.deepEqual(await shownIds(page), []);
    const chip = await page.waitForSelector('[data-testid="loosen-chip"]', { timeout: 5000 });
    const chips = await page.$$eval('[data-testid="loosen-chip"]', (cs) => cs.map((c) => c.textContent));
    assert.deepEqual(chips, [
      text('en', 'loosen.try', { label: text('en', 'loosen.age', { age: text('en', 'filter.age.1y') }), count: 1 }),
      text('en', 'loosen.try', { label: text('en', 'loosen.noAge'), count: 1 }),
    ]);
    const prev = await page.evaluate(() => JSON.stringify(window.__kvq.lastSearch));
    await chip.click();
    await page.waitForFunction((p) => JSON.stringify(window.__kvq.lastSearch) !== p, prev);
    assert.equal((await state(page)).search.label, 'type:video size>1GB age>1y');
    assert.equal((await shownIds(page)).length, 1);

    // The name is shown as text with its match marked; nothing of it runs.
    await typeLine(page, 'syntax', 'img');
    const name = await page.$eval('[data-testid="sr-row"] .sr-name', (el) => ({
      text: el.textContent,
      marks: [...el.querySelectorAll('mark')].map((m) => m.textContent),
      imgs: el.querySelectorAll('img').length,
    }));
    assert.deepEqual(name, { text: XSS, marks: ['img'], imgs: 0 });
    assert.deepEqual(dialogs, []);
  });
});

test('keyboard: Ctrl+F, Enter and Escape in both boxes; both boxes wait for the scan', async (t) => {
  await withFilterPage(t, async ({ bridge, page }) => {
    if (await noSearchBox(page)) return t.skip('the search box is not in the top bar yet');
    await page.click('[data-testid="status-bar"]');
    await page.keyboard.press('Control+f');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'search-box');
    await page.keyboard.type('notes');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await state(page)).search?.label === 'notes', 3000, 'the name search');
    await page.click('[data-testid="fbar-age-30"]');
    await waitFor(async () => (await state(page)).search?.label === 'age>1mo notes', 3000, 'the age chip');
    await page.focus('[data-testid="search-box"]');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await state(page)).search === null, 3000, 'every criterion cleared');
    assert.equal((await state(page)).filter.ageDays, null);
    assert.equal((await state(page)).tab, 'map');

    await page.fill('[data-testid="fbar-syntax"]', 'type:video');
    await waitFor(async () => (await state(page)).search?.label === 'type:video', 3000, 'the line read');
    assert.equal(await page.inputValue('[data-testid="fbar-syntax"]'), 'type:video');
    await page.press('[data-testid="fbar-syntax"]', 'Escape');
    await waitFor(async () => (await state(page)).search === null, 3000, 'the line cleared');
    assert.equal(await page.inputValue('[data-testid="fbar-syntax"]'), '');

    // While a scan of this root runs, neither box takes input.
    const { scanId } = await state(page);
    await bridge.emit('scan-progress', { scanId, done: false, files: 1, dirs: 1, bytes: 0, elapsedMs: 5 });
    await page.waitForSelector('[data-testid="search-box"]:disabled', { timeout: 3000 });
    assert.equal(await page.isDisabled('[data-testid="fbar-syntax"]'), true);
    assert.equal(await page.getAttribute('[data-testid="search-box"]', 'placeholder'), text('en', 'top.searchWait'));
    await bridge.emit('scan-progress', { scanId, done: true, files: 1, dirs: 1, bytes: 0, elapsedMs: 6 });
    await page.waitForSelector('[data-testid="search-box"]:enabled', { timeout: 3000 });
  });
});

// The map's rectangles: node, whether a file, and its light (255 when no filter lights the map).
const mapRects = (page) =>
  page.evaluate(() =>
    (window.__kvq.treemapRects?.() ?? []).map((r) => ({ node: r.node, file: r.kind === 0, hl: r.hl })),
  );

test('show on map lights only the matches, keeps the map for the next filter, and shows all again', async (t) => {
  await withFilterPage(t, async ({ bridge, page }) => {
    if (!(await page.evaluate(() => typeof window.__kvq.treemapRects === 'function')))
      return t.skip('the treemap is not served yet');
    // Every file drawn is lit exactly when the core's search finds it, and something stays dark.
    const lights = async (query) => {
      const matches = new Set((await coreSearch(bridge, { ...query, limit: 100000 })).rows.map((r) => r.id));
      await waitFor(
        async () => {
          const rs = await mapRects(page);
          return (
            rs.some((r) => r.hl === 0) &&
            rs.some((r) => r.file) &&
            rs.filter((r) => r.file).every((r) => r.hl > 0 === matches.has(r.node))
          );
        },
        10000,
        `the map lit for ${JSON.stringify(query)}`,
      );
    };
    // The files of this tree are sparse and take no room on disk: the map is drawn by their size.
    await page.click('[data-testid="metric-size"]');
    await typeLine(page, 'syntax', 'type:video');
    await page.click('[data-testid="sr-on-map"]');
    await waitFor(async () => (await state(page)).tab === 'map' && (await state(page)).mapFilter, 3000, 'the map tab');
    await lights({ cats: [1], filesOnly: true });

    await page.fill('[data-testid="fbar-syntax"]', 'ext:pdf,docx,txt');
    await waitFor(async () => (await state(page)).search?.label === 'ext:pdf,docx,txt', 3000, 'the next filter');
    assert.equal((await state(page)).tab, 'map');
    await lights({ exts: ['pdf', 'docx', 'txt'], filesOnly: true });

    await page.click(`[data-testid="tm-filter-banner"] button:has-text("${text('en', 'tm.showAll')}")`);
    await waitFor(async () => !(await state(page)).mapFilter, 3000, 'the map filter off');
    await waitFor(async () => (await mapRects(page)).every((r) => r.hl === 255), 10000, 'every rectangle lit');
  });
});
