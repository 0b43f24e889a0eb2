"""What the layer checks share: where the module's sources are, which folders
are features, how an #include resolves, and the command-line frame each
check runs in (`--root` names another source tree, as the planted-fault
check does)."""

import argparse
import pathlib
import re
import sys
from collections.abc import Callable, Iterator

SOURCE_ROOT = pathlib.Path("tarnwick/cost_attribution")
SHARED = "binding"
ACCEL = "binding/accel"
FEATURES = ("catalogue", "tracker", "report", "estimate")
ROOT_FILE = "module.cpp"
SUFFIXES = {".c", ".h", ".cpp", ".hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)


def sources_under(root: pathlib.Path, folder: str) -> list[pathlib.Path]:
    """The C and C++ files under `folder` of the source tree, in order."""
    return sorted(p for p in (root / folder).rglob("*") if p.suffix in SUFFIXES)


def folder_of(root: pathlib.Path, path: pathlib.Path) -> pathlib.PurePosixPath | None:
    """Where `path` lies in the source tree, relative to its root; None outside it."""
    try:
        return pathlib.PurePosixPath(path.resolve().relative_to(root.resolve()))
    except ValueError:
        return None


def includes(root: pathlib.Path, source: pathlib.Path) -> Iterator[tuple[str, list[pathlib.PurePosixPath]]]:
    """Each #include of `source`, with the places in the tree it resolves to
    as the compiler would look (beside the file, then from the root the
    build adds with -I)."""
    for target in INCLUDE.findall(source.read_text(encoding="utf-8")):
        candidates = [source.parent / target, root / target]
        yield target, [place for c in candidates if c.exists() and (place := folder_of(root, c)) is not None]


def without_comments(text: str) -> str:
    """`text` with its comments blanked out, its lines where they were."""
    return COMMENT.sub(lambda comment: re.sub(r"[^\n]", " ", comment.group()), text)


def run(check: Callable[[pathlib.Path], tuple[int, list[str]]], what: str) -> int:
    """The command line of one check: the faults on standard error, a
    summary line, status 1 when there are faults and 2 without sources."""
    parser = argparse.ArgumentParser(description=what)
    parser.add_argument("--root", type=pathlib.Path, default=SOURCE_ROOT, help="the module's source tree")
    root = parser.parse_args().root
    if not (root / ROOT_FILE).is_file():
        print(f"no {ROOT_FILE} under {root}: run from the repository root", file=sys.stderr)
        return 2
    checked, faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{what}: {checked} files, {len(faults)} faults")
    return 1 if faults else 0
