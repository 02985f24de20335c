#!/usr/bin/env python3
"""The open-source list of the program: what it is built from, with versions and licences.

usage:
  oss_list.py generate --probe EXE --ui UI_DIR --out LIST.json [--file PATH ...]
      the Debian packages that hold the shared libraries EXE loads (ldd) and the files named by
      --file (header-only libraries), with their versions (dpkg-query) and licences (the table
      scripts/oss-licenses.tsv), then the page's production npm packages; LIST.json is only
      rewritten when its text changes
  oss_list.py check EXE LIST.json
      fails when a library EXE loads belongs to a package without an entry and a licence
  oss_list.py check-table
      fails when a licence of the table is not named in its installed package's copyright file
"""
import json, os, re, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "oss-licenses.tsv")


def read_table(path=TABLE):
    table = {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != 2 or not parts[0] or not parts[1].strip():
                sys.exit(f"{path}:{n}: expected 'package<TAB>licence expression'")
            table[parts[0]] = parts[1].strip()
    return table


def loaded_libraries(exe):
    """The absolute paths of the shared objects ldd reports for exe (the loader included)."""
    out = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    libs = []
    for line in out.splitlines():
        line = line.strip()
        m = re.match(r"\S+ => (/\S+) \(0x[0-9a-f]+\)$", line) or re.match(r"(/\S+) \(0x[0-9a-f]+\)$", line)
        if m:
            libs.append(m.group(1))
        elif "not found" in line:
            sys.exit(f"oss_list: {exe} needs a library that is not installed: {line}")
    return libs


def path_forms(path):
    # Debian registers a file under the path its package shipped, which on a merged-/usr system
    # may be either the /lib or the /usr/lib spelling of what ldd or realpath gives.
    forms = []
    for p in (path, os.path.realpath(path)):
        for q in (p, p[4:] if p.startswith("/usr/") else "/usr" + p):
            if q not in forms:
                forms.append(q)
    return forms


def owning_packages(paths):
    """path -> Debian binary package (architecture qualifier dropped); unowned paths are left out."""
    forms = {p: path_forms(p) for p in paths}
    every = sorted({f for fs in forms.values() for f in fs})
    if not every:
        return {}
    out = subprocess.run(["dpkg-query", "-S", *every], capture_output=True, text=True).stdout
    owner = {}
    for line in out.splitlines():
        if line.startswith("diversion "):
            continue
        pkgs, sep, path = line.partition(": ")
        if sep:
            owner[path.strip()] = pkgs.split(",")[0].strip().split(":")[0]
    found = {}
    for p, fs in forms.items():
        for f in fs:
            if f in owner:
                found[p] = owner[f]
                break
    return found


def package_versions(pkgs):
    if not pkgs:
        return {}
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\n", *pkgs],
                         capture_output=True, text=True).stdout
    return dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)


def page_packages(ui):
    """The page's production dependencies, followed through node_modules, in name order."""
    seen = {}

    def visit(name, base):
        if name in seen:
            return
        here = base
        while True:
            manifest = os.path.join(here, "node_modules", name, "package.json")
            if os.path.exists(manifest):
                break
            parent = os.path.dirname(here)
            if parent == here:
                sys.exit(f"oss_list: the page's package {name} is not installed")
            here = parent
        with open(manifest, encoding="utf-8") as f:
            m = json.load(f)
        lic = m.get("license")
        if isinstance(lic, dict):
            lic = lic.get("type")
        seen[name] = {"name": name, "version": m.get("version", ""), "license": lic or "", "kind": "page"}
        for dep in sorted((m.get("dependencies") or {}).keys()):
            visit(dep, os.path.dirname(manifest))

    with open(os.path.join(ui, "package.json"), encoding="utf-8") as f:
        top = json.load(f)
    for dep in sorted((top.get("dependencies") or {}).keys()):
        visit(dep, ui)
    return [seen[k] for k in sorted(seen)]


def core_packages(exe, files, table):
    paths = loaded_libraries(exe) + [f for f in files if f]
    owner = owning_packages(paths)
    unowned = [p for p in paths if p not in owner]
    if unowned:
        sys.exit("oss_list: no Debian package holds " + ", ".join(unowned))
    pkgs = sorted(set(owner.values()))
    versions = package_versions(pkgs)
    return [{"name": p, "version": versions.get(p, ""), "license": table.get(p, ""), "kind": "core"}
            for p in pkgs]


def missing_entries(exe, records):
    """The packages of exe's libraries that have no record with a licence in records."""
    have = {r["name"] for r in records if r.get("kind") == "core" and r.get("license")}
    owner = owning_packages(loaded_libraries(exe))
    return sorted({pkg for pkg in owner.values() if pkg not in have} |
                  {f"(no package) {p}" for p in loaded_libraries(exe) if p not in owner})


# How a licence identifier shows in a Debian copyright file: its short name, or words of its text.
LICENCE_SIGNS = [
    (r"^LGPL-(\d)", [r"LGPL-?{0}", r"Lesser General Public License", r"Library General Public License"]),
    (r"^GPL-(\d)", [r"GPL-?{0}", r"General Public License"]),
    (r"^MIT$", [r"\bMIT\b", r"Expat", r"Permission is hereby granted", r"Permission to use, copy, modify"]),
    (r"^BSD-", [r"\bBSD", r"Redistribution and use in source and binary forms"]),
    (r"^Apache-2", [r"Apache"]),
    (r"^MPL-2", [r"MPL-?2", r"Mozilla Public License"]),
    (r"^(ICU|Unicode-)", [r"Unicode", r"\bICU\b"]),
    (r"^ISC$", [r"\bISC\b", r"Permission to use, copy, modify, and/or distribute"]),
    (r"^X11$", [r"\bX11\b", r"Permission is hereby granted"]),
    (r"^HPND", [r"\bHPND", r"Permission to use, copy, modify"]),
    (r"^(libpng|Libpng)", [r"libpng"]),
    (r"^Zlib$", [r"zlib"]),
    (r"^OFL", [r"OFL", r"Open Font License"]),
    (r"^FTL$", [r"FreeType", r"\bFTL\b"]),
    (r"^curl$", [r"curl"]),
    (r"^OpenSSL$", [r"OpenSSL"]),
    (r"^OLDAP-", [r"OpenLDAP"]),
    (r"^bzip2", [r"bzip2"]),
    (r"^(blessing|LicenseRef-public-domain)$", [r"public.domain", r"\bPD\b"]),
    (r"^IJG$", [r"Independent JPEG Group", r"\bIJG\b"]),
    (r"^AFL-2", [r"\bAFL-?2", r"Academic Free License"]),
    (r"^MPL-1", [r"MPL-?1", r"Mozilla Public License"]),
    (r"^GFDL", [r"Free Documentation License", r"GFDL"]),
]


def licence_ids(expr):
    return [t for t in re.split(r"[\s()]+|\bAND\b|\bOR\b|\bWITH\b", expr) if t and t not in ("AND", "OR", "WITH")]


def licence_named(lic, text):
    for pat, signs in LICENCE_SIGNS:
        m = re.match(pat, lic)
        if m:
            return any(re.search(s.format(*m.groups()), text, re.I) for s in signs)
    return re.search(re.escape(lic), text, re.I) is not None


def table_errors(table):
    errors = []
    for pkg, expr in table.items():
        path = f"/usr/share/doc/{pkg}/copyright"
        if not os.path.exists(path):
            continue  # not installed here; checked where it is
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for lic in licence_ids(expr):
            named = ("exception" in text.lower()) if "exception" in lic.lower() else licence_named(lic, text)
            if not named:
                errors.append(f"{pkg}: {lic} is not named in {path}")
    return errors


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) >= 1 and argv[0] == "generate":
        opts = {"--probe": None, "--ui": None, "--out": None}
        files = []
        it = iter(argv[1:])
        for a in it:
            if a == "--file":
                files.append(next(it))
            elif a in opts:
                opts[a] = next(it)
            else:
                sys.exit(__doc__)
        if None in opts.values():
            sys.exit(__doc__)
        table = read_table()
        records = core_packages(opts["--probe"], files, table) + page_packages(opts["--ui"])
        for r in records:
            if not r["license"]:
                print(f"oss_list: warning: {r['name']} has no licence in {TABLE}", file=sys.stderr)
        write_if_changed(opts["--out"], json.dumps(records, ensure_ascii=False, indent=1) + "\n")
        return 0
    if len(argv) == 3 and argv[0] == "check":
        with open(argv[2], encoding="utf-8") as f:
            records = json.load(f)
        missing = missing_entries(argv[1], records)
        if missing:
            print("oss_list: the program links libraries the open-source list does not name with a licence: "
                  + ", ".join(missing), file=sys.stderr)
            return 1
        return 0
    if argv == ["check-table"]:
        errors = table_errors(read_table())
        for e in errors:
            print("oss_list: " + e, file=sys.stderr)
        return 1 if errors else 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
