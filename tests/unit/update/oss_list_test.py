#!/usr/bin/env python3
"""The open-source list against the built program: every library it loads is named with a licence."""
import json, os, sys, unittest

SRC = os.environ.get("KV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "scripts"))
import oss_list  # noqa: E402

PROGRAM = os.environ.get("KV_PROGRAM", "")
LIST = os.environ.get("KV_OSS_LIST", "")


def records():
    with open(LIST, encoding="utf-8") as f:
        return json.load(f)


class OssListTest(unittest.TestCase):
    def test_every_library_the_program_loads_has_an_entry_with_a_licence(self):
        self.assertEqual(oss_list.missing_entries(PROGRAM, records()), [])
        for r in records():
            self.assertEqual(list(r), ["name", "version", "license", "kind"])
            self.assertTrue(r["name"] and r["version"] and r["license"], r)

    def test_a_library_without_an_entry_or_a_licence_is_reported(self):
        rs = records()
        dropped = [r for r in rs if r["name"] != "libc6"]
        self.assertEqual(oss_list.missing_entries(PROGRAM, dropped), ["libc6"])
        blank = [dict(r, license="") if r["name"] == "libstdc++6" else r for r in rs]
        self.assertEqual(oss_list.missing_entries(PROGRAM, blank), ["libstdc++6"])
        page_only = [dict(r, kind="page") if r["name"] == "libc6" else r for r in rs]
        self.assertEqual(oss_list.missing_entries(PROGRAM, page_only), ["libc6"])

    def test_the_page_packages_are_its_production_dependencies(self):
        with open(os.path.join(SRC, "ui", "package.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        page = {r["name"] for r in records() if r["kind"] == "page"}
        self.assertTrue(set(manifest["dependencies"]) <= page)
        self.assertFalse(set(manifest.get("devDependencies", {})) & page)

    def test_the_licence_table_agrees_with_the_installed_copyright_files(self):
        self.assertEqual(oss_list.table_errors(oss_list.read_table()), [])
        wrong = {"zlib1g": "GPL-3.0-only", "libc6": "Apache-2.0"}
        self.assertEqual(len(oss_list.table_errors(wrong)), 2)


if __name__ == "__main__":
    unittest.main()
