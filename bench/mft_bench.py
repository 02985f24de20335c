#!/usr/bin/env python3
"""The NTFS file-table scan beside the walk of the same mount, `gdu -n` and `ntfsls -R -l`.

usage: bench/mft_bench.py [--build DIR] [--nodes N] [--dir DIR]

An image of the generated tree shape (bench/gen_tree.h, N entries, 1,000,000 by default) is
written once through libntfs-3g (kv_bench_mft_image) into DIR (KV_BENCH_DIR, else /var/tmp) and
kept there for later runs. It is mounted with ntfs-3g; then, one run each, measured from outside
by kv_bench_measure (wall time, CPU time, peak memory): the file-table scan (kv_bench_mft mft),
our folder walk of the mount (kv_bench_mft walk), `gdu -n` of the mount, and, unmounted,
`ntfsls -R -l` of the image. Needs root.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--dir", default=os.environ.get("KV_BENCH_DIR", "/var/tmp"))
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
        run(["truncate", "-s", "16G", part])
        run(["mkntfs", "-F", "-f", "-q", part], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run([writer, part, str(a.nodes)], stdout=subprocess.DEVNULL)
        os.rename(part, img)

    def measured(argv):
        out = subprocess.run([measure] + argv, capture_output=True, text=True, check=True).stdout
        r = json.loads(out)
        if r.get("exit", 0) != 0:
            sys.exit(f"bench/mft_bench.py: {argv[0]} failed")
        return r

    mnt = tempfile.mkdtemp(prefix="kv-mft-mnt", dir=a.dir)
    rows = {}
    run(["ntfs-3g", img, mnt])
    try:
        rows["mft scan"] = measured([scan, "mft", mnt])
        rows["walk (ours)"] = measured([scan, "walk", mnt])
        rows["gdu -n"] = measured(["gdu", "-n", mnt])
    finally:
        run(["umount", mnt])
        os.rmdir(mnt)
    rows["ntfsls -R -l"] = measured(["ntfsls", "-R", "-l", img])

    print(f"NTFS image of {a.nodes} entries: {img}")
    print(f"{'tool':<14} {'wall s':>9} {'cpu s':>9} {'peak MB':>9}")
    for name, r in rows.items():
        print(f"{name:<14} {r['wall']:>9.2f} {r['cpu']:>9.2f} {r['maxrssKiB'] / 1024:>9.0f}")
    m = rows["mft scan"]["wall"]
    print(f"mft / gdu: {m / rows['gdu -n']['wall']:.3f} (target <= 0.05); "
          f"mft / ntfsls: {m / rows['ntfsls -R -l']['wall']:.3f} (target <= 0.2); "
          f"mft peak {rows['mft scan']['maxrssKiB'] / 1024:.0f} MB (target <= 256)")


if __name__ == "__main__":
    main()
