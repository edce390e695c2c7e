"""The HTTP proxy relaying real clients to real servers, scanning off.

curl, wget and socat reach web_origin.py (and tinyproxy as the handoff
proxy) through webrelay, inside a private network namespace."""
import os
import shutil
import subprocess
import time

import pytest

from testlib import free_port, wait_port
from webrelaylib import (CLIENT, OTHER_CLIENT, Origin, Proxy, ProxyFactory, curl, enter_private_network, raw_exchange, sha256,
                         split_response, stop)

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)

SIZES = [0, 1, 8191, 8192, 8193]


@pytest.fixture(scope="module")
def www(tmp_path_factory):
    d = tmp_path_factory.mktemp("www")
    for n in SIZES:
        (d / f"f{n}").write_bytes(os.urandom(n))
    (d / "big").write_bytes(os.urandom(100 * 1024 * 1024))
    (d / "page.html").write_bytes(b"<html><body>hello</body></html>\n")
    return d


@pytest.fixture(scope="module")
def origin(www):
    o = Origin(www)
    yield o
    o.close()


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    p = Proxy(tmp_path_factory.mktemp("root"))
    yield p
    p.close()


@pytest.fixture
def make_proxy(tmp_path):
    with ProxyFactory(tmp_path) as make:
        yield make


@pytest.mark.parametrize("size", SIZES)
def test_http_proxy_get_sizes_byte_identical(proxy, origin, www, size):
    r = curl(proxy, origin.url(f"f{size}"), "-f")
    assert r.returncode == 0, r.stderr
    assert sha256(r.stdout) == sha256((www / f"f{size}").read_bytes())


def test_http_proxy_wget_through_proxy(proxy, origin, www, tmp_path):
    out = tmp_path / "w"
    env = dict(os.environ, http_proxy=proxy.proxy_url(), no_proxy="")
    r = subprocess.run(["wget", "-q", "--bind-address", CLIENT, "-O", str(out), origin.url("f8193")], env=env,
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == (www / "f8193").read_bytes()


def test_http_proxy_big_object_byte_identical(proxy, origin, www, tmp_path):
    out = tmp_path / "big"
    r = curl(proxy, origin.url("big"), "-f", "-o", str(out), timeout=120)
    assert r.returncode == 0, r.stderr
    assert sha256(out.read_bytes()) == sha256((www / "big").read_bytes())


def test_http_proxy_head_and_not_modified(proxy, origin):
    r = curl(proxy, origin.url("f8192"), "-I")
    status, headers, body = split_response(r.stdout)
    assert " 200 " in status and headers["content-length"] == ["8192"] and body == b""
    r = curl(proxy, origin.url("f8192"), "-i", "-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT")
    status, headers, body = split_response(r.stdout)
    assert " 304 " in status and body == b""


def test_http_proxy_post_to_echo(proxy, origin):
    data = os.urandom(20000)
    r = subprocess.run(
        ["curl", "-sS", "-f", "--interface", CLIENT, "-x", proxy.proxy_url(), "--data-binary", "@-",
         "-H", "Content-Type: application/octet-stream", origin.url("echo")], input=data, capture_output=True,
        timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == data


def test_http_proxy_single_request_gets_connection_close(proxy, origin):
    # HTTP/1.0 without keep-alive (curl would ask for it with Proxy-Connection).
    r = curl(proxy, origin.url("f1"), "-i", "--http1.0", "-H", "Proxy-Connection:")
    status, headers, _ = split_response(r.stdout)
    assert headers["connection"] == ["close"]


def test_http_proxy_pipelined_requests(proxy, origin, www):
    one = f"GET {origin.url('f8191')} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    # The last one asks for "close", so the exchange ends with its reply.
    two = f"GET {origin.url('page.html')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    raw = raw_exchange(proxy, one + two)
    first_end = raw.index(b"\r\n\r\n") + 4
    status, headers, _ = split_response(raw)
    assert " 200 " in status and headers["connection"] == ["Keep-Alive"]
    body1 = raw[first_end:first_end + 8191]
    assert body1 == (www / "f8191").read_bytes()
    status2, headers2, body2 = split_response(raw[first_end + 8191:])
    assert " 200 " in status2 and headers2["connection"] == ["close"]
    assert body2 == (www / "page.html").read_bytes()


def test_http_proxy_withholds_credentials_and_hop_headers(make_proxy, origin):
    p = make_proxy(["webrelay: header X-Secret"])
    r = curl(p, origin.url("headers"), "-f", "-H", "Proxy-Authorization: Basic dXNlcjpwYXNz", "-H", "X-Secret: a",
             "-H", "X-Secret: b", "-H", "Keep-Alive: 300", "-H", "Proxy-Connection: keep-alive", "-H",
             "X-Kept: yes")
    assert r.returncode == 0, r.stderr
    seen = r.stdout.decode().lower()
    assert "x-kept: yes" in seen
    for name in ("proxy-authorization", "x-secret", "keep-alive", "proxy-connection"):
        assert name not in seen


def test_http_proxy_chunked_request_body_refused(proxy, origin):
    req = (f"POST {origin.url('echo')} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           f"5\r\nhello\r\n0\r\n\r\nGET {origin.url('f1')} HTTP/1.1\r\nHost: x\r\n\r\n").encode()
    raw = raw_exchange(proxy, req)
    status, _, _ = split_response(raw)
    assert " 411 " in status
    assert raw.count(b"HTTP/1.") == 1  # the chunk bytes never became a request


# (function lines, curl arguments, URL path or absolute URL, status, text in the page)
DENIALS = [
    (["webrelay: deny-function httpreq"], [], "f1", "403", "HTTP requests not permitted"),
    (["webrelay: deny-function post"], ["--data", "x=1"], "echo", "403", "write operation is not permitted"),
    (["webrelay: deny-function put"], ["-X", "PUT", "--data", "x"], "echo", "403", "write operation is not permitted"),
    (["webrelay: deny-function delete"], ["-X", "DELETE"], "f1", "403", "write operation is not permitted"),
    (["webrelay: deny-function ftp"], [], "ftp://127.0.0.1/x", "403", "FTP requests not permitted"),
    (["webrelay: deny-function gopher"], [], "gopher://127.0.0.1/x", "403", "Gopher requests not permitted"),
]


@pytest.mark.parametrize("lines,args,target,status,text", DENIALS)
def test_http_proxy_function_denials(make_proxy, origin, lines, args, target, status, text):
    p = make_proxy(lines)
    url = target if "://" in target else origin.url(target)
    if url.startswith("gopher:"):  # curl does not hand gopher URLs to a proxy
        raw = raw_exchange(p, f"GET {url} HTTP/1.0\r\n\r\n".encode())
    else:
        raw = curl(p, url, "-i", *args).stdout
    st, _, body = split_response(raw)
    assert f" {status} " in st
    assert text.encode() in body


def test_http_proxy_source_and_destination_policy(make_proxy, origin):
    p = make_proxy(["webrelay: deny-destination 127.0.0.2"])
    r = curl(p, origin.url("f1"), "-i", source=OTHER_CLIENT)
    st, _, body = split_response(r.stdout)
    assert " 403 " in st and b"1" != body
    r = curl(p, f"http://127.0.0.2:{origin.port}/f1", "-i")
    st, _, body = split_response(r.stdout)
    assert " 403 " in st


@pytest.mark.parametrize("lines,message", [
    (["webrelay: content-buffer-size"], None),
])
def test_http_proxy_refuses_unsupported_or_bad_settings(make_proxy, lines, message):
    p = make_proxy(lines, expect_start=False)
    assert p.proc.wait(timeout=20) != 0
    p.log.seek(0)
    text = p.log.read()
    if message:
        assert f"'{message}'" in text  # the message names the setting


def test_http_proxy_through_tinyproxy_handoff(make_proxy, origin, www, tmp_path):
    if not shutil.which("tinyproxy"):
        pytest.skip("tinyproxy missing")
    port = free_port()
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                    f"LogLevel Error\nLogFile \"{tmp_path}/tinyproxy.log\"\n")
    tp = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        p = make_proxy([f"webrelay: handoff 127.0.0.1:{port}"])
        r = curl(p, origin.url("f8193"), "-f", "-i")
        assert r.returncode == 0, r.stderr
        status, headers, body = split_response(r.stdout)
        assert body == (www / "f8193").read_bytes()
        assert any("tinyproxy" in v for v in headers.get("via", [])), headers
    finally:
        stop(tp)
