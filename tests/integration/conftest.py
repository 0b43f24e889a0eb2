"""Shared set-up for the tests that run real frameworks, processes and a browser.

They run against the installed wheel with the ``integration`` extra; a
missing dependency skips its tests with a reason rather than failing them.
"""

# A real PostgreSQL server, for a job that writes to the store.
from pg_fixtures import pg_server, store_uri

__all__ = ["pg_server", "store_uri"]
