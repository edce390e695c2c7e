"""The framework's log end to end: records written by many threads of a
program through the framework's log object reach a real tallyd complete;
the syslog route reaches syslog's socket; a log daemon that stops reading
costs dropped records, not a stalled program."""
import os
import socket
import subprocess
import time

import pytest

from tallylib import Tallyd, lines, wait_lines
from testlib import BUILD, wait_for

DRIVER = BUILD / "lib" / "zod" / "common" / "test" / "zod_logging_driver"


def run_driver(socket_path, *args, prefix=(), timeout=60):
    r = subprocess.run([*prefix, str(DRIVER), "--socket", str(socket_path), *args],
                       capture_output=True, timeout=timeout)
    assert r.returncode == 0, r.stderr.decode()
    return int(r.stdout.split()[-1])


def test_eight_threads_through_a_queue_of_one(tmp_path):
    out = tmp_path / "all.csv"
    with Tallyd(tmp_path, "all /all.csv\n") as d:
        dropped = run_driver(d.socket, "--threads", "8", "--records", "100", "--queue", "1",
                             "--set", "logging=slf", "--text", "w,x")
        got = wait_lines(out, 801)
    assert dropped == 0
    records = got[1:]
    assert len(records) == 800
    seen = {}
    for line in records:
        f = line.split(",")
        assert len(f) == 21, line
        assert f[4] == "webrelay" and f[5] == "5" and f[6] == "eventConnOk"
        assert f[7].endswith(" ")  # the writer's log ID
        # The text's own comma is escaped; the rest is the writer's record.
        text, t, n = f[20].split(" ")
        assert text == "w#x"
        seen.setdefault(t, []).append(int(n[1:]))
    assert sorted(seen) == [f"t{i}" for i in range(8)]
    assert all(v == list(range(100)) for v in seen.values())


def test_logging_none_writes_nothing(tmp_path):
    out = tmp_path / "all.csv"
    with Tallyd(tmp_path, "all /all.csv\n") as d:
        run_driver(d.socket, "--records", "5", "--set", "logging=none")
        run_driver(d.socket, "--records", "1", "--set", "logging=both", "--text", "last")
        got = wait_lines(out, 2)
        time.sleep(0.2)
    assert len(lines(out)) == 2 and lines(out)[1].endswith(",last t0 n0")


def test_syslog_route_reaches_syslog(tmp_path):
    """syslog(3) writes to /dev/log; the driver runs in a mount namespace of
    its own whose /dev/log is the test's socket."""
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        pytest.skip("user and mount namespaces are not available")
    log = tmp_path / "log"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(str(log))
    listener.settimeout(5)
    try:
        with Tallyd(tmp_path, "all /all.csv\n") as d:
            script = (f"mount -t tmpfs none /dev && touch /dev/log && "
                      f"mount --bind {log} /dev/log && exec \"$@\"")
            run_driver(d.socket, "--records", "3", "--set", "log-syslog=yes",
                       "--text", "a%2Cb", prefix=["unshare", "-rm", "sh", "-c", script, "sh"])
            csv = wait_lines(tmp_path / "all.csv", 4)
        got = []
        while len(got) < 3:
            got.append(listener.recv(4096).decode(errors="replace"))
    finally:
        listener.close()
    # daemon.notice is <29>; the identity is the proxy's; "%2C" is a comma again.
    for i, message in enumerate(got):
        assert message.startswith("<29>"), message
        assert "webrelay[" in message
        assert message.endswith(f"a,b t0 n{i}")
    # The log daemon got the records unchanged.
    assert csv[1].endswith(",a%2Cb t0 n0")


def test_stalled_log_daemon_does_not_stall_the_program(tmp_path):
    path = tmp_path / "tally"
    stalled = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    stalled.bind(str(path))  # bound, never read
    try:
        dropped = run_driver(path, "--threads", "4", "--records", "250", "--queue", "8",
                             timeout=60)
        assert dropped > 0
        assert dropped < 1000
    finally:
        stalled.close()
