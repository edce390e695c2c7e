"""jox_frames - an independent codec of the event protocol, for tests.

Frames are a 40-byte header (identity "JOX_APPLIANCE", version, send time,
source type, request kind, CRC-32 and length of the data), the data, and the
18-byte footer "END JOX_APPLIANCE".  The data of an event or filter frame
are the archive encoding: little-endian 4-byte numbers, 8-bit texts as a
u32 byte count and the bytes, wide texts as a u32 byte count and 4-byte
characters, no tags and no padding.

Written from the protocol description with the standard library only
(struct, zlib); it shares no code with the C++ side, so that each checks
the other.  Decoders raise ArchiveError / FrameError on anything malformed.
"""
import socket
import struct
import time
import zlib

IDENTITY = b"JOX_APPLIANCE\0"
FOOTER = b"END JOX_APPLIANCE\0"
HEADER_FORMAT = "<14s2xiiiiIi"
HEADER_SIZE = struct.calcsize(HEADER_FORMAT)
FOOTER_SIZE = len(FOOTER)
MAX_DATA = 0x100000

TASK_ECHO = 1
TASK_ECHO_RESULT = 2
TASK_EVENT = 3
TASK_RETURN_FILTER = 4
TASK_RETURN_FILTER_RESULT = 5

TYPE_R140, TYPE_R620, TYPE_R930 = 1, 2, 3

ST_INT, ST_LONG, ST_STRING, ST_WSTRING, ST_UINT = 1, 2, 3, 4, 6

UNDECIDED, MANAGEMENT, SCAN, STATS = 0, 1, 2, 3

assert HEADER_SIZE == 40 and FOOTER_SIZE == 18


class ArchiveError(ValueError):
    """The archive bytes are short or malformed."""


class FrameError(ValueError):
    """A frame failed one of its checks."""


def crc32(data, start=0):
    """crc32 - the protocol's CRC: reflected 0xEDB88320 from `start`, no
    final inversion (zlib's CRC with both inversions undone)."""
    return zlib.crc32(data, start ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


# ---- archive -------------------------------------------------------------

class Writer:
    """Writer - builds archive bytes."""

    def __init__(self):
        self.buf = bytearray()

    def i32(self, v):
        self.buf += struct.pack("<i", v)
        return self

    def u32(self, v):
        self.buf += struct.pack("<I", v & 0xFFFFFFFF)
        return self

    def text(self, s):
        b = s.encode("latin-1") if isinstance(s, str) else bytes(s)
        self.u32(len(b))
        self.buf += b
        return self

    def wide(self, s):
        self.u32(4 * len(s))
        for ch in s:
            self.u32(ord(ch))
        return self

    def bytes(self):
        return bytes(self.buf)


class Reader:
    """Reader - takes archive bytes, refusing to read past the end."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or n > self.remaining():
            raise ArchiveError(f"need {n} bytes at {self.pos}, {self.remaining()} left")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def text(self):
        n = self.i32()
        if n < 1:
            return ""
        return self.take(n).decode("latin-1")

    def wide(self):
        n = self.u32()
        raw = self.take(n)
        return "".join(chr(c) for c in struct.unpack(f"<{n // 4}I", raw[: n - n % 4]))

    def count(self, unit):
        """count - a u32 count of items of at least `unit` bytes each."""
        n = self.u32()
        if n * unit > self.remaining():
            raise ArchiveError(f"count {n} cannot fit in {self.remaining()} bytes")
        return n


HOST_FIELDS = ("computer", "ip", "mac", "os_platform", "os_version")
SCAN_FIELDS = ("dat_version", "engine_version", "scan_rule", "scan_rule_type", "scanned_object", "user")


def encode_bag(w, name="Default Property Bag", props=(), version=1):
    """encode_bag - props: (type code, id, value) in any order; written by id."""
    w.i32(version).text(name).u32(len(props))
    for typ, pid, value in sorted(props, key=lambda p: p[1]):
        w.u32(typ).u32(pid)
        if typ in (ST_INT, ST_LONG):
            w.i32(value)
        elif typ == ST_UINT:
            w.u32(value)
        elif typ == ST_STRING:
            w.text(value)
        elif typ == ST_WSTRING:
            w.wide(value)
        else:
            raise ArchiveError(f"no encoding for type {typ}")


def decode_bag(r):
    version = r.i32()
    name = r.text()
    n = r.i32()
    props = []
    if n > 0:
        if n * 12 > r.remaining():
            raise ArchiveError(f"bag count {n} cannot fit")
        for _ in range(n):
            typ = r.i32()
            pid = r.u32()
            if typ in (ST_INT, ST_LONG):
                value = r.i32()
            elif typ == ST_UINT:
                value = r.u32()
            elif typ == ST_STRING:
                value = r.text()
            elif typ == ST_WSTRING:
                value = r.wide()
            else:
                raise ArchiveError(f"unknown value type {typ}")
            props.append((typ, pid, value))
    return {"version": version, "name": name, "props": props}


def _pairs(r):
    return [(r.text(), r.i32()) for _ in range(r.count(8))]


def _put_pairs(w, pairs):
    w.u32(len(pairs))
    for name, count in pairs:
        w.text(name).i32(count)


def decode_stats(r):
    st = {"domain": r.wide(), "protocol": r.u32()}
    for key in ("in_smtp", "out_smtp", "in_pop3", "out_pop3"):
        st[key] = {"total": r.i32(), "distribution": [r.i32() for _ in range(14)],
                   "attachment_size": r.i32(), "attachments": _pairs(r)}
    for key in ("in_ftp", "out_ftp"):
        st[key] = {"bytes": r.i32(), "transfers": r.i32(), "drops": r.i32(), "extensions": _pairs(r)}
    st["http"] = {"bytes": r.i32(), "gets": r.i32(), "extensions": _pairs(r)}
    return st


def encode_stats(w, st):
    w.wide(st.get("domain", "")).u32(st.get("protocol", 0))
    for key in ("in_smtp", "out_smtp", "in_pop3", "out_pop3"):
        m = st.get(key, {})
        w.i32(m.get("total", 0))
        dist = list(m.get("distribution", [0] * 14))
        for v in dist + [0] * (14 - len(dist)):
            w.i32(v)
        w.i32(m.get("attachment_size", 0))
        _put_pairs(w, m.get("attachments", []))
    for key in ("in_ftp", "out_ftp"):
        f = st.get(key, {})
        w.i32(f.get("bytes", 0)).i32(f.get("transfers", 0)).i32(f.get("drops", 0))
        _put_pairs(w, f.get("extensions", []))
    h = st.get("http", {})
    w.i32(h.get("bytes", 0)).i32(h.get("gets", 0))
    _put_pairs(w, h.get("extensions", []))


def encode_event(ev):
    """encode_event - archive bytes of an event given as a dict (see decode_event)."""
    w = Writer()
    w.i32(ev.get("struct_version", 0)).i32(ev["id"]).i32(ev.get("audience", 0))
    for f in HOST_FIELDS:
        w.wide(ev.get(f, ""))
    w.i32(ev.get("tm_local", 0)).i32(ev.get("tm_gmt", 0))
    w.wide(ev.get("subsystem", "")).wide(ev.get("subsystem_version", ""))
    w.u32(ev.get("severity", 0))
    bag = ev.get("bag", {})
    encode_bag(w, bag.get("name", "Default Property Bag"), bag.get("props", []), bag.get("version", 1))
    disc = ev.get("discriminant", UNDECIDED)
    w.i32(disc)
    if disc == MANAGEMENT:
        w.i32(ev.get("reason", 0))
    elif disc == SCAN:
        scan = ev.get("scan", {})
        for f in SCAN_FIELDS:
            w.wide(scan.get(f, ""))
        w.i32(scan.get("action", 0))
    elif disc == STATS:
        encode_stats(w, ev.get("stats", {}))
    return w.bytes()


def decode_event(data, exact=True):
    """decode_event - a dict of the event's fields; with `exact`, bytes left
    over after the event are an error."""
    r = Reader(data)
    ev = {"struct_version": r.i32(), "id": r.i32(), "audience": r.i32()}
    for f in HOST_FIELDS:
        ev[f] = r.wide()
    ev["tm_local"] = r.i32()
    ev["tm_gmt"] = r.i32()
    ev["subsystem"] = r.wide()
    ev["subsystem_version"] = r.wide()
    ev["severity"] = r.u32()
    ev["bag"] = decode_bag(r)
    disc = ev["discriminant"] = r.i32()
    if disc == MANAGEMENT:
        ev["reason"] = r.i32()
    elif disc == SCAN:
        ev["scan"] = {f: r.wide() for f in SCAN_FIELDS}
        ev["scan"]["action"] = r.i32()
    elif disc == STATS:
        ev["stats"] = decode_stats(r)
    if exact and r.remaining():
        raise ArchiveError(f"{r.remaining()} bytes after the event")
    return ev


def props_by_id(ev):
    """props_by_id - {id: value} of an event's bag."""
    return {pid: value for _typ, pid, value in ev["bag"]["props"]}


def encode_filter(severity=0, audience=0, always=(), never=()):
    w = Writer().u32(severity).u32(audience)
    for ids in (always, never):
        w.u32(len(ids))
        for i in ids:
            w.i32(i)
    return w.bytes()


def decode_filter(data):
    r = Reader(data)
    f = {"severity": r.u32(), "audience": r.u32()}
    f["always"] = [r.i32() for _ in range(r.count(4))]
    f["never"] = [r.i32() for _ in range(r.count(4))]
    if r.remaining():
        raise ArchiveError(f"{r.remaining()} bytes after the filter")
    return f


# ---- frames --------------------------------------------------------------

class Frame:
    """Frame - one received or built frame."""

    def __init__(self, verb, data=b"", version=1, source=TYPE_R620, timestamp=None, crc=None, identity=IDENTITY,
                 footer=FOOTER):
        self.verb = verb
        self.data = bytes(data)
        self.version = version
        self.source = source
        self.timestamp = int(time.time()) if timestamp is None else timestamp
        self.crc = crc32(self.data) if crc is None else crc
        self.identity = identity
        self.footer = footer

    def header(self, size=None):
        return struct.pack(HEADER_FORMAT, self.identity, self.version, self.timestamp, self.source, self.verb,
                           self.crc, len(self.data) if size is None else size)

    def encode(self):
        return self.header() + self.data + self.footer

    def __repr__(self):
        return f"Frame(verb={self.verb}, size={len(self.data)}, crc={self.crc:#x})"


def parse_header(raw):
    """parse_header - the header's fields; FrameError when a check fails."""
    if len(raw) != HEADER_SIZE:
        raise FrameError("short header")
    identity, version, ts, source, verb, crc, size = struct.unpack(HEADER_FORMAT, raw)
    if identity[:13] != IDENTITY[:13]:
        raise FrameError(f"identity {identity!r}")
    if version > 1:
        raise FrameError(f"version {version}")
    if source not in (TYPE_R140, TYPE_R620, TYPE_R930):
        raise FrameError(f"source type {source}")
    if not TASK_ECHO <= verb <= TASK_RETURN_FILTER_RESULT:
        raise FrameError(f"request kind {verb}")
    if not 0 <= size <= MAX_DATA:
        raise FrameError(f"length {size}")
    return {"version": version, "timestamp": ts, "source": source, "verb": verb, "crc": crc, "size": size}


def recv_exact(sock, n):
    """recv_exact - n bytes, or None at end of stream."""
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


def read_frame(sock):
    """read_frame - the next whole frame from a socket with every check
    (header, CRC, footer); None at a clean end of stream between frames."""
    raw = recv_exact(sock, HEADER_SIZE)
    if raw is None:
        return None
    h = parse_header(raw)
    data = recv_exact(sock, h["size"]) if h["size"] else b""
    if data is None:
        raise FrameError("stream ended inside the data")
    footer = recv_exact(sock, FOOTER_SIZE)
    if footer is None:
        raise FrameError("stream ended inside the footer")
    if footer[:17] != FOOTER[:17]:
        raise FrameError(f"footer {footer!r}")
    if crc32(data) != h["crc"]:
        raise FrameError(f"CRC {h['crc']:#x} stated, {crc32(data):#x} computed")
    return Frame(h["verb"], data, h["version"], h["source"], h["timestamp"], h["crc"])


class FrameClient:
    """FrameClient - a client of the dispatcher's side of the protocol."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def send(self, frame):
        self.sock.sendall(frame.encode() if isinstance(frame, Frame) else frame)

    def send_event(self, ev):
        self.send(Frame(TASK_EVENT, encode_event(ev)))

    def receive(self):
        return read_frame(self.sock)

    def request_filter(self):
        self.send(Frame(TASK_RETURN_FILTER))
        reply = self.receive()
        if reply is None or reply.verb != TASK_RETURN_FILTER_RESULT:
            raise FrameError(f"no filter reply: {reply!r}")
        return decode_filter(reply.data)

    def echo(self, data):
        self.send(Frame(TASK_ECHO, data))
        return self.receive()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
