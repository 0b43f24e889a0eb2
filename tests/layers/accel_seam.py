"""The speed-only shortcuts stay behind the shared layer's helpers: no file of
catalogue/, tracker/, report/ or estimate/ includes a header of binding/accel/
or names what is in it (the `accel` namespace, the build's switch, the C
functions its headers declare). A feature calls the host-value helpers of
binding/, which take the shortcut or the host's way inside.

Run from the repository root: `python tests/layers/accel_seam.py`; status 1
lists the faults.
"""

import pathlib
import re
import sys

from sources import ACCEL, FEATURES, includes, run, sources_under

ACCEL_WORDS = re.compile(r"\baccel\b|\bTARNWICK_(?:ACCEL|FAST_PATHS)\w*")
C_NAME = re.compile(r"\btarnwick_\w+")


def accel_c_names(root: pathlib.Path) -> set[str]:
    """The C-level names binding/accel/'s headers declare (their functions and types)."""
    return {name for header in sources_under(root, ACCEL) if header.suffix == ".h"
            for name in C_NAME.findall(header.read_text(encoding="utf-8"))}


def faults_of(root: pathlib.Path, source: pathlib.Path, c_names: set[str]) -> list[str]:
    faults = []
    for target, places in includes(root, source):
        if any(str(place).startswith(f"{ACCEL}/") for place in places) or "accel" in pathlib.PurePosixPath(target).parts:
            faults.append(f"{source}: includes {target!r} from {ACCEL}/")
    text = source.read_text(encoding="utf-8")
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("#include"):
            continue
        named = ACCEL_WORDS.findall(line) + [name for name in C_NAME.findall(line) if name in c_names]
        faults += [f"{source}:{number}: names {name!r} of {ACCEL}/" for name in dict.fromkeys(named)]
    return faults


def check(root: pathlib.Path) -> tuple[int, list[str]]:
    sources = [source for feature in FEATURES for source in sources_under(root, feature)]
    c_names = accel_c_names(root)
    return len(sources), [fault for source in sources for fault in faults_of(root, source, c_names)]


if __name__ == "__main__":
    sys.exit(run(check, f"features name nothing of {ACCEL}/"))
