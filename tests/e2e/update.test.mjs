// Updates in Chromium through the bridge: the settings row, the corner bar from a manifest served
// over HTTPS, "Update now" with progress, a tampered installer refused with the signature message,
// and a good one handed over to a copy of the program that runs it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { describeFailure, missingCommands, openApp, screenshotPath, text } from './lib/app.mjs';
import { privateFolders, repoRoot, startBridge, waitFor } from './lib/bridge.mjs';

const tid = (id) => `[data-testid="${id}"]`;
// Asking is calling: only the harmless command is probed, the check and the install act.
const NEEDS = ['update_settings'];

// The fake HTTPS server in its update mode, serving DIR/files.
async function startServer(dir) {
  fs.mkdirSync(path.join(dir, 'files'), { recursive: true });
  const child = spawn('python3', [path.join(repoRoot, 'tests/fake_server/server.py'), '--dir', dir, '--mode', 'update'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const info = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the fake server did not start')), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(JSON.parse(out.slice(0, out.indexOf('\n'))));
      }
    });
  });
  return {
    url: (p) => `https://127.0.0.1:${info.port}${p}`,
    cert: info.cert,
    put: (name, bytes) => fs.writeFileSync(path.join(dir, 'files', name), bytes),
    stop: () => child.kill('SIGTERM'),
  };
}

// A minisign key pair, and release signatures made as a release is signed (packaging/sign-release:
// the version and the installer's name in the trusted comment).
function makeKey(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const pub = path.join(dir, 'key.pub');
  const sec = path.join(dir, 'key.sec');
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', sec], { stdio: 'ignore' });
  return {
    pub: fs.readFileSync(pub).toString('base64'),
    sign(file, version) {
      return execFileSync(path.join(repoRoot, 'packaging/sign-release'), [sec, version, file], { encoding: 'utf8' }).trim();
    },
  };
}

// One bridge whose update source is the served manifest, the installer signed as given.
async function withUpdate(t, { tamper = false, enabled = true }, body) {
  const dirs = privateFolders();
  const srv = await startServer(path.join(dirs.root, 'srv'));
  const key = makeKey(path.join(dirs.root, 'key'));
  const mark = path.join(dirs.root, 'installed');
  // The installer leaves a mark with its arguments; padding makes the download take a while.
  const payload = Buffer.concat([
    Buffer.from(`#!/bin/sh\necho "$*" > '${mark}'\nexit 0\n`),
    Buffer.alloc(1 << 20, 0x23),
  ]);
  fs.mkdirSync(path.join(dirs.root, 'release'));
  const signed = path.join(dirs.root, 'release', 'Korvantel-setup.run');
  fs.writeFileSync(signed, payload);
  const signature = key.sign(signed, '9.0.0');
  if (tamper) payload[payload.length - 1] ^= 1;
  srv.put('setup.run', payload);
  srv.put(
    'latest.json',
    JSON.stringify({
      version: '9.0.0',
      notes: 'Plain notes',
      notes_i18n: { en: 'Faster scans.\nFewer clicks.' },
      platforms: { 'linux-x86_64-run': { url: srv.url('/files/setup.run?slow'), signature } },
    }),
  );
  fs.writeFileSync(
    path.join(dirs.kvdata, 'update.json'),
    JSON.stringify({ source: srv.url('/files/latest.json'), enabled }),
  );
  const bridge = await startBridge({
    dirs,
    launchArgs: ['--onboarding', 'skip'],
    env: { CURL_CA_BUNDLE: srv.cert, KV_TEST_UPDATE_KEYS: key.pub },
  });
  let app;
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    app = await openApp(bridge);
    await body({ bridge, page: app.page, mark, dirs });
    assert.deepEqual(app.problems, [], 'the page reported errors');
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close().catch(() => {});
    await bridge.stop();
    srv.stop();
  }
}

// The staging folder's files, wherever they are below it.
function stagedFiles(dirs) {
  const root = path.join(dirs.cache, 'Korvantel', 'Korvantel-update');
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root, { recursive: true }).filter((p) => !fs.statSync(path.join(root, p)).isDirectory());
}

test('the settings row stores the switch, and switching off hides the offered update', (t) =>
  withUpdate(t, {}, async ({ bridge, page }) => {
    await page.waitForSelector(tid('update-bar'), { timeout: 15000 });
    assert.match(await page.textContent(tid('update-bar')), /9\.0\.0/);
    await page.click(tid('home-settings'));
    await page.waitForSelector(tid('set-update'));
    assert.equal(await page.$eval(tid('set-update-on'), (el) => el.checked), true);
    await page.screenshot({ path: screenshotPath('update-settings') });
    await page.click(`label:has(${tid('set-update-off')})`);
    await waitFor(async () => await page.$eval(tid('set-update-off'), (el) => el.checked), 5000, 'the switch off');
    assert.equal((await bridge.call('update_settings')).value.enabled, false);
    assert.equal(await page.$(tid('update-bar')), null);
    // Switched off, the check asks nothing and offers nothing.
    assert.equal((await bridge.call('update_check')).value, null);
  }));

test('a tampered installer is refused with the signature message, and nothing of it is left', (t) =>
  withUpdate(t, { tamper: true }, async ({ page, mark, dirs }) => {
    await page.waitForSelector(tid('update-bar'), { timeout: 15000 });
    await page.click(tid('update-now'));
    await page.waitForSelector(tid('update-dialog'));
    assert.equal(await page.textContent(tid('update-notes')), 'Faster scans.\nFewer clicks.');
    await page.click(tid('update-dialog-now'));
    // The download shows its progress against the announced size.
    await page.waitForFunction(
      () => Number(document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')) > 0,
      null,
      { timeout: 15000 },
    );
    await page.screenshot({ path: screenshotPath('update-progress') });
    await page.waitForSelector(tid('update-failed'), { timeout: 30000 });
    const shown = await page.textContent(tid('update-failed'));
    assert.ok(shown.includes(text('en', 'upd.e.sigBad')), shown);
    assert.ok(shown.includes('was deleted and will not be installed'), shown);
    assert.match(await page.textContent('.modal'), new RegExp(text('en', 'upd.notInstalled')));
    assert.deepEqual(stagedFiles(dirs), []);
    assert.equal(fs.existsSync(mark), false);
    await page.click(tid('update-gotit'));
    assert.equal(await page.$(tid('update-bar')), null);
  }));

test('a good installer is handed over: the program ends and its copy runs the installer', (t) =>
  withUpdate(t, {}, async ({ bridge, page, mark }) => {
    await page.waitForSelector(tid('update-bar'), { timeout: 15000 });
    await page.click(tid('update-now'));
    await page.click(tid('update-dialog-now'));
    await waitFor(() => fs.existsSync(mark), 30000, 'the installer run by the helper copy');
    assert.equal(fs.readFileSync(mark, 'utf8'), '/P /UPDATE\n');
    // The program itself ended after answering.
    await waitFor(async () => !(await bridge.call('about').then(() => true, () => false)), 5000, 'the program to end');
  }));
