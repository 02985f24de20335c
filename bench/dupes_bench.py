#!/usr/bin/env python3
"""The duplicate-file search beside jdupes, rdfind and rmlint over one reproducible set.

usage: bench/dupes_bench.py [--build DIR] [--files N] [--runs R] [--keep DIR] [--make-dupes SCRIPT]

The generator (seeded) writes about N files (default 20,000; a few GB) on a real disk: unique
files, groups of copies of many sizes, and the traps (same size other content; same first and
last 64 KiB with another middle; 131,073-byte files that differ at byte 65,536; second hard
links; empty files), and keeps the truth: the sets of distinct files (inodes) with equal content.
Each round, with the page cache warm, runs our scan and search in one process cold (our hash
cache removed) and warm (kept), and `jdupes -r -q`, `rdfind -dryrun true` and `rmlint -T df -L`
over the same folder. Every tool's groups are mapped to inodes and checked against the truth.
Medians of the rounds are printed with our ratios against jdupes.

With --make-dupes, the set is the one that script writes (../shared/bench/make-dupes.sh: exact
copies, trap families that differ in one byte, same-size unique files) and the truth is its own
truth file (OUT.truth.json, relative paths per group), checked the same way.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_writer import folder, write_file  # noqa: E402

KIB = 1024
MIB = 1 << 20


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def disk_base():
    for cand in [os.environ.get("KV_BENCH_DIR"), os.environ.get("TMPDIR"), "/var/tmp", os.getcwd()]:
        if cand and os.path.isdir(cand) and fs_type(cand) not in {"tmpfs", "ramfs"}:
            return cand
    sys.exit("dupes_bench: no folder on a real disk found (set KV_BENCH_DIR)")


def generate(root, n_files, rng):
    folders = [os.path.join(root, f"d{i:03}", f"s{i % 7}") for i in range(200)]
    for f in folders:
        folder(f)
    count = [0]

    def place():
        count[0] += 1
        return os.path.join(rng.choice(folders), f"f{count[0]:06}.bin")

    sizes = [1 * KIB, 4 * KIB, 30 * KIB, 100 * KIB, 131072, 131073, 300 * KIB, 1 * MIB, 4 * MIB, 20 * MIB]
    weights = [20, 20, 20, 15, 2, 2, 10, 6, 4, 1]
    # Copies: groups of 2 to 4.
    while count[0] < n_files * 0.35:
        size = rng.choices(sizes, weights)[0]
        data = rng.randbytes(size)
        for _ in range(rng.randint(2, 4)):
            write_file(place(), data)
    # Traps.
    for _ in range(40):
        size = rng.choice([4 * KIB, 300 * KIB])
        write_file(place(), rng.randbytes(size))
        write_file(place(), rng.randbytes(size))
    for _ in range(20):
        data = bytearray(rng.randbytes(600 * KIB))
        write_file(place(), bytes(data))
        data[300 * KIB] ^= 1
        write_file(place(), bytes(data))
    for _ in range(20):
        data = bytearray(rng.randbytes(131073))
        write_file(place(), bytes(data))
        data[65536] ^= 1
        write_file(place(), bytes(data))
    for i in range(60):
        data = rng.randbytes(rng.choice([8 * KIB, 400 * KIB]))
        a = place()
        write_file(a, data)
        os.link(a, place())
        if i % 2 == 0:
            write_file(place(), data)
    for _ in range(100):
        write_file(place(), b"")
    # Unique files for the rest.
    while count[0] < n_files:
        write_file(place(), rng.randbytes(rng.choices(sizes[:7], weights[:7])[0]))


def truth_of(root):
    by_digest = {}
    for d, _, files in os.walk(root):
        for name in files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            if st.st_size == 0:
                continue
            with open(p, "rb") as f:
                h = hashlib.blake2b(f.read(), digest_size=16).digest()
            by_digest.setdefault((st.st_size, h), set()).add(st.st_ino)
    return {frozenset(s) for s in by_digest.values() if len(s) > 1}


def truth_of_file(root, path):
    """The groups of a truth file ({"groups": [[size, [relpath, ...]], ...]}) as sets of inodes."""
    with open(path) as f:
        groups = json.load(f)["groups"]
    return {frozenset(os.lstat(os.path.join(root, rel)).st_ino for rel in rels) for _, rels in groups}


def groups_from_blank_separated(text):
    groups, cur = set(), set()
    for line in text.split("\n"):
        if not line:
            if len(cur) > 1:
                groups.add(frozenset(cur))
            cur = set()
        elif os.path.exists(line):
            cur.add(os.lstat(line).st_ino)
    if len(cur) > 1:
        groups.add(frozenset(cur))
    return groups


def groups_from_rdfind(path):
    by_id = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.split(None, 7)
            by_id.setdefault(parts[1].lstrip("-"), set()).add(int(parts[5]))
    return {frozenset(s) for s in by_id.values() if len(s) > 1}


def timed(cmd, **kw):
    t = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    return time.monotonic() - t, r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep")
    ap.add_argument("--make-dupes")
    a = ap.parse_args()
    ours = os.path.join(a.build, "bench", "kv_bench_dupes")
    if not os.path.exists(ours):
        sys.exit(f"dupes_bench: {ours} is not built")
    base = a.keep or tempfile.mkdtemp(prefix="kv-dupes-bench-", dir=disk_base())
    root = os.path.join(base, "set")
    if a.make_dupes:
        if not os.path.isdir(root):
            print(f"writing the set of {a.make_dupes} ({a.files} files) below {root} ...", flush=True)
            subprocess.run(["bash", a.make_dupes, root, str(a.files)], check=True, stdout=subprocess.DEVNULL)
        truth = truth_of_file(root, root + ".truth.json")
    else:
        if not os.path.isdir(root):
            print(f"generating {a.files} files below {root} ...", flush=True)
            generate(root, a.files, random.Random(20261227))
        truth = truth_of(root)
    total = sum(os.lstat(os.path.join(d, n)).st_size for d, _, fs in os.walk(root) for n in fs)
    print(f"set: {a.files} files, {total / 2**30:.2f} GiB, {len(truth)} true groups", flush=True)
    data = os.path.join(base, "kvdata")
    env = dict(os.environ, KORVANTEL_DATA_DIR=data)
    work = os.path.join(base, "work")
    os.makedirs(work, exist_ok=True)
    # Warm the page cache once: every tool then reads from memory.
    subprocess.run(["sh", "-c", f"find '{root}' -type f -exec cat {{}} + > /dev/null"])
    rows = {k: [] for k in ["ours-cold", "ours-warm", "jdupes", "rdfind", "rmlint"]}
    ok = {k: True for k in rows}
    read_warm = []
    for _ in range(a.runs):
        shutil.rmtree(data, ignore_errors=True)
        for kind in ["ours-cold", "ours-warm"]:
            out = os.path.join(work, "ours.txt")
            secs, r = timed([ours, root, out], env=env)
            info = json.loads(r.stdout.strip().splitlines()[-1])
            rows[kind].append(secs)
            if kind == "ours-warm":
                read_warm.append(info["readBytes"])
            ok[kind] &= groups_from_blank_separated(open(out).read()) == truth
        secs, r = timed(["jdupes", "-r", "-q", root])
        rows["jdupes"].append(secs)
        ok["jdupes"] &= groups_from_blank_separated(r.stdout) == truth
        res = os.path.join(work, "results.txt")
        secs, r = timed(["rdfind", "-dryrun", "true", "-outputname", res, root])
        rows["rdfind"].append(secs)
        ok["rdfind"] &= groups_from_rdfind(res) == truth
        secs, r = timed(["rmlint", "-T", "df", "-L", "-o", "fdupes:stdout", root], cwd=work)
        rows["rmlint"].append(secs)
        ok["rmlint"] &= groups_from_blank_separated(r.stdout) == truth
    med = {k: statistics.median(v) for k, v in rows.items()}
    for k in rows:
        print(f"{k:10} {med[k]:8.3f} s   groups {'= truth' if ok[k] else 'DIFFER from truth'}")
    print(f"cold / jdupes = {med['ours-cold'] / med['jdupes']:.3f} (target <= 0.6)")
    print(f"warm / jdupes = {med['ours-warm'] / med['jdupes']:.3f} (target <= 0.1), "
          f"warm run read {max(read_warm)} bytes")
    if not a.keep:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
