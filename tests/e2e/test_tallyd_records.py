"""tallyd end to end: records packed by Python's struct go into its socket
and come out as exact CSV lines, by the rules of its rules file."""
import grp
import os
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest

from tallylib import TALLYD, Tallyd, host_name, lines, record, send, wait_lines
from testlib import SOURCE, wait_for

T = "1970-01-02 01.02.03"


def prefix():
    return f"1,{T},{T},{host_name()},"


CASES = [
    # (what, record fields, the line after the host name)
    ("defaults", {}, ",5,eventCIFound,,,,,,,,,,,,,,"),
    ("unknown counts, port 0, CR LF at the end",
     dict(iBytesIn=0xFFFFFFFF, iBytesOut=0, srcPort=0, destPort=8080,
          eventInfo=b"a,b\r\n"),
     ",5,eventCIFound,,,,,0,,,,,8080,,,,a#b"),
    ("priority bits cleared, unknown event",
     dict(priority=1027 | 0x8000, eventType=18099), ",3,Internal Error,,,,,,,,,,,,,,"),
    ("every field",
     dict(eventSrc="webrelay", acConnectionID="123 ", acPolicy="4:web", operation="GET",
          iBytesIn=10, iBytesOut=4294967294, user="bob", srcAddr="10.0.0.1", srcPort=1025,
          destAddr="10.0.0.2", destPort=80, acVirusName="EICAR", acEventPath="http://x/",
          eventInfo="scanned"),
     "webrelay,5,eventCIFound,123 ,4:web,GET,10,4294967294,bob,10.0.0.1,1025,"
     "10.0.0.2,80,,EICAR,http://x/,scanned"),
    ("escaped and quoted fields",
     dict(eventSrc='a,b"c\\', acConnectionID='x,"y"', operation="RE\r\nTR",
          acEventPath="/p,q", eventInfo='say "hi", \\bye'),
     'a#b#c#,5,eventCIFound,"x,""y""",,"RE\r\nTR",,,,,,,,,,/p#q,say #hi## #bye'),
    ("negative text size", dict(eventInfo=b"hidden", eventInfoSize=-1),
     ",5,eventCIFound,,,,,,,,,,,,,,"),
    ("size shorter than the text", dict(eventInfo=b"abcdef", eventInfoSize=2),
     ",5,eventCIFound,,,,,,,,,,,,,,ab"),
    ("size past the field", dict(eventInfo=b"z" * 1024, eventInfoSize=99999),
     ",5,eventCIFound,,,,,,,,,,,,,," + "z" * 1023),
    ("unterminated address fields", dict(srcAddr=b"1" * 16, destAddr=b"2" * 16),
     ",5,eventCIFound,,,,,,," + "1" * 16 + ",," + "2" * 16 + ",,,,,"),
]


def test_records_become_exact_csv_lines(tmp_path):
    out = tmp_path / "all.csv"
    with Tallyd(tmp_path, "all /" + out.name + "\n") as d:
        for _, fields, _ in CASES:
            d.send(record(**fields))
        # A quoted line end makes one record two lines of the file.
        got = wait_lines(out, 1 + sum(1 + tail.count("\n") for _, _, tail in CASES))
    assert got[0].endswith(",tallyd,3,eventLogStarting,,,,,,,127.0.0.1,,,,,,,tallyd: start")
    # A quoted field may hold a line end; rebuild records from raw lines.
    raw = out.read_bytes().decode().split("\n")[1:]
    joined = []
    for part in raw:
        if joined and joined[-1].count('"') % 2:
            joined[-1] += "\n" + part
        else:
            joined.append(part)
    for (what, _, tail), line in zip(CASES, joined):
        assert line == prefix() + tail, what


def test_processors_run_in_reverse_order_of_lines(tmp_path):
    order = tmp_path / "order"
    rules = (f"all ~first@x 'Subject: first' 'FIRST'\n"
             f"all ~second@x 'Subject: second' 'SECOND'\n")
    with Tallyd(tmp_path, rules, extra=["-m", f"tee -a {order}"]):
        wait_for(lambda: order.exists() and b"FIRST" in order.read_bytes(), 10)
    text = order.read_text()
    assert text.index("SECOND") < text.index("FIRST")


def test_eventtype_terms(tmp_path):
    inc, exc, bad = tmp_path / "inc.csv", tmp_path / "exc.csv", tmp_path / "bad.csv"
    rules = ("eventtype=eventCIFound,eventCIError /inc.csv\n"
             "EVENTTYPE!=eventCIFound,eventLogStarting /exc.csv\n"
             "EVENTTYPE=eventcifound /bad.csv\n"
             "none /bad.csv\n")
    with Tallyd(tmp_path, rules) as d:
        d.send(record(eventType=18002), record(eventType=18500), record(eventType=6000),
               record(eventType=18003))
        wait_lines(inc, 2)
        wait_lines(exc, 3)
        time.sleep(0.2)
    assert [l.split(",")[6] for l in lines(inc)] == ["eventCIFound", "eventCIError"]
    assert [l.split(",")[6] for l in lines(exc)] == ["eventCIError", "eventConnOk",
                                                     "eventCIFoundCleaned"]
    assert lines(bad) == []


def test_sighup_reopens_files_at_next_record(tmp_path):
    out = tmp_path / "log.csv"
    with Tallyd(tmp_path, "all /" + out.name + "\n") as d:
        d.send(record(eventInfo="before"))
        wait_lines(out, 2)
        os.rename(out, tmp_path / "log.csv.1")
        d.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        assert not out.exists()  # nothing reloads until a record arrives
        d.send(record(eventInfo="after"))
        got = wait_lines(out, 2)
    assert got[0].endswith(",tallyd,3,eventLogRestarting,,,,,,,127.0.0.1,,,,,,,tallyd: restart")
    assert got[1].endswith(",after")
    assert lines(tmp_path / "log.csv.1")[1].endswith(",before")


def dropped(got):
    """dropped - the drops counted by the report lines among got."""
    found = [re.search(r",tallyd,3,eventLogMessagesLost,.*tallyd: dropped (\d+) malformed datagram\(s\)$", l)
             for l in got]
    return sum(int(m.group(1)) for m in found if m)


@pytest.mark.parametrize("stop_at_once", [False, True], ids=["reported-while-running", "reported-at-stop"])
def test_datagrams_of_other_sizes_are_dropped_and_counted(tmp_path, stop_at_once):
    out = tmp_path / "log.csv"
    d = Tallyd(tmp_path, "all /" + out.name + "\n")
    try:
        d.send(record(eventSrc="full", acVirusName="V1", eventInfo="first"))
        d.send(*[b"short"] * 3, *[record(eventInfo="long") + b"x"] * 3)  # one burst of six
        d.send(record(eventInfo="second"))
        wait_for(lambda: any(l.endswith(",second") for l in lines(out)), 10, what="the second record")
        if not stop_at_once:  # the rest of the burst is reported without waiting for the end
            wait_for(lambda: dropped(lines(out)) == 6, 10, what="every drop reported")
    finally:
        d.stop()
    got = lines(out)
    assert dropped(got) == 6, got
    records = [l for l in got if "eventCIFound" in l]
    assert records[0].endswith(",full,5,eventCIFound,,,,,,,,,,,,V1,,first")
    # The short datagrams left nothing behind: the next record is its own.
    assert records[1] == prefix() + ",5,eventCIFound,,,,,,,,,,,,,,second"


def test_records_waiting_in_the_socket_at_stop_are_written(tmp_path):
    # The socket holds a few datagrams at most, so sending blocks until
    # tallyd reads; whatever still waits when SIGTERM comes was given to it.
    out = tmp_path / "log.csv"
    d = Tallyd(tmp_path, "all /" + out.name + "\n")
    try:
        d.send(*[record(eventInfo=f"n{i}") for i in range(2000)])
    finally:
        d.stop()
    got = [l.rsplit(",", 1)[1] for l in lines(out) if "eventCIFound" in l]
    assert got == [f"n{i}" for i in range(2000)]


def test_usage_and_start_failures(tmp_path):
    for args in (["-x"], ["stray"], ["-h"]):
        r = subprocess.run([str(TALLYD), *args], capture_output=True, timeout=10)
        assert r.returncode == 1
        assert b"usage: tallyd [-dh] [-f conf-file] [-m mailer] [-s socket]" in r.stdout
    out = tmp_path / "err.csv"
    rules = tmp_path / "rules"
    rules.write_text("all /" + out.name + "\n")
    sock = tmp_path / "missing" / "tally"
    r = subprocess.run([str(TALLYD), "-d", "-f", str(rules), "-s", str(sock), "-m", "true",
                        "-p", str(tmp_path / "pid")], capture_output=True, timeout=10,
                       env=dict(os.environ, TZ="UTC", TARVENS=str(tmp_path)))
    assert r.returncode != 0
    assert f"cannot create {sock}".encode() in r.stderr
    assert lines(out)[1].endswith(f",eventSysSyscallFail,,,,,,,127.0.0.1,,,,,,,"
                                  f"tallyd: cannot create {sock}: No such file or directory")


def test_group_option(tmp_path):
    group = grp.getgrgid(os.getgid()).gr_name
    with Tallyd(tmp_path, "all /log.csv\n", extra=["-g", group]) as d:
        st = os.stat(d.socket)
        assert st.st_gid == os.getgid() and stat.S_IMODE(st.st_mode) == 0o660
    r = subprocess.run([str(TALLYD), "-d", "-g", "no-such-group-here", "-m", "true",
                        "-f", str(tmp_path / "tally.conf"), "-s", str(tmp_path / "other")],
                       capture_output=True, timeout=10, env=dict(os.environ, TARVENS=str(tmp_path)))
    assert r.returncode == 1 and b"unknown group no-such-group-here" in r.stderr
    assert not (tmp_path / "other").exists()


def test_daemon_mode_pidfile_socket_mode_and_stop(tmp_path):
    # The sample installation's rules: every record to var/log/tally.csv.
    out = tmp_path / "var/log/tally.csv"
    (tmp_path / "usr/local/etc").mkdir(parents=True)
    shutil.copy(SOURCE / "sample/usr/local/etc/tally.conf", tmp_path / "usr/local/etc")
    (tmp_path / "var/run").mkdir(parents=True)
    (tmp_path / "var/log").mkdir(parents=True)
    sock, pidfile = tmp_path / "var/run/tally", tmp_path / "var/run/tally.pid"
    # Every default path lies below the installation directory.
    r = subprocess.run([str(TALLYD), "-m", "true"], timeout=10,
                       env=dict(os.environ, TARVENS=str(tmp_path)))
    assert r.returncode == 0
    wait_for(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), 10)
    pid = int(pidfile.read_text())
    try:
        assert stat.S_IMODE(os.stat(sock).st_mode) == 0o660
        send(sock, record(eventInfo="detached"))
        assert wait_lines(out, 2)[1].endswith(",detached")
        os.kill(pid, signal.SIGINT)  # ignored when detached
        time.sleep(0.2)
        os.kill(pid, 0)
    finally:
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not pidfile.exists() and not sock.exists(), 10, what="clean stop")
