// A second drive for one bridge: a file-system image loop-mounted inside a private mount
// namespace that the bridge alone lives in, so no other test ever sees the extra mount. The test
// reaches the drive's files through /proc/<bridge pid>/root.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { privateFolders } from './bridge.mjs';

const MKFS = { ext4: ['mkfs.ext4', '-q', '-F'], btrfs: ['mkfs.btrfs', '-q', '-f'] };

// Why a drive of this kind cannot be had here (a missing capability), or null when it can. An
// installed mkfs that fails is no reason to skip: the test then fails where it makes its drive.
export function driveUnavailable(fsType) {
  if (process.getuid?.() !== 0) return 'needs root for a loop mount';
  const dirs = privateFolders();
  try {
    const d = makeDrive(dirs, fsType, 128);
    const r = spawnSync('unshare', ['-m', '--propagation', 'private', 'mount', '-o', 'loop', d.image, d.mount]);
    return r.status === 0 ? null : `cannot loop-mount ${fsType}: ${String(r.stderr).trim()}`;
  } catch (e) {
    return e.code === 'ENOENT' ? `${MKFS[fsType][0]} is not installed` : null;
  } finally {
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
}

// Makes the image and its mount point below the bridge's private folders.
export function makeDrive(dirs, fsType, mib) {
  const image = path.join(dirs.root, `drive-${fsType}.img`);
  const mount = path.join(dirs.root, `drive-${fsType}`);
  fs.closeSync(fs.openSync(image, 'w'));
  fs.truncateSync(image, mib * 1024 * 1024);
  const [cmd, ...args] = MKFS[fsType];
  execFileSync(cmd, [...args, image], { stdio: 'ignore' });
  fs.mkdirSync(mount);
  // The bridge's argv prefix: its own namespace, the drive mounted there, then the bridge itself.
  const wrap = ['unshare', '-m', '--propagation', 'private', 'sh', '-c', 'mount -o loop "$0" "$1" || exit 97; shift; exec "$@"', image, mount];
  return { image, mount, wrap };
}

// A path on the drive as the test process reaches it.
export const seen = (bridge, p) => path.join(`/proc/${bridge.pid}/root`, p);
