"""Helpers of the HTTP proxy's end-to-end tests.

enter_private_network() moves this test process (and so every program it
starts) into a network namespace of its own with lo up and the client
address 10.9.0.2 on it: the proxy refuses loopback sources, and a private
namespace keeps the tests' ports apart.  Proxy starts webrelay on a
private installation tree with a table of the test's lines; Origin starts
tests/peers/web_origin.py.  Everything started is stopped by the fixture
that started it."""
import ctypes
import hashlib
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from testlib import BUILD, DAT, EICAR, PEERS, SOURCE, free_port, wait_port  # noqa: F401 (EICAR for the tests)

WEBRELAY = BUILD / "proxies" / "http-zod" / "webrelay"
QUENDA_DIR = BUILD / "platform" / "quenda"
CLIENT = "10.9.0.2"
OTHER_CLIENT = "10.9.0.3"
CLONE_NEWNET = 0x40000000

BASE_TABLE = [
    "webrelay: permit-hosts 10.9.0.2",
    "webrelay: permit-proxy webrelay",
    "webrelay: permit-destination *",
    "webrelay: permit-ports *",
    "webrelay: timeout 20",
]
# Pages without scripts, applets, ActiveX and frames.
NO_ACTIVE_CONTENT = "webrelay: deny-feature script java activex frames"
# The test origins run on this machine (loopback, or the second client
# address), which a default table refuses as a destination: the tests name
# those addresses as permitted ones.
LOCAL_DESTINATIONS = f"webrelay: local-destinations 127.0.0.1 {OTHER_CLIENT}"
SCAN_TABLE = [
    "webrelay: scanning-agent default",
    "webrelay: agent-type local",
    "webrelay: badcontent-handling reject",
    "webrelay: scan-files comp-standard",
    "webrelay: max-scan-mem 51200",
    "webrelay: tmp-directory /tmp",
]


def enter_private_network(program=None):
    """enter_private_network - True when this process now has its own
    network namespace with lo and the client addresses up (and the program
    under test, webrelay unless named, is built)."""
    if os.geteuid() != 0 or not (program or WEBRELAY).exists():
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "addr", "add", CLIENT + "/32", "dev", "lo"],
                ["ip", "addr", "add", OTHER_CLIENT + "/32", "dev", "lo"]):
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            return False
    return True


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def stop(proc, group=False, timeout=10):
    """stop - end a started program (with group, its whole process group:
    the proxy's monitor and service children), killing what does not go
    within timeout seconds (a sanitizer-built proxy ends slowly).  Every
    proxy's tests use this one."""
    if not proc:
        return
    if group:
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.2)
        return
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)


def report_events_to(root, port):
    """report_events_to - a proxy installed below root sends its events to
    the dispatcher on 127.0.0.1:port (a test's own, e.g. FakeDispatcher)."""
    etc = Path(root) / "usr" / "local" / "etc"
    etc.mkdir(parents=True, exist_ok=True)
    (etc / "ipcclient.cfg").write_text(f"[General]\nServer=127.0.0.1\nCommunicationsPort={port}\nReadTimeout=5\n")


def proxy_env(root):
    """proxy_env - the environment of a proxy installed below root: its
    tree, the engine stand-in's library, the leak suppressions."""
    env = dict(os.environ, TARVENS=str(root), LD_LIBRARY_PATH=str(QUENDA_DIR))
    supp = SOURCE / "platform" / "quenda" / "lsan.supp"
    if supp.exists():
        env["LSAN_OPTIONS"] = f"suppressions={supp}"
    return env


def stop_proxy(proc, log):
    """stop_proxy - stop a proxy's process group and close its output log;
    a sanitizer report in the output fails.  The output."""
    stop(proc, group=True)
    log.seek(0)
    text = log.read()
    log.close()
    assert "runtime error" not in text and "Sanitizer" not in text, text
    return text


class Origin:
    """Origin - the test web server over a directory."""

    def __init__(self, directory):
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/bin/python3", str(PEERS / "web_origin.py"), str(self.port),
                                      str(directory)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path.lstrip('/')}"

    def close(self):
        stop(self.proc)


class Proxy:
    """Proxy - webrelay on a private tree with BASE_TABLE plus lines."""

    def __init__(self, root, lines=(), scan=False, expect_start=True, local=True):
        self.root = Path(root)
        etc = self.root / "usr" / "local" / "etc"
        etc.mkdir(parents=True, exist_ok=True)
        if not (etc / "dat").exists():
            shutil.copytree(DAT, etc / "dat")
        (self.root / "tmp").mkdir(exist_ok=True)
        self.port = free_port()
        table = ([f"webrelay: bind-port {self.port}"] + list(lines) + BASE_TABLE + (SCAN_TABLE if scan else [])
                 + ([LOCAL_DESTINATIONS] if local else []))
        (etc / "zazazed-table").write_text("\n".join(table) + "\n")
        env = proxy_env(self.root)
        self.log = open(self.root / "webrelay.err", "w+")
        # "-debug 1" keeps the proxy (monitor and children) in the foreground,
        # in a process group of its own that close() ends whole.
        self.proc = subprocess.Popen([str(WEBRELAY), "-debug", "1"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        if expect_start:
            wait_port(self.port)

    def proxy_url(self):
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        """close - stop the proxy; sanitizer reports in its output fail."""
        stop_proxy(self.proc, self.log)


class ProxyFactory:
    """ProxyFactory - starts proxies, each in its own tree below base, and
    stops every one of them when the with-block ends."""

    def __init__(self, base):
        self.base = Path(base)
        self.started = []

    def __call__(self, lines=(), **kw):
        p = Proxy(self.base / f"root{len(self.started)}", lines, **kw)
        self.started.append(p)
        return p

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.started:
            p.close()


def curl(proxy, url, *args, source=CLIENT, timeout=60):
    """curl - run curl through the proxy; the completed process (bytes)."""
    cmd = ["curl", "-sS", "--interface", source, "-x", proxy.proxy_url(), "--max-time", str(timeout - 5),
           *args, url]
    return subprocess.run(cmd, capture_output=True, timeout=timeout)


def raw_exchange(proxy, data, source=CLIENT, timeout=20):
    """raw_exchange - send bytes through socat and read until the proxy
    closes; the bytes received."""
    cmd = ["socat", "-t", "10", "-T", str(timeout - 5), "-", f"TCP:127.0.0.1:{proxy.port},bind={source}"]
    return subprocess.run(cmd, input=data, capture_output=True, timeout=timeout).stdout


def raw_get(proxy, url, source=CLIENT):
    """raw_get - a GET of url through the proxy with the request line as
    given (no client rewrites or refuses it): (status line, headers, body)."""
    return split_response(raw_exchange(proxy, f"GET {url} HTTP/1.0\r\n\r\n".encode(), source))


def module_proxy(*lines, scan=False):
    """module_proxy - a pytest fixture of one module: a Proxy with lines."""
    @pytest.fixture(scope="module")
    def fixture(tmp_path_factory):
        p = Proxy(tmp_path_factory.mktemp("root"), list(lines), scan=scan)
        yield p
        p.close()
    return fixture


def split_response(raw):
    """split_response - (status line, header dict in lower case, body)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], headers, body
