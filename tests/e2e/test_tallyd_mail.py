"""tallyd's mail output through a real mailer (msmtp -t) into a real SMTP
sink (aiosmtpd), checked message by message: headers and recipients come
from the templates only, never from the record's values."""
import email
import mailbox
import subprocess

import pytest

from tallylib import Tallyd, host_name, record
from testlib import free_port, stop_process, wait_for, wait_port


@pytest.fixture
def sink(tmp_path):
    """sink - aiosmtpd on a free loopback port storing into a maildir."""
    box = tmp_path / "maildir"
    port = free_port()
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", f"127.0.0.1:{port}",
         "-c", "aiosmtpd.handlers.Mailbox", str(box)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        yield port, box
    finally:
        stop_process(proc)


def messages(box, count):
    """messages - wait for count messages; return them oldest first."""
    def ready():
        try:
            return len(mailbox.Maildir(str(box), create=False)) >= count
        except Exception:
            return False
    wait_for(ready, 20, what=f"{count} mails")
    md = mailbox.Maildir(str(box), factory=None, create=False)
    got = [email.message_from_bytes(md.get_bytes(k)) for k in md.keys()]
    return sorted(got, key=lambda m: int(m["X-Seq"]) if m["X-Seq"] else 0)


def test_mails_by_template_through_msmtp(tmp_path, sink):
    port, box = sink
    mailer = (f"/usr/bin/msmtp -C /dev/null -t --host=127.0.0.1 --port={port}"
              f" --from=tallyd@localhost")
    rules = (
        "EVENTTYPE=eventCIFound ~ops@example.com "
        "'Subject: $(EventType) on $(HostName): $(VirusName)\\nX-Seq: $(ConnectionID)' "
        "\"Path: $(EventPath)\\nMessage: $(EventMsg)\\nKeep $(Unknown) $\"\n"
        "EVENTTYPE=eventCIError ~ignored@example.com "
        "'To: boss@example.com\\nX-Seq: $(ConnectionID)\\nSubject: error' 'err $(EventMsg)'\n"
    )
    with Tallyd(tmp_path, rules, extra=["-m", mailer]) as d:
        d.send(record(eventType=18002, acConnectionID="1", acVirusName="EICAR",
                      acEventPath="/x", eventInfo="found\r\n"))
        # Values with line ends must not add headers or recipients.
        d.send(record(eventType=18002, acConnectionID="2",
                      acVirusName="V\r\nBcc: victim@evil.example",
                      acEventPath="/y\nTo: other@evil.example", eventInfo="two"))
        d.send(record(eventType=18500, acConnectionID="3", eventInfo="bad"))
        d.send(record(eventType=6000, acConnectionID="4", eventInfo="not mailed"))
        got = messages(box, 3)

    first, second, third = got
    assert first["X-RcptTo"] == "ops@example.com"
    assert first["To"] == "ops@example.com" and first["Reply-to"] == "ops@example.com"
    assert first["Subject"] == f"eventCIFound on {host_name()}: EICAR"
    body = first.get_payload().replace("\r\n", "\n")
    assert body.startswith("Path: /x\nMessage: found\n\nKeep $(Unknown) $()")

    assert second["X-RcptTo"] == "ops@example.com"
    assert second["Subject"] == "eventCIFound on %s: VBcc: victim@evil.example" % host_name()
    assert second["Bcc"] is None and second.get_all("To") == ["ops@example.com"]
    # In the body a line end is only text.
    assert "Path: /y\nTo: other@evil.example" in second.get_payload().replace("\r\n", "\n")

    assert third["X-RcptTo"] == "boss@example.com"
    assert third.get_all("To") == ["boss@example.com"]
    assert third["Reply-to"] == "boss@example.com"
    assert third.get_payload().strip() == "err bad"
    assert len(got) == 3
