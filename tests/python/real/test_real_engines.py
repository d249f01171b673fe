"""Shared volumes: metadata engines with passwords, engines that fail, and
engines that hold a volume already, with a second home as the other machine."""

from __future__ import annotations

import contextlib
import glob
import json
import os
import socket
import subprocess
import sys
import threading
import urllib.parse
from pathlib import Path

import pytest
from real_support import REDIS_PASSWORD, Machine, mount_at, postgres_url, redis_url, s3_bucket, wait_until

import quarvo

pytestmark = pytest.mark.real_backend
FAILED = "quarvo: error: Quarvo storage backend command failed (exit status: 1)"


class CommandLineScanner(threading.Thread):
    """Reads every process's command line over and over, as any local user may, looking for secrets."""

    def __init__(self, *secrets: str) -> None:
        super().__init__(daemon=True)
        self.secrets, self.seen, self.scans, self.done = [s.encode() for s in secrets], [], 0, threading.Event()

    def run(self) -> None:
        while not self.done.is_set():
            for entry in glob.glob("/proc/[0-9]*/cmdline"):
                with contextlib.suppress(OSError):
                    line = Path(entry).read_bytes()
                    if any(secret in line for secret in self.secrets):
                        self.seen.append(line.replace(b"\0", b" ").decode(errors="replace"))
            self.scans += 1

    def __enter__(self) -> CommandLineScanner:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.done.set()
        self.join()


def test_the_scanner_sees_a_secret_on_a_command_line() -> None:
    with CommandLineScanner("the-needle") as scanner:
        subprocess.run([sys.executable, "-c", "import time; time.sleep(0.5)", "the-needle"], check=True)
    assert scanner.seen


# A user's own REDIS_PASSWORD, which the backend would read before the password
# Quarvo hands it, must not reach it; no password is on any command line.
@pytest.mark.parametrize("engine", ["redis", "postgres"])
def test_a_shared_volume_with_a_password_on_two_machines(
    request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch, machine: Machine, fuse: None, engine: str
) -> None:
    if engine == "redis":
        password = REDIS_PASSWORD  # raw, as a user pastes it: the backend alone could not even parse this URL
        metadata = redis_url(request.getfixturevalue("redis_password_port"), password)
        masked = metadata.replace(password, "****")
    else:
        password = "p@ss/w:rd?#%2"
        metadata, masked = postgres_url(request.getfixturevalue("postgres_port"), password)
    monkeypatch.setenv("REDIS_PASSWORD", "not-this-one")
    store = {"storage": "s3", "bucket": s3_bucket(request.getfixturevalue("s3_port"))}
    here, there = machine.root / "a", machine.root / "b"
    encoded = urllib.parse.quote(password, safe="")
    # In this process: only the backend's command lines are there to see.
    with CommandLineScanner(password, encoded) as scanner:
        q = quarvo.Quarvo.from_env()
        assert q.init("team-data", metadata=metadata, **store).metadata_url == metadata  # kept as given
        q.mount("team-data", str(here))
        monkeypatch.setenv("QUARVO_HOME", str(machine.root / "home-b"))
        other = quarvo.Quarvo.from_env()
        other.ensure_volume("team-data", metadata=metadata, **store)
        other.mount("team-data", str(there))
        assert mount_at(here) == mount_at(there) == ("fuse.juicefs", "JuiceFS:team-data")
        data = os.urandom(4 << 20)
        (here / "results.bin").write_bytes(data)
        q.flush("team-data")
        assert (there / "results.bin").read_bytes() == data
        (there / "reply.txt").write_text("read it")
        other.flush("team-data")
        assert (here / "reply.txt").read_text() == "read it"
        scans = scanner.scans
        wait_until(lambda: scanner.scans > scans + 5, "the scanner to see the daemons")
        status = machine.cli("status", "--json")
    assert scanner.seen == []
    assert password not in status.stdout and encoded not in status.stdout
    assert json.loads(status.stdout)["volumes"][0]["metadata_url"] == masked
    q.unmount("team-data")
    other.unmount("team-data")


@pytest.mark.parametrize("case", ["refused connection", "wrong password", "missing bucket"])
def test_the_backends_reason_reaches_the_command_line(
    request: pytest.FixtureRequest, machine: Machine, case: str
) -> None:
    store = ["--store", f"file://{machine.root}/obj"]
    if case == "refused connection":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        metadata, words = f"postgres://quarvo:a-secret@127.0.0.1:{port}/q?sslmode=disable", "connection refused"
    elif case == "wrong password":
        metadata, words = redis_url(request.getfixturevalue("redis_password_port"), "wrong-one"), "WRONGPASS"
    else:
        metadata, words = redis_url(request.getfixturevalue("redis_port")), "is not configured correctly"
        store = ["--storage", "s3", "--bucket", f"http://127.0.0.1:{request.getfixturevalue('s3_port')}/none"]
    result = machine.cli("init", "team-data", "--metadata", metadata, *store, check=False)
    lines = result.stderr.splitlines()
    assert result.returncode == 1 and lines[-2] == FAILED, result.stderr
    assert lines[-1].startswith("reason: ") and words in lines[-1], lines[-1]
    assert "a-secret" not in result.stderr and "wrong-one" not in result.stderr
    assert json.loads(machine.cli("status", "--json").stdout) == {"volumes": []}


def test_an_engine_holding_another_volume_is_refused_and_a_matching_one_joined(
    machine: Machine, redis_port: int
) -> None:
    objects = machine.root / "objects"
    shared = ["--metadata", redis_url(redis_port), "--store", f"file://{objects}"]
    created = json.loads(machine.cli("init", "team-data", *shared, "--json").stdout)
    refused = machine.cli("init", "team-data2", *shared, check=False)
    assert (refused.returncode, refused.stderr.splitlines()[-1]) == (
        1,
        'quarvo: error: the metadata engine does not hold volume "team-data2": it holds volume "team-data" '
        f"(storage file, bucket {objects}/)",
    )
    assert [v["name"] for v in json.loads(machine.cli("status", "--json").stdout)["volumes"]] == ["team-data"]
    assert json.loads(machine.another("home-b").cli("ensure", "team-data", *shared, "--json").stdout) == created
    elsewhere = machine.another("home-c").cli(
        "ensure", "team-data", *shared[:3], f"file://{machine.root}/o", check=False
    )
    assert elsewhere.stderr.splitlines()[-1] == (
        'quarvo: error: the metadata engine does not hold volume "team-data": its volume "team-data" '
        f"(storage file, bucket {objects}/) is not on storage file, bucket {machine.root}/o"
    )
