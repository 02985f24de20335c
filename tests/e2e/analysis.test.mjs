// The analysis tab and the exports in Chromium against the real core: every view on a tree made for
// it (2,500 over-long paths among them), the owners count, the three formats from the map tab and
// the long-paths view by the save dialog and by --export-dir (each file read back: the CSV by
// Python's csv module, the workbook by openpyxl), and the disk-full hook's message.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { describeFailure, missingCommands, openApp, text } from './lib/app.mjs';
import { startBridge, waitFor } from './lib/bridge.mjs';
import { BROWSING, scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';

const DAY = 86400;
const NOW = Math.floor(Date.now() / 1000);
const LONG_FILES = 2500;
const PYTHON = '/usr/bin/python3';

function file(p, size, mtime = NOW - DAY) {
  fs.writeFileSync(p, Buffer.alloc(size, 0x62));
  fs.utimesSync(p, mtime, mtime);
}

// root/
//   docs/   report.pdf (old), notes.txt, README (no extension), empty/ (an empty folder), zero.dat (0 bytes)
//   media/  clip.mp4, photo.jpg
//   deep/<200 x "d">/<40 x "e">/  2,500 files whose paths pass 260 characters
function makeAnalysisTree(parent) {
  const root = path.join(parent, 'antree');
  const docs = path.join(root, 'docs');
  const media = path.join(root, 'media');
  fs.mkdirSync(path.join(docs, 'empty'), { recursive: true });
  fs.mkdirSync(media);
  file(path.join(docs, 'report.pdf'), 300_000, NOW - 4 * 365 * DAY);
  file(path.join(docs, 'notes.txt'), 40_000);
  file(path.join(docs, 'README'), 12_000, NOW - 400 * DAY);
  file(path.join(docs, 'zero.dat'), 0);
  file(path.join(media, 'clip.mp4'), 900_000, NOW - 100 * DAY);
  file(path.join(media, 'photo.jpg'), 200_000, NOW - 10 * DAY);
  const deep = path.join(root, 'deep', 'd'.repeat(200), 'e'.repeat(40));
  fs.mkdirSync(deep, { recursive: true });
  for (let i = 0; i < LONG_FILES; i++)
    fs.writeFileSync(path.join(deep, `long-${String(i).padStart(5, '0')}.txt`), 'x'.repeat((i % 50) + 1));
  return root;
}

const NEEDS = [...BROWSING, 'analysis_types', 'analysis_ages', 'analysis_top', 'long_paths'];
const EXPORTS = ['export_list', 'export_table', 'export_dir'];

async function openAnalysis(page, root) {
  await scanFromHome(page, root);
  await waitScanDone(page);
  await page.click('[data-testid="tab-analysis"]');
  await page.waitForSelector('[data-testid="analysis-panel"]');
}

async function sub(page, id, view) {
  await page.click(`[data-testid="an-tab-${id}"]`);
  if (view) await page.waitForSelector(`[data-testid="${view}"]`, { timeout: 10000 });
}

test('each analysis view shows the core figures of the fixture tree', (t) =>
  withExplorer(t, { needs: NEEDS, tree: makeAnalysisTree }, async ({ bridge, page, root }) => {
    await openAnalysis(page, root);

    // The core is asked in the measure the page shows (a first scan opens on On disk on Linux).
    const metric = await page.evaluate(() => (window.__kvq.state().metric === 'alloc' ? 'alloc' : 'size'));
    // Types: the largest category opens first; a file without extension is listed by that text.
    const types = (await bridge.call('analysis_types', { id: 0, metric })).value;
    await page.waitForSelector('[data-testid="an-types"] [data-testid="an-cat"]');
    const cats = await page.$$eval('[data-testid="an-cat"]', (els) => els.map((e) => Number(e.dataset.cat)));
    assert.deepEqual(
      cats,
      types.map((c) => c.cat),
    );
    const withNoExt = types.find((c) => c.exts.some((e) => e.ext === ''));
    assert.ok(withNoExt, 'README has no extension');
    const i = types.indexOf(withNoExt);
    if (i !== 0) await page.locator('[data-testid="an-cat-toggle"]').nth(i).click();
    await page.locator('[data-testid="an-ext"]', { hasText: text('en', 'an.noExt') }).waitFor();

    // Ages: the last band lists its files (report.pdf is four years old) under its heading.
    await sub(page, 'ages', 'an-ages');
    await page.locator('[data-testid="an-age"]').nth(4).click();
    const label = text('en', 'age.gt3y');
    await page.locator('[data-testid="an-biggest-of"]', { hasText: label }).waitFor();
    const old = (await bridge.call('analysis_top', { id: 0, limit: 50, age: 4, metric })).value;
    await waitFor(async () => (await page.locator('[data-testid="ranked-row"]').count()) === old.length, 5000);
    assert.ok(old.some((r) => r.name === 'report.pdf'));

    // Biggest files: the core's 100 in its order.
    await sub(page, 'top', 'an-top');
    const top = (await bridge.call('analysis_top', { id: 0, limit: 100, metric })).value;
    await waitFor(async () => (await page.locator('[data-testid="ranked-row"]').count()) === top.length, 5000);
    const shown = await page.$$eval('[data-testid="ranked-row"]', (els) => els.map((e) => Number(e.dataset.id)));
    assert.deepEqual(
      shown,
      top.map((r) => r.id),
    );

    // Long paths: all 2,500 counted, 2,000 listed, and the page says only those are.
    await sub(page, 'long', 'an-long');
    await page.locator('[data-testid="an-long-text"]', { hasText: '2,500' }).waitFor({ timeout: 10000 });
    await waitFor(
      async () => (await page.locator('[data-testid="an-long-row"]').count()) === 2000,
      10000,
      '2,000 rows',
    );
    assert.equal(
      (await page.textContent('[data-testid="an-long-only"]')).trim(),
      text('en', 'an.longOnly', { count: '2,000' }),
    );

    // Small stuff: the empty folder and the zero-byte file once served; until then the view stays empty.
    await sub(page, 'small');
    if ((await missingCommands(bridge, ['small_stuff'])).length) {
      await page.waitForTimeout(300);
      assert.equal(
        await page.locator('[data-testid="an-small"]').count(),
        0,
        'no small-stuff view without its command',
      );
    } else {
      await page.waitForSelector('[data-testid="an-small"]');
      await page.locator('[data-testid="an-empty-dirs"] [data-testid="section-row"]', { hasText: 'empty' }).waitFor();
      await page
        .locator('[data-testid="an-zero-files"] [data-testid="section-row"]', { hasText: 'zero.dat' })
        .waitFor();
      // The damaged-file check runs as a job the view polls: photo.jpg holds no picture.
      await page.click('[data-testid="an-broken-start"]');
      await page
        .locator('[data-testid="an-broken-list"] [data-testid="section-row"]', { hasText: 'photo.jpg' })
        .waitFor({ timeout: 20000 });
      const found = (await bridge.call('broken_list', { limit: 200 })).value;
      assert.equal(
        await page.locator('[data-testid="an-broken-list"] [data-testid="section-row"]').count(),
        found.rows.length,
      );
      await page.locator('[data-testid="an-broken-checked"]').waitFor();
      assert.equal((await page.textContent('[data-testid="an-broken-start"]')).trim(), text('en', 'small.recheck'));
    }

    // Hidden space: a scan of a folder, not a drive, shows the one line that says so.
    await sub(page, 'hidden');
    const only = page.locator('[data-testid="an-hidden-only-drive"]');
    await only.waitFor({ timeout: 10000 });
    assert.equal((await only.textContent()).trim(), text('en', 'hid.onlyDrive', { root }));

    // The owners tab exists only in advanced mode.
    assert.equal(await page.locator('[data-testid="an-tab-owners"]').count(), 0);
    await page.evaluate(() => window.__kvq.set({ mode: 'advanced' }));
    await page.waitForSelector('[data-testid="an-tab-owners"]');
  }));

test('a scan of a mount point shows its hidden space as the core breaks it down', (t) =>
  withExplorer(t, { needs: [...BROWSING, 'hidden_space'], tree: () => '/dev/shm' }, async ({ bridge, page }) => {
    await openAnalysis(page, '/dev/shm');
    const summary = (await bridge.call('hidden_space')).value;
    if (summary === null) return t.skip('/dev/shm is not a mount point here');
    await sub(page, 'hidden', 'an-hidden');
    const keys = await page.$$eval('[data-testid="an-hidden-row"]', (els) => els.map((e) => e.dataset.key));
    const notIn = summary.items.filter((r) => !r.inScan).map((r) => r.key);
    const inScan = summary.items.filter((r) => r.inScan).map((r) => r.key);
    assert.deepEqual(keys, [...notIn, ...inScan]);
    const gap = Math.max(0, summary.gap);
    assert.equal(await page.locator('[data-testid="an-hidden-more"]').count(), gap > 0 ? 0 : 1);
  }));

test('owners are counted and one owner files are listed', (t) =>
  withExplorer(t, { needs: NEEDS, tree: makeAnalysisTree }, async ({ bridge, page, root }) => {
    const missing = await missingCommands(bridge, ['owners_start', 'owners_status', 'owner_files']);
    if (missing.length) return t.skip(`owners not served yet: ${missing.join(', ')}`);
    await page.evaluate(() => window.__kvq.set({ mode: 'advanced' }));
    await openAnalysis(page, root);
    await sub(page, 'owners', 'an-owners');
    await page.click('[data-testid="an-owners-start"]');
    await page.waitForSelector('[data-testid="an-owners-summary"]', { timeout: 30000 });
    const status = (await bridge.call('owners_status')).value;
    const files = status.result.rows.reduce((a, r) => a + r.files, 0);
    // Every file of the tree is root's here (the tests run as root).
    assert.equal(files + status.result.unreadable, LONG_FILES + 6);
    const owners = page.locator('[data-testid="an-owner"]');
    assert.equal(await owners.count(), status.result.rows.length);
    await owners.first().click();
    const want = (await bridge.call('owner_files', { owner: status.result.rows[0].owner, limit: 100 })).value;
    await page
      .locator('[data-testid="an-owner-biggest"]', {
        hasText: text('en', 'ow.biggest', { name: status.result.rows[0].name, count: want.length }),
      })
      .waitFor();
    const shown = await page.$$eval('[data-testid="ranked-row"]', (els) => els.map((e) => Number(e.dataset.id)));
    assert.deepEqual(
      shown,
      want.map((r) => r.id),
    );
  }));

// ---- exports --------------------------------------------------------------------------------------

function readCsv(file) {
  const out = execFileSync(
    PYTHON,
    [
      '-c',
      'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], encoding="utf-8-sig", newline="")))))',
      file,
    ],
    { encoding: 'utf8' },
  );
  return JSON.parse(out);
}

function readWorkbook(file) {
  const script = [
    'import json,sys,openpyxl',
    'wb=openpyxl.load_workbook(sys.argv[1])',
    'ws=wb.active',
    'print(json.dumps({"title":ws.title,"freeze":ws.freeze_panes,"filter":ws.auto_filter.ref,',
    '"rows":[[c.value if not hasattr(c.value,"isoformat") else c.value.isoformat() for c in r] for r in ws.iter_rows()]}))',
  ].join('\n');
  return JSON.parse(execFileSync(PYTHON, ['-c', script, file], { encoding: 'utf8' }));
}

const htmlHeldBack = (msg) => msg === text('en', 'exp.e.noReport');

// Runs one export from an open export dialog; the answer of the save dialog, when one is shown, is
// queued by the caller. Answers the saved path, or null when the core holds the report format back.
async function exportAs(page, format) {
  await page.click(`[data-testid="export-${format}"]`);
  const done = page.locator('[data-testid="export-path"]');
  const err = page.locator('[data-testid="export-error"]');
  await waitFor(async () => (await done.count()) > 0 || (await err.count()) > 0, 20000, `the ${format} export to end`);
  if (await err.count()) {
    const msg = (await err.textContent()).trim();
    if (format === 'html' && htmlHeldBack(msg)) return null;
    assert.fail(`the ${format} export failed: ${msg}`);
  }
  const saved = (await done.textContent()).trim();
  await page.click('[data-testid="export-done"]');
  await page.waitForSelector('[data-testid="export-dialog"]', { state: 'detached' });
  return saved;
}

function checkFile(format, file, { header, rows }) {
  assert.ok(fs.existsSync(file), `${file} was written`);
  if (format === 'csv') {
    const got = readCsv(file);
    assert.deepEqual(got[0], header);
    assert.equal(got.length - 1, rows);
    return got;
  }
  if (format === 'xlsx') {
    const wb = readWorkbook(file);
    assert.deepEqual(wb.rows[0], header);
    assert.equal(wb.rows.length - 1, rows);
    assert.equal(wb.freeze, 'A2');
    assert.match(wb.filter, /^A1:[A-Z]+\d+$/);
    return wb;
  }
  const html = fs.readFileSync(file, 'utf8');
  assert.match(html, /<html/i);
  assert.doesNotMatch(html, /<script/i);
  return html;
}

const bytesHeader = (name) => [name, text('en', 'exp.unit'), text('en', 'exp.bytesCol', { name })];

test('the map tab exports the folder in the three formats through the save dialog', (t) =>
  withExplorer(t, { needs: [...NEEDS, ...EXPORTS] }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    const out = path.join(bridge.dirs.root, 'saved');
    const children = (
      await bridge.call('children', { id: 0, sort: 'size', desc: true, offset: 0, limit: 1, metric: 'size' })
    ).value;
    const header = [
      text('en', 'col.name'),
      text('en', 'col.type'),
      ...bytesHeader(text('en', 'col.size')),
      text('en', 'col.files'),
      text('en', 'col.modified'),
      text('en', 'col.path'),
    ];
    for (const format of ['xlsx', 'csv', 'html']) {
      const want = path.join(out, `map.${format}`);
      await bridge.queueDialog('save', want);
      await page.click('[data-testid="map-export"]');
      await page.waitForSelector('[data-testid="export-dialog"]');
      const saved = await exportAs(page, format);
      if (saved === null) {
        t.diagnostic('html report not served yet: its export was left out');
        await page.click('[data-testid="export-cancel"]');
        continue;
      }
      assert.equal(saved, want);
      const content = checkFile(format, want, { header, rows: children.total });
      if (format === 'csv') assert.equal(content[1][0], 'Archive', 'largest child first');
      if (format === 'html') assert.ok(content.includes('Archive'), 'the report lists the folder');
    }
    // The save dialog was offered the proposed name with the format's filter.
    const log = (await bridge.shellLog()).filter((e) => e.call === 'save_dialog');
    assert.equal(log.length, 3);
    assert.match(log[0].args.defaultPath, /^Korvantel-fixture-\d{8}-\d{4}\.xlsx$/);
    assert.deepEqual(log[0].args.filters, [{ name: text('en', 'exp.xlsx'), extensions: ['xlsx'] }]);

    // A cancelled save dialog writes nothing and leaves the choices open without a message.
    await bridge.queueDialog('save', null);
    await page.click('[data-testid="map-export"]');
    await page.click('[data-testid="export-csv"]');
    await waitFor(async () => (await bridge.shellLog()).filter((e) => e.call === 'save_dialog').length === 4, 5000);
    assert.equal(await page.locator('[data-testid="export-error"]').count(), 0);
    assert.equal(await page.locator('[data-testid="export-xlsx"]').isDisabled(), false);
  }));

test('the long-paths view exports its rows into the --export-dir folder without a dialog', (t) => {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'kv-export-dir-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return withExplorer(
    t,
    {
      needs: [...NEEDS, ...EXPORTS],
      tree: makeAnalysisTree,
      launchArgs: ['--onboarding', 'skip', '--export-dir', `${dir}/`],
    },
    async ({ bridge, page, root }) => {
      await openAnalysis(page, root);
      await sub(page, 'long', 'an-long');
      await waitFor(async () => (await page.locator('[data-testid="an-long-row"]').count()) === 2000, 10000);
      const header = [
        text('en', 'col.path'),
        text('en', 'col.pathLen'),
        ...bytesHeader(text('en', 'col.size')),
        text('en', 'col.modified'),
      ];
      const first = (await bridge.call('long_paths', { id: 0, limit: 1 })).value.rows[0];
      for (const format of ['xlsx', 'csv', 'html']) {
        await page.click('[data-testid="an-long-export"]');
        await page.waitForSelector('[data-testid="export-dialog"]');
        const saved = await exportAs(page, format);
        if (saved === null) {
          t.diagnostic('html report not served yet: its export was left out');
          await page.click('[data-testid="export-cancel"]');
          continue;
        }
        assert.equal(path.dirname(saved), dir);
        assert.match(
          path.basename(saved),
          new RegExp(`^Korvantel-Files with too-long paths-\\d{8}-\\d{4}\\.${format}$`),
        );
        const content = checkFile(format, saved, { header, rows: 2000 });
        if (format === 'csv') {
          assert.equal(content[1][0], first.path);
          assert.equal(Number(content[1][1]), first.len);
        }
        if (format === 'xlsx') assert.equal(content.rows[1][0], first.path);
        if (format === 'html') {
          assert.ok(content.includes(text('en', 'an.long')), 'the report names the list');
          assert.ok(content.includes(first.path), 'the report holds the longest path');
        }
      }
      const dialogs = (await bridge.shellLog()).filter((e) => e.call === 'save_dialog');
      assert.equal(dialogs.length, 0, 'no save dialog with an export folder');
    },
  );
});

test('a full disk gives its message in the export dialog, and nothing is written', async (t) => {
  const bridge = await startBridge({
    launchArgs: ['--onboarding', 'skip'],
    env: { KORVANTEL_TEST_HOOKS: '1', KORVANTEL_TEST_DISK_FULL: '1' },
  });
  let app;
  try {
    const missing = await missingCommands(bridge, [...BROWSING, ...EXPORTS]);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = makeAnalysisTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    app = await openApp(bridge);
    const { page } = app;
    await scanFromHome(page, root);
    await waitScanDone(page);
    const target = path.join(bridge.dirs.root, 'out', 'full.csv');
    await bridge.queueDialog('save', target);
    await page.click('[data-testid="map-export"]');
    await page.click('[data-testid="export-csv"]');
    const err = page.locator('[data-testid="export-error"]');
    await err.waitFor({ timeout: 10000 });
    const msg = (await err.textContent()).trim();
    const full = text('en', 'exp.e.full', { drive: '\u0000', shown: target, free: '\u0001' });
    const [before, rest] = full.split('\u0000');
    assert.ok(msg.includes(rest.split('\u0001')[0]), `the disk-full text: ${msg}`);
    assert.ok(msg.endsWith(rest.split('\u0001')[1]), `the disk-full text: ${msg}`);
    assert.ok(msg.startsWith(before));
    assert.equal(fs.existsSync(target), false);
    assert.equal((await storeState(page)).dialog?.kind, 'export', 'the dialog stays open on its choices');
    assert.deepEqual(app.problems, [], 'the page reported errors');
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
});
