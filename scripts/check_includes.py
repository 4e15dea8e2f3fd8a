#!/usr/bin/env python3
"""Checks that every project #include follows the targets' declared dependencies.

    python3 scripts/check_includes.py [source-root]

Reads the targets from the CMakeLists files (tolvane_add_library/_test/_fuzzer, add_executable with
target_link_libraries) and every "folder/file.hpp" include of their C++ files. A file may include
the headers of its own library (a test or fuzzer: of the library in its folder) and of the
libraries its target names in DEPENDS; an include of a library that depends on the file's own is
reported as wrong-way, any other as undeclared. A library's internal/ headers are for its own
sources and internal headers, and for the tests, fuzzers and test-support library declared beside
it (in its CMakeLists), and for a benchmark that names the library in tolvane_measure_internals;
not for its exported headers, nor for any other target.
Exits 1 with one line per finding.
"""

import os
import re
import sys
from pathlib import Path

CALL = re.compile(
    r"\b(tolvane_add_library|tolvane_add_test|tolvane_add_fuzzer|add_executable|"
    r"target_link_libraries|tolvane_measure_internals)\s*\(([^()]*)\)",
    re.S,
)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
KEYWORDS = {"FOLDER", "SOURCES", "PARSER_SOURCES", "DEPENDS", "LIBRARY", "MAX_LEN", "DICT", "PUBLIC",
            "PRIVATE", "INTERFACE"}


def strip_comments(text):
    out = []
    for line in text.splitlines():
        in_string = False
        for i, c in enumerate(line):
            if c == '"' and (i == 0 or line[i - 1] != "\\"):
                in_string = not in_string
            elif c == "#" and not in_string:
                line = line[:i]
                break
        out.append(line)
    return "\n".join(out)


def library_name(item):
    for prefix in ("tolvane::", "tolvane_"):
        if item.startswith(prefix):
            return item[len(prefix):]
    return None


class Target:
    def __init__(self, name, kind, directory, call):
        self.name = name
        self.kind = kind  # "library" or "program"
        self.call = call  # the CMake function that declared it
        self.directory = directory  # of its CMakeLists, relative to the root
        self.folder = directory  # libraries: where their headers are
        self.sources = []
        self.depends = set()
        self.measures = set()  # libraries whose internal headers it may include (a benchmark)


def walk(root):
    """(folder relative to root, file names) of the source tree, without build trees."""
    for dirpath, dirnames, filenames in os.walk(root):
        top = Path(dirpath) == root
        dirnames[:] = sorted(
            d for d in dirnames
            if not d.startswith(".") and not (top and d.startswith("build"))
            and not Path(dirpath, d, "CMakeCache.txt").exists()
        )
        folder = Path(dirpath).relative_to(root).as_posix()
        yield ("" if folder == "." else folder), sorted(filenames)


def read_targets(root):
    targets = {}
    for directory, filenames in walk(root):
        if "CMakeLists.txt" not in filenames:
            continue
        text = strip_comments((root / directory / "CMakeLists.txt").read_text())
        for call, args in CALL.findall(text):
            words = args.split()
            if not words:
                continue
            name = words[0]
            if call == "tolvane_measure_internals":
                if name in targets:
                    targets[name].measures |= set(words[1:])
                continue
            if call == "target_link_libraries":
                if name in targets:
                    targets[name].depends |= {
                        lib for lib in map(library_name, words[1:]) if lib
                    }
                continue
            key = "tolvane_" + name if call == "tolvane_add_library" else name
            target = Target(name, "library" if call == "tolvane_add_library" else "program",
                            directory, call)
            section = "SOURCES" if call == "add_executable" else None
            for word in words[1:]:
                if word in KEYWORDS:
                    section = word
                elif section in ("SOURCES", "PARSER_SOURCES"):
                    target.sources.append(_join(directory, word))
                elif section in ("DEPENDS", "LIBRARY"):
                    lib = library_name(word)
                    if lib:
                        target.depends.add(lib)
                elif section == "FOLDER":
                    target.folder = _join(directory, word)
            targets[key] = target
    libraries = {t.name: t for t in targets.values() if t.kind == "library"}
    programs = [t for t in targets.values() if t.kind == "program"]
    return libraries, programs


def _join(directory, path):
    return os.path.normpath(os.path.join(directory, path)) if directory else os.path.normpath(path)


def _internal_of(folder):
    """The library folder whose internal headers `folder` holds, or None."""
    parent, _, leaf = folder.rpartition("/")
    return parent if leaf == "internal" and parent else None


def sees_internals_of(target, owner):
    """True when `target` may include the internal/ headers of library `owner`: it is the library
    itself, or a test, fuzzer or test-support library (one with a FOLDER of its own) declared in
    the same CMakeLists."""
    if target.name == owner.name or owner.name in target.measures:
        return True
    if target.directory != owner.directory:
        return False
    if target.call in ("tolvane_add_test", "tolvane_add_fuzzer"):
        return True
    return target.kind == "library" and target.folder != target.directory


def depends_on(libraries, start, wanted):
    """True when library `start` reaches `wanted` through DEPENDS."""
    seen, todo = set(), [start]
    while todo:
        lib = todo.pop()
        if lib == wanted:
            return True
        if lib in seen or lib not in libraries:
            continue
        seen.add(lib)
        todo.extend(libraries[lib].depends)
    return False


def check(root):
    root = Path(root).resolve()
    libraries, programs = read_targets(root)
    findings = []
    by_folder = {}
    for lib in libraries.values():
        if lib.folder in by_folder:
            findings.append(f"{lib.folder}/: headers of both {by_folder[lib.folder].name} and "
                            f"{lib.name} (give one a FOLDER of its own)")
        by_folder.setdefault(lib.folder, lib)
    # A program's own folder, where no library holds it (a tool with a header beside its main).
    program_folders = {p.directory: p for p in programs if p.directory not in by_folder}
    top_folders = {folder.split("/")[0] for folder in [*by_folder, *program_folders] if folder}

    # (file, own library, own folder, declared libraries, target): a source once per target that
    # builds it; headers, and sources no target lists, belong to their folder's target.
    users = []
    for lib in libraries.values():
        for source in lib.sources:
            users.append((source, lib.name, lib.folder, lib.depends, lib))
    for program in programs:
        own = by_folder.get(program.directory)
        for source in program.sources:
            users.append((source, own.name if own else None, program.directory, program.depends,
                          program))
    listed = {user[0] for user in users}
    for directory, filenames in walk(root):
        for name in filenames:
            rel = _join(directory, name)
            if not name.endswith((".cpp", ".hpp")) or rel in listed:
                continue
            if directory in by_folder:
                lib = by_folder[directory]
                users.append((rel, lib.name, directory, lib.depends, lib))
            elif _internal_of(directory) in by_folder:
                lib = by_folder[_internal_of(directory)]
                users.append((rel, lib.name, lib.folder, lib.depends, lib))
            elif directory in program_folders:
                program = program_folders[directory]
                users.append((rel, None, directory, program.depends, program))
            else:
                findings.append(f"{rel}: not part of any target")

    for source, own, own_folder, declared, target in users:
        shown = target.name
        path = root / source
        if not path.is_file():
            continue
        text = path.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            include = match.group(1)
            folder = Path(include).parent.as_posix()
            if include.split("/")[0] not in top_folders or folder == own_folder:
                continue
            line = text.count("\n", 0, match.start()) + 1
            where = f'{source}:{line}: #include "{include}"'
            owner = by_folder.get(_internal_of(folder))
            if owner is not None:
                if not sees_internals_of(target, owner):
                    findings.append(f"{where}: internal to tolvane::{owner.name}, "
                                    f"which {shown} is not")
                elif source.endswith(".hpp") and Path(source).parent.as_posix() != folder:
                    findings.append(f"{where}: internal header in {owner.name}'s exported "
                                    f"header")
                continue
            lib = by_folder.get(folder)
            if lib is None:
                findings.append(f"{where}: no library holds {folder}/")
            elif lib.name == own or lib.name in declared:
                continue
            elif own and depends_on(libraries, lib.name, own):
                findings.append(
                    f"{where}: wrong way: {lib.name} depends on {own}, so {shown} may not use it")
            else:
                findings.append(f"{where}: undeclared: {shown} does not depend on tolvane::{lib.name}")
    return findings


def main(argv):
    root = argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent
    findings = check(root)
    for finding in findings:
        print(finding, file=sys.stderr)
    if findings:
        print(f"check_includes: {len(findings)} include(s) against the declared dependencies",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
