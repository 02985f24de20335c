// The changes tab in Chromium against the real core: a fixture scanned, changed from the test and
// scanned again from the page; the banner's counts against the core's, the rows, the map button,
// the growth chart's two points, and the recent-changes section with the elevation fact both ways.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { describeFailure, missingCommands, openApp, screenshotPath, text } from "./lib/app.mjs";
import { startBridge, waitFor } from "./lib/bridge.mjs";
import { makeTree } from "./lib/fixture.mjs";

const NEEDS = [
  "start_scan",
  "scan_changes",
  "trend",
  "recent_changes",
  "ancestors",
];

test("a rescan from the page shows what changed, the chart and the recent-changes section", async (t) => {
  const bridge = await startBridge({ launchArgs: ["--onboarding", "skip"] });
  let app;
  try {
    const missing = await missingCommands(bridge, NEEDS);
    if (missing.length) return t.skip(`not served yet: ${missing.join(", ")}`);
    const root = makeTree(fs.mkdtempSync(path.join(bridge.dirs.root, "tree-")));
    app = await openApp(bridge);
    const { page } = app;
    const state = () => page.evaluate(() => window.__kvq.state());
    const done = async (id) =>
      page.waitForFunction(
        (want) => {
          const s = window.__kvq.state();
          return s.scanId === want && s.progress?.done === true;
        },
        id,
        { timeout: 30000 },
      );

    await page.fill('[data-testid="home-path"]', root);
    await page.click('[data-testid="home-scan"]');
    await page.waitForSelector('[data-testid="explorer-view"]', {
      timeout: 15000,
    });
    await done((await state()).scanId);
    await page.click('[data-testid="tab-changes"]');
    await page.waitForSelector('[data-testid="chg-note"]', { timeout: 10000 });
    assert.equal(
      await page.textContent('[data-testid="chg-note"]'),
      text("en", "chg.first"),
    );
    await page.waitForSelector('[data-testid="trend-empty"]', {
      timeout: 10000,
    });

    // The folder changes under the scan: one file new, one gone, one resized.
    fs.writeFileSync(
      path.join(root, "beta", "fresh.iso"),
      Buffer.alloc(600_000, 1),
    );
    fs.rmSync(path.join(root, "zeta.txt"));
    fs.writeFileSync(
      path.join(root, "Archive", "f0.dat"),
      Buffer.alloc(5_000, 1),
    );
    const first = (await state()).scanId;
    await page.click('[data-testid="top-rescan"]');
    await page.waitForFunction(
      (old) => window.__kvq.state().scanId > old,
      first,
      { timeout: 15000 },
    );
    const second = (await state()).scanId;
    await done(second);

    // The banner counts what the core counted.
    await page.waitForSelector('[data-testid="banner-changes"]', {
      timeout: 15000,
    });
    const core = await waitFor(
      async () => {
        const r = await bridge.call("scan_changes");
        return r.ok && r.value.state === "ready" && r.value;
      },
      10000,
      "the comparison",
    );
    assert.equal(core.addedFiles, 1);
    assert.equal(core.removedFiles, 1);
    assert.equal(core.resizedFiles, 1);
    const banner = await page.textContent('[data-testid="banner-changes"]');
    assert.ok(
      banner.includes(
        text("en", "chg.counts", { added: 1, removed: 1, resized: 1 }),
      ),
      `banner: ${banner}`,
    );

    // The tab lists the rows; the new file's map button reveals it on the map.
    await page.click('[data-testid="tab-changes"]');
    await page.waitForSelector('[data-testid="chg-summary"]', {
      timeout: 10000,
    });
    const added = await page.textContent('[data-testid="chg-section-added"]');
    assert.ok(
      added.includes("fresh.iso") && added.includes(text("en", "chg.new")),
      added,
    );
    const removed = await page.textContent(
      '[data-testid="chg-section-removed"]',
    );
    assert.ok(
      removed.includes("zeta.txt") && removed.includes(text("en", "chg.gone")),
      removed,
    );
    assert.equal(
      await page
        .locator(
          '[data-testid="chg-section-removed"] [data-testid="chg-on-map"]',
        )
        .count(),
      0,
    );
    assert.ok(
      (await page.textContent('[data-testid="chg-section-resized"]')).includes(
        "f0.dat",
      ),
    );

    // The chart has the two scans, and its slider walks them.
    await page.waitForSelector('[data-testid="trend-slider"]', {
      timeout: 10000,
    });
    assert.equal(
      await page.getAttribute('[data-testid="trend-slider"]', "aria-valuemax"),
      "2",
    );
    await page.focus('[data-testid="trend-slider"]');
    await page.keyboard.press("Home");
    assert.equal(
      await page.getAttribute('[data-testid="trend-slider"]', "aria-valuenow"),
      "1",
    );
    await page.keyboard.press("End");
    assert.equal(
      await page.getAttribute('[data-testid="trend-slider"]', "aria-valuenow"),
      "2",
    );

    await page.screenshot({ path: screenshotPath("changes"), fullPage: true });

    // Recent changes: without the rights the note only; with them the core's own words.
    await page.evaluate(() => window.__kvq.set({ elevated: false }));
    await page.waitForSelector('[data-testid="recent-admin"]', {
      timeout: 10000,
    });
    assert.ok(
      (await page.textContent('[data-testid="recent-admin"]')).includes(
        text("en", "usn.admin"),
      ),
    );
    assert.equal(
      await page
        .locator('[data-testid="recent-changes"] [data-testid="admin-offer"]')
        .count(),
      0,
    );
    await page.evaluate(() => window.__kvq.set({ elevated: true }));
    // This drive keeps no change journal: the section says so plainly, not as a failure.
    await page.waitForSelector('[data-testid="recent-none"]', {
      timeout: 10000,
    });
    const said = await page.textContent('[data-testid="recent-none"]');
    const direct = await bridge.call("recent_changes");
    assert.equal(direct.ok, true, direct.error);
    assert.equal(direct.value.journal, false);
    assert.equal(said, text("en", "usn.none", { drive: direct.value.drive }));
    assert.equal(await page.locator('[data-testid="recent-error"]').count(), 0);
    const ink = await page.$eval('[data-testid="recent-none"]', (e) => getComputedStyle(e).color);
    const alarm = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--critical").trim());
    assert.notEqual(ink, alarm);

    const freshId = core.added.find((r) => r.path.endsWith("fresh.iso")).id;
    await page.click(
      '[data-testid="chg-section-added"] [data-testid="chg-on-map"]',
    );
    await page.waitForFunction(
      (id) => {
        const s = window.__kvq.state();
        return s.tab === "map" && s.selected === id;
      },
      freshId,
      { timeout: 10000 },
    );
    assert.deepEqual(app.problems, [], "the page reported errors");
  } catch (e) {
    await describeFailure(t, app, e);
    throw e;
  } finally {
    await app?.close();
    await bridge.stop();
  }
});
