#!/usr/bin/env python3
"""Compressing a folder on a btrfs image and uncompressing it again (kv_bench_compress, the
command's worker), beside `btrfs filesystem defragment -r -czlib` of the same data (zlib is what
our defragment asks the kernel for), in one run. Root only: the image is loop-mounted in a mount
namespace of this script's own, so nothing else sees it and it goes when the script ends. The
set: text that compresses to about a third, incompressible data, and a sparse disk image with a
little data; written afresh and synced before each tool, caches dropped. Reported: wall times,
`compsize` disk usage after each step, and our time over the peer's.

usage: bench/compress_bench.py [--build DIR] [--mib N]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dupes_bench  # noqa: E402
from tree_writer import folder, sparse_file, write_file  # noqa: E402
from move_bench import drop_caches  # noqa: E402


def write_set(root, mib):
    shutil.rmtree(root, ignore_errors=True)
    rnd = random.Random(11)
    words = ["".join(rnd.choice("abcdefghij") for _ in range(rnd.randint(3, 9))) for _ in range(3000)]
    chunk = " ".join(rnd.choice(words) for _ in range(300000)).encode()[: 1 << 20]
    text_mib, noise_mib = mib * 3 // 4, mib // 4
    for i in range(text_mib // 4):
        write_file(os.path.join(root, "text", f"d{i % 8}", f"t{i}.txt"),
                   chunks=(chunk[k * 997:] + chunk[: k * 997] for k in range(4)))
    folder(os.path.join(root, "noise"))
    for i in range(noise_mib // 8):
        write_file(os.path.join(root, "noise", f"n{i}.bin"), os.urandom(8 << 20))
    sparse_file(os.path.join(root, "vm.img"), 4 << 30, [(1 << 30, chunk * 16)])
    subprocess.run(["sync"], check=True)


def disk_usage(root):
    out = subprocess.run(["compsize", "-b", root], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("TOTAL"):
            return int(line.split()[2])
    return 0


def timed(args):
    drop_caches()
    t = time.monotonic()
    r = subprocess.run(args, capture_output=True, text=True)
    subprocess.run(["sync"], check=True)
    secs = time.monotonic() - t
    if r.returncode != 0:
        sys.exit(f"compress_bench: {' '.join(args)} failed: {r.stderr.strip()}")
    return secs, r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--mib", type=int, default=1024)
    a = ap.parse_args()
    ours = os.path.abspath(os.path.join(a.build, "bench", "kv_bench_compress"))
    if not os.path.exists(ours):
        sys.exit(f"compress_bench: {ours} is not built")
    if os.geteuid() != 0:
        sys.exit("compress_bench: needs root for the loop mount")
    if os.environ.get("KV_COMPRESS_BENCH_NS") != "1":
        env = dict(os.environ, KV_COMPRESS_BENCH_NS="1")
        cmd = ["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv]
        sys.exit(subprocess.run(cmd, env=env).returncode)
    base = tempfile.mkdtemp(prefix="kv-compress-bench-", dir=dupes_bench.disk_base())
    img, mnt = os.path.join(base, "btrfs.img"), os.path.join(base, "mnt")
    os.makedirs(mnt)
    try:
        sparse_file(img, (a.mib * 3 + 1024) << 20)
        subprocess.run(["mkfs.btrfs", "-q", "-f", img], check=True, capture_output=True)
        subprocess.run(["mount", "-o", "loop", img, mnt], check=True)
        data = os.path.join(mnt, "data")
        rows = []
        write_set(data, a.mib)
        before = disk_usage(data)
        secs, out = timed([ours, data, "on"])
        info = json.loads(out.strip().splitlines()[-1])
        rows.append(("ours on", secs, disk_usage(data), info["allocBefore"], info["allocAfter"]))
        secs, out = timed([ours, data, "off"])
        info = json.loads(out.strip().splitlines()[-1])
        rows.append(("ours off", secs, disk_usage(data), info["allocBefore"], info["allocAfter"]))
        write_set(data, a.mib)
        secs, _ = timed(["btrfs", "filesystem", "defragment", "-r", "-czlib", data])
        rows.append(("btrfs -czlib", secs, disk_usage(data), None, None))
        print(f"set: {a.mib} MiB written, {before / 2**20:.1f} MiB on disk (compsize)")
        for name, secs, disk, b, af in rows:
            ours_says = f", we measured {b / 2**20:.1f} -> {af / 2**20:.1f} MiB" if b is not None else ""
            print(f"{name:14} {secs:8.3f} s   {disk / 2**20:8.1f} MiB on disk{ours_says}")
        print(f"ours on / btrfs -czlib = {rows[0][1] / rows[2][1]:.3f}")
    finally:
        subprocess.run(["umount", mnt], capture_output=True)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
