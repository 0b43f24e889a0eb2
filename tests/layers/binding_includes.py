"""The shared layer knows no feature: no file under binding/ includes a header
of catalogue/, tracker/, report/ or estimate/.

Each #include is resolved as the compiler would find it (beside the
including file, then from the source root the build adds with -I); one that
lands in a feature's folder, or names one, is a fault. Run from the
repository root: `python tests/layers/binding_includes.py`; status 1 lists
the faults.
"""

import pathlib
import re
import sys

SOURCE_ROOT = pathlib.Path("tarnwick/cost_attribution")
SHARED = SOURCE_ROOT / "binding"
FEATURES = ("catalogue", "tracker", "report", "estimate")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def feature_of(path: pathlib.Path) -> str | None:
    """The feature folder `path` lies in, if any."""
    try:
        parts = path.resolve().relative_to(SOURCE_ROOT.resolve()).parts
    except ValueError:
        return None
    return parts[0] if parts and parts[0] in FEATURES else None


def faults_of(source: pathlib.Path) -> list[str]:
    faults = []
    for target in INCLUDE.findall(source.read_text(encoding="utf-8")):
        candidates = [source.parent / target, SOURCE_ROOT / target]
        found = [feature_of(c) for c in candidates if c.exists()]
        named = [part for part in pathlib.PurePosixPath(target).parts if part in FEATURES]
        feature = next((f for f in found if f), None) or (named[0] if named else None)
        if feature:
            faults.append(f"{source}: includes {target!r} from {feature}/")
    return faults


def main() -> int:
    sources = sorted(p for p in SHARED.rglob("*") if p.suffix in {".c", ".h", ".cpp", ".hpp"})
    if not sources:
        print(f"no sources under {SHARED}: run from the repository root", file=sys.stderr)
        return 2
    faults = [fault for source in sources for fault in faults_of(source)]
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{len(sources)} files under {SHARED}: {len(faults)} includes of a feature")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
