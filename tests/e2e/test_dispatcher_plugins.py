"""Channel loading of the real eventdispatchd: good, faulting, null, not-ok
and non-library plug-ins; loading by full path; shutdown of every channel
once; failed starts that say why; the daemon form."""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from dispatcherlib import DAEMON, Dispatcher, event, settle
from testlib import free_port, wait_for, wait_port


def test_dispatcher_skips_bad_plugins_and_serves_the_rest(tmp_path):
    d = Dispatcher(tmp_path, channels=("ChannelFaulty.so", "ChannelNull.so", "ChannelNotOk.so",
                                       "ChannelRecorder.so"))
    (d.libdir / "ChannelX").write_text("no library\n")
    d.add_channel("ChannelRecorder.so", target="channelLower.so")  # not "Channel": never loaded
    d.start()
    with d.client() as c:
        for _ in range(3):
            c.send_event(event(500))
        assert c.echo(b"sync").data == b"sync"
    settle(lambda: len([l for l in d.recorded() if l.startswith("report 500")]) == 3)
    assert d.stop() == 0
    log = d.messages()
    assert "segv, loading ChannelFaulty.so" in log
    assert "Channel load error:" in log and "on ChannelX" in log
    assert "started" in log
    rec = d.recorded()
    assert rec.count("shutdown") == 1, "the recorder is shut down once"
    assert rec.count("notok shutdown") == 1, "a channel that is not ok is still shut down"
    assert "notok report" not in rec
    assert len([l for l in rec if l.startswith("report")]) == 3, "lower-case copy not loaded"


def test_dispatcher_loads_channel_by_full_path(tmp_path):
    # A different library of the same name earlier on the loader's path must
    # not be the one that runs.
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    d = Dispatcher(tmp_path / "root", channels=("ChannelRecorder.so",))
    d.add_channel("ChannelNotOk.so")
    (decoy / "ChannelRecorder.so").write_bytes((d.libdir / "ChannelNotOk.so").read_bytes())
    (d.libdir / "ChannelNotOk.so").unlink()
    d.env["LD_LIBRARY_PATH"] = str(decoy)
    with d:
        with d.client() as c:
            c.send_event(event(500))
            c.echo(b"sync")
        settle(lambda: any(l.startswith("report 500") for l in d.recorded()))
    assert "notok report" not in d.recorded()


def test_dispatcher_missing_plugin_dir_still_serves(tmp_path):
    d = Dispatcher(tmp_path, channels=())
    d.env["BWLIBDIR"] = str(tmp_path / "nowhere")
    with d:
        with d.client() as c:
            assert c.echo(b"x").data == b"x"
    assert "Reporting channels not found: No such file or directory" in d.messages()


def test_dispatcher_port_taken_fails_with_reason(tmp_path):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    try:
        d = Dispatcher(tmp_path, channels=("ChannelRecorder.so",), port=holder.getsockname()[1])
        d.start(wait=False)
        rc = d.proc.wait(timeout=30)
        d.err.close()
        d.proc = None
    finally:
        holder.close()
    assert rc != 0
    assert "can't bind the socket" in d.messages()
    assert "cannot listen on 127.0.0.1 port" in d.messages()
    assert "shutdown" not in d.recorded()


def test_dispatcher_bad_option_is_refused(tmp_path):
    r = subprocess.run([str(DAEMON), "-x"], capture_output=True, text=True, timeout=10)
    assert r.returncode != 0 and "usage" in r.stderr


def daemon_pids(root):
    """daemon_pids - pids of eventdispatchd processes running for root."""
    pids = []
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            if Path(p / "exe").resolve() != DAEMON.resolve():
                continue
            env = (p / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"TARVENS={root}".encode() in env:
            pids.append(int(p.name))
    return pids


def test_dispatcher_daemon_form(tmp_path):
    d = Dispatcher(tmp_path, channels=("ChannelRecorder.so",))
    r = subprocess.run([str(DAEMON)], env=d.env, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    pids = []
    try:
        wait_port(d.port)
        pids = wait_for(lambda: daemon_pids(d.root), what="the daemon's pid")
        assert len(pids) == 1
        pid = pids[0]
        stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        assert int(stat[3]) == pid, "the daemon leads its own session"  # field 6: session id
        with d.client() as c:
            assert c.echo(b"bg").data == b"bg"
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not daemon_pids(d.root), what="the daemon to end")
        assert "shutdown" in d.recorded()
    finally:
        for pid in daemon_pids(d.root):
            os.kill(pid, signal.SIGKILL)

    # A daemon that cannot start says why and its starter fails.
    holder = socket.socket()
    holder.bind(("127.0.0.1", d.port))
    holder.listen(1)
    try:
        r = subprocess.run([str(DAEMON)], env=d.env, capture_output=True, text=True, timeout=30)
    finally:
        holder.close()
    assert r.returncode != 0
    assert "can't bind the socket" in r.stderr


def test_dispatcher_fault_in_channel_ends_process_naming_it(tmp_path):
    d = Dispatcher(tmp_path, channels=("ChannelRecorder.so",))
    with d:
        with d.client() as c:
            c.send_event(event(666))
        rc = d.proc.wait(timeout=20)
        d.err.close()
        d.proc = None
    assert rc != 0
    assert "segv, in channel ChannelRecorder.so, exiting" in d.messages()
