// Starts the test bridge in a private set of home, data and temporary folders, and talks to it
// the way a test needs: commands, dialog answers, the log of window-service calls.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');

export function bridgeBinary() {
  const bin = process.env.KV_BRIDGE_BIN || path.join(repoRoot, 'build/tests/bridge/kv_test_bridge');
  if (!fs.existsSync(bin)) throw new Error(`test bridge not built: ${bin} (set KV_BRIDGE_BIN)`);
  return bin;
}

export function pageDist() {
  return process.env.KV_UI_DIST || path.join(repoRoot, 'ui/dist');
}

const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try {
      child.kill('SIGKILL');
    } catch {}
  }
});

// Private folders for one bridge, all below one mkdtemp root.
export function privateFolders() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-e2e-'));
  const dirs = { root };
  for (const name of ['home', 'data', 'cache', 'config', 'runtime', 'tmp', 'kvdata', 'curl']) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name], { mode: 0o700 });
  }
  return dirs;
}

function isolatedEnv(dirs, extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(https?|ftp|all|no)_proxy$/i.test(k)) continue;
    if (/^(LANGUAGE|LC_ALL|LC_MESSAGES|LANG)$/.test(k)) continue;
    env[k] = v;
  }
  Object.assign(env, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_CONFIG_HOME: dirs.config,
    XDG_RUNTIME_DIR: dirs.runtime,
    TMPDIR: dirs.tmp,
    KORVANTEL_DATA_DIR: dirs.kvdata,
    CURL_HOME: dirs.curl,
    LANG: 'en_US.UTF-8',
  });
  return Object.assign(env, extra);
}

// Resolves with the bridge once it printed its address; every wait is bounded.
// `wrap` is an argv prefix the bridge runs under (for example a private mount namespace); it must
// end by exec-ing the bridge so that the child is the bridge itself.
export async function startBridge({ dist = pageDist(), launchArgs = [], env = {}, dirs = privateFolders(), wrap = [] } = {}) {
  const argv = [...wrap, bridgeBinary(), '--dist', dist, '--', ...launchArgs];
  const child = spawn(argv[0], argv.slice(1), {
    env: isolatedEnv(dirs, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
    if (stderr.length > 1 << 20) stderr = stderr.slice(-(1 << 19));
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  exited.then(() => running.delete(child));

  const entry = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`bridge printed no address in 10 s\n${stderr}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`bridge ended (${code ?? signal}) before printing its address\n${stderr}`));
    });
  });
  const url = new URL(entry);
  const token = url.searchParams.get('token');
  const origin = url.origin;

  async function request(method, p, body, headers = {}) {
    const res = await fetch(origin + p, {
      method,
      headers: { 'X-Kv-Token': token, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    return res;
  }

  return {
    url: entry,
    pid: child.pid,
    origin,
    port: Number(url.port),
    token,
    dirs,
    stderr: () => stderr,
    request,
    // A command through the same dispatcher the page uses: {ok, value} or {ok: false, error}.
    async call(name, args = {}) {
      const res = await request('POST', `/__ipc/${name}`, args);
      const type = res.headers.get('content-type') || '';
      if (res.status !== 200) return { ok: false, status: res.status, error: await res.text() };
      if (type.startsWith('application/octet-stream')) return { ok: true, bytes: Buffer.from(await res.arrayBuffer()) };
      return { ok: true, value: await res.json() };
    },
    // Answers the page's next folder picker ("open") or save dialog ("save"); null cancels.
    async queueDialog(kind, answer) {
      const res = await request('POST', '/__test/dialog', { kind, answer });
      if (!res.ok) throw new Error(await res.text());
    },
    async shellLog() {
      return await (await request('GET', '/__test/shell_log')).json();
    },
    // Every later call of the command fails with the text (null clears it), as a real failure would.
    async fail(command, error) {
      const res = await request('POST', '/__test/fail', { command, error });
      if (res.status === 404) throw new Error('this test bridge has no fault injection (POST /__test/fail) yet');
      if (!res.ok) throw new Error(`fault injection for ${command} refused (${res.status}): ${await res.text()}`);
    },
    async emit(name, payload) {
      const res = await request('POST', '/__test/emit', { name, payload });
      if (!res.ok) throw new Error(await res.text());
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(t);
      }
      fs.rmSync(dirs.root, { recursive: true, force: true, maxRetries: 3 });
    },
  };
}

// Polls fn until it returns a truthy value, at most ms milliseconds.
export async function waitFor(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
