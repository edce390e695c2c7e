"""The HTML active-content filter in webrelay: pages from a local origin
compared byte for byte after filtering (one that spans many relay chunks),
a reply without a type filtered as HTML, other types untouched, and
Accept-Encoding withheld while filtering.  Inside a private network
namespace."""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from webrelaylib import Proxy, curl, enter_private_network, split_response

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)

SEGMENT = (b'<p onclick="a()">x</p><script>var s="</p>";</script>'
           b'<a href="&#106avascript:alert(1)" title=">">y</a><applet code=A></applet>'
           b'<iframe src=javascript:z></iframe><object><embed src=a></object>ok\n')
FILTERED = b'<p >x</p><a href="" title=">">y</a><iframe src=></iframe>ok\n'
BIG_COUNT = 700  # about 140 KB: many relay buffers, tags split at their edges

PAGES = {
    "/page.html": ("text/html; charset=utf-8", SEGMENT),
    "/big.html": ("text/html", SEGMENT * BIG_COUNT),
    "/notype": (None, b"<b onmouseover=x>t</b><script>evil()</script>"),
    "/data.bin": ("application/octet-stream", SEGMENT),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/headers":
            body = str(self.headers).encode()
            ctype = "text/plain"
        else:
            ctype, body = PAGES[self.path]
        self.send_response(200)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="module")
def origin():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    p = Proxy(tmp_path_factory.mktemp("root"), ["webrelay: deny-feature script java activex frames"])
    yield p
    p.close()


def get(proxy, port, path, *args):
    r = curl(proxy, f"http://127.0.0.1:{port}{path}", "-i", *args)
    st, headers, body = split_response(r.stdout)
    assert " 200 " in st, r.stdout[:300]
    return headers, body


@pytest.mark.parametrize("path,expected", [
    ("/page.html", FILTERED),
    ("/big.html", FILTERED * BIG_COUNT),
    ("/notype", b"<b >t</b>"),
    ("/data.bin", SEGMENT),
])
def test_http_extras_html_pages(proxy, origin, path, expected):
    headers, body = get(proxy, origin, path)
    assert body == expected
    if expected != PAGES[path][1]:
        assert "content-length" not in headers  # the shorter body ends with the connection


def test_http_extras_html_accept_encoding_withheld(proxy, origin):
    _, body = get(proxy, origin, "/headers", "-H", "Accept-Encoding: gzip, deflate")
    assert b"accept-encoding" not in body.lower()


def test_http_extras_html_unfiltered_proxy_passes_pages(tmp_path, origin):
    p = Proxy(tmp_path / "root")
    try:
        _, body = get(p, origin, "/page.html")
        assert body == SEGMENT
    finally:
        p.close()
