"""Reaching the store and its tables: created once, checked by version, and
refused in one clear line when anything about the URI or the server is wrong."""

from __future__ import annotations

import concurrent.futures

import psycopg
import pytest
from pg_server import Server

from tarnwick import _postgres


def test_tables_are_created_once_under_concurrent_first_writers(store_uri: str) -> None:
    def first_use() -> None:
        with _postgres.connect(store_uri) as connection:
            _postgres.ensure_schema(connection)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for done in [pool.submit(first_use) for _ in range(8)]:
            done.result()
    with psycopg.connect(store_uri) as connection:
        assert connection.execute("SELECT version FROM tarnwick_schema").fetchall() == [
            (_postgres.SCHEMA_VERSION,)]


def test_tables_of_another_version_are_refused(store_uri: str) -> None:
    with _postgres.connect(store_uri) as connection:
        _postgres.ensure_schema(connection)
        connection.execute("UPDATE tarnwick_schema SET version = 99")
        connection.commit()
    with _postgres.connect(store_uri) as connection, pytest.raises(
            _postgres.StoreSchemaError, match="^the PostgreSQL store's tables are of schema "
                                              "version 99; this tarnwick reads and writes "
                                              "version 1$"):
        _postgres.ensure_schema(connection)


@pytest.mark.parametrize(("uri", "message"), [
    ("mysql://u@h/db", "unknown results store scheme 'mysql'"),
    ("postgresql://u@h:notaport/db", "malformed PostgreSQL URI"),
    ("postgresql://u:pw@h/db?sslmode", "malformed PostgreSQL URI"),
    ("postgresql://u@h/db?nosuchoption=1", "malformed PostgreSQL URI"),
])
def test_bad_uris_are_one_line_without_the_uri(uri: str, message: str) -> None:
    with pytest.raises(ValueError) as raised:
        _postgres.check_uri(uri)
    text = str(raised.value)
    assert text.startswith(message) and "\n" not in text and uri not in text


def test_a_refused_connection_names_the_store_but_not_its_password(pg_server: Server) -> None:
    uri = f"postgresql://someone:hunter2@127.0.0.1:{pg_server.port + 1}/db"
    with pytest.raises(ConnectionError) as raised:
        _postgres.connect(uri, timeout_seconds=2)
    text = str(raised.value)
    assert text.startswith(f"cannot reach the PostgreSQL store "
                           f"postgresql://someone@127.0.0.1:{pg_server.port + 1}/db: ")
    assert "hunter2" not in text and "\n" not in text


def test_the_password_comes_from_the_passfile(pg_server: Server) -> None:
    # The fixture's URIs hold no password: libpq reads PGPASSFILE.
    assert ":" not in pg_server.uri().split("@")[0].removeprefix("postgresql://")
    with _postgres.connect(pg_server.uri()) as connection:
        assert connection.execute("SELECT 1").fetchone() == (1,)
