// The test bridge as a carrier: who it lets in, which files it serves, and the shell object it
// gives a page in a real browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import vm from 'node:vm';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { missingCommands } from './lib/app.mjs';
import { openPage } from './lib/browser.mjs';
import { privateFolders, repoRoot, startBridge } from './lib/bridge.mjs';
import { makeTree } from './lib/fixture.mjs';

const fixturePage = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures/page');

// A raw request, so that Host, Origin and the path go out exactly as written.
function raw(port, { method = 'GET', target = '/index.html', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, timeout: 10000 }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end();
  });
}

describe('the bridge without a browser', () => {
  let bridge;
  let host;
  before(async () => {
    const dirs = privateFolders();
    // The page's files, with a link in the assets that points out of them.
    const dist = path.join(dirs.root, 'dist');
    fs.cpSync(fixturePage, dist, { recursive: true });
    fs.writeFileSync(path.join(dirs.root, 'outside.txt'), 'not a page file');
    fs.symlinkSync(path.join(dirs.root, 'outside.txt'), path.join(dist, 'assets/leak.txt'));
    fs.writeFileSync(path.join(dist, 'notes.txt'), 'beside the page, not part of it');
    bridge = await startBridge({ dist, dirs });
    host = `127.0.0.1:${bridge.port}`;
  });
  after(async () => bridge?.stop());

  test('lets in only requests with the token, for its own host and origin', async () => {
    const tok = bridge.token;
    const cases = [
      { name: 'token header', headers: { Host: host, 'X-Kv-Token': tok }, status: 200 },
      { name: 'token cookie', headers: { Host: host, Cookie: `a=b; kv_token=${tok}` }, status: 200 },
      { name: 'own origin', headers: { Host: host, Origin: `http://${host}`, 'X-Kv-Token': tok }, status: 200 },
      { name: 'no token', headers: { Host: host }, status: 403 },
      { name: 'wrong token', headers: { Host: host, 'X-Kv-Token': tok.replace(/.$/, (c) => (c === '0' ? '1' : '0')) }, status: 403 },
      { name: 'token prefix', headers: { Host: host, 'X-Kv-Token': tok.slice(0, 16) }, status: 403 },
      { name: 'wrong cookie', headers: { Host: host, Cookie: 'kv_token=abc' }, status: 403 },
      { name: 'host by name', headers: { Host: `localhost:${bridge.port}`, 'X-Kv-Token': tok }, status: 403 },
      { name: 'other port', headers: { Host: `127.0.0.1:${bridge.port + 1}`, 'X-Kv-Token': tok }, status: 403 },
      { name: 'foreign origin', headers: { Host: host, Origin: 'http://evil.example', 'X-Kv-Token': tok }, status: 403 },
      { name: 'origin by name', headers: { Host: host, Origin: `http://localhost:${bridge.port}`, 'X-Kv-Token': tok }, status: 403 },
      { name: 'null origin', headers: { Host: host, Origin: 'null', 'X-Kv-Token': tok }, status: 403 },
    ];
    for (const c of cases) {
      const r = await raw(bridge.port, { headers: c.headers });
      assert.equal(r.status, c.status, c.name);
    }
    // Commands are behind the same gate.
    const cmd = await raw(bridge.port, { method: 'POST', target: '/__ipc/launch_options', headers: { Host: host } });
    assert.equal(cmd.status, 403);
  });

  test('the entry address trades a right token for a cookie, and nothing else', async () => {
    const good = await raw(bridge.port, { target: `/?token=${bridge.token}`, headers: { Host: host } });
    assert.equal(good.status, 303);
    assert.equal(good.headers.location, '/index.html');
    const cookie = good.headers['set-cookie'][0];
    assert.match(cookie, new RegExp(`^kv_token=${bridge.token};`));
    assert.match(cookie, /HttpOnly/);
    assert.match(cookie, /SameSite=Strict/);
    for (const target of ['/?token=00', '/?token=', `/index.html?token=${bridge.token}x`]) {
      const bad = await raw(bridge.port, { target, headers: { Host: host } });
      assert.equal(bad.status, 403, target);
      assert.equal(bad.headers['set-cookie'], undefined, target);
    }
    const foreign = await raw(bridge.port, { target: `/?token=${bridge.token}`, headers: { Host: `localhost:${bridge.port}` } });
    assert.equal(foreign.status, 403);
  });

  test('serves the page and its assets, never a file outside them', async () => {
    const h = { Host: host, 'X-Kv-Token': bridge.token };
    const index = await raw(bridge.port, { headers: h });
    assert.equal(index.status, 200);
    assert.match(index.headers['content-type'], /^text\/html/);
    // The carrier's script comes first, loaded from the page's own origin as its policy requires.
    assert.match(index.body, /^<!doctype html>\s*<html lang="en">\s*<head><script src="\/__shell\.js\?v=[0-9a-f]+"><\/script>/);
    const js = await raw(bridge.port, { target: '/assets/probe.js', headers: h });
    assert.equal(js.status, 200);
    assert.match(js.headers['content-type'], /^text\/javascript/);
    const shellJs = await raw(bridge.port, { target: '/__shell.js', headers: h });
    assert.equal(shellJs.status, 200);
    assert.match(shellJs.body, /window\.__kvShell/);

    for (const target of [
      '/assets/../index.html',
      '/assets/%2e%2e/notes.txt',
      '/assets/..%2fnotes.txt',
      '/assets/./probe.js',
      '/assets//probe.js',
      '/assets/leak.txt',
      '/assets/',
      '/notes.txt',
      '/assets/%00probe.js',
      '/assets/probe.js%',
      '/../../etc/passwd',
    ]) {
      const r = await raw(bridge.port, { target, headers: h });
      assert.ok(r.status === 404 || r.status === 400, `${target} answered ${r.status}`);
      assert.ok(!r.body.includes('not a page file') && !r.body.includes('beside the page'), target);
    }
  });

  test('answers commands as the window shell does', async () => {
    const opts = await bridge.call('launch_options');
    assert.equal(opts.ok, true);
    assert.equal(typeof opts.value, 'object');
    assert.ok('scan' in opts.value);
    const unknown = await bridge.call('nope_nope');
    assert.deepEqual(unknown, { ok: false, status: 400, error: 'Command nope_nope not found' });
    const badArgs = await bridge.call('set_lang', {});
    assert.equal(badArgs.status, 400);
    assert.match(badArgs.error, /lang/);
    const badJson = await bridge.request('POST', '/__ipc/launch_options', undefined, { 'Content-Type': 'application/json' });
    assert.equal(badJson.status, 200, 'an empty body is an empty argument object');
    const broken = await fetch(`${bridge.origin}/__ipc/set_lang`, {
      method: 'POST',
      headers: { 'X-Kv-Token': bridge.token },
      body: '{"lang":',
    });
    assert.equal(broken.status, 400);
    assert.match(broken.headers.get('content-type'), /^text\/plain/);
    const get = await bridge.request('GET', '/__ipc/launch_options');
    assert.equal(get.status, 405);
  });

  test('frames requests strictly and keeps a connection for the next request', async () => {
    // Sends raw bytes on one connection and collects everything until the server closes it.
    const exchange = (bytes) =>
      new Promise((resolve, reject) => {
        const s = net.connect({ host: '127.0.0.1', port: bridge.port });
        let out = '';
        s.setTimeout(5000, () => (s.destroy(), resolve(out)));
        s.on('data', (d) => (out += d));
        s.on('end', () => resolve(out));
        s.on('error', reject);
        s.end(bytes);
      });
    const head = `Host: ${host}\r\nX-Kv-Token: ${bridge.token}\r\n`;
    // A body need not end in a line break, so the next status line may follow it directly.
    const statuses = (text) => [...text.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((m) => Number(m[1]));
    const body = '{"lang":"en"}';
    const cases = [
      ['two requests on one connection', `POST /__ipc/set_lang HTTP/1.1\r\n${head}Content-Length: ${body.length}\r\n\r\n${body}GET /__shell.js HTTP/1.1\r\n${head}Connection: close\r\n\r\n`, [200, 200]],
      ['chunked body', `POST /__ipc/set_lang HTTP/1.1\r\n${head}Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n`, [501]],
      ['two lengths', `POST /__ipc/set_lang HTTP/1.1\r\n${head}Content-Length: 2\r\nContent-Length: 13\r\n\r\n${body}`, [400]],
      ['signed length', `POST /__ipc/set_lang HTTP/1.1\r\n${head}Content-Length: -1\r\n\r\n`, [400]],
      ['head too large', `GET /index.html HTTP/1.1\r\n${head}X-Pad: ${'a'.repeat(70000)}\r\n\r\n`, [431]],
      ['no version', `GET /index.html\r\n${head}\r\n`, [400]],
      ['two hosts', `GET /index.html HTTP/1.1\r\n${head}Host: ${host}\r\nConnection: close\r\n\r\n`, [403]],
    ];
    for (const [name, bytes, want] of cases) assert.deepEqual(statuses(await exchange(bytes)), want, name);
  });

  test('listens on the loopback address only', async (t) => {
    const addr = Object.values(os.networkInterfaces())
      .flat()
      .find((a) => a && a.family === 'IPv4' && !a.internal);
    if (!addr) return t.skip('this machine has no address besides loopback');
    const outcome = await new Promise((resolve) => {
      const s = net.connect({ host: addr.address, port: bridge.port, timeout: 3000 });
      s.on('connect', () => (s.destroy(), resolve('connected')));
      s.on('timeout', () => (s.destroy(), resolve('timeout')));
      s.on('error', (e) => resolve(e.code));
    });
    assert.notEqual(outcome, 'connected');
  });
});

// The object a carrier's scripts define, run in order without a browser.
function shellObjectOf(...files) {
  const window = {};
  const EventSource = class {
    addEventListener() {}
  };
  const context = vm.createContext({ window, EventSource, setTimeout, fetch: () => new Promise(() => {}), console });
  for (const file of files) vm.runInContext(fs.readFileSync(file, 'utf8'), context);
  return window.__kvShell;
}

test('the bridge offers the page the same shell object as the window', (t) => {
  const real = path.join(repoRoot, 'app/shell/shell_inject.js');
  if (!fs.existsSync(real)) return t.skip('the window shell has no injected script yet');
  // The bridge serves its own part first and the window's script after it.
  const ours = shellObjectOf(path.join(repoRoot, 'tests/bridge/shell.js'), real);
  const theirs = shellObjectOf(real);
  assert.deepEqual(Object.keys(ours).sort(), Object.keys(theirs).sort());
  for (const k of Object.keys(theirs)) assert.equal(typeof ours[k], typeof theirs[k], k);
  assert.equal(Object.isFrozen(ours), Object.isFrozen(theirs));
});

describe('the shell object in the browser', () => {
  let bridge;
  let browser;
  before(async () => {
    bridge = await startBridge({ dist: fixturePage });
    browser = await openPage(bridge);
  });
  after(async () => {
    await browser?.close();
    await bridge?.stop();
  });

  test('is defined before the page script runs, under the page policy, and hides the token', async () => {
    const { page } = browser;
    await page.waitForFunction(() => document.getElementById('state').textContent !== 'loading');
    assert.equal(await page.textContent('#state'), 'shell ready');
    assert.equal(new URL(page.url()).pathname, '/index.html');
    assert.equal(new URL(page.url()).search, '');
    assert.equal(await page.evaluate(() => document.cookie), '');
    assert.deepEqual(browser.problems, []);
  });

  test('invoke resolves with the value and rejects with the message text', async () => {
    const r = await browser.page.evaluate(async () => {
      const s = window.__kvShell;
      const value = await s.invoke('launch_options', {});
      const failure = await s.invoke('nope_nope', {}).then(
        () => 'resolved',
        (e) => e,
      );
      const badArgs = await s.invoke('set_lang', { lang: 7 }).then(
        () => 'resolved',
        (e) => e,
      );
      return { value, failure, badArgs };
    });
    assert.equal(typeof r.value, 'object');
    assert.ok('scan' in r.value);
    assert.equal(r.failure, 'Command nope_nope not found');
    assert.equal(typeof r.badArgs, 'string');
    assert.match(r.badArgs, /^invalid args `lang` for command `set_lang`/);
  });

  test('listen delivers the payload of each event until unlistened', async () => {
    const { page } = browser;
    await page.evaluate(() => {
      window.got = [];
      window.stop = window.__kvShell.listen('scan-progress', (p) => window.got.push(p));
      window.__kvShell.listen('delete-stopping', (p) => window.got.push(['stopping', p]));
    });
    await bridge.emit('scan-progress', { scanId: 3, done: false, files: 10 });
    await bridge.emit('update-progress', { done: 1, total: 2 });
    await bridge.emit('delete-stopping', null);
    await page.waitForFunction(() => window.got.length >= 2, null, { timeout: 5000 });
    assert.deepEqual(await page.evaluate(() => window.got), [{ scanId: 3, done: false, files: 10 }, ['stopping', null]]);

    await page.evaluate(() => window.stop());
    await bridge.emit('scan-progress', { scanId: 3, done: true });
    await bridge.emit('delete-stopping', 'barrier');
    await page.waitForFunction(() => window.got.length >= 3, null, { timeout: 5000 });
    assert.deepEqual((await page.evaluate(() => window.got)).slice(2), [['stopping', 'barrier']]);
  });

  test('dialogs take the answers the test queued, then cancel; theme and zoom are recorded', async () => {
    await bridge.queueDialog('open', '/picked/folder');
    await bridge.queueDialog('save', '/out/report.csv');
    const r = await browser.page.evaluate(async () => {
      const s = window.__kvShell;
      return [
        await s.openDialog({ directory: true, multiple: false, title: 'Pick' }),
        await s.openDialog({ directory: true }),
        await s.saveDialog({ defaultPath: 'report.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] }),
        await s.setTheme('dark'),
        await s.setTheme(null),
        await s.setZoom(1.25),
      ];
    });
    assert.deepEqual(r, ['/picked/folder', null, '/out/report.csv', null, null, null]);
    const log = await bridge.shellLog();
    assert.deepEqual(
      log.map((e) => [e.call, e.args]),
      [
        ['open_dialog', { directory: true, multiple: false, title: 'Pick' }],
        ['open_dialog', { directory: true }],
        ['save_dialog', { defaultPath: 'report.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] }],
        ['set_theme', { theme: 'dark' }],
        ['set_theme', { theme: null }],
        ['set_zoom', { factor: 1.25 }],
      ],
    );
  });

  test('a real scan sends its progress to the page and ends with done', async (t) => {
    const missing = await missingCommands(bridge, ['start_scan']);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = makeTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    const { page } = browser;
    const started = await page.evaluate(async (p) => {
      window.progress = [];
      window.__kvShell.listen('scan-progress', (e) => window.progress.push(e));
      return await window.__kvShell.invoke('start_scan', { path: p });
    }, root);
    await page.waitForFunction(() => window.progress.some((e) => e.done), null, { timeout: 20000 });
    const events = await page.evaluate(() => window.progress);
    const last = events[events.length - 1];
    assert.equal(last.done, true);
    assert.equal(last.files, 19);
    assert.ok(events.every((e) => e.scanId === started.scanId), 'every event belongs to the scan started');
  });

  test('a byte answer reaches the page as an ArrayBuffer', async (t) => {
    const missing = await missingCommands(bridge, ['start_scan', 'treemap']);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    const root = makeTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    const { page } = browser;
    const map = await page.evaluate(async (p) => {
      const s = window.__kvShell;
      const done = new Promise((resolve) => s.listen('scan-progress', (e) => e.done && resolve()));
      await s.invoke('start_scan', { path: p });
      await Promise.race([done, new Promise((_, fail) => setTimeout(() => fail('no finished scan in 20 s'), 20000))]);
      const b = await s.invoke('treemap', { id: 0, width: 400, height: 300, metric: 'size', filter: null });
      const v = new DataView(b);
      return { isBuffer: b instanceof ArrayBuffer, length: b.byteLength, n: v.getUint32(0, true), l: v.getUint32(4, true) };
    }, root);
    assert.equal(map.isBuffer, true);
    // Two counts, then 48-byte records and the names.
    assert.ok(map.n > 0 && map.length === 8 + 48 * map.n + map.l, `treemap answer of ${map.length} bytes`);
  });
});
