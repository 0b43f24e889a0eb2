"""A throwaway PostgreSQL server for the store's tests and benchmark.

Debian's server binaries; ``initdb`` in a temporary folder; the server on
127.0.0.1 on a free port, run as an unprivileged user (``postgres`` when
this runs as root, else the current user); stopped and removed by
``close()``. Clients find the password through a ``PGPASSFILE`` of the
server's own, as libpq finds any password, so no URI needs to hold it.
"""

from __future__ import annotations

import contextlib
import glob
import os
import pathlib
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile

USER = "tarnwick"
"""The server's superuser, who the tests connect as."""


def binaries() -> pathlib.Path | None:
    """The folder of the newest installed server's programs, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                   key=lambda path: int(pathlib.Path(path).parts[-3]))
    if found:
        return pathlib.Path(found[-1]).parent
    pg_ctl = shutil.which("pg_ctl")
    return None if pg_ctl is None else pathlib.Path(pg_ctl).resolve().parent


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class Server:
    """One server, started by ``start()``; ``uri(dbname)`` reaches it."""

    def __init__(self) -> None:
        bindir = binaries()
        if bindir is None:
            raise RuntimeError("no PostgreSQL server is installed (Debian's postgresql package)")
        self._bin = bindir
        # initdb refuses to run as root: the server runs as postgres then,
        # the user Debian's package makes.
        self._owner = None
        if os.geteuid() == 0:
            try:
                self._owner = pwd.getpwnam("postgres")
            except KeyError:
                raise RuntimeError("running as root, the test server needs the user "
                                   "'postgres' (Debian's postgresql package makes it)") from None
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-pg-"))
        self.root.chmod(0o755)
        self.data = self.root / "data"
        self.log = self.root / "server.log"
        self.port = _free_port()
        self.password = secrets.token_hex(16)
        self.passfile = self.root / "pgpass"
        self.passfile.write_text(f"127.0.0.1:*:*:{USER}:{self.password}\n")
        self.passfile.chmod(0o600)
        pwfile = self.root / "initdb-password"
        pwfile.write_text(self.password + "\n")
        self._give(pwfile)
        self._give(self.root)
        self._run("initdb", "-D", str(self.data), "-U", USER, f"--pwfile={pwfile}",
                  "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8",
                  "--locale=C")
        pwfile.unlink()

    def _give(self, path: pathlib.Path) -> None:
        if self._owner is not None:
            os.chown(path, self._owner.pw_uid, self._owner.pw_gid)

    def _run(self, program: str, *args: str) -> None:
        command = [str(self._bin / program), *args]
        if self._owner is not None:
            command = ["runuser", "-u", self._owner.pw_name, "--", *command]
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"{program} failed ({done.returncode}): "
                               f"{done.stderr.strip() or done.stdout.strip()}")

    def start(self) -> None:
        """Start the server (again) on its port, and wait until it answers."""
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.root} "
                   "-c fsync=off -c max_connections=200")
        self._run("pg_ctl", "-D", str(self.data), "-l", str(self.log), "-o", options,
                  "-w", "-t", "60", "start")

    def stop(self, mode: str = "fast") -> None:
        """Stop the server; ``mode`` ``immediate`` is a crash."""
        self._run("pg_ctl", "-D", str(self.data), "-m", mode, "-w", "-t", "60", "stop")

    def restart(self) -> None:
        self.stop()
        self.start()

    def uri(self, dbname: str = "postgres") -> str:
        return f"postgresql://{USER}@127.0.0.1:{self.port}/{dbname}"

    def environment(self) -> dict[str, str]:
        """What a client process needs to find the password."""
        return {"PGPASSFILE": str(self.passfile)}

    def create_database(self, name: str) -> str:
        """A new empty database; its URI."""
        import psycopg

        with psycopg.connect(self.uri(), autocommit=True,
                             passfile=str(self.passfile)) as connection:
            connection.execute(f'CREATE DATABASE "{name}"')
        return self.uri(name)

    def close(self) -> None:
        with contextlib.suppress(RuntimeError):
            self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)
