"""What an administrator and a web user meet first at webrelay: a table
with a bad number, a line that is no rule or an unknown scanning agent
stops start-up naming the setting, the value and the line; refused
tunnels, unknown hosts, closed ports and refused clients get a page with
a proper status and a reason; the appliance itself (loopback in every
spelling, the proxy's own port) is refused as a destination; header lines
that others could read otherwise are refused with 400.  Inside a private
network namespace."""
import os
import signal
import socket
import struct
import subprocess
from pathlib import Path

import pytest

from testlib import free_port, wait_for, wait_port
from webrelaylib import (BASE_TABLE, OTHER_CLIENT, WEBRELAY, Origin, ProxyFactory, enter_private_network,
                         raw_exchange, split_response)

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)


@pytest.fixture
def make_proxy(tmp_path):
    with ProxyFactory(tmp_path) as make:
        yield make


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    www = tmp_path_factory.mktemp("www")
    (www / "page.txt").write_bytes(b"reached the origin\n")
    o = Origin(www)
    yield o
    o.close()


def log_of(proxy):
    proxy.log.flush()
    return (proxy.root / "webrelay.err").read_text(errors="replace")


class LogSocket:
    """LogSocket - the log daemon's socket of a proxy's tree, read here:
    the records the proxy sends, as (event number, text)."""

    def __init__(self, root):
        path = root / "var" / "run" / "tally"
        path.parent.mkdir(parents=True, exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.2)
        self.records = []

    def wait(self, needle, timeout=20):
        """wait - the event numbers of the records whose text holds needle."""
        def seen():
            try:
                while True:
                    rec = self.sock.recv(4096)
                    self.records.append((struct.unpack_from("<i", rec, 8)[0],
                                         rec.decode("latin-1").replace("\0", " ")))
            except OSError:
                pass
            return [event for event, text in self.records if needle in text]
        return wait_for(seen, timeout, what=f"{needle!r} in a log record")

    def close(self):
        self.sock.close()


# Line 1 of every table is the proxy's bind-port, line 2 the case's own.
@pytest.mark.parametrize("line,message", [
    ("webrelay: bind-port 80x80", "'bind-port' value '80x80' is not a whole number from 1 to 65535 LineNo: 00002"),
    ("webrelay: bind-port 99999", "'bind-port' value '99999' is not a whole number from 1 to 65535 LineNo: 00002"),
    ("webrelay: bind-port abc", "'bind-port' value 'abc' is not a whole number from 1 to 65535 LineNo: 00002"),
    ("webrelay: max-connections lots",
     "'max-connections' value 'lots' is not a whole number from 0 to 1000000 LineNo: 00002"),
    ("webrelay: header-buffer-size 4k",
     "'header-buffer-size' value '4k' is not a whole number from 256 to 16777216 LineNo: 00002"),
    ("webrelay: handoff cache.example:80x", "'handoff' value 'cache.example:80x' is not a whole number"),
    ("webrelay: handoff-port 0", "'handoff-port' value '0' is not a whole number from 1 to 65535 LineNo: 00002"),
    ("webrelay timeout 20", "line is no rule (no 'program: setting') LineNo: 00002"),
    ("webrelay: scanning-agent nonesuch", "'scanning-agent' value 'nonesuch' names no known scanning agent LineNo: 00002"),
])
def test_bad_table_stops_start_up(make_proxy, line, message):
    p = make_proxy([line], expect_start=False)
    assert p.proc.wait(timeout=30) != 0
    assert message in log_of(p)


def answer(proxy, request, source=None):
    raw = raw_exchange(proxy, request, **({"source": source} if source else {}))
    return split_response(raw)


def test_refused_tunnels_get_the_denial_page(make_proxy, origin):
    p = make_proxy([])
    for target in (f"127.0.0.1:{origin.port}",   # port outside "ssl-ports" (443 alone)
                   "127.0.0.1:443"):              # the appliance, not in "ssl-local-destinations"
        status, _, body = answer(p, f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        assert status.startswith("HTTP/1.1 403 "), (target, status)
        assert b"Access denied to destination" in body


def test_unknown_host_is_not_found(make_proxy):
    p = make_proxy([])
    log = LogSocket(p.root)
    try:
        status, _, body = answer(p, b"GET http://no-such-host.invalid/ HTTP/1.0\r\n\r\n")
        assert status == "HTTP/1.0 502 Bad Gateway"
        assert b"Reason: host not found" in body and b"Access denied" not in body
        events = log.wait("no-such-host.invalid")
    finally:
        log.close()
    assert 10503 in events and 4504 not in events   # a look-up failure, no authentication error


def test_closed_port_gives_reason_and_log_record(make_proxy):
    p = make_proxy([])
    log = LogSocket(p.root)
    closed = free_port()
    try:
        status, _, body = answer(p, f"GET http://127.0.0.1:{closed}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert status == "HTTP/1.1 502 Bad Gateway"
        assert b"Reason: connection refused" in body
        assert b"</h1><hr>" not in body
        log.wait("connection refused")
    finally:
        log.close()


def test_refused_client_page_says_why(make_proxy):
    p = make_proxy([])
    status, _, body = answer(p, b"GET http://127.0.0.1/ HTTP/1.0\r\n\r\n", source=OTHER_CLIENT)
    assert status.startswith("HTTP/1.0 403 ")
    assert f"the address {OTHER_CLIENT} may not use this proxy".encode() in body


@pytest.mark.parametrize("host", ["127.0.0.1", "0x7f000001", "2130706433", "127.1", "localhost", "0.0.0.0",
                                  "[::1]"])
def test_loopback_refused_in_every_spelling(make_proxy, origin, host):
    p = make_proxy([], local=False)
    status, _, body = answer(p, f"GET http://{host}:{origin.port}/page.txt HTTP/1.0\r\n\r\n".encode())
    # The URL parser takes no IPv6 literal: that form is refused as a URL.
    assert status.startswith("HTTP/1.0 404 " if host.startswith("[") else "HTTP/1.0 403 "), status
    assert b"reached the origin" not in body


def test_permitted_loopback_but_never_the_proxy_itself(make_proxy, origin):
    p = make_proxy([])   # the tests' table names 127.0.0.1 in "local-destinations"
    status, _, body = answer(p, f"GET http://127.0.0.1:{origin.port}/page.txt HTTP/1.0\r\n\r\n".encode())
    assert " 200 " in status and body == b"reached the origin\n"
    for host in ("127.0.0.1", "10.9.0.2"):   # its own port, on loopback and on an own address
        status, _, body = answer(p, f"GET http://{host}:{p.port}/x HTTP/1.0\r\n\r\n".encode())
        assert status.startswith("HTTP/1.0 403 "), (host, status)


@pytest.mark.parametrize("line", [b"Transfer-Encoding : chunked", b"X-A: a\0b", b"X-A: a\rb"])
def test_malformed_header_lines_get_400(make_proxy, origin, line):
    p = make_proxy([])
    request = (f"POST http://127.0.0.1:{origin.port}/page.txt HTTP/1.1\r\nHost: x\r\n".encode() + line +
               b"\r\nContent-Length: 3\r\n\r\nabc")
    status, _, _ = answer(p, request)
    assert status == "HTTP/1.1 400 Bad Request"


def test_daemon_pid_file(tmp_path):
    """Started as a daemon, webrelay writes var/run/webrelay.pid naming its
    watchdog; a second start refuses and names it; once every process of
    the proxy is stopped (as stop.sh does), the file left behind is stale and
    the next start replaces it."""
    # A tree like the tests' own, started without "-debug".
    root = tmp_path / "root"
    (root / "var" / "run").mkdir(parents=True)
    etc = root / "usr" / "local" / "etc"
    etc.mkdir(parents=True)
    port = free_port()
    (etc / "zazazed-table").write_text("\n".join([f"webrelay: bind-port {port}"] + BASE_TABLE) + "\n")
    env = dict(os.environ, TARVENS=str(root))
    first = subprocess.run([str(WEBRELAY)], env=env, capture_output=True, text=True, timeout=60)
    assert first.returncode == 0, first.stderr
    pidfile = root / "var" / "run" / "webrelay.pid"
    pid = int(pidfile.read_text())
    try:
        wait_port(port)
        assert open(f"/proc/{pid}/comm").read().strip() == "webrelay"
        second = subprocess.run([str(WEBRELAY)], env=env, capture_output=True, text=True, timeout=60)
        assert second.returncode == 1
        assert f"names the running webrelay (pid {pid}); not starting" in second.stderr
        for q in ours(root):
            os.kill(q, signal.SIGTERM)
        wait_for(lambda: not ours(root), 30, what="every webrelay process to end")
        third = subprocess.run([str(WEBRELAY)], env=env, capture_output=True, text=True, timeout=60)
        assert third.returncode == 0, third.stderr
        assert int(pidfile.read_text()) != pid
        wait_port(port)
    finally:
        for q in ours(root):
            os.kill(q, signal.SIGKILL)


def ours(root):
    """ours - the pids of webrelay processes whose TARVENS is root."""
    found = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            if (d / "exe").resolve() == WEBRELAY.resolve() and \
                    f"TARVENS={root}".encode() in (d / "environ").read_bytes().split(b"\0"):
                found.append(int(d.name))
        except OSError:
            pass
    return found
