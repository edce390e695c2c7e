"""Shared helpers of the end-to-end tests: where the build is, free ports,
a private installation tree per test, and bounded waits."""
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

SOURCE = Path(os.environ.get("TARVENS_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("TARVENS_BUILD_DIR", SOURCE / "build"))
PEERS = SOURCE / "tests" / "peers"


def free_port(host="127.0.0.1"):
    """free_port - a TCP port on host that nothing listens on right now."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    """wait_for - poll predicate until it is true; fail after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def wait_port(port, host="127.0.0.1", timeout=10.0):
    """wait_port - wait until something accepts TCP connections on port."""
    def try_connect():
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False
    wait_for(try_connect, timeout, what=f"{host}:{port} to accept")


def install_tree(root):
    """install_tree - lay out an installation directory below root: the
    built programs, libraries and plug-ins, and the sample configuration."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)],
                   check=True, stdout=subprocess.DEVNULL)
    sample = SOURCE / "sample"
    for path in sample.rglob("*"):
        target = root / path.relative_to(sample)
        if path.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        elif not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)
    return root
