#!/usr/bin/env python3
"""Checks the layer order of src/: every include between src/ folders must be an edge the layer table
of docs/architecture.md allows, and every library's CMake file must declare exactly the libraries of
the folders it includes from. Prints file:line for each fault and exits 1.

An include is judged by the file it names, whatever its spelling: `"folder/x.hpp"`, `<folder/x.hpp>`
and relative paths (`"../folder/x.hpp"`, `"./x.hpp"`) alike. A quoted name is looked for beside the
including file first and then below src/, as the compiler does; a name in angle brackets only below
src/. A name in angle brackets that names no file under src/ is a system header and not judged; a
quoted one that names none is judged by its first folder when that is one of src/ (a generated header
of that folder).

  check_layers.py [--root DIR]     the tree to check (default: the one holding this script)
  check_layers.py --edges          list every edge between folders with its count, and stop
"""
import argparse
import collections
import os
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
LIBRARY = re.compile(r'vostrel_library\(\s*(\w+)(.*?)\)', re.S)
LINK = re.compile(r'target_link_libraries\(\s*(\w+)\s+(?:PUBLIC|PRIVATE|INTERFACE)(.*?)\)', re.S)
CELL_FOLDER = re.compile(r'`src/([^`]*?)/?`')
CELL_NAMES = re.compile(r'`([^`]+)`')


def read_table(doc):
    """The rows of the layer table: folder -> (library, allowed folders), in table order."""
    rows = collections.OrderedDict()
    for number, line in enumerate(doc.read_text(encoding="utf-8").splitlines(), 1):
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 5:
            continue
        folder = CELL_FOLDER.fullmatch(cells[1])
        if not folder:
            continue
        library = CELL_NAMES.findall(cells[2])
        allowed = [] if cells[4] in ("", "—", "-") else CELL_NAMES.findall(cells[4])
        rows[folder.group(1)] = (library[0] if library else None, allowed, number)
    return rows


def folder_of(path, folders):
    """The longest table folder that holds the path (relative to src/), else its first part."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def source_files(src):
    for path in sorted(src.rglob("*")):
        if path.suffix in (".cpp", ".hpp", ".h", ".cc") and path.is_file():
            yield path


def included_path(src, path, match, top):
    """The included file relative to src/ as a POSIX path, or None when it is not one of src/."""
    quoted, angled = match.group(1), match.group(2)
    name = quoted if quoted is not None else angled
    candidates = ([path.parent / name] if quoted is not None else []) + [src / name]
    for candidate in candidates:
        resolved = pathlib.Path(os.path.normpath(candidate))
        if resolved.is_file() and resolved.is_relative_to(src):
            return resolved.relative_to(src).as_posix()
    if quoted is not None and not name.startswith(".") and name.split("/")[0] in top:
        return name
    return None


def include_edges(src, folders):
    """(from folder, to folder, file, line number) for every include of another src/ folder."""
    src = pathlib.Path(os.path.normpath(src))
    top = {p.name for p in src.iterdir() if p.is_dir()}
    for path in source_files(src):
        rel = path.relative_to(src).as_posix()
        here = folder_of(rel, folders) or rel.split("/")[0]
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            target = included_path(src, path, match, top) if match else None
            if target is None:
                continue
            there = folder_of(target, folders) or target.split("/")[0]
            if there != here:
                yield here, there, path, number


def declared_libraries(src, rows):
    """library -> (CMake file, the project libraries it declares), for the libraries of the table."""
    ours = {library for library, _, _ in rows.values() if library}
    declared = {}
    for cmake in sorted(src.rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake.read_text(encoding="utf-8"))
        for name, rest in LIBRARY.findall(text):
            libs = rest.split("LIBS", 1)[1].split() if "LIBS" in rest else []
            declared.setdefault(name, (cmake, set()))[1].update(l for l in libs if l in ours)
        for name, rest in LINK.findall(text):
            if name in declared:
                declared[name][1].update(l for l in rest.split() if l in ours)
    return declared


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--edges", action="store_true")
    args = parser.parse_args()
    src, doc = args.root / "src", args.root / "docs" / "architecture.md"
    rows = read_table(doc)
    if not rows:
        print(f"{doc}: no layer table found", file=sys.stderr)
        return 1
    folders = list(rows)

    edges = list(include_edges(src, folders))
    if args.edges:
        for (here, there), count in sorted(collections.Counter((h, t) for h, t, _, _ in edges).items()):
            print(f"{here} -> {there}  ({count})")
        return 0

    faults = []
    used = collections.defaultdict(set)
    for here, there, path, number in edges:
        used[here].add(there)
        if here not in rows:
            faults.append(f"{path}:{number}: {here} is not in the layer table of {doc}")
        elif there not in rows[here][1]:
            faults.append(f"{path}:{number}: {here} may not include {there}")

    declared = declared_libraries(src, rows)
    for folder, (library, _, number) in rows.items():
        if not library or library not in declared:
            continue
        cmake, libs = declared[library]
        wanted = {rows[t][0] for t in used[folder] if t in rows and rows[t][0]}
        for missing in sorted(wanted - libs):
            faults.append(f"{cmake}:1: {library} includes from {missing} without declaring it")
        for extra in sorted(libs - wanted):
            faults.append(f"{cmake}:1: {library} declares {extra} but includes nothing of it")

    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
