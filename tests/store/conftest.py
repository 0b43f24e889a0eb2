"""The store's tests run against a real PostgreSQL server (pg_fixtures)."""

from pg_fixtures import pg_server, store_uri

__all__ = ["pg_server", "store_uri"]
