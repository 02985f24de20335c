#!/usr/bin/env python3
"""A generated mixed tree (about 1 GiB by default) moved from a real disk to a private tmpfs and
back by kv_bench_move, beside `rsync -aS` + `sync` + `rm -rf` of the same tree, in one run.
With --sparse-gib G the tree also holds a virtual-disk image of G GiB with a twentieth of it
written, as VM images and databases are: the check reads only what is written.
Root only (the tmpfs is mounted for the run, in a mount namespace of the run's own, so it never
outlives it). Caches are dropped before each timed step. The tree goes under /tmp (KV_BENCH_DIR
to change it): folders of /var are protected from moving.

usage: bench/move_bench.py [--build DIR] [--mib N] [--sparse-gib G]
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
from tree_writer import sparse_file, write_file  # noqa: E402


def drop_caches():
    subprocess.run(["sync"], check=True)
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError:
        pass


def make_tree(root, mib):
    # A few large files, many middle-sized and many small ones, in nested folders.
    rnd = random.Random(7)
    budget = mib << 20
    shares = [(0.5, 64 << 20), (0.3, 1 << 20), (0.2, 16 << 10)]
    n = 0
    for share, size in shares:
        left = int(budget * share)
        while left > 0:
            s = min(left, max(1, int(size * rnd.uniform(0.5, 1.5))))
            write_file(os.path.join(root, f"d{n % 37}", f"e{n % 11}", f"f{n}.bin"),
                       os.urandom(min(s, 1 << 20)) * (s // (1 << 20)) + os.urandom(s % (1 << 20)))
            left -= s
            n += 1
    return n


def make_image(path, gib):
    # A twentieth written, in 64 MiB pieces spread over the image; the rest is holes.
    piece = os.urandom(64 << 20)
    pieces = max(1, (gib << 30) // 20 // len(piece))
    sparse_file(path, gib << 30, [(i * ((gib << 30) // pieces), piece) for i in range(pieces)])
    return pieces * (64 << 20)


def peer(src, dst):
    drop_caches()
    t0 = time.monotonic()
    subprocess.run(["rsync", "-aS", src + "/", dst + "/"], check=True)
    subprocess.run(["sync"], check=True)
    shutil.rmtree(src)
    return (time.monotonic() - t0) * 1000


def ours(args, env):
    drop_caches()
    run = subprocess.run(args, capture_output=True, text=True, env=env)
    steps = [l for l in run.stderr.splitlines() if l.endswith(("copy", "verify", "aside", "delete", "unlinked"))]
    print("   steps: " + "; ".join(s.strip() for s in steps))
    return json.loads(run.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--sparse-gib", type=int, default=0)
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("move_bench: needs root to mount its tmpfs")
    if not os.environ.get("KV_BENCH_OWN_MOUNTS"):
        # Again inside a private mount namespace, which takes its mounts with it however it ends.
        env = dict(os.environ, KV_BENCH_OWN_MOUNTS="1")
        sys.exit(subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv,
                                env=env).returncode)
    exe = os.path.join(a.build, "bench", "kv_bench_move")
    base = tempfile.mkdtemp(prefix="kv-move-bench-", dir=os.environ.get("KV_BENCH_DIR", "/tmp"))
    shm = os.path.join(base, "shm")
    os.makedirs(shm)
    written = 0
    if a.sparse_gib:
        written = ((a.sparse_gib << 30) // 20) >> 20
    room = (a.mib + written) * 2 + max(256, (a.mib + written) // 4)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={room}m", "none", shm], check=True)
    env = dict(os.environ, KORVANTEL_DATA_DIR=os.path.join(base, "data"))
    try:
        src = os.path.join(base, "disk", "Tree")
        files = make_tree(src, a.mib)
        print(f"tree: {files} files, {a.mib} MiB, {base} (disk) -> {shm} (tmpfs)")
        if a.sparse_gib:
            data = make_image(os.path.join(src, "vm.img"), a.sparse_gib)
            print(f"  and vm.img: {a.sparse_gib} GiB apparent, {data >> 20} MiB written")
        p_src, p_dst = os.path.join(base, "disk", "Peer"), os.path.join(shm, "Peer")
        shutil.copytree(src, p_src)
        peer_to = peer(p_src, p_dst)
        r_to = ours([exe, "move", src, os.path.join(shm, "Tree")], env)
        peer_back = peer(p_dst, p_src)
        r_back = ours([exe, "back", src], env)
        for name, r, p in (("to tmpfs", r_to, peer_to), ("back to disk", r_back, peer_back)):
            if not r["ok"]:
                print(f"{name}: failed: {r['message']}")
                continue
            print(f"{name:13} ours {r['ms']:8.0f} ms (copy {r['copyMs']:.0f}, check {r['verifyMs']:.0f})"
                  f"   rsync -aS + sync + rm -rf {p:8.0f} ms   ratio {r['ms'] / p:.2f}")
    finally:
        subprocess.run(["umount", "-l", shm])
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
