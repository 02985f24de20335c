// Similar pictures and videos in Chromium against the real core, on pictures made by ImageMagick
// and clips made by ffmpeg: a picture with a resized copy and a smaller PNG copy found as one group,
// numbered frames set apart as a sequence, thumbnails drawn, the likeness slider regrouping under its
// note, the sharpest copy kept by the auto-tick rule and the others put into the basket; over 100
// ticked copies ask first; without ffmpeg the set-up panel, with it five frames per clip. Hostile
// file names show as text and nothing they spell runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { text } from './lib/app.mjs';
import { waitFor } from './lib/bridge.mjs';
import { scanFromHome, storeState, waitScanDone, withExplorer } from './lib/explorer.mjs';
import { allLoaded, clip, derive, injected, photo, slide, watchForInjection } from './lib/media.mjs';

const HOSTILE_PIC = '<img src=x onerror=alert(1)>.png';
const PICTURES = ['start_scan', 'sim_images_start', 'sim_images_status', 'sim_thumb', 'kept_among'];
const VIDEOS = ['start_scan', 'sim_video_tools', 'sim_videos_start', 'sim_videos_status', 'sim_video_frame'];

async function openFinder(page, sub) {
  await page.click('[data-testid="tab-dupes"]');
  await page.click(`[data-testid="dp-sub-${sub}"]`);
}

const cardIds = (page, sel = '[data-testid="sim-card"]') =>
  page.$$eval(sel, (cards) => cards.map((c) => Number(c.dataset.id)).sort((a, b) => a - b));

// What the page should draw of a result: the first 8 (pictures) or 6 (videos) of each of the first 30 groups.
const drawnIds = (result, perGroup) =>
  result.groups
    .slice(0, 30)
    .flatMap((g) => g.slice(0, perGroup).map((it) => it.id))
    .sort((a, b) => a - b);

async function status(bridge, cmd, threshold) {
  const r = await bridge.call(cmd, { threshold });
  assert.equal(r.ok, true, r.error);
  return r.value;
}

function makePictures(parent) {
  const root = path.join(parent, 'work');
  const pics = path.join(root, 'pics');
  photo(path.join(pics, 'sunset.png'), 7);
  derive(
    path.join(pics, 'sunset.png'),
    path.join(pics, 'small', 'sunset-small.jpg'),
    '-resize',
    '75%',
    '-quality',
    '92',
  );
  derive(path.join(pics, 'sunset.png'), path.join(pics, HOSTILE_PIC), '-resize', '90%');
  photo(path.join(root, 'other', 'mountain.jpg'), 99);
  for (let i = 1; i <= 6; i++)
    photo(path.join(root, 'anim', `frame_${String(i).padStart(4, '0')}.png`), 200 + i, '500x400');
  return root;
}

test('similar pictures: found, sequences apart, thumbnails, regrouped by the slider, auto-ticked and put in the basket', async (t) => {
  await withExplorer(t, { needs: PICTURES, tree: makePictures }, async ({ bridge, page, root }) => {
    const seen = await watchForInjection(page);
    await scanFromHome(page, root);
    await waitScanDone(page);
    await openFinder(page, 'images');
    await page.waitForSelector('[data-testid="si-empty"]');
    await page.click('[data-testid="si-start"]');
    await page.waitForSelector('[data-testid="sim-result"]', { timeout: 60000 });

    const at4 = (await status(bridge, 'sim_images_status', 4)).result;
    assert.equal(at4.totalGroups, 1, 'one group: the sunset and its two copies; the mountain is alone');
    const group = at4.groups[0];
    const byName = new Map(group.map((it) => [it.name, it]));
    assert.deepEqual([...byName.keys()].sort(), [HOSTILE_PIC, 'sunset-small.jpg', 'sunset.png'].sort());
    assert.deepEqual(await cardIds(page), drawnIds(at4, 8));

    // The hostile name is the card's text; nothing it spells exists on the page.
    const names = await page.$$eval('[data-testid="sim-name"]', (els) => els.map((e) => e.textContent));
    assert.ok(names.includes(HOSTILE_PIC), 'the name shows as it is');

    await waitFor(
      async () =>
        (await page.locator('[data-testid="sim-card"] img').count()) === group.length &&
        (await allLoaded(page, '[data-testid="sim-card"] img')),
      15000,
      'thumbnails drawn',
    );

    // Numbered frames are one sequence, never in a group, never ticked.
    await page.click('[data-testid="sim-seqs-toggle"]');
    assert.equal(await page.textContent('[data-testid="sim-seq-pattern"]'), 'frame_….png × 6');
    assert.ok(!group.some((it) => it.name.startsWith('frame_')));

    // Resolution keeps the full-size original and ticks both smaller copies.
    await page.click('[data-testid="sim-rule-resolution"]');
    const ticked = await cardIds(page, '[data-testid="sim-card"].ticked');
    assert.deepEqual(
      ticked,
      [byName.get(HOSTILE_PIC).id, byName.get('sunset-small.jpg').id].sort((a, b) => a - b),
    );
    await page.click('[data-testid="sim-add-checked"]');
    await waitFor(async () => (await storeState(page)).basket.length === 2, 10000, 'both copies in the basket');
    assert.deepEqual(
      [...(await storeState(page)).basket].sort((a, b) => a - b),
      ticked,
    );
    assert.equal(await page.locator('[data-testid="confirm-many"]').count(), 0, 'two items need no confirmation');

    // The slider regroups: the old result stays under the note until the new grouping arrives.
    await page.evaluate(() => {
      window.__regroupSeen = false;
      new MutationObserver(() => {
        if (
          document.querySelector('[data-testid="sim-regroup"]') &&
          document.querySelector('[data-testid="sim-result"]')
        )
          window.__regroupSeen = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await slide(page, '[data-testid="sim-likeness"]', 12);
    const at12 = (await status(bridge, 'sim_images_status', 12)).result;
    await waitFor(
      async () =>
        (await page.locator('[data-testid="sim-regroup"]').count()) === 0 &&
        (await page.evaluate(() => window.__regroupSeen)),
      10000,
      'the regroup note came and went',
    );
    assert.deepEqual(await cardIds(page), drawnIds(at12, 8));
    assert.equal(await page.locator('[data-testid="sim-card"].ticked').count(), 0, 'a new result clears the ticks');

    assert.deepEqual(await injected(page), { hit: null, strayImages: 0, scripts: 0 });
    assert.equal(seen.dialogs, 0, 'no alert ran');
  });
});

// Two pictures with 52 copies each, one copy per folder, so no name forms a sequence.
function makeManyCopies(parent) {
  const root = path.join(parent, 'many');
  for (const [base, seed] of [
    ['lake', 11],
    ['field', 12],
  ]) {
    const first = path.join(root, `${base}-0`, `${base}.jpg`);
    photo(first, seed, '800x600');
    for (let i = 1; i < 52; i++) {
      const dir = path.join(root, `${base}-${i}`);
      fs.mkdirSync(dir, { recursive: true });
      fs.copyFileSync(first, path.join(dir, `${base}.jpg`));
    }
  }
  return root;
}

test('similar pictures: more than 100 ticked copies ask first, and the confirmation puts them all in the basket', async (t) => {
  await withExplorer(t, { needs: PICTURES, tree: makeManyCopies }, async ({ bridge, page, root }) => {
    await scanFromHome(page, root);
    await waitScanDone(page);
    await openFinder(page, 'images');
    await page.click('[data-testid="si-start"]');
    await page.waitForSelector('[data-testid="sim-tickrow"]', { timeout: 60000 });
    const at4 = (await status(bridge, 'sim_images_status', 4)).result;
    assert.equal(at4.totalGroups, 2);

    await page.click('[data-testid="sim-rule-largest"]');
    const addText = await page.textContent('[data-testid="sim-add-checked"]');
    assert.ok(addText.startsWith(text('en', 'dp.addChecked', { count: 102, size: '' }).split('(')[0]), addText);
    await page.click('[data-testid="sim-add-checked"]');
    await page.waitForSelector('[data-testid="confirm-many"]');
    assert.equal(
      await page.evaluate(() => document.activeElement?.dataset.testid),
      'many-back',
      'the harmless button has the focus',
    );
    assert.equal((await storeState(page)).basket.length, 0, 'nothing added before the answer');
    await page.click('[data-testid="many-confirm"]');
    await waitFor(async () => (await storeState(page)).basket.length === 102, 15000, '102 copies in the basket');
    const basket = new Set((await storeState(page)).basket);
    assert.equal(at4.groups.flat().filter((it) => !basket.has(it.id)).length, 2, 'one copy of each picture stays out');
  });
});

function makeClips(parent) {
  const root = path.join(parent, 'clips');
  clip(path.join(root, 'clip.mp4'), 'testsrc=duration=10:size=640x360:rate=25', '640:360', 2000);
  clip(path.join(root, 'small', 'clip-small.mkv'), path.join(root, 'clip.mp4'), '320:180', 1200);
  clip(path.join(root, 'other', 'fractal.mp4'), 'mandelbrot=size=640x360:rate=25', '640:360', 2000);
  fs.mkdirSync(path.join(root, 'odd'));
  fs.copyFileSync(path.join(root, 'clip.mp4'), path.join(root, 'odd', '$(touch x).mp4'));
  fs.copyFileSync(path.join(root, 'small', 'clip-small.mkv'), path.join(root, 'odd', '-i.mkv'));
  return root;
}

test('similar videos: without ffmpeg the set-up panel, and a chosen folder holding it opens the finder', async (t) => {
  const tree = (parent) => {
    fs.mkdirSync(path.join(parent, 'no-tools'));
    fs.mkdirSync(path.join(parent, 'work'));
    fs.writeFileSync(path.join(parent, 'work', 'a.txt'), 'a');
    return path.join(parent, 'work');
  };
  await withExplorer(t, { needs: ['start_scan', 'sim_video_tools'], tree }, async ({ bridge, page, root }) => {
    const noTools = path.join(path.dirname(root), 'no-tools');
    await page.evaluate((d) => localStorage.setItem('kv-marlhoft.ffmpegDir', d), noTools);
    await scanFromHome(page, root);
    await waitScanDone(page);
    await openFinder(page, 'videos');
    await page.waitForSelector('[data-testid="ff-setup"]');
    assert.equal(await page.textContent('[data-testid="ff-dir-none"]'), text('en', 'ff.dirNone', { dir: noTools }));
    assert.equal(await page.locator('[data-testid="sv-start"]').count(), 0);

    // Checking again with nothing changed still finds nothing.
    await page.click('[data-testid="ff-recheck"]');
    await page.waitForSelector('[data-testid="ff-setup"]');

    const tools = (await bridge.call('sim_video_tools', { dir: null })).value;
    assert.ok(tools?.ffmpeg, 'ffmpeg is on PATH for this test');
    await bridge.queueDialog('open', path.dirname(tools.ffmpeg));
    await page.click('[data-testid="ff-pick"]');
    await page.waitForSelector('[data-testid="sv-start"]');
    assert.equal(await page.getAttribute('[data-testid="sv-note"]', 'title'), tools.ffmpeg);
    assert.equal(await page.evaluate(() => localStorage.getItem('kv-marlhoft.ffmpegDir')), path.dirname(tools.ffmpeg));
  });
});

test('similar videos: a clip, its smaller copy and two odd names in one group with five frames each', async (t) => {
  // A name that a shell would run makes a file named x in the core's or the tool's working folder.
  const stray = [path.join(process.cwd(), 'x')].filter((p) => !fs.existsSync(p));
  await withExplorer(t, { needs: VIDEOS, tree: makeClips }, async ({ bridge, page, root }) => {
    const seen = await watchForInjection(page);
    await scanFromHome(page, root);
    await waitScanDone(page);
    await openFinder(page, 'videos');
    await page.click('[data-testid="sv-start"]');
    await page.waitForSelector('[data-testid="sim-result"]', { timeout: 120000 });
    const at14 = (await status(bridge, 'sim_videos_status', 14)).result;
    assert.equal(at14.totalGroups, 1, 'the fractal is alone');
    const names = at14.groups[0].map((it) => it.name).sort();
    assert.deepEqual(names, ['$(touch x).mp4', '-i.mkv', 'clip-small.mkv', 'clip.mp4'].sort());
    assert.deepEqual(await cardIds(page), drawnIds(at14, 6));

    const shown = await page.$$eval('[data-testid="sim-name"]', (els) => els.map((e) => e.textContent).sort());
    assert.deepEqual(shown, names);
    assert.equal(await page.locator('[data-testid="sim-card"] [data-testid="sim-frame"]').count(), 4 * 5);
    // Frames load as their card scrolls into view.
    const cards = page.locator('[data-testid="sim-card"]');
    for (let i = 0; i < (await cards.count()); i++) await cards.nth(i).scrollIntoViewIfNeeded();
    const frames = '[data-testid="sim-frame"] img';
    await waitFor(
      async () => (await page.locator(frames).count()) === 20 && (await allLoaded(page, frames)),
      60000,
      'five frames per clip',
    );
    assert.equal(await page.locator('[data-testid="sim-no-preview"]').count(), 0);

    // The sharpest rule keeps one of the two full-size copies and ticks the other three.
    await page.click('[data-testid="sim-rule-resolution"]');
    const ticked = new Set(await cardIds(page, '[data-testid="sim-card"].ticked'));
    const kept = at14.groups[0].filter((it) => !ticked.has(it.id));
    assert.equal(kept.length, 1);
    assert.equal(kept[0].width, 640);

    assert.deepEqual(await injected(page), { hit: null, strayImages: 0, scripts: 0 });
    assert.equal(seen.dialogs, 0);
    for (const p of [...stray, path.join(root, 'odd', 'x'), path.join(root, 'x')])
      assert.ok(!fs.existsSync(p), `${p} was made`);
  });
});
