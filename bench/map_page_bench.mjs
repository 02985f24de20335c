#!/usr/bin/env node
// The page's side of the space map on the generated million-node tree: the saved index written by
// `kv_bench_map --write-index` is opened through the test bridge in Chromium, and the map's own
// timing record (__kvq.perf) is read after each navigation between the root and its largest folder.
// usage: node bench/map_page_bench.mjs [ROUNDS]   (KV_BRIDGE_BIN, KV_UI_DIST as for the e2e tests)
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { openApp } from '../tests/e2e/lib/app.mjs';
import { privateFolders, repoRoot, startBridge } from '../tests/e2e/lib/bridge.mjs';

const rounds = Number(process.argv[2] ?? 5);
const dirs = privateFolders();
execFileSync(path.join(repoRoot, 'build/bench/kv_bench_map'), ['--write-index', dirs.kvdata], { stdio: 'inherit' });
const bridge = await startBridge({ dirs, launchArgs: ['--onboarding', 'skip'] });
const app = await openApp(bridge, { viewport: { width: 1920 + 300 + 300 + 10, height: 1080 + 400 } });
const { page } = app;
try {
  await page.evaluate(async () => {
    const r = await window.__kvShell.invoke('open_index', { root: '/bench' });
    const s = window.__kvq.state();
    window.__kvq.set({
      view: 'explore',
      scanId: r.scanId,
      root: r.root,
      current: 0,
      history: [0],
      histIndex: 0,
      tick: s.tick + 1,
      tab: 'map',
    });
  });
  await page.waitForFunction(() => window.__kvq.treemapRects?.().length > 0, null, { timeout: 60000 });
  // Grow the window until the chart is 1920 x 1080 CSS pixels, as in the core's benchmark.
  let box = await page.evaluate(() => window.__kvq.treemapBox());
  for (let i = 0; i < 6 && (Math.round(box.width) !== 1920 || Math.round(box.height) !== 1080); i++) {
    const vp = page.viewportSize();
    await page.setViewportSize({
      width: Math.round(vp.width + 1920 - box.width),
      height: Math.round(vp.height + (1080 - box.height) / 0.55),
    });
    await page.waitForTimeout(300);
    box = await page.evaluate(() => window.__kvq.treemapBox());
  }
  await page.waitForFunction(
    ([w, h]) => window.__kvq.treemapRects().some((r) => r.x + r.w > w - 2 && r.y + r.h > h - 2),
    [box.width, box.height],
  );
  const largest = await page.evaluate(() => window.__kvq.treemapRects().find((r) => r.depth === 0 && r.kind === 1));
  const rows = [];
  const sample = async (what) => {
    await page.waitForFunction((n) => window.__kvq.perf.samples.length >= n, rows.length + 1, { timeout: 60000 });
    const p = await page.evaluate(() => ({ ...window.__kvq.perf, samples: undefined }));
    rows.push({ what, ...p });
  };
  for (let i = 0; i < rounds; i++) {
    // A double-click on the opened folder's title band drills in, as a user would.
    await page.mouse.dblclick(box.x + largest.x + 6, box.y + largest.y + 6);
    await sample('largest folder');
    await page.click('[data-testid="top-up"]');
    await sample('root');
  }
  // A command that does nothing, for the bridge's own round trip.
  const floor = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      await window.__kvShell.invoke('launch_options', {});
      out.push(performance.now() - t0);
    }
    return out.sort((a, b) => a - b);
  });
  // The same request alone, with nothing else asking the core at the time.
  const alone = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      const b = await window.__kvShell.invoke('treemap', {
        id: 0,
        width: 1920,
        height: 1080,
        metric: 'size',
        filter: null,
      });
      out.push({ ms: performance.now() - t0, bytes: b.byteLength });
    }
    return out;
  });
  const ms = alone.map((a) => a.ms).sort((a, b) => a - b);
  console.log(`chart ${box.width} x ${box.height} CSS px`);
  console.log(`bridge floor (launch_options): median ${floor[5].toFixed(1)} ms (min ${floor[0].toFixed(1)})`);
  console.log(
    `root alone: round trip median ${ms[5].toFixed(1)} ms (min ${ms[0].toFixed(1)}), ${alone[0].bytes} bytes`,
  );
  for (const r of rows)
    console.log(
      `${r.what.padEnd(15)} navigation to drawing ${r.lastTreemapMs.toFixed(1)} ms, round trip ${r.lastFetchMs.toFixed(1)} ms, draw ${r.lastDrawMs.toFixed(1)} ms, ${r.rects} rects`,
    );
} finally {
  await app.close();
  await bridge.stop();
}
