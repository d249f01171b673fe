"""Metadata engines with passwords, engines that fail, and engines that hold a volume already."""

from __future__ import annotations

import glob
import itertools
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import pytest
from real_support import POSTGRES_PASSWORD, REDIS_PASSWORD, Machine, Server, fs_type, postgres_bin

import quarvo

pytestmark = pytest.mark.real_backend
FAILED = "quarvo: error: Quarvo storage backend command failed (exit status: 1)"
_serial = itertools.count(1)


class CommandLineScanner:
    """Reads every process's command line over and over, as any local user may, looking for secrets."""

    def __init__(self, *secrets: str) -> None:
        self.secrets = [s.encode() for s in secrets]
        self.seen: list[str] = []
        self.scans = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._scan, daemon=True)

    def _scan(self) -> None:
        while not self._stop.is_set():
            for entry in glob.glob("/proc/[0-9]*/cmdline"):
                try:
                    line = Path(entry).read_bytes()
                except OSError:
                    continue
                if any(secret in line for secret in self.secrets):
                    self.seen.append(line.replace(b"\0", b" ").decode(errors="replace"))
            self.scans += 1

    def wait_scans(self, count: int) -> None:
        target = self.scans + count
        while self.scans < target:
            time.sleep(0.01)

    def __enter__(self) -> CommandLineScanner:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def postgres_database(server: Server, owner: str | None = None, password: str | None = None) -> str:
    """A new database (owned by a new role with that password, when given)."""
    n = next(_serial)

    def run(*args):
        return subprocess.run(
            [*args, "-h", "127.0.0.1", "-p", str(server.port), "-U", "quarvo"],  # noqa: E731
            env=dict(os.environ, PGPASSWORD=POSTGRES_PASSWORD),
            check=True,
            capture_output=True,
            timeout=60,
        )

    if owner:
        run(postgres_bin("psql"), "-d", "postgres", "-c", f"CREATE ROLE {owner}_{n} LOGIN PASSWORD '{password}'")
    run(postgres_bin("createdb"), *(["-O", f"{owner}_{n}"] if owner else []), f"quarvo_{n}")
    return f"quarvo_{n}" if not owner else f"{owner}_{n}@quarvo_{n}"


def test_the_scanner_sees_a_secret_on_a_command_line() -> None:
    with CommandLineScanner("the-needle") as scanner:
        subprocess.run([sys.executable, "-c", "import time; time.sleep(0.5)", "the-needle"], check=True)
    assert scanner.seen


@pytest.mark.parametrize("engine", ["redis", "postgres"])
def test_passwords_stay_off_command_lines_and_out_of_output(
    request: pytest.FixtureRequest, machine: Machine, fuse: None, engine: str
) -> None:
    if engine == "redis":
        server: Server = request.getfixturevalue("redis_password_server")
        # Raw, as a user pastes it: the backend alone could not even parse this URL.
        password, db = REDIS_PASSWORD, next(_serial) % 16
        metadata = f"redis://:{password}@127.0.0.1:{server.port}/{db}"
        masked = f"redis://:****@127.0.0.1:{server.port}/{db}"
    else:
        password = "p@ss/w:rd?#%2"
        role, database = postgres_database(request.getfixturevalue("postgres_server"), "tricky", password).split("@")
        port = request.getfixturevalue("postgres_server").port
        metadata = (
            f"postgres://{role}:{urllib.parse.quote(password, safe='')}@127.0.0.1:{port}/{database}?sslmode=disable"
        )
        masked = f"postgres://{role}:****@127.0.0.1:{port}/{database}?sslmode=disable"
    encoded = urllib.parse.quote(password, safe="")
    mountpoint = machine.root / "mnt"
    q = quarvo.Quarvo.from_env()  # in this process: only the backend's command lines are there to see
    with CommandLineScanner(password, encoded) as scanner:
        q.init("team-data", metadata=metadata, store=f"file://{machine.root}/obj")
        q.mount("team-data", str(mountpoint))
        (mountpoint / "note").write_text("written through a mount whose engine asks for a password")
        scanner.wait_scans(5)  # the mount's daemons are running
        status = machine.cli("status", "--json")
    assert fs_type(mountpoint) == "fuse.juicefs"
    assert scanner.seen == [] and scanner.scans > 5
    assert password not in status.stdout and encoded not in status.stdout
    assert json.loads(status.stdout)["volumes"][0]["metadata_url"] == masked
    q.unmount("team-data")
    q.mount("team-data", str(mountpoint))
    assert (mountpoint / "note").read_text().startswith("written through")
    q.unmount("team-data")


@pytest.mark.parametrize("case", ["refused connection", "wrong password", "missing bucket"])
def test_the_backends_reason_reaches_the_command_line(
    request: pytest.FixtureRequest, machine: Machine, case: str
) -> None:
    store = ["--store", f"file://{machine.root}/obj"]
    if case == "refused connection":
        metadata, words = (
            f"postgres://quarvo:{POSTGRES_PASSWORD}@127.0.0.1:{free_port()}/q?sslmode=disable",
            "connect: connection refused",
        )
    elif case == "wrong password":
        server: Server = request.getfixturevalue("redis_password_server")
        metadata, words = f"redis://:wrong-one@127.0.0.1:{server.port}/{next(_serial) % 16}", "WRONGPASS"
    else:
        redis: Server = request.getfixturevalue("redis_server")
        s3: Server = request.getfixturevalue("s3_server")
        metadata, words = f"redis://127.0.0.1:{redis.port}/{next(_serial) % 16}", "is not configured correctly"
        store = ["--storage", "s3", "--bucket", f"http://127.0.0.1:{s3.port}/no-such-bucket"]
    result = machine.cli("init", "team-data", "--metadata", metadata, *store, check=False)
    lines = result.stderr.splitlines()
    assert result.returncode == 1 and lines[-2] == FAILED, result.stderr
    assert lines[-1].startswith("reason: ") and words in lines[-1], lines[-1]
    assert POSTGRES_PASSWORD not in result.stderr and "wrong-one" not in result.stderr
    assert json.loads(machine.cli("status", "--json").stdout) == {"volumes": []}


def test_an_engine_holding_another_volume_is_refused_and_a_matching_one_joined(
    machine: Machine, redis_server: Server
) -> None:
    metadata = f"redis://127.0.0.1:{redis_server.port}/{next(_serial) % 16}"
    objects = machine.root / "objects"
    shared = ["--metadata", metadata, "--store", f"file://{objects}"]
    created = json.loads(machine.cli("init", "team-data", *shared, "--json").stdout)

    refused = machine.cli("init", "team-data2", *shared, check=False)
    assert (refused.returncode, refused.stderr.splitlines()[-1]) == (
        1,
        (
            'quarvo: error: the metadata engine does not hold volume "team-data2": it holds volume "team-data" '
            f"(storage file, bucket {objects}/)"
        ),
    )
    assert [v["name"] for v in json.loads(machine.cli("status", "--json").stdout)["volumes"]] == ["team-data"]

    homes = [
        Machine(machine.root / h, dict(machine.env, QUARVO_HOME=str(machine.root / h)), machine.root)
        for h in ("home-b", "home-c")
    ]
    assert json.loads(homes[0].cli("ensure", "team-data", *shared, "--json").stdout) == created
    elsewhere = homes[1].cli(
        "ensure", "team-data", "--metadata", metadata, "--store", f"file://{machine.root}/other", check=False
    )
    assert elsewhere.stderr.splitlines()[-1] == (
        'quarvo: error: the metadata engine does not hold volume "team-data": its volume "team-data" '
        f"(storage file, bucket {objects}/) is not on storage file, bucket {machine.root}/other"
    )
