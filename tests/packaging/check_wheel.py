"""Checks a repaired wheel for the promises of its binary: it installs on
glibc 2.28 (RHEL/Rocky 8) and later; its extension module is named for the
interpreter of the wheel's tag, links no libpython (the interpreter that loads
it provides the C API), and exports its entry point and nothing else. So does
the results file reader's compiled block scan, a module of its own.

    python tests/packaging/check_wheel.py dist/tarnwick_cost_attribution-*.whl

For each wheel: `auditwheel show --json` gives the tag the module's symbol
versions allow, which must be manylinux_2_28 or older, as must every platform
tag in the wheel's name; the module's suffix must be .cpython-3XY-... for the
wheel's cp3XY; `readelf -d` must list no libpython among the libraries it
needs; `nm -D --defined-only` on the module must list its PyInit_NAME alone. Status 1 names each fault.
"""

import json
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

NEWEST_GLIBC = (2, 28)
# The extension modules a wheel holds, each exporting PyInit_NAME alone.
MODULES = ("cost_attribution", "_line_scan")
# The legacy aliases of the manylinux tags, by the glibc they stand for.
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def glibc_of(tag: str) -> tuple[int, int] | None:
    """The glibc version a manylinux platform tag requires, or None for another tag."""
    if match := re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag):
        return int(match[1]), int(match[2])
    return LEGACY_TAGS.get(tag.split("_", 1)[0])


def tag_faults(wheel: pathlib.Path, auditwheel: str) -> list[str]:
    faults = []
    run = subprocess.run([auditwheel, "show", "--json", str(wheel)], capture_output=True, text=True)
    if run.returncode != 0:
        return [f"{wheel.name}: auditwheel show failed: {run.stderr.strip() or run.stdout.strip()}"]
    shown = json.loads(run.stdout)
    tags = {"auditwheel show": shown["overall_tag"]}
    tags |= {f"file name ({tag})": tag for tag in wheel.stem.split("-")[-1].split(".")}
    for source, tag in tags.items():
        glibc = glibc_of(tag)
        if glibc is None or glibc > NEWEST_GLIBC:
            faults.append(f"{wheel.name}: {source} gives {tag}, newer than manylinux_2_28")
    if faults:
        # The symbol versions behind the tag, to say what to remove.
        for library, versions in shown["versioned_symbols"].items():
            faults.append(f"{wheel.name}: needs {library} {', '.join(versions)}")
    return faults


def module_faults(wheel: pathlib.Path) -> list[str]:
    return [fault for name in MODULES for fault in one_module_faults(wheel, name)]


def one_module_faults(wheel: pathlib.Path, name: str) -> list[str]:
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as scratch:
        modules = [entry for entry in archive.namelist() if re.fullmatch(rf"tarnwick/{name}\..*\.so", entry)]
        if len(modules) != 1:
            return [f"{wheel.name}: expected one {name} extension module, found {modules}"]
        module = archive.extract(modules[0], scratch)
        listing = subprocess.run(["nm", "-D", "--defined-only", module], check=True, capture_output=True,
                                 text=True).stdout
        dynamic = subprocess.run(["readelf", "-d", module], check=True, capture_output=True, text=True).stdout
    faults = []
    interpreter = wheel.stem.split("-")[-3]
    if not modules[0].startswith(f"tarnwick/{name}.cpython-{interpreter.removeprefix('cp')}-"):
        faults.append(f"{wheel.name}: holds {modules[0]}, which {interpreter} does not import")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]", dynamic)
    if python_libraries := [library for library in needed if library.startswith("libpython")]:
        faults.append(f"{wheel.name}: {name} links {', '.join(python_libraries)}")
    exported = sorted(line.split()[-1] for line in listing.splitlines() if line.strip())
    if exported != [f"PyInit_{name}"]:
        faults.append(f"{wheel.name}: {name} exports {exported}, not PyInit_{name} alone")
    return faults


def main(argv: list[str]) -> int:
    auditwheel = str(pathlib.Path(sys.executable).with_name("auditwheel"))
    wheels = [pathlib.Path(arg) for arg in argv]
    if not wheels:
        print("usage: check_wheel.py WHEEL...", file=sys.stderr)
        return 2
    faults = [fault for wheel in wheels for fault in tag_faults(wheel, auditwheel) + module_faults(wheel)]
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    for wheel in wheels:
        print(f"{wheel.name}: manylinux_2_28 or older, no libpython, each module exports its entry point alone")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
