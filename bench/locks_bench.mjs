#!/usr/bin/env node
// How long each command keeps the index locked, and how long it takes to answer, on a large tree.
// usage: node bench/locks_bench.mjs TREE   (KV_BRIDGE_BIN, KV_UI_DIST as for the e2e tests)
//        KV_LOCKS_ONLY=name,name,... measures only those commands (by name or label), for a
//        quick look at a few; the order and the commands that change the tree stay as below.
//
// The tree is scanned through the test bridge, then every command that reads or changes the index
// is called once, one after the other, and a job is waited for until it ends. The holds come from
// the core's own lock log ("<label> held the index lock N ms"), which writes only holds above
// 20 ms: a command with no line held the lock for 20 ms or less. A line is charged to the command
// during whose call (or job) it was written. The answer is the call's round trip through the
// bridge; a job's own run is shown apart.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startBridge, waitFor } from '../tests/e2e/lib/bridge.mjs';

const tree = path.resolve(process.argv[2] ?? '');
if (!process.argv[2] || !fs.statSync(tree, { throwIfNoEntry: false })?.isDirectory())
  throw new Error('usage: node bench/locks_bench.mjs TREE (a folder made by make-tree.sh)');

const HOLD_LIMIT = 50;
const ANSWER_LIMIT = 100;
const JOB_WAIT_MS = 20 * 60 * 1000;

const bridge = await startBridge({ launchArgs: ['--onboarding', 'skip'] });
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-locks-bench-'));

async function call(name, args = {}) {
  const r = await bridge.call(name, args);
  if (!r.ok) throw new Error(`${name} failed: ${r.error}`);
  return r.value ?? r.bytes;
}

// The lock lines written since a stderr offset: label -> longest hold in ms.
function holdsSince(offset) {
  const holds = new Map();
  for (const m of bridge
    .stderr()
    .slice(offset)
    .matchAll(/\[ipc\] (\S+) held the index lock ([\d.]+) ms/g))
    holds.set(m[1], Math.max(holds.get(m[1]) ?? 0, Number(m[2])));
  return holds;
}

async function waitJob(status, args = {}) {
  await waitFor(
    async () => {
      const v = await call(status, args);
      return v === null || v.running === false;
    },
    JOB_WAIT_MS,
    `${status} to end`,
  );
}

const only = process.env.KV_LOCKS_ONLY ? new Set(process.env.KV_LOCKS_ONLY.split(',')) : null;

const rows = [];
async function measure(name, args, { job, jobArgs, cancel, label } = {}) {
  if (only && !only.has(name) && !only.has(label ?? name)) return null;
  const offset = bridge.stderr().length;
  const t0 = performance.now();
  const r = await bridge.call(name, args);
  const answer = performance.now() - t0;
  let jobMs = null;
  if (r.ok && job) {
    await waitJob(job, jobArgs);
    jobMs = performance.now() - t0;
  }
  if (cancel) await bridge.call(cancel, {});
  const holds = holdsSince(offset);
  const hold = Math.max(0, ...holds.values());
  rows.push({
    name: label ?? name,
    answer,
    jobMs,
    hold,
    labels: [...holds.entries()].map(([l, ms]) => `${l} ${ms.toFixed(1)}`).join(', '),
    error: r.ok ? '' : r.error,
  });
  return r.ok ? (r.value ?? r.bytes) : null;
}

try {
  const t0 = performance.now();
  // Commands that act on files carry the scan their ids came from.
  const { scanId: generation } = await call('start_scan', { path: tree });
  // The scan is over once the really-freed job that follows the save has reported.
  await waitFor(
    () => /\[honest\] \d+ link counts/.test(bridge.stderr()),
    10 * 60 * 1000,
    'the scan and its after-scan work',
  );
  const scanLine = bridge.stderr().match(/\[scan\] (\d+) files, (\d+) folders[^\n]*/);
  console.log(
    `scanned ${tree}: ${scanLine ? scanLine[0].slice(7) : '?'}; ready after ${((performance.now() - t0) / 1000).toFixed(1)} s`,
  );
  // The scan's own holds and those of the work after it (the save, the rules, the comparison).
  {
    const holds = holdsSince(0);
    rows.push({
      name: '(scan, after_scan)',
      answer: null,
      jobMs: null,
      hold: Math.max(0, ...holds.values()),
      labels: [...holds.entries()].map(([l, ms]) => `${l} ${ms.toFixed(1)}`).join(', '),
      error: '',
    });
  }

  const top = await call('children', { id: 0, sort: 'size', desc: true, offset: 0, limit: 100 });
  const bigDir = top.rows.find((r) => r.isDir) ?? top.rows[0];
  const deepest = (await call('long_paths', { id: 0, limit: 1 }))[0];
  const files = (await call('search', { query: { text: '', minSize: 100000, limit: 3, filesOnly: true } })).rows ?? [];
  const fileIds = files.map((r) => r.id);
  const aFile = fileIds[0] ?? bigDir.id;
  const info = await call('node_info', { id: aFile });

  // Browsing.
  await measure('children', { id: 0, sort: 'size', desc: true, offset: 0, limit: 200 });
  await measure(
    'children',
    { id: bigDir.id, sort: 'name', desc: false, offset: 0, limit: 200 },
    { label: 'children (name)' },
  );
  await measure('index_of', { parent: info.parent ?? 0, child: aFile, sort: 'name', desc: false });
  await measure('node_info', { id: aFile });
  await measure('ancestors', { id: deepest?.id ?? aFile });
  await measure('search', { query: { text: 'a', limit: 200 } });
  await measure('search', { query: { exts: ['jpg'], limit: 200 } }, { label: 'search (ext)' });
  await measure('id_of_path', { path: info.path });
  await measure('copy_rows', { ids: fileIds });
  await measure('copy_paths', { ids: fileIds });
  await measure('kept_among', { ids: fileIds });
  await measure('set_tag', { ids: [aFile], kind: 2 });
  await measure('tag_list', {});
  await measure('remove_tag', { path: info.path });

  // The map and the analyses.
  await measure('treemap', { id: 0, width: 1920, height: 1080, metric: 'size' });
  await measure('sunburst', { id: 0, depth: 6, metric: 'size' });
  await measure('analysis_types', { id: 0 });
  await measure('analysis_ages', { id: 0 });
  await measure('analysis_top', { id: 0, limit: 100 });
  // The limit the page asks for.
  await measure('long_paths', { id: 0, limit: 2000 });
  await measure('owners_start', { id: 0 }, { job: 'owners_status' });
  await measure('owner_files', { owner: 0, limit: 200 });
  await measure('trend', {});
  await measure('recent_changes', {});
  await measure('export_list', { id: bigDir.id, format: 'csv', path: path.join(out, 'list.csv') });

  // Suggestions and the lists of the cleanup views.
  const advice = await measure('suggestions', {});
  const rule = advice?.groups?.[0]?.id;
  if (rule) await measure('suggestion_items', { id: rule, limit: 200 });
  await measure('explain_item', { id: bigDir.id });
  await measure('small_stuff', { id: 0, limit: 200 });
  await measure('broken_start', { id: 0 }, { job: 'broken_status' });
  await measure('broken_list', { limit: 200 });
  await measure('hidden_space', {});

  // The basket and the delete plan (nothing is deleted).
  await measure('basket_summary', { ids: fileIds });
  await measure('basket_honest', { ids: fileIds });
  await measure('plan_delete', { ids: fileIds, generation });
  await measure('protection', { id: aFile });
  await measure('move_plan', { id: bigDir.id, generation });
  await measure('compress_estimate', { id: bigDir.id, generation });

  // The finders.
  await measure('dupes_start', { id: 0, minSize: 1 << 20, exts: [] }, { job: 'dupes_status' });
  await measure('dupes_groups', { offset: 0, limit: 200, needed: false });
  await measure(
    'dupes_start',
    { id: 0, minSize: 1, exts: [] },
    { job: 'dupes_status', cancel: 'dupes_cancel', label: 'dupes_start (1 B)' },
  );
  await measure('dup_folders_start', { id: 0 }, { job: 'dup_folders_status' });
  await measure('sim_folders_start', { id: 0 }, { job: 'sim_folders_status' });
  const pair = (await call('sim_folders_status'))?.result?.[0];
  if (pair) await measure('sim_folders_compare', { a: pair.a, b: pair.b });
  // Two large folders compared, for the hold of taking their files, when no pair was found.
  const dirs = top.rows.filter((r) => r.isDir);
  if (!pair && dirs.length >= 3)
    await measure('sim_folders_compare', { a: dirs[1].id, b: dirs[2].id }, { label: 'sim_folders_compare (2 large)' });
  await measure('sim_images_start', { id: 0, minSize: 0 }, { job: 'sim_images_status', jobArgs: { threshold: 8 } });
  await measure('sim_videos_start', { id: 0, minSize: 0 }, { job: 'sim_videos_status', jobArgs: { threshold: 8 } });

  // Last, as they change the tree: a folder of some thousand files, then the largest.
  const midDir = dirs
    .filter((r) => r.files >= 5000 && r.id !== bigDir.id)
    .sort((x, y) => x.files - y.files)[0];
  if (midDir)
    await measure('refresh_folder', { id: midDir.id }, { label: `refresh_folder (${midDir.files} files)` });
  await measure('refresh_folder', { id: bigDir.id }, { label: `refresh_folder (${bigDir.files} files)` });

  const pad = (s, n) => String(s).padEnd(n);
  const num = (v, n) => (v === null ? '—' : v.toFixed(1)).padStart(n);
  console.log(
    `${pad('command', 30)}${'hold ms'.padStart(9)}${'answer ms'.padStart(11)}${'job ms'.padStart(11)}  labels (hold ms) / failure`,
  );
  for (const r of rows) {
    const hold = r.hold > 0 ? r.hold.toFixed(1) : '<= 20';
    const flag = (r.hold > HOLD_LIMIT ? ' H' : '') + (r.answer > ANSWER_LIMIT ? ' A' : '');
    const answer = r.answer === null ? '—'.padStart(11) : num(r.answer, 11);
    console.log(
      `${pad(r.name, 30)}${hold.padStart(9)}${answer}${num(r.jobMs, 11)}  ${r.error || r.labels}${flag}`,
    );
  }
  const over = rows.filter((r) => r.hold > HOLD_LIMIT).length;
  const late = rows.filter((r) => r.answer !== null && r.answer > ANSWER_LIMIT).length;
  console.log(
    `${rows.length} commands; holds over ${HOLD_LIMIT} ms (H): ${over}; answers later than ${ANSWER_LIMIT} ms (A): ${late}`,
  );
} finally {
  await bridge.stop();
  fs.rmSync(out, { recursive: true, force: true });
}
