"""The XML log channel inside the real eventdispatchd: events become records
of well-formed files while running, after SIGTERM and after kill -9; hostile
texts stay well-formed UTF-8; half-hourly rotation, gzip compression and
ageing through a faked clock; a program that reports through the dispatcher
client finds its events in the log."""
import gzip
import re
import signal
import subprocess
import threading
import time

import pytest

from dispatcherlib import FAKETIME, Dispatcher, event, gzip_ok, reporting_config, settle, xmllint_ok
from jox_frames import SCAN
from testlib import BUILD

DRIVER = BUILD / "lib" / "libevrep" / "test" / "evrep_transport_driver"


def records(path):
    return len(re.findall(rb"<(MANAGEMENT|SCAN) ", path.read_bytes()))


def test_xmllog_records_well_formed_while_running_and_after_sigterm(tmp_path):
    d = Dispatcher(tmp_path, config=reporting_config(flush_rate=0))
    with d:
        with d.client() as c:
            c.send_event(event(500, reason=3, subsystem="smtp <gateway> & \"co\"",
                               bag={"props": [(3, 1, "file\x01name\xe9.txt")]}))
            c.send_event(event(18100, severity=16, discriminant=SCAN,
                               scan={"scan_rule": "EICAR\t\u00e9\ud800x\udfff\U0001F600",
                                     "scanned_object": "a\x7f<b>\ufffe", "user": "\u4e2d"}))
            c.send_event(event(18002, severity=16, discriminant=3))  # statistics: not recorded
            c.echo(b"sync")
        log = settle(lambda: d.logs() and records(d.logs()[0]) == 2 and d.logs()[0])
        assert xmllint_ok(log), log.read_bytes()
        text = log.read_bytes().decode("utf-8")  # strict: every byte is valid UTF-8
        assert 'SUBSYSTEMNAME="smtp &lt;gateway&gt; &amp; &quot;co&quot;"' in text
        assert 'PROP_FILENAME="file\\0x01name&#xe9;.txt"' in text
        assert 'SCANRULE="EICAR\\0x09\u00e9\ufffdx\ufffd\U0001F600"' in text
        assert "DATVERSION=" in text and "<CONTEXT " in text
        assert d.stop() == 0
    assert xmllint_ok(log)
    assert log.read_bytes().endswith(b"</BWLOG>")


def test_xmllog_flush_rate_and_idle_flush(tmp_path):
    d = Dispatcher(tmp_path, idle=1, config=reporting_config(flush_rate=3))
    with d:
        with d.client() as c:
            for i in range(4):  # the 4th event writes the first four
                c.send_event(event(500 + i))
            c.echo(b"sync")
        log = settle(lambda: d.logs() and records(d.logs()[0]) == 4 and d.logs()[0])
        with d.client() as c:
            c.send_event(event(600))  # written by the idle flush
        settle(lambda: records(log) == 5, what="idle flush")
        assert xmllint_ok(log)


def test_xmllog_survives_kill9(tmp_path):
    d = Dispatcher(tmp_path, config=reporting_config(flush_rate=0))
    d.start()
    stop = threading.Event()

    def flood():
        try:
            with d.client() as c:
                while not stop.is_set():
                    c.send_event(event(500, subsystem="x" * 200))
        except OSError:
            pass

    t = threading.Thread(target=flood)
    t.start()
    try:
        settle(lambda: d.logs() and records(d.logs()[0]) > 50)
        d.stop(signal.SIGKILL)
    finally:
        stop.set()
        t.join(10)
    log = d.logs()[0]
    # The kill may cut the write of the last batch short; a restart in the
    # same half hour closes the file after its last complete record and
    # appends to it.
    before = len(re.findall(rb"<MANAGEMENT [^\n]*/>\n", log.read_bytes()))
    assert before > 50
    with d:
        with d.client() as c:
            c.send_event(event(777))
            c.echo(b"sync")
        settle(lambda: records(log) == before + 1)
        assert xmllint_ok(log)
        assert b'EVENTID="777"' in log.read_bytes()


@pytest.mark.skipif(not FAKETIME.exists(), reason="libfaketime not installed")
def test_xmllog_rotation_compression_and_ageing(tmp_path):
    d = Dispatcher(tmp_path, faketime="@2026-01-01 10:29:57", config=reporting_config(history=30))
    old = d.logdir / "Log202511300930.xml.gz"         # before the cutoff of 1 December 2025
    kept = d.logdir / "Log202512010000.xml.gz"        # on the cutoff day: stays
    leftover = d.logdir / "Log202601010900.xml"       # an older half hour left uncompressed
    for p in (old, kept):
        p.write_bytes(gzip.compress(b"<BWLOG/>"))
    leftover.write_text('<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n<BWLOG>\n</BWLOG>')
    with d:
        with d.client() as c:
            c.send_event(event(501))
            c.echo(b"sync")
        first = d.logdir / "Log202601011000.xml"
        settle(lambda: first.exists())
        assert not old.exists() and kept.exists()
        assert gzip_ok(d.logdir / "Log202601010900.xml.gz") and not leftover.exists()
        time.sleep(3.5)  # the faked clock passes 10:30
        with d.client() as c:
            c.send_event(event(502))
            c.echo(b"sync")
        settle(lambda: (d.logdir / "Log202601011030.xml").exists())
        packed = d.logdir / "Log202601011000.xml.gz"
        settle(lambda: packed.exists() and not first.exists())
        assert gzip_ok(packed)
        unpacked = tmp_path / "unpacked.xml"
        unpacked.write_bytes(gzip.decompress(packed.read_bytes()))
        assert xmllint_ok(unpacked) and b'EVENTID="501"' in unpacked.read_bytes()
        assert d.stop() == 0
    second = d.logdir / "Log202601011030.xml"
    assert xmllint_ok(second) and b'EVENTID="502"' in second.read_bytes()


@pytest.mark.skipif(not DRIVER.exists(), reason="the dispatcher client's driver is not built")
def test_xmllog_program_reports_through_client(tmp_path):
    d = Dispatcher(tmp_path, config=reporting_config(flush_rate=0))
    (d.etc / "ipcclient.cfg").write_text(
        f"[General]\nServer=127.0.0.1\nCommunicationsPort={d.port}\n")
    with d:
        r = subprocess.run([str(DRIVER)], input="report 1\nreport 2\nquit\n", env=d.env,
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        log = settle(lambda: d.logs() and records(d.logs()[0]) == 2 and d.logs()[0])
        text = log.read_text()
        assert 'EVENTID="10002"' in text and 'SUBSYSTEMNAME="transport driver"' in text
        assert xmllint_ok(log)
