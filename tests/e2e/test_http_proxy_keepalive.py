"""Client connections that stay open between requests.

An HTTP/1.1 client (or an HTTP/1.0 one that asks for keep-alive) keeps its
connection after a reply whose end it can tell from the reply itself; the
connection then waits for its next request in the service loop, holding no
worker, until "idle-timeout" ends it.  A client that asks for "close", an
HTTP/1.0 client that does not ask to stay, and a reply that only the
connection's end can delimit all end the connection after the reply.
(Pipelined requests: test_http_proxy_relay.py.)"""
import socket

import pytest

from webrelaylib import CLIENT, Origin, ProxyFactory, enter_private_network

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)

PAGE = b"<html><body>hello</body></html>\n"
TWO = b"second\n"


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    d = tmp_path_factory.mktemp("www")
    (d / "page.html").write_bytes(PAGE)
    (d / "two.txt").write_bytes(TWO)
    o = Origin(d)
    yield o
    o.close()


@pytest.fixture
def make_proxy(tmp_path):
    with ProxyFactory(tmp_path) as make:
        yield make


class Client:
    """Client - one connection to the proxy from the client address, with
    a reader that takes one reply at a time by its Content-Length."""

    def __init__(self, proxy, timeout=30):
        self.sock = socket.socket()
        self.sock.settimeout(timeout)
        self.sock.bind((CLIENT, 0))
        self.sock.connect(("127.0.0.1", proxy.port))
        self.buf = b""

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(65536)
        self.buf += data
        return data

    def reply(self):
        """reply - (status line, lower-case header dict, body) of the next
        reply; a body without a length runs to the connection's end."""
        while b"\r\n\r\n" not in self.buf:
            assert self._fill(), "the connection ended before a reply header"
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        if "content-length" in headers:
            n = int(headers["content-length"][0])
            while len(self.buf) < n:
                assert self._fill(), "the connection ended inside a body"
            body, self.buf = self.buf[:n], self.buf[n:]
        else:
            while self._fill():
                pass
            body, self.buf = self.buf, b""
        return lines[0], headers, body

    def ask(self, request):
        """ask - send one request, read its reply."""
        self.sock.sendall(request)
        return self.reply()

    def ended(self):
        """ended - True once the proxy closed the connection (waits for it
        within the socket's timeout); False if bytes came instead."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def get(origin, path, version="1.1", extra=""):
    return f"GET {origin.url(path)} HTTP/{version}\r\nHost: x\r\n{extra}\r\n".encode()


# (name, request version, extra header lines)
KEPT = [
    ("HTTP/1.1", "1.1", ""),
    ("HTTP/1.0 with keep-alive", "1.0", "Connection: keep-alive\r\n"),
    ("HTTP/1.0 with Proxy-Connection keep-alive", "1.0", "Proxy-Connection: Keep-Alive\r\n"),
]


@pytest.mark.parametrize("name,version,extra", KEPT, ids=[k[0] for k in KEPT])
def test_two_requests_on_one_connection_and_it_stays_open(make_proxy, origin, name, version, extra):
    proxy = make_proxy()
    c = Client(proxy)
    try:
        for path, want in (("page.html", PAGE), ("two.txt", TWO), ("page.html", PAGE)):
            status, headers, body = c.ask(get(origin, path, version, extra))
            assert " 200 " in status, (name, path, status)
            assert headers["connection"] == ["Keep-Alive"]
            assert body == want
    finally:
        c.close()


# (name, request, path): each reply says "close" and the connection ends.
CLOSED = [
    ("HTTP/1.1 asking for close", "1.1", "Connection: close\r\n", "page.html"),
    ("HTTP/1.1 asking the proxy for close", "1.1", "Proxy-Connection: close\r\n", "page.html"),
    ("HTTP/1.0 without keep-alive", "1.0", "", "page.html"),
    ("a reply without a length", "1.1", "", "slow?n=2&ms=1&nolength=1"),
]


@pytest.mark.parametrize("name,version,extra,path", CLOSED, ids=[k[0] for k in CLOSED])
def test_a_connection_that_cannot_or_should_not_stay_is_closed(make_proxy, origin, name, version, extra, path):
    proxy = make_proxy()
    c = Client(proxy)
    try:
        status, headers, body = c.ask(get(origin, path, version, extra))
        assert " 200 " in status, (name, status)
        assert headers["connection"] == ["close"]
        assert body
        assert c.ended()
    finally:
        c.close()


def test_an_idle_connection_ends_after_idle_timeout_and_the_proxy_serves_on(make_proxy, origin):
    proxy = make_proxy(["webrelay: idle-timeout 2"])
    c = Client(proxy, timeout=60)
    try:
        status, headers, _ = c.ask(get(origin, "page.html"))
        assert " 200 " in status and headers["connection"] == ["Keep-Alive"]
        assert c.ended()   # quietly, with nothing sent
    finally:
        c.close()
    fresh = Client(proxy)
    try:
        assert fresh.ask(get(origin, "two.txt"))[2] == TWO
    finally:
        fresh.close()


def test_idle_connections_hold_no_worker(make_proxy, origin):
    # Two workers; four clients that stay connected between requests.  Were
    # an idle connection to keep its worker, the third client would wait
    # for its first reply until the idle time ran out.
    proxy = make_proxy(["webrelay: max-connections 2"])
    clients = [Client(proxy) for _ in range(4)]
    try:
        for rounds in range(2):
            for c in clients:
                status, headers, body = c.ask(get(origin, "page.html"))
                assert " 200 " in status and body == PAGE
                assert headers["connection"] == ["Keep-Alive"]
    finally:
        for c in clients:
            c.close()


def test_a_pipelined_request_behind_a_reply_without_length_goes_unanswered(make_proxy, origin):
    # Its reply would be read as part of the first body: the client gets
    # the first reply, "close", and sends the second again elsewhere.
    proxy = make_proxy()
    c = Client(proxy)
    try:
        c.sock.sendall(get(origin, "slow?n=2&ms=1&nolength=1") + get(origin, "two.txt"))
        status, headers, body = c.reply()
        assert " 200 " in status and headers["connection"] == ["close"]
        assert body == b"s" * 63 + b"\n" + b"s" * 63 + b"\n"
    finally:
        c.close()


def test_scanned_replies_on_a_kept_connection(make_proxy, origin):
    # Each scanned reply keeps its length, so the connection serves on;
    # a blocked one ends it (see test_http_proxy_scan.py for the pages).
    proxy = make_proxy(scan=True)
    c = Client(proxy)
    try:
        for path, want in (("page.html", PAGE), ("two.txt", TWO), ("page.html", PAGE)):
            status, headers, body = c.ask(get(origin, path))
            assert " 200 " in status, (path, status)
            assert headers["connection"] == ["Keep-Alive"]
            assert body == want
    finally:
        c.close()
