"""The type stub shipped beside the extension agrees with what it describes.

stubtest covers the classes and module variables; these tests cover what it
cannot see: the built-in functions (no text signature), the annotation types,
the tracker's instance attributes and the table contents. Signatures are
compared with the one table of them, which test_binding.py holds the
runtime to.
"""

import ast
import dataclasses
import logging
import os
import subprocess
import sys
import typing
from pathlib import Path

import pytest

from signatures import EMPTY, SIGNATURES
from tarnwick import cost_attribution as ca

REPO = Path(__file__).resolve().parents[3]
SOURCE_STUB = REPO / "src" / "tarnwick" / "cost_attribution.pyi"
ALLOWLIST = REPO / "tests" / "stubtest_allowlist.txt"
PACKAGE_DIR = Path(ca.__file__).resolve().parent
INSTALLED_STUB = PACKAGE_DIR / "cost_attribution.pyi"
INSTALLED_MARKER = PACKAGE_DIR / "py.typed"

STUB = ast.parse(SOURCE_STUB.read_text(encoding="utf-8"))
# Names an annotation may use, in the stub and in the runtime's texts.
TYPE_NAMES = {"Optional": typing.Optional, "logging": logging, "CostReport": ca.CostReport}


def _type(node_or_text):
    text = node_or_text if isinstance(node_or_text, str) else ast.unparse(node_or_text)
    return eval(text, dict(TYPE_NAMES))


def _stub_def(name, scope=STUB):
    (node,) = [n for n in scope.body if getattr(n, "name", None) == name]
    return node


def _stub_vars(scope):
    """Annotated names of a scope: name -> (annotation node, default node)."""
    return {
        n.target.id: (n.annotation, n.value)
        for n in scope.body
        if isinstance(n, ast.AnnAssign) and "ClassVar" not in ast.unparse(n.annotation)
    }


def _stub_params(func):
    """(name, annotation node, default node or None) per parameter, in order."""
    args = func.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    return [(a.arg, a.annotation, d) for a, d in zip(args.args, defaults, strict=True)]


def test_stub_and_marker_installed_beside_extension():
    assert INSTALLED_MARKER.read_bytes() == b""
    assert INSTALLED_STUB.read_text(encoding="utf-8") == SOURCE_STUB.read_text(encoding="utf-8")


def test_stubtest_finds_no_inconsistency(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    # Run outside the repository so only the installed package is found.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarnwick.cost_attribution",
         "tarnwick._line_scan", "--allowlist", str(ALLOWLIST)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    assert (result.returncode, result.stdout) == (
        0, "Success: no issues found in 2 modules\n"), result.stdout + result.stderr


@pytest.mark.parametrize("signature", SIGNATURES, ids=lambda s: f"{s.owner}.{s.name}" if s.owner else s.name)
def test_stub_signature_matches_the_table(signature):
    stub = _stub_def(signature.name, _stub_def(signature.owner) if signature.owner else STUB)

    def typed(annotation):
        return EMPTY if annotation is EMPTY else _type(annotation)

    assert [
        (name, EMPTY if ann is None else _type(ann), EMPTY if default is None else ast.literal_eval(default))
        for name, ann, default in _stub_params(stub)
    ] == [(param.name, typed(param.annotation), param.default) for param in signature.params]
    # The constructor keeps no return annotation at run time, so there is none to compare.
    if signature.returns is not EMPTY:
        assert _type(stub.returns) == _type(signature.returns)


def test_record_fields_match_stub():
    stub = _stub_vars(_stub_def("CostReport"))
    assert [
        (f.name, _type(f.type), f.default) for f in dataclasses.fields(ca.CostReport)
    ] == [
        (name, _type(ann), dataclasses.MISSING if default is None else ast.literal_eval(default))
        for name, (ann, default) in stub.items()
    ]


def _ran(tracker):
    tracker.start()
    tracker.stop()
    tracker.update_baseline_vram(30, oom_risk=1)
    tracker.update_tarnwick_vram(20)
    tracker.update_throughput_overhead(True)
    return tracker


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: ca.CostTracker(), id="new"),
        pytest.param(lambda: ca.CostTracker("RTX 4090", 2.9, 3, "T4", 1), id="converted"),
        pytest.param(lambda: _ran(ca.CostTracker()), id="ran"),
    ],
)
def test_tracker_attributes_match_stub(build):
    tracker = build()
    stub = _stub_vars(_stub_def("CostTracker"))
    assert list(vars(tracker)) == list(stub)
    for name, (ann, _) in stub.items():
        assert isinstance(getattr(tracker, name), _type(ann)), name


@pytest.mark.parametrize("name", ["GPU_HOURLY_COSTS", "GPU_VRAM_CAPACITY"])
def test_table_contents_match_stub(name):
    ann = _stub_vars(STUB)[name][0]
    key_type, value_type = typing.get_args(_type(ann))
    table = getattr(ca, name)
    assert table
    assert all(type(k) is key_type and type(v) is value_type for k, v in table.items())
