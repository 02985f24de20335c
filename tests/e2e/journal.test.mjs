// The recent-changes section on a real NTFS volume: an mkntfs image filled through an ntfs-3g
// mount, a change journal written into it by our libntfs-3g tool, scanned from the page by the
// file table; the tab lists what the journal names, as the core answers it. Each mount lives in
// a mount namespace of its own (tests/fixtures/ntfs_mounted.sh), the second one the bridge's, so
// no other test sees it and neither it nor its daemon outlives its user.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { describeFailure, missingCommands, openApp, text } from "./lib/app.mjs";
import { bridgeBinary, privateFolders, repoRoot, startBridge } from "./lib/bridge.mjs";
import { scanFromHome, waitScanDone } from "./lib/explorer.mjs";

const HOUR = 3600n * 10_000_000n;
const filetimeNow = () => BigInt(Date.now()) * 10_000n + 116_444_736_000_000_000n;

function journalTool() {
  const tool = path.resolve(path.dirname(bridgeBinary()), "..", "ntfs_usn_writer");
  return fs.existsSync(tool) ? tool : null;
}

function has(cmd) {
  try {
    execFileSync("sh", ["-c", `command -v ${cmd}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const mounted = path.join(repoRoot, "tests/fixtures/ntfs_mounted.sh");

function whyNot() {
  if (process.getuid?.() !== 0) return "not root (ntfs-3g mounts)";
  if (!fs.existsSync("/dev/fuse")) return "no /dev/fuse";
  if (!has("mkntfs") || !has("ntfs-3g") || !has("ntfsls")) return "no ntfs-3g tools";
  try {
    execFileSync("unshare", ["-m", "--propagation", "private", "true"], { stdio: "ignore" });
  } catch {
    return "unshare -m is refused, so a mount could outlive the test";
  }
  if (!journalTool()) return "the journal writer is not built";
  return null;
}

// Fills the image through a mount, then writes the journal into the unmounted image.
function makeImage(dir) {
  const img = path.join(dir, "journal.img");
  const mnt = path.join(dir, "vol");
  fs.mkdirSync(mnt);
  execFileSync("truncate", ["-s", "32M", img]);
  execFileSync("mkntfs", ["-F", "-f", "-q", img], { stdio: "ignore" });
  // Returns once ntfs-3g has written the volume back and exited.
  const fill = `mkdir "$1/docs"
    head -c 5000 /dev/zero | tr '\\0' a > "$1/docs/report.txt"
    head -c 200000 /dev/zero | tr '\\0' b > "$1/big.bin"
    head -c 10 /dev/zero | tr '\\0' c > "$1/small.txt"`;
  execFileSync(mounted, [img, mnt, "sh", "-c", fill, "sh", mnt], { stdio: ["ignore", "ignore", "pipe"] });
  const records = {};
  for (const line of execFileSync("ntfsls", ["-R", "-i", img], { encoding: "utf8" }).split("\n")) {
    const m = /^ *([0-9]+) +(.*)$/.exec(line);
    if (m) records[m[2]] = m[1];
  }
  const now = filetimeNow();
  const at = (hours) => String(now - BigInt(hours) * HOUR);
  const spec =
    [
      "id 4613732437 8192",
      "hole 8192",
      `v2 ${records["big.bin"]} 5 0x100 0x20 ${at(2)} big.bin`,
      `v2 ${records["big.bin"]} 5 0x2 0x20 ${at(2)} big.bin`,
      `v3 ${records["small.txt"]} 5 0x1 0x20 ${at(1)} small.txt`,
      "pad",
      `v2 ${records["report.txt"]} ${records["docs"]} 0x2000 0x20 ${at(1)} report.txt`,
      `v2 ${records["docs"]} 5 0x100 0x10 ${at(1)} docs`,
      `v2 ${records["small.txt"]} 5 0x800 0x20 ${at(30)} small.txt`,
      `v2 999 5 0x300 0x20 ${at(1)} gone.txt`,
    ].join("\n") + "\n";
  execFileSync(journalTool(), [img], { input: spec });
  return { img, mnt };
}

test("the Changes tab lists what an NTFS volume's change journal names", async (t) => {
  const why = whyNot();
  if (why) return t.skip(why);
  const dirs = privateFolders();
  let bridge;
  let app;
  try {
    const { img, mnt } = makeImage(dirs.root);
    // The volume is mounted for the bridge alone, which then runs in the mount's namespace.
    bridge = await startBridge({
      launchArgs: ["--onboarding", "skip", "--mft"],
      dirs,
      wrap: [mounted, "--exec", "--ro", img, mnt],
    });
    const missing = await missingCommands(bridge, ["start_scan", "recent_changes"]);
    if (missing.length) return t.skip(`not served yet: ${missing.join(", ")}`);

    app = await openApp(bridge);
    const { page } = app;
    await scanFromHome(page, mnt);
    await waitScanDone(page);
    assert.equal(await page.evaluate(() => window.__kvq.state().progress?.mode), "mft");
    await page.evaluate(() => window.__kvq.set({ elevated: true }));
    await page.click('[data-testid="tab-changes"]');
    await page.waitForSelector('[data-testid="recent-row"]', { timeout: 15000 });

    const core = await bridge.call("recent_changes");
    assert.equal(core.ok, true, core.error);
    const names = await page.locator('[data-testid="recent-row"] .chg-name > span:first-child').allTextContents();
    assert.deepEqual(names, ["big.bin", "report.txt"]);
    assert.deepEqual(
      names,
      core.value.rows.map((r) => r.name),
    );
    const whats = await page.locator('[data-testid="recent-row"] > .muted').allTextContents();
    assert.deepEqual(
      whats,
      core.value.rows.map((r) => r.what),
    );
    assert.equal(
      await page.textContent('[data-testid="recent-counts"]'),
      text("en", "usn.counts", { records: 4, created: 2, deleted: 1 }),
    );
    assert.equal(await page.locator('[data-testid="recent-error"]').count(), 0);
    assert.deepEqual(app.problems, [], "the page reported errors");
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    if (bridge) await bridge.stop();
    else fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});
