#!/usr/bin/python3
"""fake_dispatcher - a stand-in event dispatcher for tests of the client.

Accepts TCP connections on loopback, checks every frame (identity, version,
source, kind, length, CRC, footer), decodes event archives, answers filter
and echo requests, and records what it got as JSON lines:

  {"kind": "connect", "conn": n}
  {"kind": "event", "conn": n, "event": {...decoded fields...}}
  {"kind": "filter_request", "conn": n}   {"kind": "echo", "conn": n, "size": n}
  {"kind": "damaged", "conn": n, "reason": "..."}   (the connection is then closed)
  {"kind": "closed", "conn": n}

Options:
  --port N           port to listen on (0: any free one)
  --port-file PATH   where to write the port once listening
  --record PATH      the JSON-lines record
  --filter S,A,ALWAYS,NEVER   the filter to answer (ids separated by ":");
                     given again, the n-th request gets the n-th (the last repeats)
  --filter-mode M    normal | silent (never answer) | bad-crc | bad-footer;
                     a comma-separated list applies per request like --filter
  --stop-reading     accept connections but never read from them

Standard library only; shares no code with the C++ side.
"""
import argparse
import json
import os
import signal
import socket
import socketserver
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jox_frames as jf  # noqa: E402


class Recorder:
    """Recorder - appends JSON lines under a lock, flushed at once."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", encoding="utf-8") if path else None

    def __call__(self, **entry):
        if self.out is None:
            return
        with self.lock:
            self.out.write(json.dumps(entry) + "\n")
            self.out.flush()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        with server.conn_lock:
            server.conn_count += 1
            conn = server.conn_count
        server.record(kind="connect", conn=conn)
        sock = self.request
        if server.opts.stop_reading:
            server.stop_event.wait()
            return
        try:
            while True:
                try:
                    frame = jf.read_frame(sock)
                except (jf.FrameError, ConnectionError) as exc:
                    server.record(kind="damaged", conn=conn, reason=str(exc))
                    return
                if frame is None:
                    server.record(kind="closed", conn=conn)
                    return
                self.dispatch(conn, frame)
        except OSError as exc:
            server.record(kind="closed", conn=conn, error=str(exc))

    def dispatch(self, conn, frame):
        server = self.server
        if frame.verb == jf.TASK_EVENT:
            try:
                ev = jf.decode_event(frame.data)
            except jf.ArchiveError as exc:
                server.record(kind="damaged", conn=conn, reason=f"archive: {exc}")
                return
            server.record(kind="event", conn=conn, event=ev)
        elif frame.verb == jf.TASK_RETURN_FILTER:
            with server.conn_lock:
                n = server.filter_requests
                server.filter_requests += 1
            server.record(kind="filter_request", conn=conn, n=n)
            modes = server.opts.filter_mode.split(",")
            mode = modes[min(n, len(modes) - 1)]
            if mode == "silent":
                return
            data = server.filter_bytes[min(n, len(server.filter_bytes) - 1)]
            reply = jf.Frame(jf.TASK_RETURN_FILTER_RESULT, data)
            if mode == "bad-crc":
                reply.crc ^= 0x5A5A
            if mode == "bad-footer":
                reply.footer = b"END JOX_APPLIANCX\0"
            wire = reply.encode()
            # in pieces, so that the client has to assemble the reply
            for i in range(0, len(wire), 7):
                self.request.sendall(wire[i:i + 7])
        elif frame.verb == jf.TASK_ECHO:
            server.record(kind="echo", conn=conn, size=len(frame.data))
            self.request.sendall(jf.Frame(jf.TASK_ECHO_RESULT, frame.data).encode())
        else:
            server.record(kind="unexpected", conn=conn, verb=frame.verb)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def parse_filter(text):
    sev, aud, always, never = (text.split(",") + ["", "", "", ""])[:4]
    ids = lambda s: [int(x) for x in s.split(":") if x]  # noqa: E731
    return jf.encode_filter(int(sev or 0), int(aud or 0), ids(always), ids(never))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--record")
    ap.add_argument("--filter", action="append")
    ap.add_argument("--filter-mode", default="normal")
    ap.add_argument("--stop-reading", action="store_true")
    opts = ap.parse_args(argv)

    server = Server(("127.0.0.1", opts.port), Handler)
    server.opts = opts
    server.record = Recorder(opts.record)
    server.conn_lock = threading.Lock()
    server.conn_count = 0
    server.stop_event = threading.Event()
    server.filter_requests = 0
    server.filter_bytes = [parse_filter(f) for f in (opts.filter or ["224,3,,"])]
    for mode in opts.filter_mode.split(","):
        if mode not in ("normal", "silent", "bad-crc", "bad-footer"):
            ap.error(f"unknown filter mode {mode}")

    def stop(*_):
        server.stop_event.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    port = server.server_address[1]
    if opts.port_file:
        tmp = opts.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, opts.port_file)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
