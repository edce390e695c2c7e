"""The SMTP daemon vrex scans and decides: swaks sends into vrex, the next
hop is aiosmtpd with the smtp_recorder mailbox, reached as the local server
of the direct-send domain "local.test".  The installed tree carries the
scan-policy loader, the MIME, TNEF and default format plug-ins, the content
filter, the engine stand-in and the project's signatures.

Covered: clean mail; infected mail in memory and on disk (above
"max-scan-mem"); the content actions quarantine, delete and passmod; a
disclaimer; return to the sender; an administrator notice; a next hop that
is down (deferral with its ".rmd" record, then redriver delivers); the
scan-policy file with a nameless policy element; the subject prefix's
length and line ends."""
import json
import os
import signal
import smtplib
import subprocess
import tempfile
import shutil
from pathlib import Path

import pytest

from testlib import BUILD, EICAR, PEERS, free_port, install_tree, stop_process, wait_for, wait_port

VREX = BUILD / "proxies/cvrex/vrex"
REDRIVER = BUILD / "daemons/redriver/redriver"

pytestmark = pytest.mark.skipif(not (VREX.exists() and REDRIVER.exists() and shutil.which("swaks")),
                                reason="vrex, redriver or swaks missing")

POLICY = """<?xml version="1.0" encoding="UTF-8"?>
<Policy name="{name}" maxdepth="8">
  <ContentSettings>
    <Message text="%FILTERNAME% in %ATTACHMENTNAME% (%ACTIONNAME%)"/>
    <Rule name="Secret"><Applies/><Action value="quarantine"/><Match text="quarantineword"/></Rule>
    <Rule name="Junk"><Applies/><Action value="delete"/><Match text="deleteword"/></Rule>
    <Rule name="Tagged"><Applies/><Action value="passmod"/><Match text="passmodword"/></Rule>
  </ContentSettings>
</Policy>
"""

# One policy file for the daemon started with EPLUGIN_CONF: a nameless
# policy element between two named ones must not stop the walk.
POLICIES = """<?xml version="1.0" encoding="UTF-8"?>
<Policies>
  {first}
  <Policy maxdepth="8"><ContentSettings><Rule name="X"><Applies/><Action value="delete"/>
    <Match text="nothing"/></Rule></ContentSettings></Policy>
  {second}
</Policies>
""".format(first=POLICY.split("?>", 1)[1].format(name="early"), second=POLICY.split("?>", 1)[1].format(name="late"))

LONG_SUBJECT = "V" * 127


class Site:
    """Site - an installed tree, the next hop and the vrex daemons."""

    def __init__(self, tmp):
        self.tmp = Path(tmp)
        self.tree = install_tree(self.tmp / "tree")
        self.sink = self.tmp / "sink"
        self.sink.mkdir()
        self.hop = free_port()
        self.ports = {name: free_port() for name in ("vrex", "vrex-ret", "vrex-disc", "vrex-conf")}
        etc = self.tree / "usr/local/etc"
        (etc / "disclaimer.txt").write_text("-- scanned by the gateway --\n")
        (self.tree / "usr/local/lib/eplugins/test.xml").write_text(POLICY.format(name="test"))
        (etc / "policies.xml").write_text(POLICIES)
        for d in ("var/spool/quarantine", "var/spool/vq", "var/spool/deferred", "var/spool/vrex"):
            (self.tree / d).mkdir(parents=True, exist_ok=True)
        names = "vrex, vrex-ret, vrex-disc, vrex-conf"
        (etc / "zazazed-table").write_text(f"""\
{names}: directory /var/spool/vrex/
{names}: deferred-directory /var/spool/deferred/
{names}: send-port {self.hop}
{names}: direct-send-domains local.test
{names}: smtp-connect-timeout 5
{names}: smtp-min-deferral 0
{names}: child-limit 1
{names}: accept-count 2
vrex, vrex-ret, vrex-disc: permit-hosts 127.* -policy scan
vrex-conf: permit-hosts 127.* -policy conf
{names}: permit-relay 127.*
{names}: scanning-agent default
{names}: agent-type local
{names}: badcontent-handling reject
{names}: badadmin admin@local.test
{names}: postmaster postmaster@local.test
vrex-ret: return-sender postmaster
vrex-ret: virus-subject {LONG_SUBJECT}
vrex-ret: subject-virus-removed-message on
vrex-disc: disclaimer /usr/local/etc/disclaimer.txt
policy-conf: local-domain local.test
policy-conf: content-scan on
policy-conf: content-policy late
policy-scan: local-domain local.test
policy-scan: max-scan-mem 4
policy-scan: content-scan on
policy-scan: content-policy test
policy-scan: content-quarantine-dir /var/spool/quarantine/
""")
        self.server = None
        self.start_hop()
        self.daemons = {}

    def env(self, **extra):
        libs = ":".join([str(self.tree / "usr/local/lib"), str(BUILD / "platform/quenda"),
                         str(BUILD / "platform/morphtext")])
        return dict(os.environ, TARVENS=str(self.tree), DATDIR=str(self.tree / "usr/local/etc/dat"),
                    EPLUGIN_DIR=str(self.tree / "usr/local/lib/eplugins"), LD_LIBRARY_PATH=libs, **extra)

    def start_hop(self):
        env = dict(os.environ, PYTHONPATH=str(PEERS))
        self.server = subprocess.Popen(
            ["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", f"127.0.0.1:{self.hop}",
             "-c", "smtp_recorder.Recorder", str(self.sink), "hop"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.hop)

    def start(self, name, **extra):
        port = self.ports[name]
        args = [str(VREX)] + (["-as", name[4:]] if name != "vrex" else []) + ["-daemon", str(port)]
        run = subprocess.run(args, env=self.env(**extra), capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        wait_port(port)
        pid_file = self.tree / f"var/run/proxy.{port}.pid"
        self.daemons[name] = int(wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(),
                                          what="pid file"))

    def stop(self):
        for pid in self.daemons.values():
            try:
                os.kill(pid, signal.SIGHUP)
            except ProcessLookupError:
                pass
        if self.server:
            stop_process(self.server)

    def send(self, name, body, sender="a@origin.test", to="b@local.test"):
        """send - one message with swaks; the server's last reply code."""
        msg = self.tmp / "msg.eml"
        msg.write_bytes(body)
        run = subprocess.run(["swaks", "--server", f"127.0.0.1:{self.ports[name]}", "--from", sender, "--to", to,
                              "--data", f"@{msg}", "--timeout", "60", "--hide-informational"],
                             capture_output=True, text=True, timeout=120)
        replies = [l[4:] for l in run.stdout.splitlines() if l.startswith("<") and not l.startswith("<~")]
        # The reply to the message text is the one before QUIT's.
        return replies[-2] if len(replies) >= 2 else "".join(replies)

    def mail(self):
        """mail - what the next hop stored: (envelope, bytes) by Message-ID."""
        found = {}
        for meta in sorted(self.sink.glob("*.json")):
            data = meta.with_suffix(".eml")
            if data.exists():
                body = data.read_bytes()
                found.setdefault(message_id(body), []).append((json.loads(meta.read_text()), body))
        return found

    def wait_mail(self, mid, count=1):
        return wait_for(lambda: len(self.mail().get(mid, [])) >= count and self.mail()[mid], timeout=60,
                        what=f"delivery of {mid}")


def message_id(body):
    for line in body.split(b"\n"):
        if line.lower().startswith(b"message-id:"):
            return line.split(b":", 1)[1].strip().decode()
        if not line.strip():
            break
    return None


def text_message(mid, body, subject="test"):
    return (f"Message-ID: <{mid}@test>\nSubject: {subject}\nFrom: a@origin.test\nTo: b@local.test\n\n"
            f"{body}\n").encode()


def attached(mid, payload, subject="with attachment", filler=0):
    """attached - a multipart message with one base64 attachment; filler
    lines make it larger than the in-memory limit."""
    import base64
    lines = "".join(f"filler line {i:05d} of the text part\n" for i in range(filler))
    return (f"Message-ID: <{mid}@test>\nSubject: {subject}\nMIME-Version: 1.0\n"
            f"Content-Type: multipart/mixed; boundary=\"BOUND\"\n\n--BOUND\nContent-Type: text/plain\n\n"
            f"hello\n{lines}--BOUND\nContent-Type: application/octet-stream; name=\"f.com\"\n"
            f"Content-Disposition: attachment; filename=\"f.com\"\nContent-Transfer-Encoding: base64\n\n"
            f"{base64.encodebytes(payload).decode()}--BOUND--\n").encode()


@pytest.fixture(scope="module")
def site():
    tmp = tempfile.mkdtemp(prefix="vrexscan_")
    s = Site(tmp)
    try:
        s.start("vrex")
        s.start("vrex-ret")
        s.start("vrex-disc")
        s.start("vrex-conf", EPLUGIN_CONF=str(s.tree / "usr/local/etc/policies.xml"))
        yield s
    finally:
        s.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def test_clean_mail_is_delivered_as_sent(site):
    assert site.send("vrex", text_message("clean", "nothing to see")).startswith("250")
    (env, body), = site.wait_mail("<clean@test>")
    assert env["to"] == ["b@local.test"] and env["from"] == "a@origin.test"
    assert b"nothing to see" in body


@pytest.mark.parametrize("mid,filler", [("virus-mem", 0), ("virus-disk", 200)])
def test_infected_attachment_in_memory_and_on_disk(site, mid, filler):
    message = attached(mid, EICAR, filler=filler)
    assert (len(message) > 4096) == (filler > 0)
    reply = site.send("vrex", message)
    if reply.startswith("250"):
        (env, body), = site.wait_mail(f"<{mid}@test>")
        assert EICAR not in body and env["to"] == ["b@local.test"]
    else:
        # Refused whole: the administrator hears of it, the recipient not.
        assert reply.startswith("554"), reply
        assert f"<{mid}@test>" not in site.mail()
    # Either way no infected byte reaches any mailbox.
    for items in site.mail().values():
        for _, body in items:
            assert EICAR not in body


PARTIAL = ("Message-ID: <{mid}@test>\nSubject: part 2\nMIME-Version: 1.0\n"
           "Content-Type: message/partial; id=\"abc@x\"; number=2; total=2\n\nsecond half\n")


def test_refused_message_gives_one_administrator_notice(site):
    # A continuation part of a split message is refused with 554, and a
    # notice goes from "<>" to the "badadmin" address with the message in it.
    mid = "notice"
    reply = site.send("vrex", PARTIAL.format(mid=mid).encode())
    assert reply.startswith("554"), reply
    notices = wait_for(lambda: [b for items in site.mail().values() for e, b in items
                                if e["from"] == "<>" and e["to"] == ["admin@local.test"]
                                and f"<{mid}@test>".encode() in b], timeout=60, what="notice")
    assert len(notices) == 1
    head = notices[0].split(b"\n\n", 1)[0]
    assert b"From: root" in head and b"Subject: Mail delivery failure:" in head
    assert b"had a problem processing a message" in notices[0]
    assert b"Message format error - refused and discarded" in notices[0]
    assert f"<{mid}@test>" not in site.mail()
    assert not list((site.tree / "var/spool/vrex").glob("vrex*"))


@pytest.mark.parametrize("word,kept", [("quarantineword", True), ("deleteword", False)])
def test_content_actions_quarantine_and_delete_accept_without_delivery(site, word, kept):
    mid = f"content-{word[:3]}"
    assert site.send("vrex", text_message(mid, f"this holds the {word} here")).startswith("250")
    # A later message through the same path shows the first was decided.
    assert site.send("vrex", text_message(f"after-{word[:3]}", "plain")).startswith("250")
    site.wait_mail(f"<after-{word[:3]}@test>")
    assert f"<{mid}@test>" not in site.mail()
    quarantined = [p for p in (site.tree / "var/spool/quarantine").iterdir()
                   if f"<{mid}@test>".encode() in p.read_bytes()]
    assert len(quarantined) == (1 if kept else 0)
    assert not list((site.tree / "var/spool/vrex").glob("vrex*"))


def test_passmod_delivers_the_rewritten_message(site):
    assert site.send("vrex", text_message("passmod", "a passmodword inside")).startswith("250")
    (env, body), = site.wait_mail("<passmod@test>")
    assert b"passmodword" in body and env["to"] == ["b@local.test"]


def test_disclaimer_is_appended_in_memory_and_on_disk(site):
    assert site.send("vrex-disc", text_message("disc-mem", "short text")).startswith("250")
    (_, body), = site.wait_mail("<disc-mem@test>")
    assert b"scanned by the gateway" in body and b"short text" in body
    big = "\n".join(f"line {i:05d} of a long text" for i in range(300))
    assert site.send("vrex-disc", text_message("disc-disk", big)).startswith("250")
    (_, body), = site.wait_mail("<disc-disk@test>")
    assert b"scanned by the gateway" in body and b"line 00299" in body


def test_cleaned_message_goes_back_to_its_sender(site):
    # With a return sender, a message whose virus was removed goes back to
    # its sender, with the subject prefix cut to 98 characters behind the
    # leading blank, and with the text's own line ends.
    mid = "returned"
    reply = site.send("vrex-ret", attached(mid, EICAR, subject="original"), sender="c@local.test")
    assert reply.startswith("250"), reply
    (env, body), = site.wait_mail(f"<{mid}@test>")
    assert env["to"] == ["c@local.test"] and env["from"] == "postmaster@local.test"
    subject = [l for l in body.split(b"\n") if l.lower().startswith(b"subject:")][0]
    assert subject.rstrip(b"\r") == b"Subject: " + b"V" * 98 + b" original"
    assert EICAR not in body and b"\r\r" not in body


def test_returned_message_without_subject_gets_a_line_with_its_own_line_ends(site):
    import base64
    mid = "nosubject"
    message = (f"Message-ID: <{mid}@test>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
               f"--B\nContent-Type: text/plain\n\nhi\n--B\nContent-Type: application/octet-stream\n"
               f"Content-Transfer-Encoding: base64\n\n{base64.encodebytes(EICAR).decode()}--B--\n").encode()
    assert site.send("vrex-ret", message, sender="c@local.test").startswith("250")
    (_, body), = site.wait_mail(f"<{mid}@test>")
    assert b"\r\r" not in body
    # The prefix keeps its leading blank; 80 characters of it are used.
    assert body.split(b"\n")[0].rstrip(b"\r") == b"Subject: " + b"V" * 79


def test_null_sender_cannot_get_a_return(site):
    with smtplib.SMTP("127.0.0.1", site.ports["vrex-ret"], timeout=60) as client:
        with pytest.raises(smtplib.SMTPDataError) as refused:
            client.sendmail("", ["b@local.test"], attached("nullsender", EICAR))
    assert refused.value.smtp_code == 550
    assert b"No return-path to notify" in refused.value.smtp_error
    assert "<nullsender@test>" not in site.mail()


def test_policy_after_a_nameless_policy_element_is_loaded(site):
    assert site.send("vrex-conf", text_message("conf", "a deleteword here")).startswith("250")
    assert site.send("vrex-conf", text_message("conf-after", "plain")).startswith("250")
    site.wait_mail("<conf-after@test>")
    assert "<conf@test>" not in site.mail()


def test_next_hop_down_defers_then_redriver_delivers(site):
    stop_process(site.server)
    site.server = None
    assert site.send("vrex", text_message("deferred", "while the hop is down")).startswith("250")
    deferred = site.tree / "var/spool/deferred"
    records = wait_for(lambda: list(deferred.glob("*.rmd")), what="a .rmd record")
    assert len(records) == 1
    assert (deferred / records[0].stem).exists()
    site.start_hop()
    run = subprocess.run([str(REDRIVER), "-now"], env=site.env(), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    (env, body), = site.wait_mail("<deferred@test>")
    assert env["to"] == ["b@local.test"] and b"while the hop is down" in body
    assert not list(deferred.glob("*.rmd"))
