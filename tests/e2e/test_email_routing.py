"""The mail transport library's SMTP client and routing against real peers.

Inside a private network namespace a dnsmasq answers MX and address records
of test domains, aiosmtpd servers on several loopback addresses answer each
recipient by its local part (2xx, 4xx, 5xx) and store what they receive, and
socat plays a server that never greets and one that greets with 554.
emailsend (lib/email/test) sends one message to its recipients the way the
delivery engine does and prints the events, sessions and per-recipient
codes."""
import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from testlib import BUILD, SOURCE, dns_namespace_available, run_in_dns_namespace

PROG = BUILD / "lib/email/test/emailsend"
DRIVER = SOURCE / "tests/e2e/email_routing_driver.py"

DNSMASQ = [
    "--log-queries",
    "--mx-host=mx.test,mxa.mx.test,10", "--mx-host=mx.test,mxb.mx.test,20",
    "--mx-host=mx.test,mxc.mx.test,30",
    "--mx-host=mx2.test,mxa.mx.test,10", "--mx-host=mx2.test,mxc.mx.test,20",
    "--host-record=mxa.mx.test,127.0.0.2", "--host-record=mxb.mx.test,127.0.0.3",
    "--host-record=mxc.mx.test,127.0.0.4",
    "--mx-host=silent.test,mxs.silent.test,10", "--mx-host=silent.test,mxt.silent.test,20",
    "--mx-host=silent.test,mxb.mx.test,30",
    "--host-record=mxs.silent.test,127.0.0.9", "--host-record=mxt.silent.test,127.0.0.10",
    "--host-record=arec.test,127.0.0.5",
    "--host-record=relay.test,127.0.0.6",
    "--host-record=fb.test,127.0.0.7",
    "--host-record=mailbox.test,127.0.0.12",
    "--host-record=ownrelay.test,127.0.0.20",
    "--host-record=drop.test,127.0.0.11",
    "--host-record=www.example.com,127.0.0.1",
    "--local=/test/", "--local=/example.com/", "--local=/mail/", "--local=/in-addr.arpa/",
]

TABLE = """\
std, fb, nodns, direct25: smtp-connect-timeout 2
std, fb, nodns, direct25: smtp-mail-timeout 5
std, fb, nodns: domain-relay *.corp.test relay.test
std, fb, nodns: domain-relay down.test 127.0.0.2
std, fb, nodns: domain-relay own.test ownrelay.test
std, fb, nodns: domain-relay hosts.test hostsrelay.test
std, fb, nodns: direct-send-domains local.test
std, fb, nodns: send-port 2526
direct25: direct-send-domains local.test
fb: fallback-relay * fb.test
nodns: use-dns off
"""

# Lines ".", "..", ".x", a 3000-character line that begins with "." and a
# line that ends with CR LF already.
BODY = (b"Subject: routing test\n\n.\n..\n.x\n" + b"." + b"y" * 2999 + b"\nmid.dot\r\nlast\n")
WIRE = BODY.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")

pytestmark = pytest.mark.skipif(not PROG.exists(), reason=f"not built: {PROG}")


@pytest.fixture(scope="module")
def run():
    if not dns_namespace_available():
        pytest.skip("needs root, unshare and dnsmasq")
    tmp = Path(tempfile.mkdtemp(prefix="email_routing_"))
    try:
        (tmp / "tree/usr/local/etc").mkdir(parents=True)
        (tmp / "tree/usr/local/etc/zazazed-table").write_text(TABLE)
        (tmp / "message").write_bytes(BODY)
        out = tmp / "results.json"
        setup = ["ip addr add 127.0.0.20/32 dev lo",
                 # A host that never answers a connect; without iptables the
                 # case is reported as skipped.
                 "iptables -A INPUT -d 127.0.0.11 -p tcp --dport 25 -j DROP 2>/dev/null "
                 "&& touch " + str(tmp / "dropping") + " || true"]
        done = run_in_dns_namespace(tmp, DNSMASQ, [f"/usr/bin/python3 {DRIVER} {PROG} {tmp} {out}"],
                                    setup=setup, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        results = json.loads(out.read_text())
        results["dropping"] = (tmp / "dropping").exists()
        return results
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.mark.parametrize("rcpt,code", [
    ("<ok1@mx.test>", 250),            # MX A refuses, B (next preference) takes it
    ("<temp@mx.test>", 451),           # per-recipient replies in the same session
    ("<perm@mx.test>", 550),
    ("<ok2@mx2.test>", 250),           # A is skipped as failed, C takes it
    ("<ok@arec.test>", 250),           # no MX: the address record
    ("<ok@sales.corp.test>", 250),     # domain relay for the suffix
    ("<ok@down.test>", 1001),          # its relay is down: no DNS, no fallback
    ("<ok@[127.0.0.8]>", 250),         # address literal
    ("<bad@[127.0.0]>", 1003),         # malformed literal: refused, never asked of DNS
    ("<ok@local.test>", 250),          # direct send to 127.0.0.1 on send-port
    ("<ok@Local.test>", 1002),         # other letter case: not direct; no such domain
    ("<ok@mail>", 1004),               # this host's own name on bind-port
    ("<ok@mailbox.test>", 250),        # only begins with this host's name
    ("<ok@nx.test>", 1002),            # no such domain, no fallback relay
    ("<ok@own.test>", 1002),           # its only relay is this host: no relay entry
    ("<ok@hosts.test>", 250),          # a relay listed in /etc/hosts stays a relay
])
def test_recipient_results(run, rcpt, code):
    assert run["main"]["rcpts"][rcpt] == code, run["main"]


def test_sessions_and_failed_servers(run):
    main = run["main"]
    # One session per server; B serves the three mx.test recipients at once.
    assert main["servers"] == ["127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.8",
                               "127.0.0.1", "127.0.0.12"]
    # The refused server is tried once for all recipients (event 115).
    assert [e for e in main["events"] if e[0] == 115] == [[115, 111]]
    assert [121, 0] in main["events"]
    assert [101, 0] in main["events"]


def test_delivered_mail(run):
    mail = run["mail"]
    b = [m for m in mail["B"] if "mx.test" in m["to"][0]]
    assert len(b) == 1
    assert [t.strip("<>") for t in b[0]["to"]] == ["ok1@mx.test"]
    assert b[0]["from"].strip("<>") == "sender@origin.test"
    assert b[0]["helo"] == "mail"
    assert b[0]["body"].encode("latin-1") == WIRE
    for server in ("C", "E", "F", "H", "D", "M"):
        assert len(mail[server]) == 1, server
        assert mail[server][0]["body"].encode("latin-1") == WIRE


def test_literal_never_reaches_dns(run):
    assert run["dns_queries"], "dnsmasq logged no queries"
    assert not [q for q in run["dns_queries"] if "127.0.0" in q.split("query[")[1].split()[1]]
    assert not [q for q in run["dns_queries"] if "[" in q.split("query[")[1].split()[1]]


def test_silent_and_refusing_servers_are_passed_over(run):
    silent = run["silent"]
    assert silent["rcpts"] == {"<ok@silent.test>": 250}
    assert silent["servers"] == ["127.0.0.3"]
    assert [e[0] for e in silent["events"] if e[0] in (115, 117, 118)] == [117, 117, 118]


def test_fallback_relay_and_dns_off(run):
    assert run["fallback"]["rcpts"] == {"<ok@nx.test>": 250}
    assert run["fallback"]["servers"] == ["127.0.0.7"]
    assert run["nodns"]["rcpts"] == {"<ok@arec.test>": 1001}
    assert not [e for e in run["nodns"]["events"] if e[0] == 110]
    # With send-port 25 the direct-send list is ignored.
    assert run["direct25"]["rcpts"] == {"<ok@local.test>": 1002}


def test_connect_time_out(run):
    if not run["dropping"]:
        pytest.skip("iptables cannot drop packets in the test namespace")
    assert run["drop"]["rcpts"] == {"<ok@drop.test>": 1001}
    assert [115, 99] in run["drop"]["events"]
