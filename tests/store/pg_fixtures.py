"""Fixtures of a real PostgreSQL server: one for the whole session, and a
fresh database per test. Used by the store's tests and the integration run."""

from __future__ import annotations

import itertools
import os
from collections.abc import Iterator

import pytest
from pg_server import Server

_databases = itertools.count(1)


@pytest.fixture(scope="session")
def pg_server() -> Iterator[Server]:
    server = Server()
    server.start()
    previous = os.environ.get("PGPASSFILE")
    # Clients, the tests' own subprocesses among them, find the password as
    # libpq finds any: never in a URI or a record.
    os.environ.update(server.environment())
    try:
        yield server
    finally:
        if previous is None:
            os.environ.pop("PGPASSFILE", None)
        else:
            os.environ["PGPASSFILE"] = previous
        server.close()


@pytest.fixture
def store_uri(pg_server: Server) -> str:
    """The URI of an empty database of its own."""
    return pg_server.create_database(f"test_{os.getpid()}_{next(_databases)}")
