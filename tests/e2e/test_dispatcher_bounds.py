"""The real eventdispatchd under abuse: frames that never complete, peers
that never read their replies, bursts of connections, and kill -9 right
after an event was confirmed.  Memory stays bounded and returns after the
connections close; no confirmed or second-old event is lost."""
import re
import signal
import socket
import subprocess

import pytest

from dispatcherlib import Dispatcher, event, reporting_config, sanitized, settle, xmllint_ok
from jox_frames import TASK_ECHO, Frame, FrameClient

MiB = 1 << 20


def payload(n):
    return bytes((i * 13 + 5) & 0xFF for i in range(n))


def closed_by_peer(sock, timeout=20.0):
    """closed_by_peer - read and discard until the server ends the connection."""
    sock.settimeout(timeout)
    try:
        while sock.recv(1 << 16):
            pass
    except ConnectionResetError:
        pass
    return True


def test_dispatcher_ends_frames_that_never_complete_and_gives_memory_back(tmp_path):
    # The frame time-out runs from each frame's first byte: it must outlast
    # sending all 64 frames and looking at the memory they hold together,
    # which on a busy machine takes far longer than a couple of seconds.
    d = Dispatcher(tmp_path, channels=("ChannelRecorder.so",), server_settings="FrameTimeoutSeconds=30\n")
    with d:
        base = d.rss()
        frame = Frame(TASK_ECHO, payload(MiB)).encode()
        socks = []
        try:
            for _ in range(64):  # each holds a frame one byte short of complete
                s = socket.create_connection(("127.0.0.1", d.port), timeout=20)
                s.sendall(frame[:-1])
                socks.append(s)
            if not sanitized():
                settle(lambda: d.rss() > base + 40 * MiB, what="partial frames held")
            with d.client() as good:  # others are served meanwhile
                assert good.echo(b"served").data == b"served"
            for s in socks:
                assert closed_by_peer(s, timeout=120)
        finally:
            for s in socks:
                s.close()
        if not sanitized():
            settle(lambda: d.rss() < base + 16 * MiB, what="memory given back")
        with d.client() as good:
            assert good.echo(b"after").data == b"after"


def test_dispatcher_caps_replies_of_all_slow_readers_together(tmp_path):
    d = Dispatcher(tmp_path, channels=("ChannelRecorder.so",), server_settings=f"ReplyLimitBytes={8 * MiB}\n")
    with d:
        base = d.rss()
        big = Frame(TASK_ECHO, payload(MiB)).encode()
        hogs = [FrameClient(d.port, timeout=60) for _ in range(6)]
        try:
            for hog in hogs:  # 84 MiB of replies asked for, none read
                for _ in range(14):
                    hog.sock.sendall(big)
            # The echo is answered after the hogs' frames read before it, which
            # on a busy machine takes longer than a plain client's wait.
            with d.client(timeout=120) as good:
                assert good.echo(b"served").data == b"served"
            settle(lambda: "bytes of replies unread" in d.messages(), what="slow readers closed")
            if not sanitized():
                assert d.rss() < base + 40 * MiB, (base, d.rss())
            # The readers that were closed see the end of their stream.
            ended = 0
            for hog in hogs:
                hog.sock.settimeout(3)
                try:
                    while hog.sock.recv(1 << 16):
                        pass
                    ended += 1
                except ConnectionResetError:
                    ended += 1
                except socket.timeout:
                    pass
            assert ended >= 1
        finally:
            for hog in hogs:
                hog.close()
        if not sanitized():
            settle(lambda: d.rss() < base + 16 * MiB, what="memory given back")


def test_dispatcher_listen_backlog_is_the_system_maximum(tmp_path):
    somaxconn = int(open("/proc/sys/net/core/somaxconn").read())
    with Dispatcher(tmp_path, channels=("ChannelRecorder.so",)) as d:
        out = subprocess.run(["ss", "-ltnH", f"sport = :{d.port}"], capture_output=True, text=True,
                             timeout=10).stdout.split()
        assert int(out[2]) == somaxconn, out  # a listening socket's Send-Q is its backlog


def records(path):
    return len(re.findall(rb"<(MANAGEMENT|SCAN) ", path.read_bytes()))


@pytest.mark.parametrize("confirm", ["echo", "held"])
def test_dispatcher_kill9_loses_no_confirmed_or_held_event(tmp_path, confirm):
    # FlushRate 20 and a one-minute idle flush: without the confirmation
    # rules the events would still be in the channel's memory.
    d = Dispatcher(tmp_path, config=reporting_config(flush_rate=20), idle=60)
    sent = 0
    for _ in range(3):  # a crash loop appends to the same half hour's file
        d.start()
        with d.client() as c:
            for i in range(5):
                c.send_event(event(500 + i))
            sent += 5
            if confirm == "echo":
                assert c.echo(b"confirm").data == b"confirm"
            else:
                settle(lambda: d.logs() and records(d.logs()[0]) == sent, timeout=10, what="held events written")
        d.stop(signal.SIGKILL)
        log = d.logs()[0]
        assert records(log) == sent
        assert xmllint_ok(log), log.read_bytes()
