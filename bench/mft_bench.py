#!/usr/bin/env python3
"""The NTFS file-table scan beside the walk of the same mount, `gdu -n` and `ntfsls -R -l`.

usage: bench/mft_bench.py [--build DIR] [--nodes N] [--dir DIR] [--limit SECONDS]

An image of the generated tree shape (bench/gen_tree.h, N entries, 1,000,000 by default) is
written once through libntfs-3g (kv_bench_mft_image) into DIR (KV_BENCH_DIR, else /var/tmp) and
kept there for later runs. It is mounted with ntfs-3g; then, one run each, measured from outside
by kv_bench_measure (wall time, CPU time, peak memory): the file-table scan (kv_bench_mft mft),
our folder walk of the mount (kv_bench_mft walk), `gdu -n` of the mount, and, unmounted,
`ntfsls -R -l` of the image. Needs root. The two walks of the mount go through ntfs-3g's one
thread and can take very long on a deep tree, so each is stopped at --limit seconds (default
2400); a stopped one is shown as "> limit", and its ratio as an upper bound. The file-table scan
reads the disk directly, so it runs cold; before each of the others the image is read once into
the page cache, so that no walker pays the image's random reads for the one that ran before it.
ntfs-3g resolves every call by its full path from the root, so the generated tree's deep chain
costs a walk that reaches it time in the square of its depth; `gdu -n` stops where paths grow
past PATH_MAX and so counts fewer entries than the image holds.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_writer import sparse_file  # noqa: E402


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--dir", default=os.environ.get("KV_BENCH_DIR", "/var/tmp"))
    ap.add_argument("--limit", type=int, default=2400)
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/mft_bench.py: needs root (ntfs-3g mounts, raw reads)")
    bench = os.path.join(a.build, "bench")
    measure = os.path.join(bench, "kv_bench_measure")
    writer = os.path.join(bench, "kv_bench_mft_image")
    scan = os.path.join(bench, "kv_bench_mft")
    img = os.path.join(a.dir, f"kv-mft-{a.nodes}.img")
    if not os.path.exists(img):
        part = img + ".part"
        sparse_file(part, 16 << 30)
        run(["mkntfs", "-F", "-f", "-q", part], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run([writer, part, str(a.nodes)], stdout=subprocess.DEVNULL)
        os.rename(part, img)

    def measured(argv, limit=None):
        wrap = ["timeout", str(limit)] if limit else []
        out = subprocess.run([measure] + wrap + argv, capture_output=True, text=True, check=True).stdout
        r = json.loads(out)
        r["stopped"] = bool(limit) and r.get("exit", 0) == 124
        if r.get("exit", 0) != 0 and not r["stopped"]:
            sys.exit(f"bench/mft_bench.py: {argv[0]} failed")
        return r

    def warm():
        with open(img, "rb", buffering=0) as f:
            while f.read(8 << 20):
                pass

    mnt = tempfile.mkdtemp(prefix="kv-mft-mnt", dir=a.dir)
    rows = {}
    run(["ntfs-3g", img, mnt])
    try:
        rows["mft scan"] = measured([scan, "mft", mnt])
        warm()
        rows["walk (ours)"] = measured([scan, "walk", mnt], a.limit)
        warm()
        rows["gdu -n"] = measured(["gdu", "-n", mnt], a.limit)
    finally:
        run(["umount", mnt])
        os.rmdir(mnt)
    warm()
    rows["ntfsls -R -l"] = measured(["ntfsls", "-R", "-l", img])

    print(f"NTFS image of {a.nodes} entries: {img}")
    print(f"{'tool':<14} {'wall s':>9} {'cpu s':>9} {'peak MB':>9}")
    for name, r in rows.items():
        wall = f"> {r['wall']:.0f}" if r["stopped"] else f"{r['wall']:.2f}"
        print(f"{name:<14} {wall:>9} {r['cpu']:>9.2f} {r['maxrssKiB'] / 1024:>9.0f}")
    m = rows["mft scan"]["wall"]
    below = "< " if rows["gdu -n"]["stopped"] else ""
    print(f"mft / gdu: {below}{m / rows['gdu -n']['wall']:.4f} (target <= 0.05); "
          f"mft / ntfsls: {m / rows['ntfsls -R -l']['wall']:.3f} (target <= 0.2); "
          f"mft peak {rows['mft scan']['maxrssKiB'] / 1024:.0f} MB (target <= 256)")


if __name__ == "__main__":
    main()
