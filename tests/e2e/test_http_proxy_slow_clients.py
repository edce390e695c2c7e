"""Clients that send their request header slowly, or never finish it.

A thousand connections dribbling their header one byte at a time must not
keep a good client from being served (with the sample's "max-connections
32" there are 32 workers; the header is read before a worker takes the
connection); a header that does not complete within "header-timeout" ends
its connection with event 6005.  (Pipelined and keep-alive requests after
a first header read by the service loop: test_http_proxy_relay.py.)"""
import resource
import select
import socket
import threading
from pathlib import Path

import pytest

from dispatcherlib import FakeDispatcher
from testlib import wait_for
from webrelaylib import CLIENT, Origin, Proxy, ProxyFactory, curl, enter_private_network, report_events_to

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)

SLOW = 1000


def _more_descriptors(want):
    """_more_descriptors - a soft limit of at least want (the proxy started
    from here inherits it); the limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    d = tmp_path_factory.mktemp("www")
    (d / "page.html").write_bytes(b"<html><body>hello</body></html>\n")
    (d / "two.txt").write_bytes(b"second\n")
    o = Origin(d)
    yield o
    o.close()


@pytest.fixture
def make_proxy(tmp_path):
    with ProxyFactory(tmp_path) as make:
        yield make


def connect(proxy):
    s = socket.socket()
    s.bind((CLIENT, 0))
    s.connect(("127.0.0.1", proxy.port))
    return s


def backlog(port):
    """backlog - connections in the listener's queue not yet accepted."""
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        f = line.split()
        if f[3] == "0A" and int(f[1].split(":")[1], 16) == port:
            return int(f[4].split(":")[1], 16)   # rx_queue of a listener
    return 0


class Dribblers:
    """Dribblers - n connections that each send one more byte of a header
    that never ends, a round a second, until stopped."""

    def __init__(self, proxy, n):
        self.socks = [connect(proxy) for _ in range(n)]
        for s in self.socks:
            s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: ")
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(1.0):
            for s in self.socks:
                try:
                    s.send(b"a")
                except OSError:
                    pass

    def close(self):
        self.stopped.set()
        self.thread.join(10)
        for s in self.socks:
            s.close()


def test_a_good_client_is_served_beside_a_thousand_slow_headers(make_proxy, origin):
    if _more_descriptors(SLOW + 4096) < SLOW + 2048:
        pytest.skip("the descriptor limit is too low for a thousand connections")
    proxy = make_proxy(["webrelay: max-connections 32", "webrelay: header-timeout 120"])
    slow = Dribblers(proxy, SLOW)
    try:
        # Every slow connection has been taken from the listener's queue.
        wait_for(lambda: backlog(proxy.port) == 0, 60, what="the proxy accepting the slow clients")
        r = curl(proxy, origin.url("page.html"), "-f", timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"<html><body>hello</body></html>\n"
        # The slow ones are still connected: none was ended to make room.
        poller = select.poll()
        for s in slow.socks:
            poller.register(s, select.POLLIN)
        assert poller.poll(0) == []
    finally:
        slow.close()


def test_an_incomplete_header_ends_at_header_timeout_with_its_event(origin, tmp_path):
    # Warnings go to a dispatcher of the test's own.
    disp = FakeDispatcher(tmp_path, 0, "--filter", "32,255,,", quiet=True)
    report_events_to(tmp_path / "root", disp.port)
    proxy = None
    try:
        proxy = Proxy(tmp_path / "root", ["webrelay: header-timeout 2"])
        s = connect(proxy)
        s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        s.settimeout(60)
        assert s.recv(100) == b""   # the proxy closed it, with nothing to say
        s.close()
        wait_for(lambda: any(e.get("id") == 6005 for e in disp.events()), 30, what="event 6005")
        # A client that completes its header in time is served as ever.
        r = curl(proxy, origin.url("page.html"), "-f")
        assert r.returncode == 0, r.stderr
    finally:
        if proxy:
            proxy.close()
        disp.stop()
