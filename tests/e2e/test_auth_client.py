"""The authentication client against the test authentication server and
single-sign-on daemon (tests/peers/auth_server.py).

A driver runs the client's operations; the server records every request
line it receives, so the exact bytes on the wire are checked together with
the code and text the client decoded from each kind of reply."""
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from testlib import BUILD, PEERS, free_port, stop_process

DRIVER = BUILD / "lib/zod/common/test/zod_auth_driver"
SERVER = PEERS / "auth_server.py"

AUTH_READY, AUTH_OK, AUTH_DISPLAY, AUTH_CHALLENGE, AUTH_CHALNECHO = 1, 2, 3, 4, 5
AUTH_PASSWORD, AUTH_DENIED, AUTH_UNKNOWN, AUTH_ERROR = 6, 7, 8, 9999

FIXTURE = {
    "users": {
        "alice": {"password": "s3cret pass", "permissions": [["ftprelay", "RETR"], ["ftprelay", "LIST"]]},
        "o'hara": {"password": "it's\\mine"},
        "bob": {"challenge": "4711", "answer": "0815"},
        "disp": {"reply": "display Welcome to the appliance"},
        "echo": {"reply": "chalnecho type this"},
        "okay": {"reply": "okay then"},
        "okonly": {"reply": "ok"},
        "tabbed": {"reply": "ok\tfine"},
        "ready": {"reply": "Authsrv ready"},
        "weird": {"reply": "what is this"},
        "crlf": {"raw": "display with cr\r\n"},
        "long": {"raw": "x" * 600},
    },
    "sso": {"10.1.1.5": "alice"},
}


def h(text):
    return text.encode("latin-1").hex() or "-"


def unh(text):
    return "" if text == "-" else bytes.fromhex(text).decode("latin-1")


class AuthEnv:
    """AuthEnv - servers, a private installation tree and the driver."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        (tmp / "fixture.json").write_text(json.dumps(FIXTURE))
        (tmp / "usr/local/etc").mkdir(parents=True)

    def server(self, name, *extra):
        record = self.tmp / f"{name}.rec"
        proc = subprocess.Popen(["/usr/bin/python3", str(SERVER),
                                 "--fixture", str(self.tmp / "fixture.json"), "--record", str(record),
                                 *extra], stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        line = proc.stdout.readline()
        assert line.startswith("PORT "), line
        return int(line.split()[1]), record

    def table(self, *lines):
        text = "authtest: bind-port 1\n" + "".join(f"authtest: {l}\n" for l in lines)
        (self.tmp / "usr/local/etc/zazazed-table").write_text(text)

    def run(self, requests):
        env = dict(os.environ, TARVENS=str(self.tmp))
        run = subprocess.run([str(DRIVER), "authtest"], input="".join(r + "\n" for r in requests),
                             capture_output=True, text=True, env=env, timeout=60)
        assert run.returncode == 0, run.stderr
        out = run.stdout.splitlines()
        assert len(out) == len(requests), (out, run.stderr)
        return out

    def stop(self):
        for p in self.procs:
            stop_process(p, timeout=5)


def wire(record):
    """wire - the request lines the server received, as bytes."""
    if not record.exists():
        return []
    return [bytes.fromhex(l) for l in record.read_text().split()]


@pytest.fixture
def env():
    if not DRIVER.exists():
        pytest.skip(f"driver not built: {DRIVER}")
    tmp = Path(tempfile.mkdtemp(prefix="auth_client_"))
    e = AuthEnv(tmp)
    try:
        yield e
    finally:
        e.stop()
        shutil.rmtree(tmp, ignore_errors=True)


# (request, bytes the server must receive, expected code, expected text)
WIRE_CASES = [
    (f"authorize {h('alice')} {h('basic')}", b"authorize 'alice' 'basic'\n", AUTH_PASSWORD, ""),
    (f"authuser {h('alice')} {h('s3cret pass')}", b"authorize user 'alice' 's3cret pass'\n",
     AUTH_OK, " welcome alice"),
    (f"authuser {h('alice')} {h('wrong')}", b"authorize user 'alice' 'wrong'\n", AUTH_DENIED,
     "Permission Denied"),
    # a quote or a backslash stays inside its field
    (f"authuser {h(chr(39) + 'hara')} {h('x')}", b"authorize user '\\'hara' 'x'\n", AUTH_DENIED,
     "Permission Denied"),
    (f"authuser {h('o' + chr(39) + 'hara')} {h(chr(39) + 'it' + chr(39) + 's' + chr(92) + 'mine')}",
     b"authorize user 'o\\'hara' '\\'it\\'s\\\\mine'\n", AUTH_DENIED, "Permission Denied"),
    (f"authuser {h('o' + chr(39) + 'hara')} {h('it' + chr(39) + 's' + chr(92) + 'mine')}",
     b"authorize user 'o\\'hara' 'it\\'s\\\\mine'\n", AUTH_OK, " welcome o'hara"),
    # a pre-quoted value is a value like any other: quoted again
    (f"authorize {h(chr(34) + 'alice' + chr(34))} {h('x')}", b"authorize '\"alice\"' 'x'\n",
     AUTH_DENIED, "Permission Denied"),
    # a blank cannot add a word to the request
    (f"authuser {h('alice')} {h('x alice')}", b"authorize user 'alice' 'x alice'\n", AUTH_DENIED,
     "Permission Denied"),
    (f"authorize {h('bob')} {h('')}", b"authorize 'bob' ''\n", AUTH_CHALLENGE, "4711"),
    (f"respond {h('0815')}", b"response '0815'\n", AUTH_OK, ""),
    (f"perm {h('alice')} {h('ftprelay')} {h('RETR')} {h('a file')} {h('b')}",
     b"operation user 'alice' 'ftprelay' 'RETR' 'a file' 'b' \n", AUTH_OK, " a file b"),
    (f"perm {h('alice')} {h('ftprelay')} {h('LIST')}", b"operation user 'alice' 'ftprelay' 'LIST' \n",
     AUTH_OK, ""),
    (f"perm {h('alice')} {h('ftprelay')} {h('DELE')}", b"operation user 'alice' 'ftprelay' 'DELE' \n",
     AUTH_DENIED, "Permission Denied"),
    (f"authuser {h('alice')} {h('s3cret pass')}", b"authorize user 'alice' 's3cret pass'\n",
     AUTH_OK, " welcome alice"),
    (f"passwd {h('s3cret pass')} {h('new one')}", b"password 's3cret pass' 'new one'\n", AUTH_OK, ""),
    (f"attr {h('lang')} {h('en gb')}", b"attribute 'lang' 'en gb'\n", AUTH_OK, ""),
    # every reply kind
    (f"authorize {h('disp')} {h('x')}", b"authorize 'disp' 'x'\n", AUTH_DISPLAY, "Welcome to the appliance"),
    (f"authorize {h('echo')} {h('x')}", b"authorize 'echo' 'x'\n", AUTH_CHALNECHO, "type this"),
    (f"authorize {h('okonly')} {h('x')}", b"authorize 'okonly' 'x'\n", AUTH_OK, ""),
    (f"authorize {h('tabbed')} {h('x')}", b"authorize 'tabbed' 'x'\n", AUTH_OK, "\tfine"),
    (f"authorize {h('okay')} {h('x')}", b"authorize 'okay' 'x'\n", AUTH_UNKNOWN, "okay then"),
    (f"authorize {h('weird')} {h('x')}", b"authorize 'weird' 'x'\n", AUTH_UNKNOWN, "what is this"),
    (f"authorize {h('crlf')} {h('x')}", b"authorize 'crlf' 'x'\n", AUTH_DISPLAY, "with cr"),
    (f"authorize {h('ready')} {h('x')}", b"authorize 'ready' 'x'\n", AUTH_READY, ""),
    (f"authorize {h('ready')} {h('x')}", b"authorize 'ready' 'x'\n", AUTH_ERROR, ""),
    (f"authorize {h('nobody')} {h('x')}", b"authorize 'nobody' 'x'\n", AUTH_DENIED, "Permission Denied"),
]


def test_requests_on_the_wire_and_every_reply_kind(env):
    port, record = env.server("auth")
    env.table(f"authserver 127.0.0.1 {port}")
    out = env.run(["connect 10.1.1.9 0"] + [c[0] for c in WIRE_CASES])
    assert out[0] == "ok"
    got = wire(record)
    assert got == [c[1] for c in WIRE_CASES]
    for case, line in zip(WIRE_CASES, out[1:]):
        code, text = line.split(" ")
        assert (int(code), unh(text)) == (case[2], case[3]), case[0]


def test_line_ends_and_nul_are_refused_unsent(env):
    port, record = env.server("auth")
    env.table(f"authserver 127.0.0.1 {port}")
    bad = ["ali\nce", "ali\rce", "ali\0ce", "x\r\nauthorize user 'root' 'root'"]
    requests = ["connect 10.1.1.9 0"]
    for b in bad:
        requests += [f"authorize {h(b)} {h('x')}", f"authuser {h('alice')} {h(b)}", f"respond {h(b)}",
                     f"perm {h('alice')} {h('ftprelay')} {h('RETR')} {h(b)}", f"attr {h('n')} {h(b)}",
                     f"passwd {h(b)} {h('x')}"]
    requests.append(f"authorize {h('alice')} {h('x')}")
    out = env.run(requests)
    assert out[1:-1] == [f"{AUTH_ERROR} -"] * (len(requests) - 2)
    assert out[-1] == f"{AUTH_PASSWORD} -"
    assert wire(record) == [b"authorize 'alice' 'x'\n"], "nothing refused reached the server"


def test_long_reply_and_missing_greeting(env):
    port, _ = env.server("auth")
    bad_port, _ = env.server("bad", "--greeting", "Go away")
    env.table(f"authserver 127.0.0.1 {port}")
    out = env.run(["connect 10.1.1.9 0", f"authorize {h('long')} {h('x')}"])
    assert out[1] == "exception io -1 AuthConn server receive error"
    env.table(f"authserver 127.0.0.1 {bad_port}")
    assert env.run(["connect 10.1.1.9 0"]) == ["exception io -1 Auth server not ready"]


@pytest.mark.parametrize("rule,expected", [
    ("authserver", "exception config -1 'authserver' arguments not provided"),
    ('authserver ""', "exception config -1 No 'authserver' Cannot authenticate!"),
])
def test_server_settings_refused(env, rule, expected):
    env.table(rule)
    assert env.run(["connect 10.1.1.9 0"]) == [expected]


@pytest.mark.parametrize("port", ["0", "70000", "http"])
def test_server_port_refused_at_start_up(env, port):
    # A port that is no whole number from 1 to 65535 stops the start-up,
    # before any client asks for a login.
    env.table(f"authserver 127.0.0.1 {port}")
    run = subprocess.run([str(DRIVER), "authtest"], input="connect 10.1.1.9 0\n", capture_output=True, text=True,
                         env=dict(os.environ, TARVENS=str(env.tmp)), timeout=60)
    assert run.returncode != 0
    assert f"'authserver' value '{port}' is not a whole number from 1 to 65535" in run.stderr


def test_unreachable_server_and_high_port(env):
    closed = free_port()
    env.table(f"authserver 127.0.0.1 {closed}")
    assert env.run(["connect 10.1.1.9 0"])[0].startswith("exception io ")
    # a port above 32767 is as good as any other (ephemeral ports all are)
    port, _ = env.server("auth")
    assert port > 32767
    env.table(f"authserver 127.0.0.1 {port}")
    assert env.run(["connect 10.1.1.9 0", f"authorize {h('alice')} {h('x')}"]) == ["ok", f"{AUTH_PASSWORD} -"]


def test_single_sign_on(env):
    sso_port, sso_record = env.server("sso", "--sso")
    env.table(f"ssod 127.0.0.1 {sso_port}", "sso-idletimeout 300", "authenticate basic sso")
    out = env.run(["connect 10.1.1.5 1", "authorize0", "authorizeconn 10.1.1.5", "authorizeconn 10.1.1.6"])
    assert out == ["ok", f"{AUTH_OK} {h(' alice')}", "bool 1", "bool 0"]
    assert wire(sso_record) == [
        b"attribute 'sourceaddr' '10.1.1.5'\n", b"attribute 'idletimeout' '300'\n", b"authorize\n",
        b"attribute 'sourceaddr' '10.1.1.5'\n", b"attribute 'idletimeout' '300'\n", b"authorize\n",
        b"attribute 'sourceaddr' '10.1.1.6'\n", b"attribute 'idletimeout' '300'\n", b"authorize\n",
    ]
    sso_record.unlink()
    env.table(f"ssod 127.0.0.1 {sso_port}", "sso-abstimeout 3600", "sso-idletimeout")
    assert env.run(["connect 10.1.1.5 1"]) == ["ok"]
    assert wire(sso_record) == [b"attribute 'sourceaddr' '10.1.1.5'\n", b"attribute 'abstimeout' '3600'\n"]


def test_no_sso_rule_means_no_traffic(env):
    port, record = env.server("sso", "--sso")
    env.table(f"ssod 127.0.0.1 {port}", "authenticate basic")
    assert env.run(["authorizeconn 10.1.1.5"]) == ["bool 1"]
    assert wire(record) == []


def test_asynchronous_exchanges(env):
    port, record = env.server("auth")
    env.table(f"authserver 127.0.0.1 {port}")
    out = env.run([
        "aconnect 10.1.1.9 0",
        f"aauthorize {h('bob')} {h('x y')}",
        f"arespond {h('0815')}",
        f"aperm {h('alice')} {h('ftprelay')} {h('RETR')} {h('f')}",
        f"aauthorize {h('okay')} {h('x')}",
        f"aauthorize {h('crlf')} {h('x')}",
        f"aauthorize {h('bad' + chr(10))} {h('x')}",
    ])
    assert out == [
        f"0 {AUTH_READY} -",
        f"0 {AUTH_CHALLENGE} {h('4711')}",
        f"0 {AUTH_OK} -",
        f"0 {AUTH_OK} {h(' f')}",
        f"0 {AUTH_UNKNOWN} {h('okay then')}",
        f"0 {AUTH_DISPLAY} {h('with cr')}",
        f"-1 {AUTH_ERROR} -",
    ]
    assert wire(record) == [b"authorize 'bob' 'x y'\n", b"response '0815'\n",
                            b"operation user 'alice' 'ftprelay' 'RETR' 'f' \n", b"authorize 'okay' 'x'\n",
                            b"authorize 'crlf' 'x'\n"]


def test_asynchronous_long_reply_and_server_gone(env):
    port, _ = env.server("auth")
    env.table(f"authserver 127.0.0.1 {port}")
    out = env.run(["aconnect 10.1.1.9 0", f"aauthorize {h('long')} {h('x')}"])
    assert out == [f"0 {AUTH_READY} -", f"-1 {AUTH_ERROR} -"]
    env.stop()
    assert env.run(["aconnect 10.1.1.9 0"])[0].startswith("exception io ")
