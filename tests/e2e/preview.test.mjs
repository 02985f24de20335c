// The preview pane in Chromium against the real core: the first lines of a text file (its markup
// shown as text, nothing run), a picture, and a video's note without ffmpeg and its frame with it;
// a hostile picture name shows as text in the pane's head.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { waitFor } from './lib/bridge.mjs';
import { rowByName, scanFromHome, waitScanDone, withExplorer } from './lib/explorer.mjs';
import { allLoaded, clip, derive, injected, photo, watchForInjection } from './lib/media.mjs';

const HOSTILE_PIC = '<img src=x onerror=alert(1)>.png';
const NOTES = '<script>window.__hit = 1</script>\nsecond line\n';

function makeFiles(parent) {
  const root = path.join(parent, 'work');
  fs.mkdirSync(root, { recursive: true });
  fs.writeFileSync(path.join(root, 'notes.txt'), NOTES);
  photo(path.join(root, 'photo.png'), 3, '640x480');
  derive(path.join(root, 'photo.png'), path.join(root, HOSTILE_PIC), '-resize', '50%');
  clip(path.join(root, 'clip.mp4'), 'testsrc=duration=10:size=640x360:rate=25', '640:360', 1000);
  fs.mkdirSync(path.join(parent, 'no-tools'));
  return root;
}

async function select(bridge, page, name) {
  const row = await rowByName(bridge, 0, name);
  await page.click(`[data-testid="list-row"][data-id="${row.id}"]`);
  await waitFor(
    async () => (await page.textContent('[data-testid="pv-name"]').catch(() => null)) === name,
    10000,
    `${name} previewed`,
  );
  return row;
}

test('preview: text as text, a picture, a video note without ffmpeg and its frame with it', async (t) => {
  await withExplorer(
    t,
    { needs: ['start_scan', 'children', 'preview', 'preview_image'], tree: makeFiles },
    async ({ bridge, page, root }) => {
      const seen = await watchForInjection(page);
      const noTools = path.join(path.dirname(root), 'no-tools');
      await page.evaluate((d) => localStorage.setItem('kv-marlhoft.ffmpegDir', d), noTools);
      await scanFromHome(page, root);
      await waitScanDone(page);
      await page.waitForSelector('[data-testid="preview-panel"]');

      await select(bridge, page, 'notes.txt');
      assert.equal(await page.textContent('[data-testid="pv-text"]'), NOTES.replace(/\n$/, ''));
      assert.equal(await page.locator('[data-testid="pv-body"] script').count(), 0);

      await select(bridge, page, 'photo.png');
      await waitFor(() => allLoaded(page, '[data-testid="pv-image"]'), 10000, 'the picture drawn');

      const hostile = await select(bridge, page, HOSTILE_PIC);
      await waitFor(() => allLoaded(page, '[data-testid="pv-image"]'), 10000, 'the hostile-named picture drawn');
      assert.equal(await page.getAttribute('[data-testid="pv-image"]', 'alt'), HOSTILE_PIC);
      assert.ok(hostile.id > 0);

      const video = await select(bridge, page, 'clip.mp4');
      const without = (await bridge.call('preview', { id: video.id, ffmpegDir: noTools })).value;
      assert.ok(without.note, 'the core names what is missing');
      await page.waitForSelector('[data-testid="pv-note"]');
      assert.equal(await page.textContent('[data-testid="pv-note"]'), without.note);
      assert.equal(await page.locator('[data-testid="pv-image"]').count(), 0);

      // With the tools found along PATH the pane shows a frame and the clip's length and size.
      await page.evaluate(() => localStorage.removeItem('kv-marlhoft.ffmpegDir'));
      await select(bridge, page, 'notes.txt');
      await select(bridge, page, 'clip.mp4');
      await waitFor(() => allLoaded(page, '[data-testid="pv-image"]'), 30000, 'the video frame drawn');
      assert.match(await page.textContent('[data-testid="pv-video"]'), /0:10 · 640×360/);

      assert.deepEqual(await injected(page), { hit: null, strayImages: 0, scripts: 0 });
      assert.equal(seen.dialogs, 0);
    },
  );
});
