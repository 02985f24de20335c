#!/usr/bin/env python3
"""The damaged-file check beside the tools a user would run instead, over the same files.

usage: bench/damaged_bench.py [--build DIR] [--gb G] [--runs R] [--keep DIR]

A corpus of about G GiB (default 2) of JPEG and PNG pictures made by ImageMagick and of ZIP
archives made by Python's zipfile is written to a folder on a real disk, a few percent of the
files cut off or with flipped bytes. Each round runs kv_bench_damaged over the folder and
`jpeginfo -c`, `pngcheck -q` and `unzip -tqq` over the same files; when the page cache can be
dropped (root, and a kernel that allows it) it is dropped before every tool, so each reads from
the disk. Medians of the rounds are printed with the ratio of our time to the peers' sum.
"""
import argparse
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_writer import folder, write_file  # noqa: E402

MIB = 1 << 20
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def disk_base():
    for cand in [os.environ.get("KV_BENCH_DIR"), os.environ.get("TMPDIR"), "/var/tmp", os.getcwd()]:
        if cand and os.path.isdir(cand) and fs_type(cand) not in {"tmpfs", "ramfs"}:
            return cand
    sys.exit("damaged_bench: no folder on a real disk found (set KV_BENCH_DIR)")


def damage(path, rng):
    data = bytearray(open(path, "rb").read())
    if rng.random() < 0.5:
        data = data[: len(data) * 2 // 3]
    else:
        for _ in range(4):
            i = rng.randrange(len(data) // 4, len(data))
            data[i] ^= 0x5A
    write_file(path, data)


def make_corpus(root, gib):
    rng = random.Random(2026)
    budget = {"jpg": 0.40, "png": 0.30, "zip": 0.30}
    total = gib * 1024 * MIB
    bases = os.path.join(root, "bases")
    folder(bases)
    made = {"jpg": [], "png": []}
    for i, (w, h) in enumerate([(4000, 3000), (3000, 2000), (2400, 1600), (1600, 1200)]):
        for ext in ("jpg", "png"):
            out = os.path.join(bases, f"b{i}.{ext}")
            subprocess.run([CONVERT, "-size", f"{w}x{h}", "-seed", str(i + 1), "plasma:fractal",
                            "-quality", "92", out], check=True)
            made[ext].append(out)
    counts = {}
    for ext in ("jpg", "png"):
        have, n = 0, 0
        into = folder(os.path.join(root, ext))
        while have < budget[ext] * total:
            src = made[ext][n % len(made[ext])]
            dst = os.path.join(into, f"p{n:05d}.{ext}")
            shutil.copyfile(src, dst)
            if rng.random() < 0.04:
                damage(dst, rng)
            have += os.path.getsize(dst)
            n += 1
        counts[ext] = n
    into = folder(os.path.join(root, "zip"))
    have, n = 0, 0
    while have < budget["zip"] * total:
        dst = os.path.join(into, f"a{n:05d}.zip")
        with zipfile.ZipFile(dst, "w", zipfile.ZIP_STORED) as z:
            for j in range(8):
                z.writestr(f"part{j}.bin", rng.randbytes(2 * MIB))
        if rng.random() < 0.04:
            damage(dst, rng)
        have += os.path.getsize(dst)
        n += 1
    counts["zip"] = n
    shutil.rmtree(bases)
    return counts


def drop_caches():
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def timed(argv_list):
    start = time.monotonic()
    for argv in argv_list:
        # The peers exit non-zero when they find damage, which is what they are asked to find.
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--gb", type=float, default=2.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", help="use (or make and keep) the corpus in this folder")
    a = ap.parse_args()
    exe = os.path.join(a.build, "bench", "kv_bench_damaged")
    if not os.path.exists(exe):
        sys.exit("damaged_bench: kv_bench_damaged is not built")
    for tool in ("jpeginfo", "pngcheck", "unzip"):
        if not shutil.which(tool):
            sys.exit(f"damaged_bench: {tool} is missing (scripts/bootstrap installs it)")

    root = a.keep or tempfile.mkdtemp(prefix="kv-damaged-", dir=disk_base())
    if not glob.glob(os.path.join(root, "zip", "*.zip")):
        print(f"making a corpus of {a.gb:g} GiB in {root} ...", flush=True)
        counts = make_corpus(root, a.gb)
    else:
        counts = {e: len(glob.glob(os.path.join(root, e, "*." + e))) for e in ("jpg", "png", "zip")}
    size = sum(os.path.getsize(p) for p in glob.glob(os.path.join(root, "*", "*")))
    print(f"corpus: {counts['jpg']} JPEG, {counts['png']} PNG, {counts['zip']} ZIP, "
          f"{size / (1 << 30):.2f} GiB")

    jpgs = sorted(glob.glob(os.path.join(root, "jpg", "*.jpg")))
    pngs = sorted(glob.glob(os.path.join(root, "png", "*.png")))
    zips = sorted(glob.glob(os.path.join(root, "zip", "*.zip")))
    tools = {
        "korvantel": [[exe, root]],
        "jpeginfo -c": [["jpeginfo", "-c"] + jpgs],
        "pngcheck -q": [["pngcheck", "-q"] + pngs],
        "unzip -tqq": [["unzip", "-tqq", z] for z in zips],
    }
    times = {k: [] for k in tools}
    cold = True
    for _ in range(a.runs):
        for name, argv in tools.items():
            cold = drop_caches() and cold
            times[name].append(timed(argv))
    found = subprocess.run([exe, root], capture_output=True, text=True).stdout.strip()
    med = {k: statistics.median(v) for k, v in times.items()}
    peers = med["jpeginfo -c"] + med["pngcheck -q"] + med["unzip -tqq"]
    print("page cache: " + ("dropped before every tool" if cold else
                            "could not be dropped (not root, or refused here): warm-cache figures"))
    for k, v in med.items():
        print(f"  {k:<12} {v:8.2f} s")
    print(f"  {'peers summed':<12} {peers:8.2f} s")
    print(f"  ratio korvantel / peers: {med['korvantel'] / peers:.3f}")
    print(f"  korvantel's own line: {found}")
    if not a.keep:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
