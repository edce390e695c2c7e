"""The POP3 proxy between real readers (Python's poplib, fetchmail) and a
real server (dovecot), scanning with the engine stand-in and the project's
signatures: clean messages arrive byte-identical, infected ones (also as a
base64 attachment) are replaced by their kept header fields and the
replacement text, the server is chosen by the reader's USER command or by a
dedicated port, the destination policy is asked first, keep-alive lines go
into retrievals only, and a bad table stops start-up."""
import base64
import os
import socket
import subprocess
import time

import pytest

from pop3lib import PASSWORD, POP3RELAY, Dovecot, Pop3Relay, retr_bytes
from testlib import EICAR, wait_for
from webrelaylib import CLIENT, enter_private_network

if not enter_private_network(POP3RELAY):
    pytest.skip("needs root, unshare and the built proxies", allow_module_level=True)

REPLACEMENT = "This message was removed: it contained a virus.\n.A line that begins with a dot\n"


def clean_messages():
    body_dots = (b"From: Anna <anna@example.test>\nTo: alice@example.test\nSubject: dots\n\n"
                 b".starts with a dot\n..two dots\n.\nend\n")
    long_line = (b"From: b@example.test\nSubject: long\n\n" + b"x" * 9000 + b"\nafter\n")
    plain = b"From: c@example.test\nSubject: plain\nDate: Thu, 17 Dec 2026 08:00:00 +0000\n\nhello\n"
    return [body_dots, long_line, plain]


def infected_attachment():
    return (b"From: Mallory <m@example.test>\nTo: alice@example.test\nSubject: invoice\n"
            b"Date: Thu, 17 Dec 2026 08:00:00 +0000\nMessage-ID: <1@example.test>\nX-Mailer: evil\n"
            b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
            b"Content-Type: text/plain\n\nsee attached\n--B\nContent-Type: application/octet-stream\n"
            b"Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"a.com\"\n\n"
            + base64.encodebytes(EICAR) + b"--B--\n")


@pytest.fixture(scope="module")
def dovecot():
    d = Dovecot()
    yield d
    d.close()


@pytest.fixture
def relay(tmp_path):
    started = []

    def make(lines=(), **kw):
        r = Pop3Relay(tmp_path / f"root{len(started)}", lines, **kw)
        started.append(r)
        return r
    yield make
    for r in started:
        r.close()


def login(relay_, dovecot, user="alice"):
    c = relay_.reader()
    assert c.getwelcome() == b"+OK POP3 server ready"
    c.user(f"{user}#127.0.0.1:{dovecot.port}")
    c.pass_(PASSWORD)
    return c


def test_pop3_clean_messages_byte_identical_and_listings_as_direct(dovecot, relay):
    dovecot.clear("alice")
    msgs = clean_messages()
    for m in msgs:
        dovecot.deliver("alice", m)
    r = relay()
    c = login(r, dovecot)
    direct = __import__("poplib").POP3("127.0.0.1", dovecot.port, timeout=30)
    direct.user("alice")
    direct.pass_(PASSWORD)
    try:
        assert c.stat() == direct.stat()
        assert c.list()[1] == direct.list()[1]
        assert c.uidl()[1] == direct.uidl()[1]
        got = {retr_bytes(c, i + 1) for i in range(len(msgs))}
        assert got == set(msgs)
        # TOP is a multi-line response too: scanned, and as the server gave it.
        assert c.top(1, 1)[1] == direct.top(1, 1)[1]
    finally:
        direct.quit()
        c.quit()


def test_pop3_infected_messages_replaced_by_kept_headers_and_text(dovecot, relay, tmp_path):
    dovecot.clear("alice")
    dovecot.deliver("alice", infected_attachment())
    dovecot.deliver("alice", b"From: x@example.test\nSubject: plain eicar\nX-Spam: 1\n\n" + EICAR + b"\n")
    r = relay(["pop3relay: message-file-dir /usr/local/etc/pop3"])
    (r.root / "usr/local/etc/pop3").mkdir(parents=True)
    (r.root / "usr/local/etc/pop3/pop3-replacement.txt").write_text(REPLACEMENT)
    c = login(r, dovecot)
    try:
        first = retr_bytes(c, 1)
        assert first == (b"From: Mallory <m@example.test>\nTo: alice@example.test\nSubject: invoice\n"
                         b"Date: Thu, 17 Dec 2026 08:00:00 +0000\nMessage-ID: <1@example.test>\n\n"
                         + REPLACEMENT.encode())
        second = retr_bytes(c, 2)
        assert second == b"From: x@example.test\nSubject: plain eicar\n\n" + REPLACEMENT.encode()
        assert c.noop().startswith(b"+OK")  # the session goes on
    finally:
        c.quit()


def test_pop3_fetchmail_reader(dovecot, relay, tmp_path):
    dovecot.clear("bob")
    # fetchmail breaks lines longer than its own 8 KB buffer even straight
    # from dovecot: the 9000-byte line is left to the poplib reader.
    msgs = [m for m in clean_messages() if b"x" * 9000 not in m]
    for m in msgs:
        dovecot.deliver("bob", m)
    dovecot.deliver("bob", infected_attachment())
    r = relay()
    out = tmp_path / "delivered"
    out.mkdir()
    mda = tmp_path / "mda.sh"
    mda.write_text(f'#!/bin/sh\nexec cat > "$(mktemp {out}/m.XXXXXX)"\n')
    mda.chmod(0o755)
    rc = tmp_path / "fetchmailrc"
    rc.write_text(f'poll {CLIENT} protocol pop3 port {r.port} auth password timeout 60\n'
                  f'  user "bob#127.0.0.1:{dovecot.port}" password "{PASSWORD}" is root here\n'
                  f'  keep sslproto "" mda "{mda}"\n')
    rc.chmod(0o600)
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run(["fetchmail", "-f", str(rc), "--nosyslog", "--invisible", "--nodetach",
                           "--pidfile", str(tmp_path / "fm.pid"), "--idfile", str(tmp_path / "fm.ids")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    got = sorted(p.read_bytes() for p in out.iterdir())
    assert len(got) == len(msgs) + 1
    for m in msgs:
        assert m in got
    replaced = [g for g in got if g not in msgs]
    assert replaced[0].startswith(b"From: Mallory <m@example.test>\n") and EICAR not in replaced[0]
    assert b"X-Mailer" not in replaced[0]


def raw_session(port, lines, source=CLIENT, expect=None):
    """raw_session - send lines one at a time, reading one reply line for
    each; the replies (the greeting first)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0)) as s:
        f = s.makefile("rb")
        replies = [f.readline()]
        for line in lines:
            s.sendall(line)
            replies.append(f.readline())
        return replies


def test_pop3_user_dialogue_replies(dovecot, relay):
    closed = __import__("testlib").free_port()
    r = relay()
    replies = raw_session(r.port, [
        b"NOOP\r\n",
        b"X\r\n",
        b"USER anna\r\n",
        b"USER anna#mail_host\r\n",
        b"USER al\\nDELE\\t1#127.0.0.1:%d\r\n" % dovecot.port,
        b"USER anna#127.0.0.1:%d\r\n" % closed,
        b"QUIT\r\n",
    ])
    assert replies == [
        b"+OK POP3 server ready\r\n",
        b"-ERR Bad command sequence; USER command required\r\n",
        b"-ERR Bad command format; USER command required\r\n",
        b"-ERR Bad username format\r\n",
        b"-ERR Bad username format\r\n",
        b"-ERR Bad username format\r\n",
        b"-ERR Failed to create onward socket\r\n",
        b"+OK Bye.\r\n",
    ]


def test_pop3_destination_policy_asked_first(dovecot, relay):
    def logins():
        return (dovecot.dir / "dovecot.log").read_text(errors="replace").count("pop3-login:")
    before = logins()
    r = relay(lambda ports: ["pop3relay: deny-destination 127.0.0.1",
                             f"pop3relay: dedicated-proxy *:{ports[1]} 127.0.0.1:{dovecot.port}"], ports=2)
    replies = raw_session(r.port, [b"USER alice#127.0.0.1:%d\r\n" % dovecot.port,
                                   b"USER alice#localhost:%d\r\n" % dovecot.port, b"QUIT\r\n"])
    assert replies[1:] == [b"-ERR Not permitted to connect to 127.0.0.1\r\n",
                           b"-ERR Not permitted to connect to localhost\r\n", b"+OK Bye.\r\n"]
    # A refused dedicated server: the reply, then the end of the session.
    assert raw_session(r.ports[1], [b"USER alice\r\n"]) == [b"-ERR Not permitted to connect to 127.0.0.1\r\n", b""]
    assert logins() == before, "the refused server was never contacted"


def test_pop3_dedicated_port_reaches_its_server(dovecot, relay):
    dovecot.clear("alice")
    msg = clean_messages()[2]
    dovecot.deliver("alice", msg)
    r = relay(lambda ports: [f"pop3relay: dedicated-proxy *:{ports[1]} 127.0.0.1:{dovecot.port}"], ports=2)
    c = __import__("poplib").POP3(CLIENT, r.ports[1], timeout=60)
    try:
        assert c.getwelcome().startswith(b"+OK") and c.getwelcome() != b"+OK POP3 server ready"
        c.user("alice")
        c.pass_(PASSWORD)
        assert retr_bytes(c, 1) == msg
    finally:
        c.quit()
    # The other port keeps the USER dialogue.
    assert raw_session(r.port, [b"QUIT\r\n"]) == [b"+OK POP3 server ready\r\n", b"+OK Bye.\r\n"]


def test_pop3_bad_table_stops_start_up(relay):
    # Numbers are refused in the framework's form; every refusal names the
    # setting, the value and line 2.
    def number(key, value, low, high):
        return (f"'{key}' value '{value}' is not a whole number from {low} to {high} LineNo: 00002",)
    cases = [
        ("pop3relay: inactivity-timeout 10s", number("inactivity-timeout", "10s", 0, 604800)),
        ("pop3relay: inactivity-timeout -1", number("inactivity-timeout", "-1", 0, 604800)),
        ("pop3relay: scan-keepalive-interval 0", number("scan-keepalive-interval", "0", 1, 86400)),
        ("pop3relay: agent-type bogus", ("agent-type", "bogus", "LineNo: 00002")),
        ("pop3relay: dedicated-proxy *:1110", ("dedicated-proxy", "*:1110", "line 2")),
        ("pop3relay: dedicated-proxy *:1110 127.0.0.1:99999", ("dedicated-proxy", "99999", "line 2")),
        ("pop3relay: delimiters #", ("delimiters", "#", "line 2")),
    ]
    for line, needles in cases:
        r = relay([line], debug=False)
        try:
            rc = r.proc.wait(timeout=60)
        finally:
            r.log.seek(0)
            text = r.log.read()
        assert rc != 0, line
        assert all(n in text for n in needles), (line, text)


def test_pop3_keepalive_only_in_retrievals_once_per_interval(dovecot, relay):
    dovecot.clear("alice")
    dovecot.deliver("alice", clean_messages()[2])
    r = relay(["pop3relay: scan-keepalive-interval 2", "pop3relay: scan-callback-interval 0"])
    c = login(r, dovecot)
    started = time.monotonic()  # the session's clock started before its greeting
    try:
        assert b"X-JOX" not in retr_bytes(c, 1)  # the session started less than 2 s ago
        wait_for(lambda: time.monotonic() - started > 2.5, timeout=10, what="the keep-alive interval")
        assert not any(b"X-JOX" in l for l in c.list()[1])
        assert not any(b"X-JOX" in l for l in c.uidl()[1])
        first = retr_bytes(c, 1)
        assert first.startswith(b"X-JOX-Brackwellr310: scanning\n")
        assert first.count(b"X-JOX") == 1
        assert b"X-JOX" not in retr_bytes(c, 1)  # within the interval of the last one
    finally:
        c.quit()


def as_nobody(fn):
    """as_nobody - run fn in a child process as user nobody; its result
    (bytes) or the text of its error."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            os.setgid(65534)
            os.setuid(65534)
            out = fn()
        except Exception as e:  # noqa: BLE001 - reported to the parent
            out = f"error {e!r}".encode()
        os.write(write_end, out)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        out = r.read()
    os.waitpid(pid, 0)
    return out


def test_pop3_redirected_reader_reaches_the_server_it_addressed(relay, tmp_path):
    # An nftables REDIRECT sends nobody's connections for 10.9.9.9:110 to the
    # proxy, which connects on from the reader's own address (the fake bind).
    reader_ip, server_ip = "10.7.7.2", "10.9.9.9"
    for ip in (reader_ip, server_ip, "10.10.10.1"):
        subprocess.run(["ip", "addr", "add", f"{ip}/32", "dev", "lo"], capture_output=True)
    server = Dovecot(port=110, address=server_ip)
    try:
        msg = clean_messages()[0]
        server.deliver("alice", msg)
        root = tmp_path / "nat"
        (root / "dev").mkdir(parents=True)
        (root / "dev" / "bwnat").write_text("")
        (root / "proc" / "bwnat").mkdir(parents=True)
        (root / "proc" / "bwnat" / "interfaces").write_text("0a0a0a01 7f000001\n")
        (root / "proc" / "bwnat" / "enabled").write_text("")
        r = Pop3Relay(root, [f"pop3relay: permit-hosts {reader_ip}", "pop3relay: permit-proxy pop3relay",
                             "pop3relay: permit-destination *", "pop3relay: permit-ports *",
                             "pop3relay: transparent-inbound on", "pop3relay: timeout 30"], base=False)
        try:
            subprocess.run(["nft", "add", "table", "ip", "pop3e2e"], check=True)
            subprocess.run(["nft", "add", "chain", "ip", "pop3e2e", "out",
                            "{ type nat hook output priority -100; }"], check=True)
            subprocess.run(["nft", "add", "rule", "ip", "pop3e2e", "out", "meta", "skuid", "65534", "ip", "daddr",
                            server_ip, "tcp", "dport", "110", "redirect", "to", f":{r.port}"], check=True)

            def read():
                import poplib
                with socket.create_connection((server_ip, 110), timeout=30, source_address=(reader_ip, 0)) as s:
                    c = poplib.POP3.__new__(poplib.POP3)
                    c.host, c.port, c._tls_established = server_ip, 110, False
                    c.sock, c.file, c._debugging = s, s.makefile("rb"), 0
                    c.welcome = c._getresp()
                    c.user("alice")
                    c.pass_(PASSWORD)
                    body = retr_bytes(c, 1)
                    c.quit()
                    return c.welcome + b"\n" + body
            out = as_nobody(read)
        finally:
            subprocess.run(["nft", "delete", "table", "ip", "pop3e2e"], capture_output=True)
            r.close()
        welcome, _, body = out.partition(b"\n")
        assert welcome.startswith(b"+OK") and welcome != b"+OK POP3 server ready", out
        assert body == msg
        log = (server.dir / "dovecot.log").read_text(errors="replace")
        assert f"rip={reader_ip}" in log  # the server saw the reader's own address
    finally:
        server.close()
