"""The composition root only assembles: module.cpp imports no host module of
its own. Each feature declares the imports it needs beside its vocabulary;
module.cpp hands them to binding/'s import helper in the order it gives the
features.

A fault is, outside comments: a call of the host's import machinery
(PyImport_*, PyModule_Import*, __import__, importlib), an import declared
there (HostImport), or a call of a function named import_*. Run from the
repository root: `python tests/layers/root_imports.py`; status 1 lists the
faults.
"""

import pathlib
import re
import sys

from sources import ROOT_FILE, run, without_comments

IMPORTING = re.compile(r"\b(?:PyImport_\w+|PyModule_Import\w*|__import__|importlib|HostImport)\b|\bimport\w*(?=\s*\()")


def check(root: pathlib.Path) -> tuple[int, list[str]]:
    source = root / ROOT_FILE
    code = without_comments(source.read_text(encoding="utf-8"))
    faults = []
    for number, line in enumerate(code.splitlines(), 1):
        faults += [f"{source}:{number}: imports by itself ({found!r})" for found in IMPORTING.findall(line)]
    return 1, faults


if __name__ == "__main__":
    sys.exit(run(check, f"{ROOT_FILE} imports nothing itself"))
