"""The type stub documents every name it declares, with its unit; editors
show these texts, since the extension itself carries no docstrings."""

import ast
from pathlib import Path

import pytest

from tarnwick import cost_attribution as ca

STUB = ast.parse((Path(ca.__file__).resolve().parent / "cost_attribution.pyi")
                 .read_text(encoding="utf-8"))

# Name endings and the unit their text must give.
UNITS = [("_usd", "US dollars"), ("_rate", "US dollars"), ("_gb", "GB"),
         ("_pct", "percent"), ("hours", "hours"), ("_time", "seconds")]


def _documented(scope, owner=""):
    """(qualified name, docstring or None) for each declaration of a scope."""
    found = []
    body = scope.body
    for i, node in enumerate(body):
        if isinstance(node, ast.AnnAssign):
            if "ClassVar" in ast.unparse(node.annotation):
                continue
            after = body[i + 1] if i + 1 < len(body) else None
            doc = (after.value.value if isinstance(after, ast.Expr)
                   and isinstance(after.value, ast.Constant) else None)
            found.append((owner + node.target.id, doc))
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            found.append((owner + node.name, ast.get_docstring(node)))
            if isinstance(node, ast.ClassDef):
                found += _documented(node, owner + node.name + ".")
    return found


DECLARED = _documented(STUB)


def test_every_declared_name_is_documented():
    assert ast.get_docstring(STUB)
    names = [name for name, _ in DECLARED]
    # Everything the module publishes is covered.
    assert {n for n in names if "." not in n} >= {
        n for n in vars(ca) if not n.startswith("__") and n not in (
            "logging", "time", "dataclass", "Dict", "Optional", "Tuple")}
    assert [name for name, doc in DECLARED if not doc] == []


WITH_UNIT = [(name, doc, unit) for name, doc in DECLARED for ending, unit in UNITS
             if name.endswith(ending)]


def test_names_with_units_are_found():
    assert {unit for _, _, unit in WITH_UNIT} == {unit for _, unit in UNITS}


@pytest.mark.parametrize("name, doc, unit", WITH_UNIT, ids=[name for name, _, _ in WITH_UNIT])
def test_docstring_gives_the_unit_of_its_name(name, doc, unit):
    assert unit in (doc or "")
