"""The FTP proxy between real clients (curl, lftp, Python's ftplib) and a
real server (pyftpdlib), inside a private network namespace: transfers both
ways in every pairing of the client's PASV or PORT with "pasv-to-port" and
"port-to-pasv"; the exact replies of the login forms, the handoff server,
refusals, the idle time-out and proxy authentication; the data-connection
checks; servers that split their 227 or answer PORT late; strict settings
at start-up; the sample installation."""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import threading

import pytest

from testlib import SOURCE, PEERS, wait_for, wait_port
from ftprelaylib import (BIG, CLIENT, FTPRELAY, QUENDA_DIR, OTHER_CLIENT, PASSWORD, USER, FakeServer, FtpServer, client,
                         enter_private_network, login, relays, server, stop, wait_closed)

if not enter_private_network():
    pytest.skip("needs root, unshare and the built ftprelay", allow_module_level=True)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    d = tmp_path_factory.mktemp("served")
    with open(d / "big.bin", "wb") as f:
        for _ in range(BIG // (1 << 20)):
            f.write(os.urandom(1 << 20))
    (d / "small.txt").write_bytes(b"hello through the proxy\r\n")
    (d / "up").mkdir()
    return d


def curl(relay, server, path, *args, pasv=True, timeout=300):
    """curl - one curl transfer through the relay (USER anna@host port)."""
    mode = ["--ftp-pasv", "--disable-epsv"] if pasv else ["--ftp-port", "-", "--disable-eprt"]
    cmd = ["curl", "-sS", "--interface", CLIENT, "--max-time", str(timeout - 10), *mode,
           "-u", f"{USER}@127.0.0.1 {server.port}:{PASSWORD}", *args, f"ftp://127.0.0.1:{relay.port}/{path}"]
    return subprocess.run(cmd, capture_output=True, timeout=timeout)


@pytest.mark.parametrize("client_pasv", [True, False], ids=["client-PASV", "client-PORT"])
@pytest.mark.parametrize("pasv_to_port", ["on", "off"])
@pytest.mark.parametrize("port_to_pasv", ["on", "off"])
def test_ftp_proxy_transfers_both_ways_in_every_mode(relays, server, served, tmp_path, client_pasv, pasv_to_port,
                                                     port_to_pasv):
    r = relays([f"ftprelay: pasv-to-port {pasv_to_port}", f"ftprelay: port-to-pasv {port_to_pasv}"])
    down = tmp_path / "down.bin"
    got = curl(r, server, "big.bin", "-o", str(down), pasv=client_pasv)
    assert got.returncode == 0, got.stderr
    assert sha256(down) == sha256(served / "big.bin")

    name = f"up/{'pasv' if client_pasv else 'port'}-{pasv_to_port}-{port_to_pasv}.bin"
    put = curl(r, server, name, "-T", str(down), pasv=client_pasv)
    assert put.returncode == 0, put.stderr
    assert sha256(served / name) == sha256(down)

    listing = curl(r, server, "", pasv=client_pasv)
    assert listing.returncode == 0, listing.stderr
    assert b"big.bin" in listing.stdout and b"small.txt" in listing.stdout


@pytest.mark.parametrize("passive", ["on", "off"])
def test_ftp_proxy_lftp_get_and_put(relays, server, served, tmp_path, passive):
    r = relays()
    out = tmp_path / "lftp.bin"
    name = f"lftp-{passive}.bin"
    script = (f"set ftp:passive-mode {passive}; set ftp:prefer-epsv no; set ftp:use-feat no; "
              f"set ftp:ssl-allow no; set net:socket-bind-ipv4 {CLIENT}; set net:max-retries 1; "
              f"set net:timeout 30; get big.bin -o {out}; cd up; put {out} -o {name}; cls -1; bye")
    cmd = ["lftp", "-u", f"{USER}@127.0.0.1,{PASSWORD}", "-p", str(r.port), "-e", script, "127.0.0.1"]
    # lftp's USER has no room for a port: the server of this test is on 21.
    s21 = FtpServer(served, port=21)
    try:
        done = subprocess.run(cmd, capture_output=True, timeout=300)
    finally:
        s21.close()
    assert done.returncode == 0, done.stderr
    assert sha256(out) == sha256(served / "big.bin") == sha256(served / "up" / name)
    assert name.encode() in done.stdout


def test_ftp_proxy_login_replies(relays, server):
    r = relays()
    ftp = client(r)
    try:
        assert re.fullmatch(r"220 \S+ FTP proxy ready\.", ftp.getwelcome())
        assert ftp.sendcmd("NOOP") == "200 NOOP from proxy successful"
        for line, want in [("RETR big.bin", "500 must be connected to remote server"),
                           ("FOO bar", "500 command not understood"),
                           ("USER", "501 Missing or extra username"),
                           (f"USER a@b@127.0.0.1", "501 Use user@site to connect via proxy"),
                           (f"USER {USER}@127.0.0.1 0", '501 Bad port number: "0"'),
                           (f"USER {USER}@127.0.0.1 99999", '501 Bad port number: "99999"'),
                           (f"USER {USER}", "501 Use user@site to connect via proxy"),
                           ("PASS x", '501 Use "authorize" command first')]:
            with pytest.raises(ftplib_error()) as e:
                ftp.sendcmd(line)
            assert str(e.value) == want, line
        r1, r2 = login(ftp, server)
        lines = r1.split("\n")
        assert lines[0] == "331-(----GATEWAY CONNECTED TO 127.0.0.1----)"
        assert lines[1].startswith("331-(220 ") and lines[1].endswith(")")
        assert lines[-1].startswith("331 ")
        assert r2.startswith("230")
        with pytest.raises(ftplib_error()) as e:
            ftp.sendcmd("TYPE X")
        assert str(e.value) == "504 Unknown type code"
        assert ftp.sendcmd("TYPE I").startswith("200")
        assert ftp.sendcmd("NOOP").startswith("200") and "proxy" not in ftp.sendcmd("NOOP")
        assert ftp.sendcmd("PWD").startswith("257")
        assert ftp.quit().startswith("221")
    finally:
        ftp.close()


def ftplib_error():
    import ftplib
    return ftplib.Error


def test_ftp_proxy_site_bang_user_form(relays, served):
    s21 = FtpServer(served, port=21)
    try:
        r = relays()
        ftp = client(r)
        try:
            reply = ftp.sendcmd(f"USER 127.0.0.1!{USER}")
            assert reply.split("\n")[0] == "331-(----GATEWAY CONNECTED TO 127.0.0.1----)"
            assert ftp.sendcmd(f"PASS {PASSWORD}").startswith("230")
            ftp.sendcmd("TYPE I")
            assert ftp.size("small.txt") == 25
        finally:
            ftp.close()
    finally:
        s21.close()


def test_ftp_proxy_handoff_server_greets_at_once(relays, server, served):
    r = relays([f"ftprelay: handoff-host 127.0.0.1:{server.port}"])
    ftp = client(r)
    try:
        assert ftp.getwelcome().startswith("220 pyftpdlib")
        ftp.login(USER, PASSWORD)
        got = []
        ftp.retrbinary("RETR small.txt", got.append)
        assert b"".join(got) == (served / "small.txt").read_bytes()
    finally:
        ftp.close()


def test_ftp_proxy_function_rules_and_permitted_operations(relays, server, served):
    (served / "keep.txt").write_bytes(b"k")
    (served / "gone.txt").write_bytes(b"g")
    r = relays(["ftprelay: deny-function dele x*", "ftprelay: permit-function xcwd"])
    ftp = client(r)
    try:
        login(ftp, server)
        for line in ("DELE keep.txt", "XMKD newdir"):
            with pytest.raises(ftplib_error()) as e:
                ftp.sendcmd(line)
            assert str(e.value) == "500 command not permitted through gateway"
        assert (served / "keep.txt").exists()
        # A later permit of xcwd wins over the earlier deny of x*.
        assert ftp.sendcmd("XCWD up").startswith("250")
    finally:
        ftp.close()
    # deny dele, then permit d*: DELE passes.
    r2 = relays(["ftprelay: deny-function dele", "ftprelay: permit-function d*"])
    ftp = client(r2)
    try:
        login(ftp, server)
        assert ftp.sendcmd("DELE gone.txt").startswith("250")
        assert not (served / "gone.txt").exists()
    finally:
        ftp.close()


def test_ftp_proxy_destination_denied(relays, server):
    r = relays(["ftprelay: deny-destination 127.0.0.3"])
    ftp = client(r)
    try:
        with pytest.raises(ftplib_error()) as e:
            ftp.sendcmd(f"USER {USER}@127.0.0.3 {server.port}")
        assert str(e.value) == "501 Not permitted to connect to 127.0.0.3"
        assert wait_closed(ftp.sock) == b""
    finally:
        ftp.close()


def test_ftp_proxy_idle_timeout_ends_the_session(relays, server):
    r = relays(["ftprelay: timeout 2"])
    ftp = client(r)
    try:
        login(ftp, server)
        # Nothing more is sent: the relay closes after its time-out.
        assert wait_closed(ftp.sock, timeout=30) == b""
    finally:
        ftp.close()


def test_ftp_proxy_data_connections_only_with_the_peers(relays, server, served):
    r = relays()
    ftp = client(r)
    try:
        login(ftp, server)
        ftp.sendcmd("TYPE I")
        # PORT naming another host than the client: refused, no bounce.
        with pytest.raises(ftplib_error()) as e:
            ftp.sendcmd("PORT 10,9,0,3,4,1")
        assert str(e.value) == f"521 PORT {OTHER_CLIENT} mismatch {CLIENT}"
        with pytest.raises(ftplib_error()) as e:
            ftp.sendcmd("PORT 10,9,0,2,0,0")
        assert str(e.value) == "550 cannot establish data connection"
        # A stranger on the passive listener is turned away; the client is
        # served after it.
        reply = ftp.sendcmd("PASV")
        m = re.search(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", reply)
        host = ".".join(m.group(i) for i in range(1, 5))
        port = int(m.group(5)) * 256 + int(m.group(6))
        stranger = socket.create_connection((host, port), timeout=10, source_address=(OTHER_CLIENT, 0))
        assert wait_closed(stranger) == b""
        stranger.close()
        data = socket.create_connection((host, port), timeout=10, source_address=(CLIENT, 0))
        ftp.sendcmd("RETR small.txt")
        assert wait_closed(data) == (served / "small.txt").read_bytes()
        data.close()
        assert ftp.voidresp().startswith("226")
    finally:
        ftp.close()


def test_ftp_proxy_passive_reply_split_across_segments(relays):
    """A server that cuts its 227 in two segments: the relay still takes it
    as one whole line and connects to the address it names."""
    fake = FakeServer(data=b"split-reply data", split_227=True)
    r = relays(["ftprelay: pasv-to-port off"])
    ftp = client(r)
    try:
        ftp.sendcmd(f"USER x@127.0.0.1 {fake.port}")
        ftp.sendcmd("PASS y")
        got = []
        ftp.retrbinary("RETR f", got.append)
        assert b"".join(got) == b"split-reply data"
    finally:
        ftp.close()
        fake.close()


def test_ftp_proxy_waits_for_the_reply_to_its_own_port(relays):
    """A server that answers PORT only once its data connection is made,
    and answers a command that comes meanwhile first (as pyftpdlib does):
    the relay sends the server nothing more before that reply, so every
    client command still gets its own reply."""
    fake = FakeServer(data=b"active data", port_reply_wait=1.0)
    r = relays()
    ftp = client(r)
    try:
        ftp.sendcmd(f"USER x@127.0.0.1 {fake.port}")
        ftp.sendcmd("PASS y")
        # A passive address left unused: the relay's PORT is followed at
        # once by the next command.
        assert ftp.sendcmd("PASV").startswith("227")
        assert ftp.sendcmd("PWD").startswith("257")
        got = []
        ftp.retrbinary("RETR f", got.append)
        assert b"".join(got) == b"active data"
        assert ftp.sendcmd("PWD").startswith("257")
        assert fake.overtaken == []
    finally:
        ftp.close()
        fake.close()


@pytest.fixture
def auth_server(tmp_path):
    fixture = tmp_path / "auth.json"
    fixture.write_text(json.dumps({"users": {"bob": {"password": "bobpw"},
                                             "carol": {"challenge": "c1", "answer": "a1"}}}))
    record = tmp_path / "auth.rec"
    proc = subprocess.Popen(["/usr/bin/python3", str(PEERS / "auth_server.py"), "--fixture", str(fixture),
                             "--record", str(record)], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline().split()[1])
    yield port, record
    stop(proc)


def test_ftp_proxy_authorize_and_response(relays, server, auth_server, served):
    port, record = auth_server
    r = relays([f"ftprelay: authserver 127.0.0.1 {port}", "ftprelay: authenticate retr stor"])
    ftp = client(r)
    try:
        login(ftp, server)
        with pytest.raises(ftplib_error()) as e:
            ftp.sendcmd("RETR small.txt")
        assert str(e.value) == "500 command requires user authentication"
        with pytest.raises(ftplib_error()) as e:
            ftp.sendcmd("RESPONSE x")
        assert str(e.value) == '501 Use "authorize" command first'
        with pytest.raises(ftplib_error()) as e:
            ftp.sendcmd("AUTHORIZE " + "x" * 25)
        assert str(e.value) == "501 User name too large"
        assert ftp.sendcmd("AUTHORIZE carol").startswith("331 ")
        with pytest.raises(ftplib_error()) as e:
            ftp.sendcmd("RESPONSE wrong")
        assert str(e.value).startswith("501 ")
        assert ftp.sendcmd("AUTHORIZE bob") == "331 Enter authentication password for bob"
        assert ftp.sendcmd("RESPONSE bobpw") == "230 User authenticated to proxy"
        got = []
        ftp.retrbinary("RETR small.txt", got.append)
        assert b"".join(got) == (served / "small.txt").read_bytes()
    finally:
        ftp.close()
    assert b"bobpw".hex() in record.read_text()  # the password went to the server only
    assert "bobpw" not in r.output()


def test_ftp_proxy_unreachable_authentication_server(relays):
    from testlib import free_port
    r = relays([f"ftprelay: authserver 127.0.0.1 {free_port()}"])
    ftp = client(r)
    try:
        for line, want in [("AUTHORIZE bob", "501 Cannot connect to authentication server"),
                           ("RESPONSE x", '501 Use "authorize" command first')]:
            with pytest.raises(ftplib_error()) as e:
                ftp.sendcmd(line)
            assert str(e.value) == want
        assert ftp.sendcmd("NOOP") == "200 NOOP from proxy successful"
    finally:
        ftp.close()


def test_ftp_proxy_authenticate_all_with_combined_credentials(relays, server, auth_server, served):
    port, _ = auth_server
    r = relays([f"ftprelay: authserver 127.0.0.1 {port}", "ftprelay: authenticate all"])
    ftp = client(r)
    # The server named with the proxy user has no port: it listens on 21.
    s21 = FtpServer(served, port=21)
    try:
        assert ftp.getwelcome().startswith("220-Proxy first requires authentication")
        # bob for the proxy, anna at the server; one password each.
        assert ftp.sendcmd(f"AUTHORIZE bob@{USER}@127.0.0.1") == "331 Enter authentication password for bob"
        reply = ftp.sendcmd(f"PASS bobpw@{PASSWORD}")
        assert reply.split("\n")[-1].startswith("230"), reply
        assert ftp.sendcmd("CWD up").startswith("250")
    finally:
        ftp.close()
        s21.close()
    # USER and PASS start the proxy's authentication when it names "all".
    ftp = client(r)
    try:
        assert ftp.sendcmd("USER bob") == "331 Enter authentication password for bob"
        assert ftp.sendcmd("PASS bobpw") == "230 User authenticated to proxy"
        login(ftp, server)
        ftp.sendcmd("TYPE I")
        assert ftp.size("small.txt") == 25
    finally:
        ftp.close()


@pytest.mark.parametrize("line,needle", [
    ("ftprelay: data-port twenty", "'data-port' value 'twenty' is not a whole number from 0 to 65535"),
    ("ftprelay: pasv-to-port maybe", "'pasv-to-port' value 'maybe'"),
    ("ftprelay: content-ftpchk RETR", "'content-ftpchk' value 'RETR'"),
])
def test_ftp_proxy_refuses_bad_settings_at_start(relays, line, needle):
    r = relays([line], expect_start=False, foreground=False)
    assert r.proc.wait(timeout=60) != 0
    text = r.output()
    assert needle in text and "LineNo: 00002" in text, text


def test_ftp_proxy_starts_from_the_sample_installation(tmp_path, served):
    root = tmp_path / "sample"
    shutil.copytree(SOURCE / "sample", root)
    shutil.copy2(FTPRELAY, root / "usr" / "local" / "bin" / "ftprelay")
    (root / "usr" / "local" / "lib").mkdir(parents=True, exist_ok=True)
    shutil.copy2(QUENDA_DIR / "libquenda.so", root / "usr" / "local" / "lib" / "libquenda.so")
    env = {"PATH": "/usr/bin:/bin"}
    started = subprocess.run(["bash", str(SOURCE / "scripts" / "start.sh"), str(root)], env=env,
                             capture_output=True, text=True, timeout=120)
    s21 = None
    try:
        assert started.returncode == 0, started.stderr
        assert "started ftprelay" in started.stdout
        wait_port(2121)
        s21 = FtpServer(served, port=21)
        import ftplib
        ftp = ftplib.FTP(timeout=20)
        ftp.connect("127.0.0.1", 2121, source_address=(CLIENT, 0))
        try:
            assert "FTP proxy ready" in ftp.getwelcome()
            ftp.login(f"{USER}@127.0.0.1", PASSWORD)
            # The sample scans transfers.
            got = []
            assert ftp.retrbinary("RETR small.txt", got.append).startswith("226 Content scanner detected no virus")
            assert b"".join(got) == (served / "small.txt").read_bytes()
        finally:
            ftp.close()
    finally:
        if s21:
            s21.close()
        subprocess.run(["bash", str(SOURCE / "scripts" / "stop.sh"), str(root)], env=env, capture_output=True,
                       timeout=60)
