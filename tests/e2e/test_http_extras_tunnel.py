"""CONNECT tunnels through webrelay: curl -p to openssl s_server, directly
and through tinyproxy as the handoff proxy; ports outside "ssl-ports" and
local destinations refused; a client's half-close passed on while the
server's late data still arrives.  Inside a private network namespace."""
import shutil
import socket
import subprocess
import threading

import pytest

from testlib import free_port, wait_port
from webrelaylib import CLIENT, Proxy, ProxyFactory, curl, enter_private_network, stop

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("cert")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-days", "2", "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem")],
                   check=True, capture_output=True, timeout=60)
    return d


def start_tls(cert, port):
    proc = subprocess.Popen(["openssl", "s_server", "-quiet", "-www", "-accept", str(port), "-cert",
                             str(cert / "cert.pem"), "-key", str(cert / "key.pem")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc


@pytest.fixture(scope="module")
def tls(cert):
    port = free_port()
    proc = start_tls(cert, port)
    yield port
    stop(proc)


@pytest.fixture
def make_proxy(tmp_path):
    with ProxyFactory(tmp_path) as make:
        yield make


def https(proxy, port, *args):
    return curl(proxy, f"https://127.0.0.1:{port}/", "-p", "-k", *args, timeout=40)


def test_http_extras_tunnel_direct(make_proxy, tls):
    p = make_proxy([f"webrelay: ssl-ports {tls}", "webrelay: ssl-local-destinations 127.0.0.1"])
    r = https(p, tls)
    assert r.returncode == 0, r.stderr
    assert b"s_server" in r.stdout  # the page that s_server -www writes
    # The proxy's own answer, exactly, before any byte of the server.
    with socket.create_connection(("127.0.0.1", p.port), timeout=20, source_address=(CLIENT, 0)) as s:
        s.sendall(f"CONNECT 127.0.0.1:{tls} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        got = b""
        while len(got) < 19:
            chunk = s.recv(19 - len(got))
            if not chunk:
                break
            got += chunk
    assert got == b"HTTP/1.0 200 OK\r\n\r\n"


@pytest.mark.parametrize("lines", [
    ["webrelay: ssl-ports 443", "webrelay: ssl-local-destinations 127.0.0.1"],   # port not listed
    ["webrelay: ssl-local-destinations 127.0.0.1"],                              # default: 443 only
    ["webrelay: ssl-ports {port}"],                                              # loopback not permitted
    ["webrelay: ssl-ports {port}", "webrelay: deny-function connect",
     "webrelay: ssl-local-destinations 127.0.0.1"],
])
def test_http_extras_tunnel_refused(make_proxy, tls, lines):
    p = make_proxy([line.format(port=tls) for line in lines])
    r = https(p, tls)
    assert r.returncode != 0
    assert b"s_server" not in r.stdout


def test_http_extras_tunnel_default_port_443(make_proxy, cert):
    proc = start_tls(cert, 443)
    try:
        p = make_proxy(["webrelay: ssl-local-destinations 127.0.0.1"])
        r = https(p, 443)
        assert r.returncode == 0, r.stderr
        assert b"s_server" in r.stdout
    finally:
        stop(proc)


def test_http_extras_tunnel_through_tinyproxy(make_proxy, tls, tmp_path):
    if not shutil.which("tinyproxy"):
        pytest.skip("tinyproxy missing")
    port = free_port()
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                    f"ConnectPort {tls}\nLogLevel Error\nLogFile \"{tmp_path}/tinyproxy.log\"\n")
    tp = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        p = make_proxy([f"webrelay: handoff 127.0.0.1:{port}", f"webrelay: ssl-ports {tls}"])
        r = https(p, tls, "-v")
        assert r.returncode == 0, r.stderr
        assert b"s_server" in r.stdout
        # The handoff proxy's own answer reached the client.
        assert b"Connection established" in r.stderr or b"200" in r.stderr
    finally:
        stop(tp)


def test_http_extras_tunnel_half_close(make_proxy):
    """The client ends its side first; the server answers only then."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    sport = srv.getsockname()[1]
    seen = []

    def serve():
        conn, _ = srv.accept()
        with conn:
            data = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            seen.append(data)
            conn.sendall(b"late answer " * 1000)
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        p = make_proxy([f"webrelay: ssl-ports {sport}", "webrelay: ssl-local-destinations 127.0.0.1"])
        with socket.create_connection(("127.0.0.1", p.port), timeout=20, source_address=(CLIENT, 0)) as s:
            # Bytes sent behind the CONNECT header go into the tunnel as well.
            s.sendall(f"CONNECT 127.0.0.1:{sport} HTTP/1.0\r\n\r\nearly ".encode())
            s.sendall(b"question")
            s.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        t.join(timeout=10)
        assert seen == [b"early question"]
        assert got == b"HTTP/1.0 200 OK\r\n\r\n" + b"late answer " * 1000
    finally:
        srv.close()
