"""The e-mail reporting channel inside the real eventdispatchd: events become
report mails in the deferred spool at once (no mail server is asked), and
`redriver -as email-reporter` delivers them to aiosmtpd (the smtp_recorder
handler) on loopback: the null sender, every recipient, the headers with
MIME-Version and an RFC 2047 subject, the To: list, and every %-code."""
import calendar
import email
import email.policy
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from dispatcherlib import ALL_AUDIENCES, ALL_SEVERITIES, Dispatcher, event, settle
import jox_frames
from jox_frames import MANAGEMENT, SCAN
from testlib import BUILD, PEERS, SOURCE, free_port, install_tree, stop_process, wait_port

CHANNEL = BUILD / "Reporting" / "Channels" / "Email" / "ChannelEmail.so"
REDRIVER = BUILD / "daemons" / "redriver" / "redriver"

pytestmark = pytest.mark.skipif(not (CHANNEL.exists() and REDRIVER.exists()),
                                reason="ChannelEmail or redriver not built")

CODES = "IhocpsgtexradfkvQ"
TEMPLATE = "".join(f"{c}=%{c}|" for c in CODES) + "100% sure|end%"
SUBJECT = "Ereignis \u00fcber \u65e5\u672c \u2013 Report"
RECIPIENTS = ["one@local.test", "two@local.test", "three@local.test"]


class Mailbox:
    """Mailbox - aiosmtpd with the recording handler on a loopback port."""

    def __init__(self, workdir):
        self.out = Path(workdir) / "mailbox"
        self.out.mkdir()
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", f"127.0.0.1:{self.port}",
             "-c", "smtp_recorder.Recorder", str(self.out), "box"],
            env=dict(os.environ, PYTHONPATH=str(PEERS)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def messages(self):
        import json
        found = []
        for meta in sorted(self.out.glob("*.json")):
            data = meta.with_suffix(".eml")
            if data.exists():
                found.append((json.loads(meta.read_text()), data.read_bytes()))
        return found

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def mailbox(tmp_path):
    box = Mailbox(tmp_path)
    yield box
    box.stop()


def table(port, admin="reports@gw.local.test"):
    lines = [f"email-reporter: send-port {port}", "email-reporter: direct-send-domains local.test",
             "email-reporter: smtp-connect-timeout 5"]
    if admin:
        lines.append(f"email-reporter: badadmin {admin}")
    return "\n".join(lines) + "\n"


def email_dispatcher(root, port, recipients=RECIPIENTS, subject=SUBJECT, body=TEMPLATE, severities=ALL_SEVERITIES):
    sev = "".join(f'<Severity value="{s}"/>' for s in severities)
    aud = "".join(f'<Audience value="{a}"/>' for a in ALL_AUDIENCES)
    addresses = "".join(f"<EmailAddress>{a}</EmailAddress>" for a in recipients)
    config = (f'<?xml version="1.0" encoding="UTF-8"?>\n<ReportingConfig><EmailChannel>'
              f'<Filter active="true" LANG="en">{sev}{aud}</Filter>{addresses}'
              f'<Subject>{subject}</Subject><Body>{body}</Body>'
              f'</EmailChannel></ReportingConfig>\n')
    d = Dispatcher(root, channels=(), config=config,
                   env={"UISTATIC": str(SOURCE / "sample/usr/local/ui"), "TZ": "UTC", "LC_ALL": "C"})
    shutil.copy(CHANNEL, d.libdir / "ChannelEmail.so")
    (d.etc / "zazazed-table").write_text(table(port))
    (d.root / "var/spool/deferred").mkdir(parents=True)
    return d


def spooled(root):
    return sorted(p.name for p in (Path(root) / "var/spool/deferred").iterdir() if p.name != ".keep")


def redrive(root):
    return subprocess.run([str(REDRIVER), "-as", "email-reporter"], env=dict(os.environ, TARVENS=str(root)),
                          capture_output=True, text=True, timeout=120)


def codes(body):
    """codes - {code: value} of a body written from TEMPLATE."""
    return dict(part.split("=", 1) for part in body.split("|") if "=" in part)


def test_report_mails_through_the_spool_to_the_mailbox(tmp_path, mailbox):
    d = email_dispatcher(tmp_path / "root", mailbox.port)
    host = {"computer": "gw1", "ip": "192.0.2.7", "os_platform": "Linux", "os_version": "6.1",
            "subsystem": "vrex", "subsystem_version": "4.2", "tm_gmt": 1700000000}
    scan = event(18100, severity=16, audience=1, discriminant=SCAN, **host,
                 scan={"dat_version": "4711", "scan_rule": "EICAR-\u00e9", "scanned_object": "mail/\u65e5\u672c.com",
                       "user": "bob", "action": 52})
    management = event(10002, severity=144, audience=9, discriminant=MANAGEMENT, reason=4,
                       **dict(host, computer="", subsystem=""))
    with d:
        with d.client() as c:
            c.send_event(scan)
            c.send_event(management)
            assert c.echo(b"sync").data == b"sync"
        # Written into the deferred spool by report itself: two messages,
        # each with its record, and nothing was delivered yet.
        settle(lambda: len(spooled(d.root)) == 4, what="two report mails in the deferred spool")
        assert mailbox.messages() == []
        assert d.stop() == 0
    assert "Email Reporting channel" not in d.messages()
    for name in spooled(d.root):
        if name.endswith(".rmd"):
            lines = (d.root / "var/spool/deferred" / name).read_text().splitlines()
            assert lines[1] == "1970/00/01@00:00:00_GMT" and lines[3] == "<>"
            assert sorted(line.split("\t")[0] for line in lines[4:]) == sorted(f"<{r}>" for r in RECIPIENTS)

    done = redrive(d.root)
    assert done.returncode == 0, done.stderr
    assert spooled(d.root) == []
    delivered = mailbox.messages()
    assert len(delivered) == 2
    bodies = {}
    for envelope, data in delivered:
        assert envelope["from"] == "<>" and sorted(envelope["to"]) == sorted(RECIPIENTS)
        head = data.split(b"\r\n\r\n", 1)[0].decode("ascii") + "\r\n"   # headers are 7-bit
        assert "\r\nTo: one@local.test,two@local.test,three@local.test\r\n" in head
        assert head.startswith("From: reports@gw.local.test\r\nDate: ")
        assert "\r\nMIME-Version: 1.0\r\n" in head and "MIME_Version" not in head
        assert "\r\nContent-Type: text/plain;\r\n\t charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n" in head
        msg = email.message_from_bytes(data, policy=email.policy.default)
        assert msg["Subject"] == SUBJECT
        assert msg["Date"].datetime is not None
        text = msg.get_content().rstrip("\r\n")   # the client ends the last line
        values = codes(text)
        bodies[values["e"]] = (values, text)

    # The dispatcher completes the host part and the time of every event;
    # with no appliance status files it knows no address.
    values, text = bodies["Content inspection virus found"]
    when = time.strptime(values.pop("g"), "%Y %m %d %H:%M:%S (GMT)")
    assert abs(calendar.timegm(when) - time.time()) < 600
    assert values.pop("t") == time.strftime("%c", when)   # TZ=UTC in the dispatcher
    uname = os.uname()
    assert values == {"I": "Not Given", "h": uname.nodename, "o": uname.sysname, "c": uname.release,
                      "p": "vrex", "s": "4.2", "e": "Content inspection virus found", "x": "detection",
                      "r": "administrators", "a": "Deleted", "d": "4711", "f": "mail/\u65e5\u672c.com",
                      "k": "bob", "v": "EICAR-\u00e9", "Q": "%Q"}
    assert text.endswith("|100% sure|end%")

    values, text = bodies["Service information"]
    assert values["p"] == "Not Given" and values["s"] == "4.2"
    assert (values["x"], values["r"], values["a"]) == ("not applicable", "not available", "not applicable")
    assert (values["d"], values["f"], values["k"], values["v"]) == ("Not Applicable", "Not Applicable",
                                                                    "Not Applicable", "Unavailable")


def test_filtered_events_and_a_later_pass(tmp_path, mailbox):
    # Only detections are taken; the report waits in the spool while the
    # mailbox refuses for now, and the next pass delivers it.
    d = email_dispatcher(tmp_path / "root", mailbox.port, recipients=["busy@local.test"], subject="Plain",
                         body="%e", severities=("detection",))
    (mailbox.out / "refuse-busy").write_text("")
    with d:
        with d.client() as c:
            c.send_event(event(10002, severity=8))
            c.send_event(event(18100, severity=16, discriminant=SCAN))
            assert c.echo(b"sync").data == b"sync"
        settle(lambda: len(spooled(d.root)) == 2, what="one report mail")
        assert d.stop() == 0
    assert redrive(d.root).returncode == 0
    assert mailbox.messages() == [] and len(spooled(d.root)) == 2
    record = next(p for p in (d.root / "var/spool/deferred").iterdir() if p.suffix == ".rmd")
    assert record.read_text().splitlines()[4] == "<busy@local.test>\t450"

    (mailbox.out / "refuse-busy").unlink()
    lines = record.read_text().splitlines()
    lines[1] = "1970/00/01@00:00:00_GMT"          # make the next attempt due now
    record.write_text("\n".join(lines) + "\n")
    assert redrive(d.root).returncode == 0
    ((envelope, data),) = mailbox.messages()
    assert envelope["to"] == ["busy@local.test"]
    msg = email.message_from_bytes(data, policy=email.policy.default)
    assert msg["Subject"] == "Plain" and msg.get_content().rstrip("\r\n") == "Content inspection virus found"
    assert spooled(d.root) == []


def test_report_mails_from_the_sample_installation(tmp_path, mailbox):
    # As laid out by the installation: the plug-in in usr/local/lib/channels
    # and the "email-reporter" section in the table; the administrator turns
    # the section on, names the recipients and the mail server.
    root = install_tree(tmp_path / "root")
    port = free_port()
    (root / "usr/local/etc/ipcserver.cfg").write_text(
        f"[Server]\nDebugOn=false\n[General]\nServer=127.0.0.1\nCommunicationsPort={port}\n")
    config = root / "usr/local/etc/xml/ReportingConfig.xml"
    text = config.read_text()
    section = text[text.index("<EmailChannel>"):text.index("</EmailChannel>")]
    config.write_text(text.replace(section, section.replace('active="false"', 'active="true"') +
                                   "<EmailAddress>admin@local.test</EmailAddress>"))
    tablefile = root / "usr/local/etc/zazazed-table"
    tablefile.write_text(table(mailbox.port, admin=None) + tablefile.read_text())
    (root / "var/log/xmllog").mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, TARVENS=str(root), XMLCONFDIR=str(root / "usr/local/etc/xml"),
               BWLIBDIR=str(root / "usr/local/lib/channels"), LOGDIR=str(root / "var/log/xmllog"),
               UISTATIC=str(root / "usr/local/ui"))
    err_path = tmp_path / "dispatcher.err"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([str(root / "usr/local/bin/eventdispatchd"), "-f"], env=env, cwd=root,
                                stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_port(port, timeout=20)
            with jox_frames.FrameClient(port) as c:
                c.send_event(event(18100, severity=16, discriminant=SCAN,
                                   scan={"scan_rule": "EICAR", "scanned_object": "a.com"}))
                assert c.echo(b"sync").data == b"sync"
            settle(lambda: len(spooled(root)) == 2, what="the report mail in the spool")
        finally:
            stop_process(proc)
    assert "Email Reporting channel" not in err_path.read_text(errors="replace")
    done = subprocess.run([str(root / "usr/local/bin/redriver"), "-as", "email-reporter"],
                          env=dict(os.environ, TARVENS=str(root)), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    ((envelope, data),) = mailbox.messages()
    assert envelope["from"] == "<>" and envelope["to"] == ["admin@local.test"]
    msg = email.message_from_bytes(data, policy=email.policy.default)
    assert msg["To"] == "admin@local.test" and msg["Subject"]
    body = msg.get_content()
    assert "\nRule: EICAR\r\nObject: a.com\r\n" in body and f"Host {os.uname().nodename} " in body, body
