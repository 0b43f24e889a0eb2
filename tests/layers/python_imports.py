"""The import graph of the Python package: no circle, and no import that runs back up.

Every module of src/tarnwick is read with ``ast`` (nothing is imported) and
printed with its lines and the package modules it imports, wherever the
import stands: at the top, inside a function, or under TYPE_CHECKING (a type
a module names is one it depends on). Relative imports are resolved as the
interpreter would. The package's layers are declared below, bottom to top; a
module may import its own layer and those below it. Status 1 names each
import cycle, each import of a higher layer and each module in no layer.

    python tests/layers/python_imports.py [PACKAGE_DIR]   # default: src/tarnwick
"""

from __future__ import annotations

import ast
import fnmatch
import pathlib
import sys
from collections.abc import Iterator

# Bottom to top. A pattern is a module name or an fnmatch glob of names.
LAYERS: tuple[tuple[str, tuple[str, ...]], ...] = (
    ("extension and plain helpers", (
        "tarnwick", "tarnwick.cost_attribution", "tarnwick._line_scan", "tarnwick._json", "tarnwick._money",
        "tarnwick._table", "tarnwick._results_file", "tarnwick._postgres", "tarnwick._record",
        "tarnwick._tags", "tarnwick._distributed", "tarnwick._store_append", "tarnwick._sink",
        "tarnwick._parts")),
    ("options, pricing, records, prices, hardware", (
        "tarnwick._options", "tarnwick._pricing", "tarnwick._jobs", "tarnwick._store_read",
        "tarnwick.records",
        "tarnwick.prices", "tarnwick.hardware")),
    ("a run's lifecycle and its front", ("tarnwick._lifecycle", "tarnwick.tracking")),
    ("integrations", ("tarnwick.integrations", "tarnwick.integrations.*")),
    # The runs report, from the rows up to the page.
    ("runs: model", ("tarnwick.runs_model",)),
    ("runs: summaries", ("tarnwick.runs_summary", "tarnwick.runs_reading")),
    ("runs: cells", ("tarnwick.runs_cells",)),
    ("runs: text outputs and charts", ("tarnwick.runs_text", "tarnwick.runs_charts")),
    ("runs: page", ("tarnwick.runs_html",)),
    ("command line", ("tarnwick.runs_command", "tarnwick.__main__")),
)


class Module:
    """One module of the package: its file (None for the compiled extension)."""

    def __init__(self, name: str, path: pathlib.Path | None, is_package: bool) -> None:
        self.name = name
        self.path = path
        self.is_package = is_package
        # Imported module -> the first line that imports it.
        self.imports: dict[str, int] = {}

    @property
    def lines(self) -> int | None:
        if self.path is None:
            return None
        return len(self.path.read_text(encoding="utf-8").splitlines())


def find_modules(root: pathlib.Path) -> dict[str, Module]:
    """Every module under ``root`` by dotted name; an extension is known by its stub."""
    modules: dict[str, Module] = {}
    for path in sorted(root.rglob("*.py*")):
        if path.suffix not in (".py", ".pyi"):
            continue
        parts = list(path.relative_to(root.parent).with_suffix("").parts)
        is_package = parts[-1] == "__init__"
        if is_package:
            parts.pop()
        name = ".".join(parts)
        if path.suffix == ".py":
            modules[name] = Module(name, path, is_package)
        elif not path.with_suffix(".py").exists():
            modules.setdefault(name, Module(name, None, False))
    return modules


def imported_names(module: Module) -> Iterator[tuple[tuple[str, ...], int]]:
    """For each name ``module`` imports, the absolute module names it may be,
    the likelier first, and its line."""
    assert module.path is not None
    tree = ast.parse(module.path.read_text(encoding="utf-8"), str(module.path))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield (alias.name,), node.lineno
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                # From a package's __init__, one dot is the package itself.
                package = module.name.split(".")
                drop = node.level - 1 if module.is_package else node.level
                anchor = package[:len(package) - drop]
                base = ".".join(anchor + ([base] if base else []))
            for alias in node.names:
                # `from a import b` imports the module a.b when there is one, else a.
                yield (f"{base}.{alias.name}", base), node.lineno


def resolve(modules: dict[str, Module]) -> None:
    for module in modules.values():
        if module.path is None:
            continue
        for candidates, line in imported_names(module):
            target = next((name for name in candidates if name in modules), None)
            if target is not None and target != module.name:
                module.imports.setdefault(target, line)


def layer_of(name: str) -> int | None:
    for index, (_, patterns) in enumerate(LAYERS):
        if any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns):
            return index
    return None


def cycles(modules: dict[str, Module]) -> list[list[str]]:
    """One cycle through each group of modules that import each other."""
    def reachable(start: str) -> set[str]:
        seen: set[str] = set()
        todo = list(modules[start].imports)
        while todo:
            name = todo.pop()
            if name not in seen:
                seen.add(name)
                todo.extend(modules[name].imports)
        return seen

    reach = {name: reachable(name) for name in modules}
    found, placed = [], set()
    for name in sorted(modules):
        if name in placed or name not in reach[name]:
            continue
        group = {other for other in reach[name] if name in reach[other]}
        placed |= group
        # The shortest way back to the first module, within the group.
        paths = {name: [name]}
        todo = [name]
        while todo:
            here = todo.pop(0)
            for there in sorted(modules[here].imports):
                if there == name:
                    found.append([*paths[here], name])
                    todo = []
                    break
                if there in group and there not in paths:
                    paths[there] = [*paths[here], there]
                    todo.append(there)
    return found


def short(name: str) -> str:
    return name.removeprefix("tarnwick.")


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src/tarnwick")
    modules = find_modules(root)
    if not modules:
        print(f"no modules under {root}: run from the repository root", file=sys.stderr)
        return 2
    resolve(modules)
    faults = []
    for name, module in modules.items():
        lines = "ext" if module.lines is None else str(module.lines)
        print(f"{lines:>5}  {name} -> {', '.join(map(short, sorted(module.imports))) or '-'}")
        level = layer_of(name)
        if level is None:
            faults.append(f"{name} is in no layer: declare it in LAYERS of {__file__}")
            continue
        for target, line in sorted(module.imports.items()):
            higher = layer_of(target)
            if higher is not None and higher > level:
                faults.append(f"{module.path}:{line}: {name} ({LAYERS[level][0]}) imports "
                              f"{target}, of a higher layer ({LAYERS[higher][0]})")
    up = sum(1 for fault in faults if "higher layer" in fault)
    found = cycles(modules)
    faults += ["import cycle: " + " -> ".join(cycle) for cycle in found]
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{len(modules)} modules in {len(LAYERS)} layers: {up} imports that run back up, "
          f"{len(found)} import cycles")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
