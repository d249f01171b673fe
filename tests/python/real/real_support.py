"""Helpers of the end-to-end tests: mounts, daemons, servers, data."""

from __future__ import annotations

import glob
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from quarvo import cli

IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
DUMMY_S3_KEYS = {"ACCESS_KEY": "quarvo-test", "SECRET_KEY": "quarvo-test-secret"}


def missing(what: str) -> None:
    """A test cannot run here: a failure in CI, a skip elsewhere."""
    if IN_CI:
        pytest.fail(f"{what} (the real-backend tests must run in CI)", pytrace=False)
    pytest.skip(what)


def fuse_problem() -> str | None:
    """Why FUSE mounts cannot work here, or None when /dev/fuse is usable."""
    try:
        if not stat.S_ISCHR(os.stat("/dev/fuse").st_mode):
            return "/dev/fuse is not a character device"
        os.close(os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC))
    except OSError as e:
        return f"/dev/fuse cannot be opened: {e.strerror}"
    return None


def fs_type(path: Path) -> str | None:
    return (cli.read_mount_table() or {}).get(str(path))


def daemons_of(text: str) -> list[int]:
    """Live mount daemons whose command line (rewritten by the daemon as one
    space-separated string) mentions `text`."""
    pids = []
    for entry in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(entry, "rb") as f:
                line = f.read().replace(b"\0", b" ")
        except OSError:
            continue
        pid = int(entry.split("/")[2])
        if pid != os.getpid() and text.encode() in line and b" mount " in line:
            pids.append(pid)
    return pids


def kill_all(pids: list[int]) -> None:
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def lazy_unmount(mountpoint: str) -> list[str]:
    tool = shutil.which("fusermount3") or shutil.which("fusermount")
    return [tool, "-u", "-z", mountpoint] if tool else ["umount", "-l", mountpoint]


def wait_until(predicate, timeout: float = 30.0, what: str = "condition") -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(0.05)


def clean_mounts(root: Path, juicefs: str) -> None:
    """Unmounts everything under `root`, deepest first, and ends its daemons."""
    prefix = str(root) + os.sep
    for mountpoint in sorted((m for m in cli.read_mount_table() or {} if m.startswith(prefix)), key=len, reverse=True):
        if subprocess.run([juicefs, "umount", "--force", mountpoint], capture_output=True, timeout=60).returncode:
            subprocess.run(lazy_unmount(mountpoint), capture_output=True, timeout=60)
    kill_all(daemons_of(str(root)))


def forget_caches(root: Path, juicefs: str, home_dir: str | None) -> None:
    """Removes the block caches of the volumes recorded under `root`: they
    outlive the volumes (/var/jfsCache/UUID, ~/.juicefs/cache/UUID)."""
    for record in root.glob("*/volumes/*.toml"):
        found = re.search(r'^metadata_url = ("(?:[^"\\]|\\.)*")$', record.read_text(errors="replace"), re.M)
        if not found:
            continue
        out = subprocess.run([juicefs, "status", json.loads(found.group(1))], capture_output=True, text=True,
                             timeout=60)
        try:
            uuid = json.loads(out.stdout)["Setting"]["UUID"]
        except (ValueError, KeyError, TypeError):
            continue
        for base in ("/var/jfsCache", os.path.join(home_dir or "/nonexistent", ".juicefs", "cache")):
            shutil.rmtree(os.path.join(base, uuid), ignore_errors=True)


@dataclass
class Machine:
    """One Quarvo home with the real client: a machine of its own."""

    home: Path
    env: dict[str, str]
    root: Path

    def cli(self, *args: str, check: bool = True) -> subprocess.CompletedProcess[str]:
        result = subprocess.run([sys.executable, "-m", "quarvo", *args], env=self.env, capture_output=True,
                                text=True, timeout=300, cwd=self.root)
        if check and result.returncode != 0:
            raise AssertionError(f"quarvo {' '.join(args)} exited {result.returncode}:\n{result.stderr}")
        return result

    def state(self, name: str) -> str | None:
        return json.loads(self.cli("status", name, "--json").stdout)["volumes"][0]["state"]


@dataclass
class Server:
    port: int
    proc: subprocess.Popen
    extra: dict[str, str] = field(default_factory=dict)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(cmd: list[str], log: Path, **kwargs) -> Server:
    """Starts a server on a free port (`{port}` in `cmd`) and waits until it listens."""
    port = free_port()
    with open(log, "wb") as out:
        proc = subprocess.Popen([a.replace("{port}", str(port)) for a in cmd], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, **kwargs)
    deadline = time.monotonic() + 60
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return Server(port, proc)
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                stop_server(proc)
                raise RuntimeError(f"server {cmd[0]} did not listen:\n{log.read_text(errors='replace')[-2000:]}")
            time.sleep(0.1)


def stop_server(proc: subprocess.Popen, sig: int = signal.SIGTERM) -> None:
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def postgres_bin(name: str) -> str | None:
    found = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"), key=lambda p: int(p.split("/")[4]))
    return shutil.which(name) or (found[-1] if found else None)


def create_postgres_database(server: Server, name: str) -> str:
    """Creates database `name` and returns its URL for the storage backend."""
    user, password = server.extra["user"], server.extra["password"]
    subprocess.run([postgres_bin("createdb"), "-h", "127.0.0.1", "-p", str(server.port), "-U", user, name],
                   check=True, env=dict(os.environ, PGPASSWORD=password), capture_output=True, timeout=60)
    return f"postgres://{user}:{password}@127.0.0.1:{server.port}/{name}?sslmode=disable"


def write_random(path: Path, size: int) -> str:
    """Writes `size` random bytes and returns their SHA-256."""
    data = os.urandom(size)
    path.write_bytes(data)
    return hashlib.sha256(data).hexdigest()


def checksum(path: Path) -> str:
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()
