"""Helpers of the log-daemon tests: an encoder of DaemonMsg records written
independently of the C++ header (Python's struct), and a tallyd runner that
always stops what it started."""
import os
import socket
import struct
import subprocess
from pathlib import Path

from testlib import BUILD, stop_process, wait_for

TALLYD = BUILD / "daemons" / "tallyd" / "tallyd"
RECORD_SIZE = 1616

# Numbers, counts and ports, then the texts at their offsets and widths.
_HEAD = struct.Struct("<IiiiiiIIIHHH2xI")
_TEXTS = [("acConnectionID", 48, 32), ("srcAddr", 88, 16), ("destAddr", 104, 16),
          ("eventSrc", 120, 41), ("user", 161, 21), ("operation", 182, 21),
          ("acVirusName", 203, 64), ("acEventPath", 267, 256), ("acPolicy", 523, 64)]


def record(eventType=18002, serviceType=3, date=86400 + 3723, priority=1029,
           byteCount=0xFFFFFFFF, iBytesIn=0xFFFFFFFF, iBytesOut=0xFFFFFFFF,
           srcPort=0, destPort=0, mappedDestPort=0, pid=4242, lineNum=0,
           protocol=0, eventInfo=b"", eventInfoSize=None, **texts):
    """record - one 1616-byte DaemonMsg; texts by field name, as bytes or str."""
    buf = bytearray(RECORD_SIZE)
    _HEAD.pack_into(buf, 0, RECORD_SIZE, 1, eventType, serviceType, date, priority,
                    byteCount, iBytesIn, iBytesOut, srcPort, destPort, mappedDestPort, pid)
    struct.pack_into("<ii", buf, 80, lineNum, protocol)
    for name, offset, width in _TEXTS:
        value = texts.pop(name, b"")
        if isinstance(value, str):
            value = value.encode()
        assert len(value) <= width
        buf[offset:offset + len(value)] = value
    assert not texts, f"unknown fields {texts}"
    if isinstance(eventInfo, str):
        eventInfo = eventInfo.encode()
    buf[592:592 + len(eventInfo)] = eventInfo
    size = len(eventInfo) if eventInfoSize is None else eventInfoSize
    struct.pack_into("<i" if size < 0 else "<I", buf, 588, size)
    return bytes(buf)


def decode(data):
    """decode - the fields of a received record as a dict (texts as bytes)."""
    assert len(data) == RECORD_SIZE
    names = ["iStructSize", "iVersion", "eventType", "serviceType", "date", "priority",
             "byteCount", "iBytesIn", "iBytesOut", "srcPort", "destPort",
             "mappedDestPort", "pid"]
    out = dict(zip(names, _HEAD.unpack_from(data, 0)))
    out["lineNum"], out["protocol"] = struct.unpack_from("<ii", data, 80)
    for name, offset, width in _TEXTS:
        out[name] = data[offset:offset + width].split(b"\0", 1)[0]
    out["eventInfoSize"] = struct.unpack_from("<I", data, 588)[0]
    out["eventInfo"] = data[592:592 + 1024].split(b"\0", 1)[0]
    return out


def send(path, *datagrams):
    """send - each datagram to the socket at path."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        for d in datagrams:
            s.sendto(d, str(path))


def lines(path):
    """lines - the lines of a CSV file, [] while it does not exist."""
    try:
        return Path(path).read_text(errors="replace").splitlines()
    except FileNotFoundError:
        return []


def wait_lines(path, count, timeout=10):
    """wait_lines - wait until path holds at least count lines; return them."""
    wait_for(lambda: len(lines(path)) >= count, timeout, what=f"{count} lines in {path}")
    return lines(path)


class Tallyd:
    """Tallyd - a tallyd in the foreground (-d) below a private directory."""

    def __init__(self, root, rules, extra=(), env=None):
        self.root = Path(root)
        self.socket = self.root / "tally"
        self.pidfile = self.root / "tally.pid"
        self.rules = self.root / "tally.conf"
        self.rules.write_text(rules)
        environment = dict(os.environ, TZ="UTC", TARVENS=str(self.root))
        environment.update(env or {})
        self.proc = subprocess.Popen(
            [str(TALLYD), "-d", "-f", str(self.rules), "-s", str(self.socket),
             "-p", str(self.pidfile), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
        wait_for(lambda: self.socket.exists() or self.proc.poll() is not None, 10,
                 what="tallyd's socket")
        assert self.proc.poll() is None, self.proc.stdout.read().decode()

    def send(self, *datagrams):
        send(self.socket, *datagrams)

    def stop(self):
        stop_process(self.proc)
        out = self.proc.stdout.read().decode(errors="replace")
        self.proc.stdout.close()
        # A clean stop exits 0 (and under the sanitizers, without findings).
        assert self.proc.returncode == 0, out
        return out

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def host_name():
    """host_name - the local host name as tallyd writes it."""
    return socket.gethostname().split(".")[0]
