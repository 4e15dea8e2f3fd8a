#!/usr/bin/env python3
"""Tests of image_inventory.py on small packages made here (dpkg-deb) and a tree of their files."""

import hashlib
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).with_name("image_inventory.py")


def makeDeb(where, name, version, arch="amd64", source=None):
    pkg = where / f"{name}-src"
    (pkg / "DEBIAN").mkdir(parents=True)
    lines = [f"Package: {name}", f"Version: {version}", f"Architecture: {arch}",
             "Maintainer: Someone <someone@example.invalid>"]
    if source:
        lines.append(f"Source: {source}")
    lines += ["Description: a package for the test", " with a second line", " ."]
    (pkg / "DEBIAN/control").write_text("\n".join(lines) + "\n")
    deb = where / f"{name}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "-b", str(pkg), str(deb)], check=True,
                   capture_output=True)
    return deb


class Inventory(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        self.root = self.dir / "root"
        lib = self.root / "usr/lib/x86_64-linux-gnu"
        lib.mkdir(parents=True)
        (lib / "libcares.so.2.5.1").write_bytes(b"\x7fELF c-ares")
        (lib / "libcares.so.2").symlink_to("libcares.so.2.5.1")
        (self.root / "usr/bin").mkdir(parents=True)
        (self.root / "usr/bin/tolvane").write_bytes(b"\x7fELF tolvane")
        (self.root / "etc").mkdir()
        (self.root / "etc/passwd").write_text("root:x:0:0::/:/usr/sbin/nologin\n")
        self.debs = {
            "libc-ares2": makeDeb(self.dir, "libc-ares2", "1:1.18.1-3+deb12u1", source="c-ares"),
            "tolvane": makeDeb(self.dir, "tolvane", "0.1.0-1"),
        }
        self.owned = [("libc-ares2", "/usr/lib/x86_64-linux-gnu/libcares.so.2"),
                      ("libc-ares2", "/usr/lib/x86_64-linux-gnu/libcares.so.2.5.1"),
                      ("tolvane", "/usr/bin/tolvane"),
                      # Listed, but not in the tree (taken out after unpacking): no md5sums line.
                      ("tolvane", "/usr/bin/tolvane-check")]

    def tearDown(self):
        self.tmp.cleanup()

    def run_script(self, sbom="sbom.json"):
        (self.dir / "packages.txt").write_text(
            "".join(f"{n}\t{d}\n" for n, d in self.debs.items()))
        (self.dir / "owned.txt").write_text("".join(f"{n}\t{p}\n" for n, p in self.owned))
        return subprocess.run(
            [sys.executable, str(SCRIPT), "--root", str(self.root),
             "--packages", str(self.dir / "packages.txt"), "--owned", str(self.dir / "owned.txt"),
             "--version", "0.1.0", "--revision", "abc123", "--source", "https://tolvane.invalid/",
             "--created", "1800000000", "--distro", "debian-12", "--sbom", str(self.dir / sbom)],
            capture_output=True, text=True)

    def test_dpkg_reads_the_entries_and_md5sums_cover_the_files_carried(self):
        done = self.run_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        status = self.root / "var/lib/dpkg/status.d"
        # dpkg itself parses the paragraphs, put together as its status file.
        admin = self.dir / "admin"
        admin.mkdir()
        (admin / "status").write_text(
            "\n".join((status / n).read_text() for n in sorted(self.debs)))
        listed = subprocess.run(
            ["dpkg-query", f"--admindir={admin}", "-W",
             "-f", "${Package} ${Version} ${Status} ${source:Package}\n"],
            check=True, capture_output=True, text=True).stdout
        self.assertEqual(listed, "libc-ares2 1:1.18.1-3+deb12u1 install ok installed c-ares\n"
                                 "tolvane 0.1.0-1 install ok installed tolvane\n")
        ares = hashlib.md5(b"\x7fELF c-ares").hexdigest()
        tolvane = hashlib.md5(b"\x7fELF tolvane").hexdigest()
        # The library's link and the file that was not carried have no line.
        self.assertEqual((status / "libc-ares2.md5sums").read_text(),
                         f"{ares}  usr/lib/x86_64-linux-gnu/libcares.so.2.5.1\n")
        self.assertEqual((status / "tolvane.md5sums").read_text(), f"{tolvane}  usr/bin/tolvane\n")

    def test_sbom_names_every_package_with_its_licence_and_purl(self):
        done = self.run_script()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "LicenseRef-proprietary AND MIT\n")
        doc = json.loads((self.dir / "sbom.json").read_text())
        self.assertEqual(doc["spdxVersion"], "SPDX-2.3")
        self.assertEqual(doc["creationInfo"]["created"], "2027-01-15T08:00:00Z")
        byName = {p["name"]: p for p in doc["packages"] if p["SPDXID"] != "SPDXRef-image"}
        self.assertEqual(sorted(byName), ["libc-ares2", "tolvane"])
        ares = byName["libc-ares2"]
        self.assertEqual(ares["licenseDeclared"], "MIT")
        self.assertEqual(ares["externalRefs"][0]["referenceLocator"],
                         "pkg:deb/debian/libc-ares2@1%3A1.18.1-3%2Bdeb12u1?arch=amd64&distro=debian-12")
        self.assertEqual(byName["tolvane"]["licenseDeclared"], "LicenseRef-proprietary")
        # Every element a relationship names exists; every LicenseRef used is declared.
        ids = {p["SPDXID"] for p in doc["packages"]} | {"SPDXRef-DOCUMENT"}
        for r in doc["relationships"]:
            self.assertIn(r["spdxElementId"], ids)
            self.assertIn(r["relatedSpdxElement"], ids)
        contained = {r["relatedSpdxElement"] for r in doc["relationships"]
                     if r["relationshipType"] == "CONTAINS"}
        self.assertEqual(contained, ids - {"SPDXRef-DOCUMENT", "SPDXRef-image"})
        declared = {e["licenseId"] for e in doc["hasExtractedLicensingInfos"]}
        self.assertEqual(declared, {"LicenseRef-proprietary"})
        # The same inputs give the same bytes.
        self.assertEqual(self.run_script("again.json").returncode, 0)
        self.assertEqual((self.dir / "sbom.json").read_bytes(),
                         (self.dir / "again.json").read_bytes())

    def test_refusals(self):
        cases = [
            ("a package without a known licence",
             lambda: self.debs.update(libfoo1=makeDeb(self.dir, "libfoo1", "1.0-1")),
             "no licence known for libfoo1; add it to LICENCES"),
            ("a file taken from an unlisted package",
             lambda: self.owned.append(("libbar1", "/usr/lib/libbar.so.1")),
             "/usr/lib/libbar.so.1 is taken from libbar1, which is not listed"),
        ]
        debs, owned = dict(self.debs), list(self.owned)
        for what, change, error in cases:
            with self.subTest(what):
                self.debs, self.owned = dict(debs), list(owned)
                change()
                done = self.run_script()
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, f"image_inventory.py: {error}\n")


if __name__ == "__main__":
    unittest.main()
