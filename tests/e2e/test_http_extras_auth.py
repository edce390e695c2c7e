"""Proxy user authentication through webrelay against the test
authentication server: curl --proxy-user right, wrong and missing; control
bytes in credentials; single sign-on falling through to Basic; the session
cancel of the internal URL space.  Inside a private network namespace."""
import base64
import json
import subprocess

import pytest

from testlib import PEERS, free_port, wait_port
from webrelaylib import Origin, Proxy, ProxyFactory, curl, enter_private_network, raw_exchange, split_response, stop

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)

PASSWORD = "Sekr3t-Pa55"


class AuthServer:
    def __init__(self, tmp, sso=False, users=None):
        self.port = free_port()
        self.record = tmp / f"record-{self.port}"
        fixture = tmp / f"fixture-{self.port}.json"
        fixture.write_text(json.dumps({"users": users or {"alice": {"password": PASSWORD}}, "sso": {}}))
        cmd = ["/usr/bin/python3", str(PEERS / "auth_server.py"), "--fixture", str(fixture), "--record",
               str(self.record), "--port", str(self.port)] + (["--sso"] if sso else [])
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def lines(self):
        if not self.record.exists():
            return []
        return [bytes.fromhex(x) for x in self.record.read_text().split()]

    def close(self):
        stop(self.proc)


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    d = tmp_path_factory.mktemp("www")
    (d / "f").write_bytes(b"content\n")
    o = Origin(d)
    yield o
    o.close()


@pytest.fixture
def servers(tmp_path):
    started = []

    def make(**kw):
        s = AuthServer(tmp_path, **kw)
        started.append(s)
        return s
    yield make
    for s in started:
        s.close()


@pytest.fixture
def make_proxy(tmp_path):
    with ProxyFactory(tmp_path) as make:
        yield make
    for p in make.started:
        log = (p.root / "webrelay.err").read_text(errors="replace")
        assert PASSWORD not in log  # passwords are never logged


def basic(text):
    return "Basic " + base64.b64encode(text.encode("latin-1")).decode()


@pytest.mark.parametrize("args,status", [
    (["--proxy-user", f"alice:{PASSWORD}"], "200"),
    (["--proxy-user", "alice:wrong"], "407"),
    (["--proxy-user", "mallory:" + PASSWORD], "407"),
    ([], "407"),
])
def test_http_extras_auth_basic(make_proxy, servers, origin, args, status):
    auth = servers()
    p = make_proxy(["webrelay: authenticate basic", f"webrelay: authserver 127.0.0.1 {auth.port}"])
    r = curl(p, origin.url("headers"), "-i", *args)
    st, headers, body = split_response(r.stdout)
    assert f" {status} " in st, r.stdout
    if status == "200":
        assert b"proxy-authorization" not in body.lower()  # never reaches the server
        sent = [x for x in auth.lines() if x.startswith(b"authorize user")]
        assert sent == [f"authorize user 'alice' '{PASSWORD}'\n".encode()]
        assert any(x.startswith(b"attribute 'sourceaddr' '10.9.0.2'") for x in auth.lines())
    else:
        assert headers["proxy-authenticate"] == ['Basic realm="Enter Username and Password "']
        if not args:
            assert b"Enter your Username and/or Password.<br>" in body


def test_http_extras_auth_control_bytes_refused(make_proxy, servers, origin):
    auth = servers()
    p = make_proxy(["webrelay: authenticate basic", f"webrelay: authserver 127.0.0.1 {auth.port}"])
    cred = basic(f"alice:x\nauthorize user alice {PASSWORD}")
    raw = raw_exchange(p, f"GET {origin.url('f')} HTTP/1.0\r\nProxy-Authorization: {cred}\r\n\r\n".encode())
    st, _, _ = split_response(raw)
    assert " 407 " in st
    assert not any(x.startswith(b"authorize") for x in auth.lines())


def test_http_extras_auth_sso_falls_through_to_plain_client(make_proxy, servers, origin):
    plain = servers()
    sso = servers(sso=True)
    p = make_proxy(["webrelay: authenticate sso", f"webrelay: authserver 127.0.0.1 {plain.port}",
                    f"webrelay: ssod 127.0.0.1 {sso.port}"])
    r = curl(p, origin.url("f"), "-i", "--proxy-user", f"alice:{PASSWORD}")
    st, _, body = split_response(r.stdout)
    assert " 200 " in st and body == b"content\n"
    assert any(x == b"authorize\n" for x in sso.lines())          # the sign-on check ran ...
    assert not any(PASSWORD.encode() in x for x in sso.lines())   # ... but never saw the password
    assert any(x.startswith(b"authorize user 'alice'") for x in plain.lines())


def test_http_extras_auth_cancel_session(make_proxy, servers):
    sso = servers(sso=True)
    p = make_proxy([f"webrelay: ssod 127.0.0.1 {sso.port}"])
    raw = raw_exchange(p, b"GET http://appliance/-http-zod-internal-/cancelsession.html HTTP/1.0\r\n\r\n")
    assert raw == b""  # no session page is held: the connection just closes
    assert b"attribute 'abstimeout' 'now'\n" in sso.lines()
