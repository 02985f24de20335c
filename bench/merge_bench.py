#!/usr/bin/env python3
"""The hard-link merge of the duplicate set's groups beside jdupes -rL and rdfind.

usage: bench/merge_bench.py [--build DIR] [--files N] [--keep DIR]

The duplicate benchmark's generator (bench/dupes_bench.py, same seed) writes the set once; the
true groups (equal content, distinct inodes) are taken from it. Then, in one run, each tool gets
a fresh copy of the set (cp -a, so the set's own hard links stay links) with the page cache warm:
our merge of the true groups (kv_bench_merge: keep the shortest path, full compare, one pass
over /proc per group for programs holding the files, link and rename, history record),
`jdupes -rLq` and `rdfind -makehardlinks true`. Neither peer looks for holders; the pass costs
tens of milliseconds on a desktop, once per group as each merge command makes it, and
dominates our time on a set of many small groups. After each tool the
true groups that became one inode are counted. The times and our ratio against jdupes are
printed. The peers search for the duplicates as well: our search is measured by
bench/dupes_bench.py, and the merge's time here is what comes after it.
"""
import argparse
import hashlib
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


def path_groups(root):
    """Groups of paths with equal content, one path per inode."""
    by_digest = {}
    for d, _, files in os.walk(root):
        for name in files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            if st.st_size == 0:
                continue
            with open(p, "rb") as f:
                h = hashlib.blake2b(f.read(), digest_size=16).digest()
            by_digest.setdefault((st.st_size, h), {}).setdefault(st.st_ino, os.path.relpath(p, root))
    return [sorted(v.values()) for v in by_digest.values() if len(v) > 1], by_digest


def merged_groups(root, groups):
    """How many groups are one inode after a tool ran."""
    return sum(len({os.lstat(os.path.join(root, p)).st_ino for p in g}) == 1 for g in groups)


def fresh_copy(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    subprocess.run(["cp", "-a", src, dst], check=True)
    # Written out first: on ext4 a rename over a file flushes the new name's unwritten data,
    # and an unlink of never-written blocks costs nothing, which would measure the disk instead.
    subprocess.run(["sync"], check=True)
    subprocess.run(["sh", "-c", f"find '{dst}' -type f -exec cat {{}} + > /dev/null"], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=6000)
    ap.add_argument("--keep")
    a = ap.parse_args()
    ours = os.path.join(a.build, "bench", "kv_bench_merge")
    if not os.path.exists(ours):
        sys.exit(f"merge_bench: {ours} is not built")
    base = a.keep or tempfile.mkdtemp(prefix="kv-merge-bench-", dir=dupes_bench.disk_base())
    root = os.path.join(base, "set")
    if not os.path.isdir(root):
        print(f"generating {a.files} files below {root} ...", flush=True)
        dupes_bench.generate(root, a.files, random.Random(20261227))
    groups, _ = path_groups(root)
    dup_names = sum(len(g) - 1 for g in groups)
    total = sum(os.lstat(os.path.join(d, n)).st_size for d, _, fs in os.walk(root) for n in fs)
    print(f"set: {a.files} files, {total / 2**30:.2f} GiB, {len(groups)} groups, "
          f"{dup_names} copies to merge", flush=True)
    work = os.path.join(base, "copy")
    env = dict(os.environ, KORVANTEL_DATA_DIR=os.path.join(base, "kvdata"))
    rows = {}

    fresh_copy(root, work)
    gfile = os.path.join(base, "groups.txt")
    with open(gfile, "w") as f:
        for g in groups:
            f.write("".join(os.path.join(work, p) + "\n" for p in g) + "\n")
    t = time.monotonic()
    r = subprocess.run([ours, work, gfile], capture_output=True, text=True, env=env)
    wall = time.monotonic() - t
    info = json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else {}
    rows["ours"] = (wall, merged_groups(work, groups) if r.returncode == 0 else 0, info.get("merged"))

    fresh_copy(root, work)
    t = time.monotonic()
    r = subprocess.run(["jdupes", "-rLq", work], capture_output=True, text=True)
    rows["jdupes -rL"] = (time.monotonic() - t, merged_groups(work, groups), None)

    fresh_copy(root, work)
    t = time.monotonic()
    r = subprocess.run(["rdfind", "-makehardlinks", "true", "-outputname",
                        os.path.join(base, "results.txt"), work], capture_output=True, text=True)
    rows["rdfind"] = (time.monotonic() - t, merged_groups(work, groups), None)

    for k, (secs, ok, merged) in rows.items():  # ok: groups that became one inode
        extra = f", {merged} merged" if merged is not None else ""
        print(f"{k:12} {secs:8.3f} s   {ok} of {len(groups)} groups one inode{extra}")
    print(f"ours / jdupes = {rows['ours'][0] / rows['jdupes -rL'][0]:.3f} (target <= 0.5)")
    print(f"ours / rdfind = {rows['ours'][0] / rows['rdfind'][0]:.3f}")
    if not a.keep:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
