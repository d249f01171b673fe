"""Shared volumes, with a second home as the other machine: metadata engines with
passwords, engines that fail, engines that hold a volume already, and destroying one."""

from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from collections.abc import Iterator

import pytest
from real_support import REDIS_PASSWORD, Machine, free_port, mount_at, postgres_url, redis_url, s3_bucket, write_random
from support import command_lines

import quarvo

pytestmark = pytest.mark.real_backend
FOREIGN = (
    'quarvo: error: the metadata engine does not hold volume "team-data2": '
    'it holds volume "team-data" (storage s3, bucket {bucket})'
)


@contextlib.contextmanager
def command_lines_with(*secrets: str) -> Iterator[list[str]]:
    """The command lines that held a secret, of every process read over and over, as any
    local user may; with a last full pass at the end, while the daemons still run."""
    seen: list[str] = []
    done = threading.Event()

    def scan() -> None:
        while True:
            last = done.is_set()
            hits = [line for line in command_lines().values() if any(s.encode() in line for s in secrets)]
            seen.extend(line.replace(b"\0", b" ").decode(errors="replace") for line in hits)
            if last:
                return

    scanner = threading.Thread(target=scan)
    scanner.start()
    try:
        yield seen
    finally:
        done.set()
        scanner.join()


# A backend that records the argument list and the environment of every call, then runs
# the real client (root's, 0755, as a program Quarvo runs must be).
WRAPPER = """#!/bin/sh
printf '%s\\0' "$@" > "{log}/$$.args"
env -0 > "{log}/$$.env"
exec "{juicefs}" "$@"
"""


# The password in the URL's credentials (raw or percent-encoded) or as PostgreSQL's
# parameter; the second machine joins with it on standard input. A user's own
# REDIS_PASSWORD, which the backend would read before the password Quarvo hands it,
# must not reach it. No command line holds the password, in this process's children
# or at any time in the process table; the backend gets it only in META_PASSWORD; no
# output, log or exception field shows it. No command serves the backend's debug agent.
@pytest.mark.parametrize("engine", ["redis", "postgres", "postgres-parameter"])
def test_a_shared_volume_with_a_password_on_two_machines(
    request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch, machine: Machine, juicefs: str, engine: str
) -> None:
    port = request.getfixturevalue("redis_port" if engine == "redis" else "postgres_port")
    if engine == "redis":
        # Raw, as a user pastes it: the backend alone could not even parse this URL.
        password, metadata = REDIS_PASSWORD, redis_url(port)
        masked, bare = metadata.replace(password, "****"), metadata.replace(f":{password}@", "")
    else:
        password = "p@ss/w:rd?#%2"
        metadata, masked = postgres_url(port, password)
        bare = metadata.replace(":" + urllib.parse.quote(password, safe=""), "")
        if engine == "postgres-parameter":
            metadata = bare + "&password=" + urllib.parse.quote(password, safe="")
            masked = bare + "&password=****"
    calls = machine.root / "calls"
    calls.mkdir()
    wrapper = machine.root / "juicefs-wrapper"
    wrapper.write_text(WRAPPER.format(log=calls, juicefs=juicefs))
    wrapper.chmod(0o755)
    for env in (os.environ, machine.env):
        env["QUARVO_STORAGE_BACKEND_BIN"] = str(wrapper)
    monkeypatch.setenv("REDIS_PASSWORD", "not-this-one")
    store = {"storage": "s3", "bucket": s3_bucket(request.getfixturevalue("s3_port"))}
    here, there = machine.root / "a", machine.root / "b"
    encoded = urllib.parse.quote(password, safe="")
    # In this process: only the backend's command lines are there to see, and a canary's,
    # which shows the scanner sees a password that is there.
    with command_lines_with(password, encoded) as seen:
        subprocess.run([sys.executable, "-c", "import time; time.sleep(0.5)", "canary", encoded], check=True)
        q = quarvo.Quarvo.from_env()
        assert q.init("team-data", metadata=metadata, **store).metadata_url == metadata  # kept as given
        q.mount("team-data", str(here))
        other = machine.another("home-b")
        other.cli("ensure", "team-data", "--metadata", bare, "--metadata-password-stdin", "--storage", store["storage"],
                  "--bucket", store["bucket"], input=password + "\n")  # fmt: skip
        other.cli("mount", "team-data", str(there))
        assert mount_at(here) == mount_at(there) == ("fuse.juicefs", "JuiceFS:team-data")
        data = write_random(here / "results.bin", 4 << 20)
        q.flush("team-data")
        assert (there / "results.bin").read_bytes() == data
        shown = (["status", "--json"], ["inspect", "team-data"], ["logs", "team-data"])
        outputs = [machine.cli(*args) for args in shown]
    assert seen and all("canary" in line for line in seen), seen
    assert json.loads(outputs[0].stdout)["volumes"][0]["metadata_url"] == masked
    assert not [o for o in outputs for text in (o.stdout, o.stderr) if password in text or encoded in text]
    q.unmount("team-data")
    other.cli("unmount", "team-data")

    # An engine that fails the call: every field of the failure, and the message. Redis
    # is given a database it does not have (where nothing listens, its client retries
    # for over a minute); PostgreSQL a port where nothing listens.
    dead = re.sub(r"/[0-9]+$", "/99", metadata) if engine == "redis" else metadata.replace(f":{port}/", ":1/")
    with pytest.raises(quarvo.QuarvoError) as failure:
        q.init("team-dead", metadata=dead, **store)
    fields = [str(value) for value in [*vars(failure.value).values(), failure.value]]
    assert failure.value.kind == "CommandFailed" and failure.value.reason
    assert not [f for f in fields if password in f or encoded in f], fields
    # Every call as the backend got it: no argument holds the password, and only the
    # commands given the engine's URL have it, in META_PASSWORD.
    given = []
    for args in calls.glob("*.args"):
        argv = args.read_bytes().split(b"\0")[:-1]
        env = dict(e.split(b"=", 1) for e in args.with_suffix(".env").read_bytes().split(b"\0") if b"=" in e)
        assert not [a for a in argv if password.encode() in a or encoded.encode() in a], argv
        assert argv[0] == b"umount" or argv[-1] == b"--no-agent", argv  # no debug agent on 127.0.0.1
        given.append((argv[0].decode(), env.get(b"META_PASSWORD", b"").decode(), env.get(b"REDIS_PASSWORD")))
    assert {"format", "status", "mount", "umount"} <= {c for c, _, _ in given}
    wrong = [g for g in given if (g[1] == password) != (g[0] in ("format", "status", "mount")) or (g[1] and g[2])]
    assert wrong == []


@pytest.mark.parametrize("case", ["refused connection", "wrong password", "missing bucket"])
def test_the_backends_reason_reaches_the_command_line(
    request: pytest.FixtureRequest, machine: Machine, case: str
) -> None:
    store = ["--store", f"file://{machine.root}/obj"]
    if case == "refused connection":
        metadata = f"postgres://quarvo:a-secret@127.0.0.1:{free_port()}/q?sslmode=disable"
        words = "connect: connection refused"
    elif case == "wrong password":
        metadata, words = redis_url(request.getfixturevalue("redis_port"), "wrong-one"), "WRONGPASS"
    else:
        metadata, words = redis_url(request.getfixturevalue("redis_port")), "is not configured correctly"
        store = ["--storage", "s3", "--bucket", f"http://127.0.0.1:{request.getfixturevalue('s3_port')}/none"]
    result = machine.cli("init", "team-data", "--metadata", metadata, *store, check=False)
    lines = result.stderr.splitlines()
    assert result.returncode == 1 and lines[-2].endswith("backend command failed (exit status: 1)"), result.stderr
    assert lines[-1].startswith("reason: ") and words in lines[-1], lines[-1]
    assert "a-secret" not in result.stderr and "wrong-one" not in result.stderr


def test_a_shared_volume_joined_then_destroyed_once_the_other_machine_leaves(
    machine: Machine, redis_port: int, s3_port: int
) -> None:
    bucket = s3_bucket(s3_port)

    def objects() -> list[str]:
        with urllib.request.urlopen(bucket, timeout=30) as response:
            return re.findall(r"<Key>([^<]*)</Key>", response.read().decode())

    shared = ["--metadata", redis_url(redis_port), "--storage", "s3", "--bucket", bucket]
    other, third = machine.another("home-b"), machine.another("home-c")
    created = json.loads(machine.cli("init", "team-data", *shared, "--json").stdout)
    # An engine that holds a volume: init of another is refused, ensure of that one joins it.
    refused = machine.cli("init", "team-data2", *shared, check=False)
    assert (refused.returncode, refused.stderr.splitlines()[-1]) == (1, FOREIGN.format(bucket=bucket))
    assert [v["name"] for v in json.loads(machine.cli("status", "--json").stdout)["volumes"]] == ["team-data"]
    assert json.loads(other.cli("ensure", "team-data", *shared, "--json").stdout) == created
    there = machine.root / "b"
    other.cli("mount", "team-data", str(there))
    write_random(there / "results.bin", 1 << 20)
    other.cli("flush", "team-data")
    assert objects()

    refused = machine.cli("rm", "team-data", "--destroy", "--yes", check=False)
    assert refused.returncode == 1 and "unmount it there first" in refused.stderr
    assert f'quarvo: error: volume "team-data" is mounted at {there}' in refused.stderr
    assert machine.inspect("team-data")["volume"] is not None and objects()
    # A third home on this machine leaves; the cache the mount here uses stays.
    third.cli("ensure", "team-data", *shared)
    cache = other.inspect("team-data")["cache_dirs"]
    assert third.cli("rm", "team-data").stdout.startswith("removed volume team-data from this machine; its data stays")
    assert cache and all(os.path.isdir(c) for c in cache)

    other.cli("unmount", "team-data")
    assert (
        machine.cli("rm", "team-data", "--destroy", "--yes").stdout
        == "removed volume team-data and destroyed its data\n"
    )
    assert objects() == [] and machine.files() == set()


@pytest.mark.parametrize("command", [["inspect", "team"], ["rm", "team", "--destroy", "--yes"]])
def test_ctrl_c_ends_a_wait_on_an_engine_that_does_not_answer(machine: Machine, command: list[str]) -> None:
    """The backend retries an engine nobody answers at for about 70 s. The
    calls wait without the interpreter lock and hear Ctrl-C: the backend's
    command is ended and nothing is removed."""
    unreachable = "redis://127.0.0.1:1/1"
    (machine.home / "volumes").mkdir(parents=True)
    record = machine.home / "volumes" / "team.toml"
    record.write_text(
        f'name = "team"\nbackend = "juicefs"\nmetadata_url = "{unreachable}"\nstorage = "file"\n'
        f'bucket = "{machine.root}/obj/"\ndev = false\n'
        'created_at = "2026-01-01T00:00:00Z"\nupdated_at = "2026-01-01T00:00:00Z"\n'
    )
    proc = subprocess.Popen([sys.executable, "-m", "quarvo", *command], env=machine.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)  # fmt: skip
    time.sleep(1.5)  # the backend is asking by now
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    assert proc.communicate(timeout=60)[1].splitlines()[-1] == "quarvo: interrupted" and proc.returncode == 130
    assert time.monotonic() - start < 3
    assert record.exists()
    assert not [line for line in command_lines().values() if unreachable.encode() in line]
    record.unlink()  # the clean-up would ask the engine for the cache's name
