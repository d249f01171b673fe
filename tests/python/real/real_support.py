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
        st = os.stat("/dev/fuse")
    except OSError as e:
        return f"/dev/fuse: {e.strerror}"
    if not stat.S_ISCHR(st.st_mode):
        return "/dev/fuse is not a character device"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC))
    except OSError as e:
        return f"/dev/fuse cannot be opened: {e.strerror}"
    return None


# --- mounts and daemons ----------------------------------------------------------


def mounts_under(root: Path) -> list[str]:
    table = cli.read_mount_table() or {}
    prefix = str(root) + os.sep
    return sorted((m for m in table if m.startswith(prefix)), key=len, reverse=True)


def fs_type(path: Path) -> str | None:
    return (cli.read_mount_table() or {}).get(str(path))


def daemons_of(text: str) -> list[int]:
    """Live mount processes whose command line mentions `text` (our daemons).

    The backend's daemon rewrites its command line as one space-separated
    string, so it is searched as text.
    """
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


def wait_until(predicate, timeout: float = 30.0, what: str = "condition") -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(0.05)


def clean_mounts(root: Path, juicefs: str) -> list[str]:
    """Unmounts everything under `root` and ends its daemons; returns what it found."""
    found = mounts_under(root)
    for mountpoint in found:
        subprocess.run([juicefs, "umount", "--force", mountpoint], capture_output=True, timeout=60)
        if mountpoint in mounts_under(root):
            tool = shutil.which("fusermount3") or shutil.which("fusermount")
            cmd = [tool, "-u", "-z", mountpoint] if tool else ["umount", "-l", mountpoint]
            subprocess.run(cmd, capture_output=True, timeout=60)
    for pid in daemons_of(str(root)):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return found


_METADATA_LINE = re.compile(r'^metadata_url = ("(?:[^"\\]|\\.)*")$', re.M)


def forget_caches(root: Path, juicefs: str, home_dir: str | None) -> None:
    """Removes the backend's local block caches of every volume recorded
    under `root`: they outlive the volumes (/var/jfsCache/UUID for root,
    ~/.juicefs/cache/UUID for other users) and would pile up run after run."""
    for record in root.glob("*/volumes/*.toml"):
        found = _METADATA_LINE.search(record.read_text(errors="replace"))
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

    def cli(self, *args: str, check: bool = True, timeout: float = 300) -> subprocess.CompletedProcess[str]:
        result = subprocess.run(
            [sys.executable, "-m", "quarvo", *args],
            env=self.env,
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=self.root,
        )
        if check and result.returncode != 0:
            raise AssertionError(f"quarvo {' '.join(args)} exited {result.returncode}:\n{result.stderr}")
        return result

    def state(self, name: str) -> str | None:
        out = self.cli("status", name, "--json")
        return json.loads(out.stdout)["volumes"][0]["state"]


# --- servers ---------------------------------------------------------------------


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, proc: subprocess.Popen, log: Path, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}:\n{log.read_text(errors='replace')[-2000:]}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"server did not listen on {port} within {timeout:.0f}s")
            time.sleep(0.1)


@dataclass
class Server:
    port: int
    proc: subprocess.Popen
    extra: dict[str, str] = field(default_factory=dict)


def start_server(cmd: list[str], port: int, log: Path, **kwargs) -> subprocess.Popen:
    with open(log, "wb") as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, **kwargs)
    try:
        wait_for_port(port, proc, log)
    except BaseException:
        stop_server(proc)
        raise
    return proc


def stop_server(proc: subprocess.Popen, sig: int = signal.SIGTERM) -> None:
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def postgres_bin(name: str) -> str | None:
    found = shutil.which(name)
    if found:
        return found
    candidates = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"), key=lambda p: int(p.split("/")[4]))
    return candidates[-1] if candidates else None


def create_postgres_database(server: Server, name: str) -> str:
    """Creates database `name` and returns its URL for the storage backend."""
    createdb = postgres_bin("createdb")
    env = dict(os.environ, PGPASSWORD=server.extra["password"])
    subprocess.run([createdb, "-h", "127.0.0.1", "-p", str(server.port), "-U", server.extra["user"], name],
                   check=True, env=env, capture_output=True, timeout=60)
    return (f"postgres://{server.extra['user']}:{server.extra['password']}@127.0.0.1:{server.port}/{name}"
            "?sslmode=disable")


def write_random(path: Path, size: int) -> str:
    """Writes `size` random bytes and returns their SHA-256."""
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 1 << 20))
            digest.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def checksum(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()
