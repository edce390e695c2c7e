"""The SMTP daemon vrex against real clients and a real next hop.

Inside private network and mount namespaces a dnsmasq answers the MX of the
test domain and a DNS block list, an aiosmtpd server is the next hop, and a
socket bound over /dev/log catches syslog.  vrex runs under several sections
of one table; vrex_driver.py holds the dialogues (a plain client, and swaks
from other source addresses) and this module checks the replies, what the
next hop received, the start-up refusals and the stack trace of SIGUSR2."""
import json
import shutil
import tempfile
from pathlib import Path

import pytest

from testlib import BUILD, SOURCE, dns_namespace_available, run_in_dns_namespace

PROG = BUILD / "proxies/cvrex/vrex"
DRIVER = SOURCE / "tests/e2e/vrex_driver.py"

DNSMASQ = [
    "--mx-host=example.test,mx.example.test,10", "--host-record=mx.example.test,127.0.0.2",
    "--host-record=4.0.0.127.bl.test,127.0.0.2", "--host-record=5.0.0.127.bl.test,127.0.0.2",
    "--host-record=www.example.com,127.0.0.1",
    "--local=/test/", "--local=/example.com/", "--local=/in-addr.arpa/",
]

TABLE = """\
vrex, vrex-small, vrex-full: directory /var/spool/vrex/
vrex, vrex-small: deferred-directory /var/spool/deferred/
vrex-full: deferred-directory /var/spool/fulldef/
vrex, vrex-small, vrex-full: child-limit 1
vrex: accept-count 3
vrex, vrex-small, vrex-full: send-port 25
vrex, vrex-small, vrex-full: deny-hosts 127.0.0.9
vrex, vrex-full: permit-hosts 127.* -policy mail
vrex-small: permit-hosts 127.* -policy small
vrex: postmaster pm@example.test
vrex: deny-spam *@spam.test 127.0.0.3 127.0.0.99
vrex: permit-spam ok@friend.test 127.0.0.4
vrex: blackhole bl.test
vrex: log-spam reject
vrex: permit-relay 127.0.0.6
vrex-small: relay-reply 250
vrex-small: smtp-read-timeout 2
vrex-small: max-hops 2
vrex-full: min-deferred-mb-space 5
policy-mail: local-domain example.test
policy-mail: deny-route-char *%*
policy-mail: max-scan-mem 2
policy-small: local-domain
policy-small: local-domain example.test
policy-small: maxbytes 1
vrex-scan: content-scan on
vrex-badreply: spam-reply 252
vrex-badhops: max-hops many
vrex-twovalues: maxrecip 3 4
vrex-scanpol: permit-hosts * -policy scanning
policy-scanning: content-scan on
policy-scanning: content-policy nosuch
"""

pytestmark = pytest.mark.skipif(not PROG.exists(), reason=f"not built: {PROG}")


@pytest.fixture(scope="module")
def run():
    if not dns_namespace_available():
        pytest.skip("needs root, unshare and dnsmasq")
    tmp = Path(tempfile.mkdtemp(prefix="vrex_"))
    try:
        tree = tmp / "tree"
        for d in ["usr/local/etc", "var/run", "var/spool/vrex", "var/spool/deferred", "var/spool/fulldef"]:
            (tree / d).mkdir(parents=True)
        (tree / "usr/local/etc/zazazed-table").write_text(TABLE)
        shutil.copytree(SOURCE / "sample/usr/local/etc/dat", tree / "usr/local/etc/dat")
        out = tmp / "results.json"
        libs = ":".join(str(BUILD / p) for p in ["platform/quenda", "platform/morphtext"])
        done = run_in_dns_namespace(
            tmp, DNSMASQ,
            [f"LD_LIBRARY_PATH={libs} /usr/bin/python3 {DRIVER} {PROG} {tmp} {out}"],
            setup=[f"mount -t tmpfs -o size=1m none {tree}/var/spool/fulldef",
                   # A /dev of its own with a /dev/log for the driver's listener.
                   f"mkdir {tmp}/realdev && mount --bind /dev {tmp}/realdev && mount -t tmpfs none /dev",
                   f"for f in null zero random urandom tty; do touch /dev/$f; "
                   f"mount --bind {tmp}/realdev/$f /dev/$f; done; touch /dev/log"],
            timeout=240)
        assert done.returncode == 0 and out.exists(), done.stdout[-3000:] + done.stderr[-3000:]
        yield json.loads(out.read_text())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_start_up_refuses_bad_tables_naming_the_setting(run):
    refusals = run["refusals"]
    for section, setting, value in [("vrex-scan", "content-scan", "on"), ("vrex-badreply", "spam-reply", "252"),
                                    ("vrex-badhops", "max-hops", "many"), ("vrex-twovalues", "maxrecip", "3"),
                                    ("vrex-scanpol", "content-policy", "nosuch")]:
        assert refusals[section]["status"] == -1001, section
        assert any(setting in l and value in l and "line" in l for l in refusals[section]["log"]), refusals[section]


def test_whole_message_is_delivered_to_the_next_hop(run):
    assert run["listeners"] == 3
    replies = run["swaks"]
    assert replies[0].endswith("Brackwellr620/SMTP Ready.")
    assert "250 <a@origin.test> Sender OK" in replies
    assert replies[-2] == "250 Mail accepted" and replies[-1] == "221 Closing connection"
    meta, text = run["delivered"]["meta"], run["delivered"]["text"]
    assert meta["from"] == "a@origin.test"
    assert sorted(meta["to"]) == ["b@example.test", "c@example.test"]
    first = text.splitlines()[0]
    assert first.startswith("Received: from ") and "(127.0.0.1) by " in first and "via cvrex" in first
    assert "Subject: first" in text


def test_commands_and_their_replies(run):
    assert run["commands"][1:] == [
        "250 Requested mail action okay, completed.",
        "250 Requested mail action okay, completed.",
        "252 Cannot VRFY user (no local users), but will take messages for this user and attempt to deliver.",
        "502 Command not implemented, no local users.",
        "500 Command unrecognized",
        "500 Command unrecognized",
        "500 Command unrecognized",
        "503 need RCPT first.",
        "503 need MAIL From: first.",
        "501 Syntax error",
        "501 Syntax error empty from",
        "250 <> Sender OK",
        "501 Syntax error - badly formatted address",
        "501 Syntax error - empty address",
        "501 Syntax error - missing To: field",
        "250 Requested mail action okay, completed.",
        "250 Requested mail action okay, completed.",
        "503 need RCPT first.",
        "221 Closing connection",
    ]
    # HELO keeps the sender; EHLO drops it.
    assert run["helo_keeps"][3] == "250 Requested mail action okay, completed."
    assert run["helo_keeps"][5] == "503 need MAIL From: first."
    assert run["postmaster"][3][1] == "250 Mail accepted"
    assert run["postmaster_rcpt"]["to"] == ["pm@example.test"]


def test_source_sender_block_list_and_relay_checks(run):
    c = run["checks"]
    denied = ["550 Denied by policy.", "<closed>"]
    assert c["spam_sender"][1:] == denied
    assert c["spam_sender_literal"][1:] == denied
    assert c["spam_source"][1:] == denied
    assert c["spam_source_permitted_sender"][1] == "250 <ok@friend.test> Sender OK"
    assert c["blackhole"][1:] == denied
    assert "550 Denied by policy." in run["swaks_listed_source"]
    assert c["permitted_source_skips_blackhole"][1] == "250 <a@origin.test> Sender OK"
    # A permitted sender does not let the next sender of the connection pass.
    assert c["permitted_then_other"][1] == "250 <ok@friend.test> Sender OK"
    assert c["permitted_then_other"][3:] == denied
    assert c["relay_refused"][2] == "550 Relaying denied"
    assert c["relay_client"][2] == "250 Requested mail action okay, completed."
    assert c["local_recipient"][2] == "250 Requested mail action okay, completed."
    assert c["route_char"][2] == "550 Relaying denied"
    assert c["denied_source"][0].startswith("421 ") and c["denied_source"][0].endswith(
        "Service not available, closing transmission channel")
    # An empty "local-domain" line accepts nothing; relay reply 250 takes the
    # recipient and drops the message.
    assert run["relay_250"][2] == "250 Requested mail action okay, completed."
    assert run["relay_250"][3][1] == "250 Mail accepted"
    assert run["relay_250_delivered"] == 0


def test_size_hops_long_lines_and_time_out(run):
    size = run["size"]
    assert size[3][1] == "552 Message exceeds permitted size"
    assert size[4] == "250 Requested mail action okay, completed."  # the connection stays
    assert size[7][1] == "250 Mail accepted"
    assert run["hops"][3][1] == "554 Too many hops"
    assert run["hops_ok"][3][1] == "250 Mail accepted"
    assert run["long_line"][1:] == ["501 Syntax error: Line too long", "<closed>"]
    assert run["line_2046"][1] == "250 Requested mail action okay, completed."
    assert run["timeout"][1] == "421 Transmission channel timeout"
    assert run["timeout_seconds"] > 1.5  # the configured 2 seconds, not at once


def test_spooled_message_is_delivered_whole(run):
    assert run["spooled"][3][1] == "250 Mail accepted"
    text = run["spooled_text"]
    assert "line 00399 .dots" not in text and "line 00399 ..dots" in text  # only leading dots change
    assert text.endswith(".leading\n.single\n") or text.endswith(".leading\r\n.single\r\n")
    assert run["spool_left"] == []


def test_usr2_trace_and_the_process_goes_on(run):
    trace = run["trace"]
    assert any("Start of stack trace" in l for l in trace)
    assert any("End of stack trace" in l for l in trace)
    assert len(trace) >= 3  # the frames between header and footer
    assert run["listener_alive"]
    for dialogue in run["after_trace"]:
        assert dialogue[1:] == ["250 Requested mail action okay, completed.", "221 Closing connection"]


def test_spool_space_guard(run):
    assert run["full"][0].endswith("System problem: retry later") and run["full"][0].startswith("451 ")


def test_events_reach_the_dispatcher_under_its_filter(run):
    records = run["dispatcher"]
    assert any(r["kind"] == "filter_request" for r in records)
    events = [r["event"] for r in records if r["kind"] == "event"]
    # The filter asks for detections only: the listed senders, sources and
    # block-list entries arrive; warnings (time-outs, refused replies) do not.
    assert events and all(e["severity"] == 16 for e in events), events
    spam = [e for e in events if e["id"] == 18101]
    assert {e["scan"]["scan_rule_type"] for e in spam} >= {"deny-spam", "spam", "blackhole"}
    sender = next(e for e in spam if e["scan"]["scan_rule_type"] == "deny-spam")
    assert sender["scan"]["scan_rule"] == "*@spam.test" and sender["scan"]["user"] == "<x@spam.test>"
    assert all(e["subsystem"] == "vrex SMTP proxy" for e in events)
