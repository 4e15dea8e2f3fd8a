#!/usr/bin/env python3
"""Writes what the container image carries in the forms scanners read (scripts/image.sh runs it).

    image_inventory.py --root DIR --packages FILE --owned FILE --version V --revision R
                       --source URL --created EPOCH --distro debian-12 --sbom OUT

--packages lists "name <TAB> .deb file" of every Debian package that has files in the image (the
service's own among them), --owned "name <TAB> /path" of every file and link taken from each. Writes
into the image tree, for each package, /var/lib/dpkg/status.d/<name> (its control paragraph with
"Status: install ok installed", as in dpkg's database) and <name>.md5sums (its regular files in
the image, dpkg's md5sums format), and writes an SPDX 2.3 JSON document of the image to OUT.
Prints the image's licence expression (for the org.opencontainers.image.licenses label).
The output depends on its inputs alone: sorted, no clock, no host names.
"""

import argparse
import datetime
import hashlib
import json
import subprocess
import sys
import urllib.parse
from pathlib import Path

# The licence of each package the image may carry, as an SPDX expression: Debian's copyright files
# are free text, so the mapping is kept here, by hand, and a package missing from it stops the build
# (add it after reading its copyright file).
LICENCES = {
    "tolvane": "LicenseRef-proprietary",
    "libc6": "LGPL-2.1-or-later",
    "libgcc-s1": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libstdc++6": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-12-base": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libc-ares2": "MIT",
    "libexpat1": "MIT",
    "libssl3": "Apache-2.0",
    "libprometheus-cpp-core1.0": "MIT",
    "tzdata": "LicenseRef-public-domain",
}
EXTRACTED = {
    "LicenseRef-proprietary": (
        "proprietary",
        "All rights reserved. No licence to copy, modify or distribute this software is granted "
        "beyond what its holders grant in writing.",
    ),
    "LicenseRef-public-domain": (
        "public domain",
        "This database is in the public domain (tzdata, /usr/share/doc/tzdata/copyright).",
    ),
}


def fail(text):
    print(f"image_inventory.py: {text}", file=sys.stderr)
    sys.exit(1)


def control(deb):
    """The package's control paragraph as (field, value) pairs in their order."""
    text = subprocess.run(["dpkg-deb", "--field", deb], check=True, capture_output=True,
                          text=True).stdout
    fields = []
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and fields:
            fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line)
        elif line:
            name, _, value = line.partition(":")
            fields.append((name, value.strip()))
    return fields


def statusParagraph(fields):
    lines = []
    for name, value in fields:
        lines.append(f"{name}: {value}")
        if name == "Package":
            lines.append("Status: install ok installed")
    return "\n".join(lines) + "\n"


def md5sums(root, paths):
    lines = []
    for path in sorted(paths):
        full = root / path.lstrip("/")
        if full.is_symlink() or not full.is_file():
            continue
        lines.append(f"{hashlib.md5(full.read_bytes()).hexdigest()}  {path.lstrip('/')}")
    return "".join(line + "\n" for line in lines)


def spdxId(name):
    # SPDX identifiers take letters, digits, "." and "-" only.
    return "SPDXRef-Package-deb-" + "".join(c if c.isalnum() or c in ".-" else "-" for c in name)


def purl(name, version, arch, distro):
    quoted = urllib.parse.quote(version, safe="")
    return f"pkg:deb/debian/{name}@{quoted}?arch={arch}&distro={distro}"


def main():
    parser = argparse.ArgumentParser()
    for option in ("root", "packages", "owned", "version", "revision", "source", "created", "distro",
                   "sbom"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    root = Path(args.root)

    debs = {}
    for line in Path(args.packages).read_text().splitlines():
        name, deb = line.split("\t")
        debs[name] = deb
    owned = {name: [] for name in debs}
    for line in Path(args.owned).read_text().splitlines():
        name, path = line.split("\t")
        if name not in owned:
            fail(f"{path} is taken from {name}, which is not listed")
        owned[name].append(path)
    unknown = sorted(name for name in debs if name not in LICENCES)
    if unknown:
        fail("no licence known for " + ", ".join(unknown) + "; add it to LICENCES")

    statusDir = root / "var/lib/dpkg/status.d"
    statusDir.mkdir(parents=True, exist_ok=True)
    packages = []
    for name in sorted(debs):
        fields = control(debs[name])
        values = dict(fields)
        if values.get("Package") != name:
            fail(f"{debs[name]} is package {values.get('Package')}, not {name}")
        (statusDir / name).write_text(statusParagraph(fields))
        (statusDir / f"{name}.md5sums").write_text(md5sums(root, set(owned[name])))
        packages.append((name, values))

    created = datetime.datetime.fromtimestamp(int(args.created), datetime.timezone.utc)
    # Unique for each image content: the service's revision and every package's version.
    content = args.revision + "".join(f"\n{n} {v['Version']}" for n, v in packages)
    namespace = (args.source.rstrip("/") + f"/spdx/tolvane-{args.version}-"
                 + hashlib.sha256(content.encode()).hexdigest()[:16])
    licences = sorted({LICENCES[name] for name, _ in packages})
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"tolvane-{args.version}-image",
        "documentNamespace": namespace,
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Tool: tolvane-scripts/image.sh", "Organization: tolvane maintainers"],
        },
        "packages": [{
            "SPDXID": "SPDXRef-image",
            "name": "tolvane",
            "versionInfo": args.version,
            "primaryPackagePurpose": "CONTAINER",
            "downloadLocation": args.source,
            "sourceInfo": f"built from revision {args.revision}",
            "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION",
            # WITH binds closer than AND: no parentheses needed.
            "licenseDeclared": " AND ".join(licences),
            "copyrightText": "NOASSERTION",
        }],
        "relationships": [{
            "spdxElementId": "SPDXRef-DOCUMENT",
            "relationshipType": "DESCRIBES",
            "relatedSpdxElement": "SPDXRef-image",
        }],
        "hasExtractedLicensingInfos": [
            {"licenseId": key, "name": name, "extractedText": text}
            for key, (name, text) in sorted(EXTRACTED.items())
            if any(key in LICENCES[n] for n, _ in packages)
        ],
    }
    for name, values in packages:
        entry = {
            "SPDXID": spdxId(name),
            "name": name,
            "versionInfo": values["Version"],
            "supplier": "Organization: " + values.get("Maintainer", "NOASSERTION"),
            "downloadLocation": args.source if name == "tolvane" else "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": LICENCES[name],
            "copyrightText": "NOASSERTION",
            "primaryPackagePurpose": "APPLICATION" if name == "tolvane" else "LIBRARY",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": purl(name, values["Version"], values["Architecture"],
                                         args.distro),
            }],
        }
        if "Source" in values:
            entry["sourceInfo"] = "built package from: " + values["Source"]
        doc["packages"].append(entry)
        doc["relationships"].append({
            "spdxElementId": "SPDXRef-image",
            "relationshipType": "CONTAINS",
            "relatedSpdxElement": spdxId(name),
        })
    Path(args.sbom).write_text(json.dumps(doc, indent=2, sort_keys=True) + "\n")
    print(doc["packages"][0]["licenseDeclared"])


if __name__ == "__main__":
    main()
