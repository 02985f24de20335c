// Folder trees for the explorer tests, made below a test's own temporary folder. Sizes, counts,
// names and times all differ, so that every sort key gives its own order.
import fs from 'node:fs';
import path from 'node:path';

const DAY = 86400;
const BASE = Date.UTC(2024, 0, 15) / 1000;

function file(p, size, mtime) {
  fs.writeFileSync(p, Buffer.alloc(size, 0x61));
  fs.utimesSync(p, mtime, mtime);
}

// root/
//   Archive/   4 files, 1 folder    (large)
//   beta/      2 files              (middle)
//   cache/     6 small files, 2 folders
//   zeta.txt, alpha.bin, Mid.log    (loose files)
export function makeTree(parent) {
  const root = path.join(parent, 'fixture');
  const layout = {
    Archive: { files: [400_000, 300_000, 200_000, 100_000], sub: { old: [50_000] }, mtime: BASE - 30 * DAY },
    beta: { files: [250_000, 90_000], sub: {}, mtime: BASE - 2 * DAY },
    cache: { files: [1_000, 2_000, 3_000, 4_000, 5_000, 6_000], sub: { a: [700], b: [800, 900] }, mtime: BASE - 400 * DAY },
  };
  fs.mkdirSync(root);
  let t = BASE - 1000 * DAY;
  for (const [name, spec] of Object.entries(layout)) {
    const dir = path.join(root, name);
    fs.mkdirSync(dir);
    spec.files.forEach((size, i) => file(path.join(dir, `f${i}.dat`), size, (t += DAY)));
    for (const [sub, sizes] of Object.entries(spec.sub)) {
      const sd = path.join(dir, sub);
      fs.mkdirSync(sd);
      sizes.forEach((size, i) => file(path.join(sd, `s${i}.dat`), size, (t += DAY)));
      fs.utimesSync(sd, (t += DAY), t);
    }
    fs.utimesSync(dir, spec.mtime, spec.mtime);
  }
  file(path.join(root, 'zeta.txt'), 150_000, BASE - 5 * DAY);
  file(path.join(root, 'alpha.bin'), 20_000, BASE - 1 * DAY);
  file(path.join(root, 'Mid.log'), 70_000, BASE - 90 * DAY);
  fs.utimesSync(root, BASE, BASE);
  return root;
}

// A folder holding n small files of distinct sizes (1 to n bytes, cycling), named so that
// their name order is not their size order.
export function makeManyFiles(parent, name, n) {
  const dir = path.join(parent, name);
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < n; i++) {
    const id = String((i * 7919) % n).padStart(6, '0');
    fs.writeFileSync(path.join(dir, `file-${id}.txt`), 'x'.repeat((i % 97) + 1));
  }
  return dir;
}
