"""Two Quarvo homes play two machines sharing a volume through real servers."""

from __future__ import annotations

import itertools
import json
import os
import subprocess
import urllib.request
from pathlib import Path

import pytest
from real_support import POSTGRES_PASSWORD, Machine, Server, checksum, fs_type, postgres_bin, write_random

pytestmark = pytest.mark.real_backend
_serial = itertools.count()


@pytest.mark.parametrize("engine", ["redis", "postgres"])
def test_file_written_on_one_machine_is_read_on_the_other(
    request: pytest.FixtureRequest, machine: Machine, fuse: None, s3_server: Server, engine: str
) -> None:
    n = next(_serial)
    server: Server = request.getfixturevalue(f"{engine}_server")
    if engine == "redis":
        metadata = f"redis://127.0.0.1:{server.port}/{n % 16}"
    else:
        subprocess.run(
            [postgres_bin("createdb"), "-h", "127.0.0.1", "-p", str(server.port), "-U", "quarvo", f"quarvo_{n}"],
            env=dict(os.environ, PGPASSWORD=POSTGRES_PASSWORD),
            check=True,
            capture_output=True,
            timeout=60,
        )
        metadata = f"postgres://quarvo:{POSTGRES_PASSWORD}@127.0.0.1:{server.port}/quarvo_{n}?sslmode=disable"
    bucket = f"http://127.0.0.1:{s3_server.port}/quarvo-{engine}-{n}"
    # The backend's own bucket creation sends a location constraint this server refuses.
    urllib.request.urlopen(urllib.request.Request(bucket, method="PUT"), timeout=30).close()
    shared = ["--metadata", metadata, "--storage", "s3", "--bucket", bucket]
    other = Machine(machine.root / "home-b", dict(machine.env, QUARVO_HOME=str(machine.root / "home-b")), machine.root)

    created = json.loads(machine.cli("init", "team-data", *shared, "--json").stdout)
    assert (created["dev"], created["storage"], created["mountpoint"]) == (False, "s3", None)
    assert json.loads(other.cli("ensure", "team-data", *shared, "--json").stdout) == created
    here, there = machine.root / "a", machine.root / "b"
    machine.cli("mount", "team-data", str(here))
    other.cli("mount", "team-data", str(there))
    assert fs_type(here) == fs_type(there) == "fuse.juicefs"

    digest = write_random(here / "results.bin", 4 << 20)
    machine.cli("flush", "team-data")
    assert checksum(there / "results.bin") == digest
    (there / "reply.txt").write_text("read it")
    other.cli("flush", "team-data")
    assert Path(here / "reply.txt").read_text() == "read it"
    machine.cli("unmount", "team-data")
    other.cli("unmount", "team-data")
    assert machine.state("team-data") is None and other.state("team-data") is None
