"""The dispatcher client against an independent fake dispatcher: events from
many threads arrive whole and in order, a stalled dispatcher never blocks
the reporter, reconnection follows its schedule without damaging frames,
and the filter request honours its time-out and its checks."""
import os
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dispatcherlib import FakeDispatcher  # noqa: E402
from testlib import BUILD, free_port, wait_for  # noqa: E402

DRIVER = BUILD / "lib" / "libevrep" / "test" / "evrep_transport_driver"

pytestmark = pytest.mark.skipif(not DRIVER.exists(), reason="evrep_transport_driver is not built")


class Driver:
    """Driver - the C++ driver program of the client, one command a line."""

    def __init__(self, root):
        env = dict(os.environ, TARVENS=str(root))
        self.proc = subprocess.Popen([str(DRIVER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        assert self.read(20) == "ready"

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def read(self, timeout):
        line = self.lines.get(timeout=timeout)
        assert line is not None, "the driver ended"
        return line

    def cmd(self, line, timeout=30):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.read(timeout)

    def state(self):
        words = self.cmd("state").split(" error=")
        fields = dict(w.split("=", 1) for w in words[0].split()[1:])
        fields["error"] = words[1] if len(words) > 1 else ""
        return fields

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)


@pytest.fixture
def tree(tmp_path):
    etc = tmp_path / "root" / "usr" / "local" / "etc"
    etc.mkdir(parents=True)
    return tmp_path


def configure(tree, port, server="127.0.0.1", timeout=5):
    cfg = tree / "root" / "usr" / "local" / "etc" / "ipcclient.cfg"
    cfg.write_text(f"[General]\nServer={server}\nCommunicationsPort={port}\n\n[Client]\nReadTimeout={timeout}\n")


@pytest.fixture
def started(tree):
    """started - start(fake args...) gives a fake; driver() a driver; all stopped at the end."""
    made = []

    class Env:
        port = free_port()

        def fake(self, *args):
            f = FakeDispatcher(tree, self.port, *args)
            made.append(f)
            return f

        def driver(self):
            d = Driver(tree / "root")
            made.append(d)
            return d

    yield Env()
    for thing in reversed(made):
        if isinstance(thing, FakeDispatcher):
            thing.stop()
        else:
            thing.close()


def seqs(events):
    """seqs - the EPROP_INDEX (16) of each event."""
    return [{pid: value for _t, pid, value in e["bag"]["props"]}[16] for e in events]


def test_defaults_and_connection_errors(tree, started):
    d = Driver(tree / "root")
    try:
        s = d.state()
        assert (s["server"], s["port"], s["timeout"]) == ("localhost", "9142", "60")
    finally:
        d.close()

    configure(tree, started.port)   # nothing listens there
    s = started.driver().state()
    assert (s["ok"], s["error"]) == ("0", "Failed to connect")

    configure(tree, started.port, server="no-such-host.invalid")
    s = started.driver().state()
    assert (s["ok"], s["error"]) == ("0", "Unknown server")


def test_eight_threads_ten_thousand_events_arrive_whole_and_in_order(tree, started):
    # The filter reply comes only after the dispatcher has read the 10000
    # events sent ahead of the request, which on a busy machine takes longer
    # than a short read timeout; its time-out is tested on its own below.
    configure(tree, started.port, timeout=60)
    fake = started.fake()
    d = started.driver()
    assert d.cmd("burst 8 1250", timeout=120) == "burst done"
    assert d.cmd("filter", timeout=90).startswith("filter valid=1")   # drains the queue first
    wait_for(lambda: len(fake.events()) >= 10000, 60, what="10000 events")
    assert fake.entries("damaged") == []
    events = fake.events()
    assert len(events) == 10000
    per_thread = {}
    for ev in events:
        props = {pid: value for _t, pid, value in ev["bag"]["props"]}
        per_thread.setdefault(props[12], []).append(props[16])
        assert props[1] == f"file-{props[16]}"
        assert props[6] == "h\u00e9ll\u00f6"
        assert props[11] == -props[16]
        assert props[2] == "driver::report"
        assert (ev["id"], ev["severity"], ev["audience"]) == (10002, 8, 1)
        assert (ev["subsystem"], ev["subsystem_version"]) == ("transport driver", "1.0")
        assert (ev["discriminant"], ev["reason"]) == (1, 30)
    assert sorted(per_thread) == list(range(8))
    for seq in per_thread.values():
        assert seq == list(range(1250))


def test_stalled_dispatcher_never_blocks_and_the_queue_stops_at_500(tree, started):
    configure(tree, started.port)
    started.fake("--stop-reading")
    d = started.driver()
    d.cmd("payload 16384")
    # 3000 frames of 16 KiB are far more than the socket buffers hold; a
    # blocking send would hang here instead of answering
    reply = d.cmd("latency 3000", timeout=60)
    assert reply.startswith("latency ")
    s = d.state()
    assert s["queued"] == "500"
    assert s["ok"] == "1"


def test_reconnects_follow_the_schedule_and_frames_stay_whole(tree, started):
    configure(tree, started.port)
    first = started.fake()
    d = started.driver()
    d.cmd("report 0")
    wait_for(lambda: len(first.events()) == 1, 10, what="the first event")
    first.kill()
    time.sleep(0.3)   # let the connection's end reach the client
    base = int(d.state()["attempts"])
    attempted = []
    second = None
    for n in range(1, 22):
        if n == 16:
            second = started.fake()
        d.cmd(f"report {n}")
        now = int(d.state()["attempts"])
        if now != base:
            attempted.append(n)
            base = now
    assert attempted == [1, 2, 3, 4, 5, 11, 21]
    assert d.state()["fails"] == "0"
    for k in range(22, 25):
        d.cmd(f"report {k}")
    d.cmd("filter")
    wait_for(lambda: len(second.events()) >= 4, 10, what="events after the reconnection")
    assert second.entries("damaged") == []
    assert len(second.entries("connect")) == 1
    assert seqs(second.events()) == [21, 22, 23, 24]


def test_frame_cut_off_by_a_broken_connection_is_sent_again_whole(tree, started):
    configure(tree, started.port)
    stalled = started.fake("--stop-reading")
    d = started.driver()
    d.cmd("payload 16384")
    d.cmd("latency 1500", timeout=60)
    assert d.state()["queued"] == "500"
    stalled.kill()
    time.sleep(0.3)
    fresh = started.fake()
    d.cmd("report 5000")   # notices the break and reconnects at once
    assert d.cmd("filter", timeout=60).startswith("filter valid=1")
    wait_for(lambda: len(fresh.events()) >= 501, 30, what="the queued frames")
    assert fresh.entries("damaged") == []
    got = seqs(fresh.events())
    assert len(got) == 501
    assert got[-1] == 5000
    # the 500 frames that waited, the cut-off one first, in their order (a
    # full queue drops new frames, so their numbers need not be contiguous)
    resent = got[:-1]
    assert resent == sorted(set(resent)), "queued frames duplicated or reordered"


def test_filter_request_time_out_and_checks(tree, started):
    configure(tree, started.port, timeout=1)
    silent = started.fake("--filter-mode", "silent")
    d = started.driver()
    reply = d.cmd("filter", timeout=30)
    assert reply.startswith("filter valid=0 sev=0 aud=0")
    ms = int(reply.rsplit("ms=", 1)[1])
    assert 900 <= ms < 10000
    assert len(silent.entries("filter_request")) == 1
    silent.stop()

    started.port = free_port()
    configure(tree, started.port, timeout=5)
    started.fake("--filter", "32,2,4504:16509,1", "--filter", "8,1,7,", "--filter", "8,1,7,",
                 "--filter", "16,4,9,", "--filter-mode", "normal,bad-crc,bad-footer,normal")
    d2 = started.driver()
    assert d2.cmd("filter").startswith("filter valid=1 sev=32 aud=2 always=4504:16509: never=1:")
    assert d2.cmd("filter").startswith("filter valid=1 sev=32 aud=2 always=4504:16509: never=1:")
    assert d2.cmd("filter").startswith("filter valid=1 sev=32 aud=2 always=4504:16509: never=1:")
    assert d2.cmd("filter").startswith("filter valid=1 sev=16 aud=4 always=9: never= ")
    assert d2.cmd("echo hello there") == "echo 1"


def test_nothing_is_sent_after_shutdown(tree, started):
    configure(tree, started.port)
    fake = started.fake()
    d = started.driver()
    d.cmd("report 1")
    before = int(d.state()["attempts"])
    d.cmd("shutdown")
    for n in range(2, 8):
        d.cmd(f"report {n}")
    assert int(d.state()["attempts"]) == before
    time.sleep(0.3)
    assert seqs(fake.events()) == [1]


def test_the_fake_dispatcher_itself_refuses_damaged_frames(tree, started):
    """The oracle must catch what it is there to catch."""
    import jox_frames as jf
    fake = started.fake("--filter", "8,1,5:6,")
    good = jf.encode_event({"id": 4504, "audience": 2, "severity": 32,
                            "bag": {"props": [(jf.ST_STRING, 2, "x::y"), (jf.ST_UINT, 10, 7)]}})
    with jf.FrameClient(started.port) as c:
        c.send_event({"id": 4504})
        assert c.request_filter() == {"severity": 8, "audience": 1, "always": [5, 6], "never": []}
        c.send(jf.Frame(jf.TASK_EVENT, good))
        bad = jf.Frame(jf.TASK_EVENT, good)
        bad.crc ^= 1
        c.send(bad)
    with jf.FrameClient(started.port) as c:
        c.send(jf.Frame(jf.TASK_EVENT, good, footer=b"END JOX_APPLIANCX\0"))
    with jf.FrameClient(started.port) as c:
        c.send(jf.Frame(jf.TASK_EVENT, good[:-3]))   # archive cut short
    wait_for(lambda: len(fake.entries("damaged")) == 3, 10, what="three damaged frames")
    reasons = " ".join(e["reason"] for e in fake.entries("damaged"))
    assert "CRC" in reasons and "footer" in reasons and "archive" in reasons
    assert [e["id"] for e in fake.events()] == [4504, 4504]
    assert jf.props_by_id(fake.events()[1]) == {2: "x::y", 10: 7}
