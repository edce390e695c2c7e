"""Client status pages as an HTTP client reads them: every page, sent by
SendClientStatusMsg over a socket, parses with http.client, and its body
is exactly Content-Length bytes long, with outside text escaped."""
import http.client
import socket
import subprocess

import pytest

from testlib import BUILD

PAGES = BUILD / "proxies" / "http-zod" / "test" / "http_msg_pages"
HOSTILE = "<script>alert(1)</script>\r\nX-Injected: yes"


def fetch(value, version, detail=""):
    """fetch - run the page sender on one end of a socket pair and read the
    reply from the other end as a client."""
    ours, theirs = socket.socketpair()
    with ours:
        try:
            proc = subprocess.run([str(PAGES), str(value), str(version), detail],
                                  stdout=theirs, stderr=subprocess.PIPE, timeout=20)
        finally:
            theirs.close()
        assert proc.returncode == 0, proc.stderr
        ours.settimeout(10)
        resp = http.client.HTTPResponse(ours, method="GET")
        resp.begin()
        body = resp.read()
        trailing = ours.recv(10)
        return resp, body, trailing


@pytest.mark.parametrize("value", range(43))
def test_page_reads_as_http(value):
    for version, words in ((1, "HTTP/1.0"), (2, "HTTP/1.1")):
        resp, body, trailing = fetch(value, version, HOSTILE)
        assert trailing == b""
        assert 100 <= resp.status <= 599
        assert int(resp.getheader("Content-Length")) == len(body)
        assert resp.getheader("Content-Type") == "text/html"
        assert resp.getheader("Cache-Control") == "no-cache"
        assert resp.getheader("X-Injected") is None
        assert b"<script>" not in body
        assert resp.version == (10 if version == 1 else 11), words


def test_auth_page_realm():
    resp, body, _ = fetch(4, 1, "")
    assert resp.status == 407
    assert resp.getheader("Proxy-Authenticate") == 'Basic realm="Enter Username and Password "'
    resp, body, _ = fetch(4, 1, "challenge 42")
    assert resp.getheader("Proxy-Authenticate") == 'Basic realm="challenge 42"'
    assert body.endswith(b"challenge 42")


def test_pages_without_their_own_text_have_a_status():
    assert fetch(15, 1)[0].status == 502
    for value in (3, 13, 16, 17, 18, 22, 28, 37, 38, 39, 40, 41):
        resp, body, _ = fetch(value, 1)
        assert resp.status == 500 and body == b""


def test_request_too_large_page():
    resp, body, _ = fetch(42, 1)
    assert resp.status == 400
    assert b"too large" in body
