"""Shared fixtures for the tests of the installed extension module.

The extension lives once per process, so every change a test makes to its
namespace or to the GPU tables would be seen by every later test. The `ca`
fixture hands out the module and puts both back afterwards.
"""

import importlib
import logging

import pytest

MODULE_NAME = "tarnwick.cost_attribution"
TABLE_NAMES = ("GPU_HOURLY_COSTS", "GPU_VRAM_CAPACITY")


@pytest.fixture(scope="session")
def _extension():
    return importlib.import_module(MODULE_NAME)


@pytest.fixture
def ca(_extension):
    """The installed extension module. Its namespace (bindings and their
    order) and the contents of the shipped tables are restored afterwards."""
    namespace = vars(_extension)
    saved_namespace = dict(namespace)
    saved_tables = {name: (namespace[name], dict(namespace[name])) for name in TABLE_NAMES}
    yield _extension
    # Tests may edit the shipped dictionaries in place or rebind the names;
    # undo both, keeping the original dictionary objects.
    for table, rows in saved_tables.values():
        table.clear()
        table.update(rows)
    unchanged = list(namespace) == list(saved_namespace) and all(
        namespace[key] is value for key, value in saved_namespace.items()
    )
    if not unchanged:
        namespace.clear()
        namespace.update(saved_namespace)



@pytest.fixture(autouse=True)
def _untagged(monkeypatch):
    """Runs are not tagged by the shell the tests happen to run in."""
    monkeypatch.delenv("TARNWICK_TAGS", raising=False)


class _ListHandler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def logged():
    """Records reaching the module's logger, seen by a handler of its own
    rather than through propagation."""
    log = logging.getLogger(MODULE_NAME)
    handler = _ListHandler()
    log.addHandler(handler)
    try:
        yield handler.records
    finally:
        log.removeHandler(handler)
