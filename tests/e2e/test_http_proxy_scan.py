"""The HTTP proxy scanning reply and request bodies with the engine
stand-in and the project's signatures.

An infected body never reaches the client as a complete, successful
response: before any of its header went out the client gets the block
page; after keep-alive lines started the header, the connection ends short
of a complete header."""
import json
import os
import subprocess
import zipfile

import pytest

from dispatcherlib import FakeDispatcher
from testlib import wait_for
from webrelaylib import (CLIENT, EICAR, Origin, Proxy, ProxyFactory, curl, enter_private_network, raw_exchange, raw_get,
                         report_events_to, split_response)

MARKER = b"QUENDA-TEST-REPAIRABLE-MARKER-V1"  # a test signature found anywhere in a file

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)


@pytest.fixture(scope="module")
def www(tmp_path_factory):
    d = tmp_path_factory.mktemp("www")
    (d / "clean.bin").write_bytes(os.urandom(1024 * 1024 + 7))
    (d / "small.txt").write_bytes(b"nothing to see here\n")
    (d / "eicar.com").write_bytes(EICAR)
    (d / "marker.txt").write_bytes(b"\n" + MARKER + b"\n")
    (d / "pic.gif").write_bytes(b"GIF89a" + os.urandom(500))
    with zipfile.ZipFile(d / "eicar.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("readme.txt", "hi")
        z.writestr("eicar.com", EICAR)
    return d


@pytest.fixture(scope="module")
def origin(www):
    o = Origin(www)
    yield o
    o.close()


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    p = Proxy(tmp_path_factory.mktemp("root"), ["webrelay: scan-keepalive-interval 1"], scan=True)
    yield p
    p.close()


@pytest.fixture
def make_proxy(tmp_path):
    with ProxyFactory(tmp_path) as make:
        yield make


@pytest.mark.parametrize("name", ["clean.bin", "small.txt"])
def test_http_proxy_scan_clean_passes_byte_identical(proxy, origin, www, name):
    r = curl(proxy, origin.url(name), "-f")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (www / name).read_bytes()


@pytest.mark.parametrize("name", ["eicar.com", "eicar.zip"])
def test_http_proxy_scan_infected_blocked(proxy, origin, www, name, tmp_path):
    r = curl(proxy, origin.url(name), "-i")
    status, _, body = split_response(r.stdout)
    assert " 403 " in status and b"blocked a suspicious document" in body
    assert EICAR not in r.stdout
    out = tmp_path / "saved"
    env = dict(os.environ, http_proxy=proxy.proxy_url(), no_proxy="")
    w = subprocess.run(["wget", "-q", "--tries=1", "--bind-address", CLIENT, "-O", str(out), origin.url(name)],
                       env=env, capture_output=True, timeout=30)
    assert w.returncode != 0
    assert not out.exists() or out.read_bytes() != (www / name).read_bytes()


def test_http_proxy_scan_exempt_type_per_reply(make_proxy, origin, www):
    p = make_proxy(["webrelay: dont-content-scan-file-type image/* application/x-msdos-program"], scan=True)
    r = curl(p, origin.url("eicar.com"), "-f")
    assert r.returncode == 0 and r.stdout == EICAR  # exempt type, not scanned
    # An exempt reply does not switch scanning off for the next pipelined one.
    one = f"GET {origin.url('pic.gif')} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    two = f"GET {origin.url('eicar.zip')} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    raw = raw_exchange(p, one + two)
    gif = (www / "pic.gif").read_bytes()
    assert gif in raw
    second = raw[raw.index(gif) + len(gif):]
    status, _, body = split_response(second)
    assert " 403 " in status and b"blocked" in body


def test_http_proxy_scan_keepalive_line_during_slow_scan(proxy, origin):
    r = curl(proxy, origin.url("slow?n=300&ms=10"), "-i", "-f")
    assert r.returncode == 0, r.stderr
    status, headers, body = split_response(r.stdout)
    assert " 200 " in status
    assert headers.get("x-jox-brackwellr310", [""])[0] == "scanning"
    assert body == (b"s" * 63 + b"\n") * 300


def test_http_proxy_scan_unknown_length_passes_after_keepalive(proxy, origin):
    r = curl(proxy, origin.url("slow?n=300&ms=10&nolength=1"), "-i", "-f")
    assert r.returncode == 0, r.stderr
    status, headers, body = split_response(r.stdout)
    assert "x-jox-brackwellr310" in headers
    assert body == (b"s" * 63 + b"\n") * 300


@pytest.mark.parametrize("query", ["slow?n=300&ms=10&tail=marker.txt", "slow?n=300&ms=10&tail=marker.txt&nolength=1"])
def test_http_proxy_scan_block_after_keepalive_fails_transfer(proxy, origin, tmp_path, query):
    out = tmp_path / "saved"
    r = curl(proxy, origin.url(query), "-o", str(out))
    assert r.returncode != 0  # never a complete, successful response
    assert not out.exists() or MARKER not in out.read_bytes()


def test_http_proxy_scan_infected_head_of_slow_body_blocked(proxy, origin):
    r = curl(proxy, origin.url("slow?n=300&ms=10&head=eicar.com"), "-i")
    assert EICAR not in r.stdout
    assert r.returncode != 0 or b" 403 " in r.stdout.split(b"\r\n")[0]


def test_http_proxy_scan_request_body_blocked(proxy, origin):
    r = subprocess.run(["curl", "-sS", "-i", "--interface", CLIENT, "-x", proxy.proxy_url(), "--data-binary", "@-",
                        "-H", "Content-Type: application/octet-stream", origin.url("echo")], input=EICAR,
                       capture_output=True, timeout=30)
    status, _, body = split_response(r.stdout)
    assert " 403 " in status and EICAR not in r.stdout


def test_http_proxy_scan_unknown_agent_type_stops_start_up(make_proxy):
    # Without content-failunsafe the proxy has no way to scan: it says so at
    # start-up instead of failing every scan.
    p = make_proxy(["webrelay: agent-type bogus"], scan=True, expect_start=False)
    assert p.proc.wait(timeout=30) != 0
    p.log.seek(0)
    assert "'agent-type' value 'bogus' is not one of local, cvp LineNo: 00002" in p.log.read()


@pytest.mark.parametrize("lines,passes,text", [
    (["webrelay: agent-type bogus", "webrelay: content-failunsafe on"], True, None),
])
def test_http_proxy_scan_agent_setup_failures(make_proxy, origin, www, lines, passes, text):
    p = make_proxy(lines, scan=True)
    r = curl(p, origin.url("small.txt"), "-i")
    status, _, body = split_response(r.stdout)
    if passes:
        assert " 200 " in status and body == (www / "small.txt").read_bytes()
    else:
        assert " 403 " in status and text in body


def test_http_proxy_reports_urls_without_password(origin, www, tmp_path):
    # A URL's "user:password@" reaches scan results, refusal events and the
    # refusal page with the user only; the request itself is served.
    disp = FakeDispatcher(tmp_path, 0, "--filter", "255,255,,", quiet=True)
    report_events_to(tmp_path / "root", disp.port)
    proxy = None
    try:
        proxy = Proxy(tmp_path / "root", ["webrelay: deny-url /forbidden", "webrelay: deny-function ftp"], scan=True)
        user, at = "anna@127.0.0.1", f"anna:s3cret@127.0.0.1:{origin.port}"
        status, _, body = raw_get(proxy, f"http://{at}/small.txt")
        assert " 200 " in status and body == (www / "small.txt").read_bytes()
        status, _, body = raw_get(proxy, f"http://{at}/eicar.com")
        assert " 403 " in status and b"s3cret" not in body
        status, _, body = raw_get(proxy, f"http://{at}/forbidden")
        assert " 403 " in status and f"http://{user}:{origin.port}/forbidden".encode() in body
        assert b"s3cret" not in body
        raw_get(proxy, f"ftp://{at}/pub/")
        raw_get(proxy, "http://anna:s3cret@127.0.0.1:99999/")
        # The scan result, the URL list's and the function's refusals, the
        # refused port: each names the user, none the password.
        expected = {18100: f"http://{user}:{origin.port}/eicar.com", 1504: f"http://{user}:{origin.port}/forbidden",
                    1505: f"ftp://{user}:{origin.port}/pub/", 6500: f"http://{user}:99999/"}

        def reported():
            texts = [(e.get("id"), json.dumps(e)) for e in disp.events()]
            return all(any(i == ev and url in t for i, t in texts) for ev, url in expected.items()) and texts
        texts = [t for _, t in wait_for(reported, 30, what="the events naming the user")]
        assert not any("s3cret" in t for t in texts)
        assert "s3cret" not in (proxy.root / "webrelay.err").read_text(errors="replace")
    finally:
        if proxy:
            proxy.close()
        disp.stop()
