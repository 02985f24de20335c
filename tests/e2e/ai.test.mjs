// AI explanations in Chromium against the real core and a fake provider: the fake HTTPS server
// answers as the Gemini API does, its certificate trusted through CURL_CA_BUNDLE. "Ask AI" on a
// folder no rule knows shows the AI card and the follow-up thread; a follow-up is answered; one
// that failed is retried; the panel reopened shows the cached answer without asking again.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { describeFailure, missingCommands, openApp } from './lib/app.mjs';
import { startBridge, waitFor } from './lib/bridge.mjs';
import { scanFromHome, waitScanDone } from './lib/explorer.mjs';

const NEEDS = ['start_scan', 'explain_item', 'ai_set', 'ai_set_key', 'ai_explain', 'ai_followup'];
const KEY = 'sk-e2e-MARKER-51d2';
const here = path.dirname(fileURLToPath(import.meta.url));

async function startProvider(dir) {
  const child = spawn('python3', [path.join(here, '../fake_server/server.py'), '--dir', dir, '--mode', 'ai'], {
    env: { ...process.env, FAKE_AI_KEY: KEY },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fake provider did not start')), 15000);
    readline.createInterface({ input: child.stdout }).once('line', (l) => {
      clearTimeout(timer);
      resolve(l);
    });
  });
  const { port, cert } = JSON.parse(line);
  const requests = () =>
    fs.existsSync(path.join(dir, 'requests.jsonl'))
      ? fs.readFileSync(path.join(dir, 'requests.jsonl'), 'utf8').trim().split('\n').filter(Boolean).map(JSON.parse)
      : [];
  return { base: `https://127.0.0.1:${port}`, cert, requests, stop: () => child.kill('SIGTERM') };
}

function makeTree(parent) {
  const root = path.join(parent, 'stuff');
  for (const [d, n] of [['mystery', 40000], ['other', 20000], ['third', 5000]]) {
    fs.mkdirSync(path.join(root, d, 'inner'), { recursive: true });
    fs.writeFileSync(path.join(root, d, 'inner', 'blob.qqz'), Buffer.alloc(n, 0x61));
  }
  return root;
}

async function findId(bridge, full) {
  const rootInfo = (await bridge.call('node_info', { id: 0 })).value;
  let id = 0;
  for (const name of path.relative(rootInfo.path, full).split(path.sep)) {
    const page = (await bridge.call('children', { id, sort: 'name', desc: false, offset: 0, limit: 500, metric: 'size' }))
      .value;
    const row = page.rows.find((r) => r.name === name);
    assert.ok(row, `${name} is listed`);
    id = row.id;
  }
  return id;
}

test('Ask AI, follow-up questions with a retry, and the cached answer on reopening', async (t) => {
  const scratch = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'kv-ai-e2e-'));
  const provider = await startProvider(path.join(scratch, 'srv'));
  const bridge = await startBridge({
    launchArgs: ['--onboarding', 'skip'],
    env: { CURL_CA_BUNDLE: provider.cert, KV_MARLHOFT_AI_BASE_URL: `${provider.base}/good` },
  });
  let app;
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(', ')}`);
    assert.equal((await bridge.call('ai_set', { enabled: true, provider: 'gemini' })).ok, true);
    assert.equal((await bridge.call('ai_set_key', { provider: 'gemini', key: KEY })).ok, true);
    const root = makeTree(fs.mkdtempSync(path.join(bridge.dirs.root, 'tree-')));
    app = await openApp(bridge);
    const { page } = app;
    await scanFromHome(page, root);
    await waitScanDone(page);
    const id = await findId(bridge, path.join(root, 'mystery'));
    const openPanel = async () => {
      await page.evaluate((x) => window.__kvq.set({ explain: x }), id);
      await page.waitForSelector('[data-testid="ex-item"]', { timeout: 10000 });
    };

    await openPanel();
    await page.waitForSelector('[data-testid="ex-ask-ai"]');
    assert.equal(await page.textContent('[data-testid="ex-ask-ai"]'), 'Ask Gemini');
    await page.click('[data-testid="ex-ask-ai"]');
    await page.waitForSelector('[data-testid="ex-ai-card"]', { timeout: 20000 });
    assert.match(await page.textContent('[data-testid="ex-ai-card"]'), /Fake mystery/);
    assert.equal(await page.$('[data-testid="ex-ask-ai"]'), null);
    await page.waitForSelector('[data-testid="followup"]');
    // One request asked about the folder and its two unexplained siblings.
    const asked = provider.requests();
    assert.equal(asked.length, 1);
    const prompt = JSON.parse(asked[0].body).contents[0].parts[0].text;
    for (const d of ['mystery', 'other', 'third']) assert.ok(prompt.includes(path.join(root, d)), d);

    await page.fill('[data-testid="fu-draft"]', 'Can I remove it?');
    await page.click('[data-testid="fu-send"]');
    await page.waitForSelector('[data-testid="fu-answer"]', { timeout: 20000 });
    assert.equal(await page.textContent('[data-testid="fu-answer"]'), 'Fake follow-up answer.');

    await bridge.fail('ai_followup', 'The AI did not answer; please try again');
    await page.fill('[data-testid="fu-draft"]', 'And then?');
    await page.click('[data-testid="fu-send"]');
    await page.waitForSelector('[data-testid="fu-error"]', { timeout: 20000 });
    assert.equal(await page.textContent('[data-testid="fu-error"]'), 'The AI did not answer; please try again');
    await bridge.fail('ai_followup', null);
    await page.click('[data-testid="fu-retry"]');
    await waitFor(async () => (await page.$$('[data-testid="fu-answer"]')).length === 2, 20000, 'the retried answer');
    assert.equal(await page.$('[data-testid="fu-error"]'), null);
    const followups = provider.requests().slice(1);
    assert.equal(followups.length, 2);
    const second = JSON.parse(followups[1].body).contents[0].parts[0].text;
    assert.match(second, /User: Can I remove it\?\nAssistant: Fake follow-up answer\.\n/);

    await page.click('[data-testid="ex-close"]');
    await page.waitForSelector('[data-testid="explain-panel"]', { state: 'detached' });
    await openPanel();
    await page.waitForSelector('[data-testid="ex-ai-card"]', { timeout: 10000 });
    assert.match(await page.textContent('[data-testid="ex-ai-card"]'), /Fake mystery/);
    assert.equal(await page.$('[data-testid="ex-ask-ai"]'), null);
    assert.equal(provider.requests().length, 3, 'the reopened panel asked nothing');
    // The key went only to the provider: never into the page's answers or the bridge's log.
    assert.equal(bridge.stderr().includes(KEY), false);
    assert.equal(JSON.stringify((await bridge.call('ai_settings', { again: false })).value).includes(KEY), false);
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
    provider.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
