#!/usr/bin/env python3
"""The similar-pictures search beside findimagedupes over one reproducible set of pictures.

usage: bench/simimg_bench.py [--build DIR] [--families N] [--unrelated M] [--runs R] [--workers W]
                             [--keep DIR]

The generator (seeded, ImageMagick's convert) writes N photo-like pictures (default 300; plasma
fractals blurred, enlarged and grained, 1 to 12 megapixels, JPEG), each with five copies: resized
to half, recompressed at quality 55, cropped by 2 to 4 % around the centre, colour-shifted
(saturation and hue) and written as PNG; and M unrelated pictures (default 1,000) of other seeds.
The truth is the family of every file. Each round, with the page cache warm, runs our scan,
hashing and grouping at thresholds 4 and 12 in one process cold (no image hash cache) and warm
(the cache of the cold run), and `findimagedupes -R -q -f FILE` cold (FILE does not exist yet) and
warm (FILE as the cold run left it). Groups are scored by pairs: a variant is found when it shares a
group with its original; a false pair is two files of different families in one group.
"""
import argparse
import itertools
import json
import multiprocessing
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tree_writer import folder  # noqa: E402

CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
KINDS = ["resized", "recompressed", "cropped", "colour", "png"]


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def disk_base():
    for cand in [os.environ.get("KV_BENCH_DIR"), os.environ.get("TMPDIR"), "/var/tmp", os.getcwd()]:
        if cand and os.path.isdir(cand) and fs_type(cand) not in {"tmpfs", "ramfs"}:
            return cand
    sys.exit("simimg_bench: no folder on a real disk found (set KV_BENCH_DIR)")


def convert(*args):
    subprocess.run([CONVERT, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def photo(path, seed, width, height):
    # A small fractal enlarged and grained looks like a photo to a hash and costs little to make.
    convert("-size", f"{max(width // 10, 16)}x{max(height // 10, 12)}", "-seed", str(seed), "plasma:fractal",
            "-blur", "0x1", "-resize", f"{width}x{height}!", "-attenuate", "0.25", "+noise", "Gaussian",
            "-quality", "92", path)


def letters(i):
    # Names without digits, so the set holds no numbered runs that would form picture sequences.
    out = ""
    for _ in range(4):
        out = chr(ord("a") + i % 26) + out
        i //= 26
    return out


def make_family(job):
    root, i, seed = job
    rng = random.Random(seed)
    mp = rng.uniform(1.0, 12.0)
    aspect = rng.choice([4 / 3, 3 / 2, 16 / 9, 3 / 4, 2 / 3])
    width = int((mp * 1e6 * aspect) ** 0.5)
    height = int(mp * 1e6 / width)
    base = os.path.join(folder(os.path.join(root, "set" + letters(i % 20))), "p" + letters(i))
    original = base + "o.jpg"
    photo(original, seed, width, height)
    crop = 100 - rng.uniform(2.0, 4.0)
    out = {
        "resized": base + "_resized.jpg",
        "recompressed": base + "_recompressed.jpg",
        "cropped": base + "_cropped.jpg",
        "colour": base + "_colour.jpg",
        "png": base + "_png.png",
    }
    convert(original, "-resize", "50%", "-quality", "90", out["resized"])
    convert(original, "-quality", "55", out["recompressed"])
    convert(original, "-gravity", "center", "-crop", f"{crop:.2f}%x{crop:.2f}%+0+0", "+repage", "-quality", "92",
            out["cropped"])
    convert(original, "-modulate", "100,118,104", "-quality", "92", out["colour"])
    convert(original, out["png"])
    return {"original": original, "variants": out}


def make_unrelated(job):
    root, i, seed = job
    rng = random.Random(seed)
    mp = rng.uniform(0.3, 2.0)
    width = int((mp * 1e6 * 4 / 3) ** 0.5)
    path = os.path.join(folder(os.path.join(root, "other" + letters(i % 10))), "u" + letters(i) + ".jpg")
    photo(path, seed, width, int(mp * 1e6 / width))
    return path


def generate(root, families, unrelated, workers):
    with multiprocessing.Pool(workers) as pool:
        fams = pool.map(make_family, [(root, i, 1000 + i) for i in range(families)])
        others = pool.map(make_unrelated, [(root, i, 500000 + i) for i in range(unrelated)])
    return {"families": fams, "unrelated": others}


def score(groups, truth):
    family = {}
    for n, f in enumerate(truth["families"]):
        family[f["original"]] = n
        for p in f["variants"].values():
            family[p] = n
    group_of = {}
    false_pairs = 0
    for g, members in enumerate(groups):
        for p in members:
            group_of[p] = g
        for a, b in itertools.combinations(members, 2):
            if family.get(a) is None or family.get(a) != family.get(b):
                false_pairs += 1
    found = {k: 0 for k in KINDS}
    for f in truth["families"]:
        g = group_of.get(f["original"])
        for k in KINDS:
            if g is not None and group_of.get(f["variants"][k]) == g:
                found[k] += 1
    return {"found": found, "falsePairs": false_pairs, "groups": len(groups)}


def read_our_groups(path):
    groups, cur = [], []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                cur.append(line)
            elif cur:
                groups.append(cur)
                cur = []
    if cur:
        groups.append(cur)
    return groups


def warm_page_cache(root):
    subprocess.run(["sh", "-c", f"find '{root}' -type f -exec cat {{}} + > /dev/null"], check=True)


def timed(argv, env=None):
    t = time.monotonic()
    p = subprocess.run(argv, capture_output=True, text=True, env=env)
    if p.returncode != 0:
        sys.exit(f"simimg_bench: {argv[0]} failed: {p.stderr[-2000:]}")
    return time.monotonic() - t, p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--families", type=int, default=300)
    ap.add_argument("--unrelated", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--keep", help="a folder to make the set in (or reuse) and keep")
    a = ap.parse_args()
    exe = os.path.join(a.build, "bench", "kv_bench_simimg")
    if not os.path.exists(exe):
        sys.exit(f"simimg_bench: {exe} is missing (build the benchmarks first)")
    if not shutil.which("findimagedupes"):
        sys.exit("simimg_bench: findimagedupes is missing (Debian package findimagedupes)")
    base = a.keep or tempfile.mkdtemp(prefix="kv-simimg-", dir=disk_base())
    root = os.path.join(base, "pictures")
    truth_path = os.path.join(base, "truth.json")
    if os.path.exists(truth_path):
        truth = json.load(open(truth_path))
    else:
        t = time.monotonic()
        folder(root)
        truth = generate(root, a.families, a.unrelated, a.workers)
        json.dump(truth, open(truth_path, "w"))
        print(f"generated {len(truth['families'])} families and {len(truth['unrelated'])} unrelated pictures "
              f"in {time.monotonic() - t:.0f} s", flush=True)
    files = sum(1 for _ in itertools.chain.from_iterable(f for _, _, f in os.walk(root)))
    size = sum(os.path.getsize(os.path.join(d, n)) for d, _, fs in os.walk(root) for n in fs)
    print(f"set: {files} files, {size / 2**30:.2f} GiB in {root}", flush=True)

    data = os.path.join(base, "kvdata")
    env = dict(os.environ, KORVANTEL_DATA_DIR=data)
    fp = os.path.join(base, "findimagedupes.db")
    times = {k: [] for k in ["ours cold", "ours warm", "findimagedupes cold", "findimagedupes warm"]}
    scores = {}
    for _ in range(a.runs):
        warm_page_cache(root)
        shutil.rmtree(data, ignore_errors=True)
        out = os.path.join(base, "ours")
        s, text = timed([exe, root, out, "4", "12"], env)
        times["ours cold"].append(s)
        cold = json.loads(text)
        s, text = timed([exe, root, out, "4", "12"], env)
        times["ours warm"].append(s)
        warm = json.loads(text)
        for t in ("4", "12"):
            scores[f"ours at {t}"] = score(read_our_groups(f"{out}-{t}.txt"), truth)
        # Cold: the fingerprint file does not exist yet, so every picture is read; the run fills it.
        if os.path.exists(fp):
            os.remove(fp)
        s, text = timed(["findimagedupes", "-R", "-q", "-f", fp, root])
        times["findimagedupes cold"].append(s)
        scores["findimagedupes"] = score([line.split() for line in text.splitlines() if line.strip()], truth)
        s, text = timed(["findimagedupes", "-R", "-q", "-f", fp, root])
        times["findimagedupes warm"].append(s)
        scores["findimagedupes warm"] = score([line.split() for line in text.splitlines() if line.strip()], truth)
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"ours cold: {cold['pictures']} pictures, {cold['hashed']} hashed, read {cold['readBytes'] / 2**30:.2f} GiB;"
          f" warm: {warm['cacheHits']} cache hits; grouping {json.dumps(warm['grouping'])}")
    for k, v in med.items():
        print(f"{k:22} {v:9.2f} s")
    print(f"ours cold / findimagedupes cold: {med['ours cold'] / med['findimagedupes cold']:.4f}")
    print(f"ours warm / findimagedupes warm: {med['ours warm'] / med['findimagedupes warm']:.4f}")
    n = len(truth["families"])
    for k, v in scores.items():
        found = ", ".join(f"{kind} {v['found'][kind]}/{n}" for kind in KINDS)
        print(f"{k:20} groups {v['groups']:5}  false pairs {v['falsePairs']:4}  found: {found}")
    if not a.keep:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
