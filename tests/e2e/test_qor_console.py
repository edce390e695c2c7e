"""The management-console channel inside the real eventdispatchd: scan
events become the console agent's three records in the outbox of our agent
(platform/qorlink), read back with struct at their offsets; the console id
mapping; texts in UTF-8 cut to their fields; zero bytes elsewhere; without
the agent the channel says so and takes nothing."""
import calendar
import os
import re
import shutil
import struct
import subprocess
import time

from dispatcherlib import ALL_AUDIENCES, ALL_SEVERITIES, Dispatcher, event, settle
from jox_frames import MANAGEMENT, SCAN, STATS, FrameClient
from testlib import BUILD, free_port, install_tree, stop_process, wait_port

CHANNEL = BUILD / "Reporting" / "Channels" / "qOR" / "ChannelConsole.so"
AGENT = BUILD / "platform" / "qorlink" / "libqorlink.so"

STANDARD, SUITE, APPLICATION = 2040, 5724, 524
ENTRY = 8 + STANDARD + SUITE + APPLICATION

# named fields of each record: offset, width, kind ("i" number, "s" text)
STANDARD_FIELDS = {"version": (0, 4, "i"), "product": (4, 16, "s"), "product_version": (20, 32, "s"),
                   "gmt": (52, 32, "s"), "local": (84, 32, "s"), "severity_class": (1396, 4, "i"),
                   "computer": (1432, 64, "s"), "ip": (1496, 16, "s")}
SUITE_FIELDS = {"version": (0, 4, "i"), "console_id": (4, 4, "i"), "engine": (8, 16, "s"),
                "dat": (24, 16, "s"), "action": (40, 4, "i"), "rule": (44, 64, "s"),
                "rule_type": (108, 32, "s"), "object": (140, 1024, "s"), "user": (1164, 64, "s"),
                "os": (1228, 32, "s")}
APPLICATION_FIELDS = {"version": (0, 4, "i"), "app_id": (4, 4, "i")}

STATUS = """<?xml version="1.0"?><Status><General>
<Property cname="VersionDATFile">4321</Property><Property cname="VersionQuendaEngine">5.1</Property>
</General></Status>"""
NETWORK = """<?xml version="1.0"?><Config><NetObject cname="eth0">
<ObjectAddress cname="IPAddress">192.0.2.7</ObjectAddress></NetObject></Config>"""


def console_config(active=True):
    sev = "".join(f'<Severity value="{s}"/>' for s in ALL_SEVERITIES)
    aud = "".join(f'<Audience value="{a}"/>' for a in ALL_AUDIENCES)
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<ReportingConfig><qORChannel>'
            f'<Filter active="{"true" if active else "false"}" LANG="en">{sev}{aud}</Filter>'
            f'</qORChannel></ReportingConfig>\n')


def decode_record(raw, fields):
    """decode_record - the named fields; asserts that every other byte, and
    every byte after a text's terminator, is zero."""
    out, named = {}, bytearray(len(raw))
    for name, (at, width, kind) in fields.items():
        chunk = raw[at:at + width]
        named[at:at + width] = b"\1" * width
        if kind == "i":
            out[name] = struct.unpack("=i", chunk)[0]
        else:
            assert b"\0" in chunk, f"{name} is not terminated"
            text, rest = chunk.split(b"\0", 1)
            assert not rest.strip(b"\0"), f"bytes after the text of {name}"
            out[name] = text.decode("utf-8")  # strict: whole characters only
    stray = [i for i, b in enumerate(raw) if b and not named[i]]
    assert not stray, f"non-zero bytes outside the fields at {stray[:8]}"
    return out


def outbox_entries(path):
    if not path.exists():
        return []
    data = path.read_bytes()
    assert len(data) % ENTRY == 0, "a partial entry in the outbox"
    entries = []
    for at in range(0, len(data), ENTRY):
        app, console = struct.unpack_from("=ii", data, at)
        body = data[at + 8:at + ENTRY]
        entries.append({"app": app, "console": console,
                        "standard": decode_record(body[:STANDARD], STANDARD_FIELDS),
                        "suite": decode_record(body[STANDARD:STANDARD + SUITE], SUITE_FIELDS),
                        "application": decode_record(body[STANDARD + SUITE:], APPLICATION_FIELDS)})
    return entries


def console_dispatcher(root, agent=True, active=True):
    d = Dispatcher(root, channels=(), config=console_config(active),
                   env={"TZ": "XYZ-3"})  # local time three hours ahead of UTC
    shutil.copy(CHANNEL, d.libdir / "ChannelConsole.so")
    if agent:
        shutil.copy(AGENT, d.libdir.parent / "libqorlink.so")  # usr/local/lib, as installed
    (d.xmldir / "BrackwellStatus.xml").write_text(STATUS)
    (d.xmldir / "Brackwell.xml").write_text(NETWORK)
    d.outbox = d.root / "var/spool/qorlink/outbox.rec"
    return d


def scan(ev_id, severity=16, **scan_fields):
    return event(ev_id, severity=severity, discriminant=SCAN, scan=scan_fields)


def test_console_records_of_scan_events(tmp_path):
    sent = [
        # event, the console id it must get (None: not forwarded)
        (scan(18100, 16, scan_rule="EICAR-Test-\u00e9\u4e2d", scanned_object="mail/\u00e9t\u00e9.txt",
              user="\u4e2d\u6587", engine_version="9.9", dat_version="7", action=2), 1503),
        (scan(18003, 128, scan_rule="words", scan_rule_type="Content"), 1506),
        (scan(18101, 40), 1506),
        (scan(1505, 64, scanned_object="\u00e9" * 1000), 1506),
        (scan(1504, 8, scan_rule_type="URL"), 4600),
        (scan(1504, 8, scan_rule_type="url"), 0),
        (scan(18001), None),                                             # no console id
        (event(18100, severity=16, discriminant=MANAGEMENT, reason=1), None),  # no scan context
        (event(18002, severity=16, discriminant=STATS), None),
    ]
    d = console_dispatcher(tmp_path)
    before = time.time()
    with d:
        with d.client() as c:
            for ev, _ in sent:
                c.send_event(ev)
            assert c.echo(b"sync").data == b"sync"
        expected = [console for _, console in sent if console is not None]
        settle(lambda: d.outbox.exists() and d.outbox.stat().st_size == ENTRY * len(expected))
        assert d.stop() == 0
    after = time.time()
    assert "QORChannel not started" not in d.messages()
    entries = outbox_entries(d.outbox)
    assert [e["console"] for e in entries] == expected
    uname = os.uname()
    os_text = f"{uname.sysname} {uname.release}"
    if len(os_text) > 31:
        os_text = uname.sysname[:31]
    for e in entries:
        assert e["app"] == 18
        st, su, ap = e["standard"], e["suite"], e["application"]
        assert (st["version"], st["product"], st["product_version"]) == (1, "Brackwell Qvlnz", "V2.1")
        gmt = calendar.timegm(time.strptime(st["gmt"], "%Y %m %d %H:%M:%S"))
        assert int(before) - 1 <= gmt <= after + 1, st["gmt"]
        local = calendar.timegm(time.strptime(st["local"], "%Y %m %d %H:%M:%S"))
        assert local - gmt == 3 * 3600, (st["local"], st["gmt"])
        assert st["computer"] == uname.nodename[:63] and st["ip"] == "192.0.2.7"
        assert (su["version"], su["console_id"]) == (1, e["console"])
        assert su["os"] == os_text
        assert (ap["version"], ap["app_id"]) == (1, 18)

    virus, content, spam, denied, url, url_lower = entries
    assert virus["standard"]["severity_class"] == 3
    assert virus["suite"]["rule"] == "EICAR-Test-\u00e9\u4e2d"
    assert virus["suite"]["object"] == "mail/\u00e9t\u00e9.txt"
    assert virus["suite"]["user"] == "\u4e2d\u6587"
    assert (virus["suite"]["engine"], virus["suite"]["dat"], virus["suite"]["action"]) == ("9.9", "7", 2)
    assert content["standard"]["severity_class"] == 4
    assert (content["suite"]["rule"], content["suite"]["rule_type"]) == ("words", "Content")
    assert spam["standard"]["severity_class"] == 1
    assert denied["standard"]["severity_class"] == 3
    assert denied["suite"]["object"] == "\u00e9" * 511  # 1022 bytes: whole characters in 1023
    assert url["standard"]["severity_class"] == 0 and url["suite"]["rule_type"] == "URL"
    assert url_lower["suite"]["rule_type"] == "url"


def test_console_without_agent_is_not_ready_and_says_why(tmp_path):
    d = console_dispatcher(tmp_path, agent=False)
    with d:
        with d.client() as c:
            c.send_event(scan(18100))
            assert c.echo(b"sync").data == b"sync"
        assert d.stop() == 0
    log = d.messages()
    assert re.search(r"QORChannel not started: console agent not available: .*libqorlink\.so", log), log
    assert not d.outbox.exists()


def test_console_inactive_takes_nothing(tmp_path):
    d = console_dispatcher(tmp_path, active=False)
    with d:
        with d.client() as c:
            c.send_event(scan(18100))
            assert c.echo(b"sync").data == b"sync"
        assert d.stop() == 0
    assert "QORChannel not started" not in d.messages()
    assert not d.outbox.exists()


def test_console_in_the_sample_installation(tmp_path):
    # As laid out by the installation: the plug-in in usr/local/lib/channels
    # finds the agent in usr/local/lib, and the sample turns the channel on.
    root = install_tree(tmp_path / "root")
    port = free_port()
    (root / "usr/local/etc/ipcserver.cfg").write_text(
        f"[Server]\nDebugOn=false\n[General]\nServer=127.0.0.1\nCommunicationsPort={port}\n")
    env = dict(os.environ, TARVENS=str(root), XMLCONFDIR=str(root / "usr/local/etc/xml"),
               BWLIBDIR=str(root / "usr/local/lib/channels"), LOGDIR=str(root / "var/log/xmllog"),
               UISTATIC=str(root / "usr/local/ui"))
    (root / "var/log/xmllog").mkdir(parents=True, exist_ok=True)
    err = open(tmp_path / "dispatcher.err", "wb")
    proc = subprocess.Popen([str(root / "usr/local/bin/eventdispatchd"), "-f"], env=env, cwd=root,
                            stdout=subprocess.DEVNULL, stderr=err)
    outbox = root / "var/spool/qorlink/outbox.rec"
    try:
        wait_port(port, timeout=20)
        with FrameClient(port) as c:
            c.send_event(scan(18100, 16, scan_rule="EICAR"))
            c.send_event(scan(18100, 8, scan_rule="informational: not for the console"))
            assert c.echo(b"sync").data == b"sync"
        settle(lambda: outbox.exists() and outbox.stat().st_size == ENTRY)
    finally:
        stop_process(proc)
        err.close()
    assert "QORChannel not started" not in (tmp_path / "dispatcher.err").read_text(errors="replace")
    (entry,) = outbox_entries(outbox)
    assert (entry["console"], entry["suite"]["rule"]) == (1503, "EICAR")
