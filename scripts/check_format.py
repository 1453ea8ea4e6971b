#!/usr/bin/env python3
"""Fails when a C++ source of the project is not as `.clang-format` lays it out.

Reads every .cpp/.hpp/.h/.cc file under src/, tools/, tests/, bench/ and fuzz/ (build folders and
node_modules are not among them) and asks clang-format, without changing anything, whether it
would change the file. Lists each file it would change and exits 1; exits 2 when clang-format is
missing. Fix a file with `clang-format -i FILE`.
"""
import argparse
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys

FOLDERS = ("src", "tools", "tests", "bench", "fuzz")
SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def sources(root: pathlib.Path) -> list[pathlib.Path]:
    found = []
    for folder in FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in base.rglob("*"):
            if path.suffix in SUFFIXES and path.is_file() and not path.is_symlink():
                found.append(path)
    return sorted(found)


def unformatted(tool: str, root: pathlib.Path, files: list[pathlib.Path]) -> list[pathlib.Path]:
    """The files clang-format would change; it reads `.clang-format` from the root."""

    def differs(path: pathlib.Path) -> bool:
        # --dry-run with --Werror exits non-zero exactly when the layout would change.
        done = subprocess.run([tool, "--style=file", "--dry-run", "--Werror", str(path)], cwd=root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return done.returncode != 0

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return [path for path, bad in zip(files, pool.map(differs, files)) if bad]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parents[1]))
    parser.add_argument("files", nargs="*", help="check only these files")
    args = parser.parse_args()
    root = pathlib.Path(args.root).resolve()
    tool = os.environ.get("CLANG_FORMAT") or shutil.which("clang-format")
    if not tool:
        print("check_format: clang-format is not installed (scripts/install-deps.sh installs it)", file=sys.stderr)
        return 2
    if not (root / ".clang-format").is_file():
        print(f"check_format: no .clang-format in {root}", file=sys.stderr)
        return 2
    files = [pathlib.Path(f).resolve() for f in args.files] if args.files else sources(root)
    bad = unformatted(tool, root, files)
    for path in bad:
        print(f"not formatted: {path.relative_to(root) if path.is_relative_to(root) else path}")
    if bad:
        print(f"{len(bad)} file(s) differ from .clang-format; run: clang-format -i FILE", file=sys.stderr)
        return 1
    print(f"{len(files)} files formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
