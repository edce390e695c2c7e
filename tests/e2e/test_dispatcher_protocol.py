"""The real eventdispatchd against the independent frame client: echo of
payloads of every size however they arrive, filter replies, bad frames that
close only their own connection, many clients, many clients busy at once,
slow readers, idle flush."""
import gzip
import os
import re
import resource
import socket
import struct
import threading
import time

import pytest

from dispatcherlib import Dispatcher, event, reporting_config, settle, xmllint_ok
from jox_frames import (FOOTER, IDENTITY, TASK_ECHO, TASK_ECHO_RESULT, TASK_EVENT, TASK_RETURN_FILTER,
                        TASK_RETURN_FILTER_RESULT, Frame, FrameClient, crc32, decode_filter, encode_event,
                        read_frame)

SIZES = [0, 1, 39, 40, 58, 4096, 65543, 1 << 20]


@pytest.fixture
def dispatcher(tmp_path):
    d = Dispatcher(tmp_path, channels=("ChannelRecorder.so",), idle=1)
    with d:
        yield d


def payload(n):
    return bytes((i * 7 + n) & 0xFF for i in range(n))


@pytest.mark.parametrize("size", SIZES)
def test_dispatcher_echo_whole_frame(dispatcher, size):
    with dispatcher.client() as c:
        reply = c.echo(payload(size))  # read_frame checks header, CRC, footer
        assert reply.verb == TASK_ECHO_RESULT
        assert reply.data == payload(size)
        assert reply.crc == crc32(payload(size))


@pytest.mark.parametrize("size", [0, 1, 57, 300])
def test_dispatcher_echo_byte_at_a_time(dispatcher, size):
    raw = Frame(TASK_ECHO, payload(size)).encode()
    with dispatcher.client() as c:
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(raw)):
            c.sock.sendall(raw[i:i + 1])
            if i % 16 == 0:
                time.sleep(0.001)  # let the pieces arrive apart
        assert c.receive().data == payload(size)


def test_dispatcher_echo_pipelined_all_sizes(dispatcher):
    raw = b"".join(Frame(TASK_ECHO, payload(n)).encode() for n in SIZES)
    with dispatcher.client(timeout=60) as c:
        c.sock.sendall(raw)  # every frame in one stream, read back in order
        for n in SIZES:
            reply = c.receive()
            assert (reply.verb, reply.data) == (TASK_ECHO_RESULT, payload(n))


def bad_frames():
    good = Frame(TASK_ECHO, b"abc")
    hdr = good.header()
    return {
        "identity": Frame(TASK_ECHO, b"abc", identity=b"NOT_APPLIANCE\0").encode(),
        "version": Frame(TASK_ECHO, b"abc", version=2).encode(),
        "verb": Frame(9, b"abc").encode(),
        "source": Frame(TASK_ECHO, b"abc", source=7).encode(),
        "too long": struct.pack("<14s2xiiiiIi", IDENTITY, 1, 0, 2, TASK_ECHO, 0, (1 << 20) + 1) + b"x" * 64,
        "footer": hdr + b"abc" + b"END XXX_APPLIANCE\0",
        "http": b"GET / HTTP/1.0\r\n\r\n" + b" " * 40,
    }


@pytest.mark.parametrize("kind", sorted(bad_frames()))
def test_dispatcher_bad_frame_closes_only_that_connection(dispatcher, kind):
    with dispatcher.client() as bystander, dispatcher.client() as bad:
        bad.sock.sendall(bad_frames()[kind])
        bad.sock.settimeout(10)
        data = b""
        try:
            while True:
                chunk = bad.sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        assert data == b"", "no reply to a bad frame"
        assert bystander.echo(b"still here").data == b"still here"
    assert "RESYNC_ERROR closing socket" in dispatcher.messages()


def test_dispatcher_other_verbs_get_no_reply(dispatcher):
    with dispatcher.client() as c:
        c.send(Frame(TASK_ECHO_RESULT, b"stray"))
        c.send(Frame(TASK_RETURN_FILTER_RESULT, b""))
        c.send(Frame(TASK_EVENT, b"\x01"))  # undecodable event: dropped
        assert c.echo(b"after").data == b"after"


def test_dispatcher_filter_reply_merges_ok_channels(tmp_path):
    d = Dispatcher(tmp_path, channels=("ChannelRecorder.so", "ChannelNotOk.so"))
    with d:
        with d.client() as c:
            f = c.request_filter()
    # The recorder's filter only: the channel that is not ok adds nothing,
    # and the merged filter never excludes.
    assert f == {"severity": 144, "audience": 1, "always": [3, 5], "never": []}


def test_dispatcher_filter_reply_without_channels(tmp_path):
    with Dispatcher(tmp_path, channels=(), bwlibdir=False) as d:
        with d.client() as c:
            reply = c.echo(b"x")
            assert reply.data == b"x"
            c.send(Frame(TASK_RETURN_FILTER))
            reply = c.receive()
            assert reply.verb == TASK_RETURN_FILTER_RESULT
            assert decode_filter(reply.data) == {"severity": 0, "audience": 0, "always": [], "never": []}
    assert "BWLIBDIR environment variable not set" in d.messages()


def test_dispatcher_events_reach_channel_completed(dispatcher):
    with dispatcher.client() as c:
        for i in range(5):
            c.send_event(event(10002, computer="spoofed-sender", tm_gmt=1))
        c.echo(b"sync")
    lines = settle(lambda: [l for l in dispatcher.recorded() if l.startswith("report")] or None)
    settle(lambda: len([l for l in dispatcher.recorded() if l.startswith("report")]) == 5)
    lines = [l.split() for l in dispatcher.recorded() if l.startswith("report")]
    host = socket.gethostname()
    assert all(l[1] == "10002" and l[2] == host for l in lines), lines
    assert all(abs(int(l[3]) - time.time()) < 120 for l in lines), "arrival time stamped"


def test_dispatcher_idle_flush_and_flush_event(dispatcher):
    settle(lambda: "flush" in dispatcher.recorded(), what="idle flush")
    before = dispatcher.recorded().count("flush")
    with dispatcher.client() as c:
        c.send_event(event(16509))  # a client's flush event flushes too
        c.echo(b"sync")
    settle(lambda: dispatcher.recorded().count("flush") > before)
    assert not any(l.startswith("report 16509") for l in dispatcher.recorded())


def test_dispatcher_silent_clients_and_many_connections(dispatcher):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 1100  # beyond select()'s 1024 descriptors
    if hard < want + 100:
        pytest.skip("descriptor limit too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want + 100), hard))
    socks = []
    try:
        for i in range(want):
            socks.append(socket.create_connection(("127.0.0.1", dispatcher.port), timeout=20))
            if i % 4 == 3:  # let the server catch up
                socks[-1].sendall(Frame(TASK_ECHO, b"").encode())
                assert read_frame(socks[-1]).verb == TASK_ECHO_RESULT
        for s in socks[:50]:
            s.close()  # connect and close without a word
        last = socks[-1]
        last.sendall(Frame(TASK_ECHO, b"late").encode())
        assert read_frame(last).data == b"late"
    finally:
        for s in socks:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    with dispatcher.client() as c:
        assert c.echo(b"ok").data == b"ok"


def busy_client(d, k, requests, barrier):
    """busy_client - connection k sends events (each named by its connection
    and number), echo and filter requests and flush events, in pieces, once
    every connection is ready; it gives back the replies it expected and
    those it got, in order."""
    frames, expected = [], []
    for i in range(requests):
        ev = event(500, bag={"props": [(3, 1, f"c{k}-{i}")]})
        frames.append(Frame(TASK_EVENT, encode_event(ev)).encode())
        if i % 40 == 20:
            frames.append(Frame(TASK_EVENT, encode_event(event(16509))).encode())  # a flush
        if i % 25 == 12:
            frames.append(Frame(TASK_RETURN_FILTER).encode())
            expected.append((TASK_RETURN_FILTER_RESULT, b""))
        if i % 10 == 9 or i == requests - 1:
            data = f"c{k}-{i}".encode()
            frames.append(Frame(TASK_ECHO, data).encode())
            expected.append((TASK_ECHO_RESULT, data))
    got = []
    with d.client(timeout=120) as c:
        barrier.wait(timeout=120)
        for at in range(0, len(frames), 7):
            c.send(b"".join(frames[at:at + 7]))
        for _ in expected:
            reply = c.receive()
            if reply is None:
                break
            got.append((reply.verb, reply.data if reply.verb == TASK_ECHO_RESULT else b""))
    return expected, got


def logged_events(logdir):
    """logged_events - {file name: [(connection, number)]} of the XML log's
    files, compressed or not, in each file's order."""
    out = {}
    for path in sorted(logdir.glob("Log*.xml*")):
        data = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
        out[path.name] = [(int(k), int(i)) for k, i in re.findall(rb'PROP_FILENAME="c(\d+)-(\d+)"', data)]
    return out


def test_dispatcher_many_busy_connections_at_once(tmp_path):
    # The connections are shared out among several dispatching threads that
    # report into the XML log side by side.  Each event is recorded exactly
    # once, in its connection's order; each connection's replies come in its
    # requests' order; and its last echo, answered, confirms that all of its
    # events are in the log.
    conns, requests = 20, 200
    d = Dispatcher(tmp_path, config=reporting_config(flush_rate=20))
    with d:
        barrier = threading.Barrier(conns)
        results, failures = {}, []

        def run(k):
            try:
                results[k] = busy_client(d, k, requests, barrier)
            except Exception as e:  # reported below, with the connection
                failures.append((k, repr(e)))
                barrier.abort()

        threads = [threading.Thread(target=run, args=(k,)) for k in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not failures, failures
        for k in range(conns):
            expected, got = results[k]
            assert got == expected, f"connection {k}: replies out of order or missing"

        # Every echo was answered: every event is in the log now.
        logged = logged_events(d.logdir)
        seen = [e for events in logged.values() for e in events]
        assert sorted(seen) == [(k, i) for k in range(conns) for i in range(requests)], \
            f"{len(seen)} records of {conns * requests} events, or some twice"
        for name, events in logged.items():
            for k in range(conns):
                mine = [i for kk, i in events if kk == k]
                assert mine == sorted(mine), f"{name}: connection {k}'s events out of order"
        assert d.stop() == 0
    for path in d.logdir.glob("Log*.xml"):
        assert xmllint_ok(path), path


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_dispatcher_slow_reader_does_not_block_or_spin(dispatcher):
    slow = FrameClient(dispatcher.port, timeout=60)
    try:
        big = Frame(TASK_ECHO, payload(1 << 20)).encode()
        for _ in range(12):
            slow.sock.sendall(big)  # more replies than the socket buffers hold
        time.sleep(0.5)
        with dispatcher.client() as other:
            assert other.echo(b"served").data == b"served"
        start = cpu_seconds(dispatcher.proc.pid)
        time.sleep(1.5)
        used = cpu_seconds(dispatcher.proc.pid) - start
        assert used < 0.75, f"dispatcher busy while waiting for a slow reader: {used}s"
        for _ in range(12):
            assert slow.receive().data == payload(1 << 20)
    finally:
        slow.close()


def test_dispatcher_sigterm_ends_cleanly(tmp_path):
    d = Dispatcher(tmp_path, channels=("ChannelRecorder.so",)).start()
    with d.client() as c:
        c.echo(b"x")
        assert d.stop() == 0
    assert "shutting down, on request" in d.messages()


def test_dispatcher_bounds_replies_a_peer_does_not_take(dispatcher):
    hog = FrameClient(dispatcher.port, timeout=60)
    try:
        big = Frame(TASK_ECHO, payload(1 << 20)).encode()
        for _ in range(40):  # 40 MiB of replies asked for, none read yet
            hog.sock.sendall(big)
        with dispatcher.client() as other:
            assert other.echo(b"served").data == b"served"
        time.sleep(1.0)
        hog.sock.settimeout(2.0)
        got = 0
        try:
            while True:
                reply = hog.receive()
                if reply is None:
                    break
                assert reply.data == payload(1 << 20)
                got += 1
        except socket.timeout:
            pass
        assert 10 <= got < 40, f"{got} replies kept for a peer that did not read"
    finally:
        hog.close()
