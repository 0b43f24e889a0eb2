"""The shared layer knows no feature: no file under binding/ includes a header
of catalogue/, tracker/, report/ or estimate/.

Each #include is resolved as the compiler would find it (beside the
including file, then from the source root the build adds with -I); one that
lands in a feature's folder, or names one, is a fault. Run from the
repository root: `python tests/layers/binding_includes.py`; status 1 lists
the faults.
"""

import pathlib
import sys

from sources import FEATURES, SHARED, includes, run, sources_under


def faults_of(root: pathlib.Path, source: pathlib.Path) -> list[str]:
    faults = []
    for target, places in includes(root, source):
        found = [place.parts[0] for place in places if place.parts and place.parts[0] in FEATURES]
        named = [part for part in pathlib.PurePosixPath(target).parts if part in FEATURES]
        feature = next(iter(found + named), None)
        if feature:
            faults.append(f"{source}: includes {target!r} from {feature}/")
    return faults


def check(root: pathlib.Path) -> tuple[int, list[str]]:
    sources = sources_under(root, SHARED)
    return len(sources), [fault for source in sources for fault in faults_of(root, source)]


if __name__ == "__main__":
    sys.exit(run(check, f"{SHARED}/ includes no feature"))
