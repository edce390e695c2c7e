#!/usr/bin/python3
"""cvp_server - a CVP scanning server for the tests (standard library only).

It speaks the CVP records of the control connection: a request (command 1)
is answered with a response (command 2) that names a data-send channel and,
unless told otherwise, a data-return channel, both on the control
connection's own address; the object arrives on the data-send channel until
that connection closes; it is scanned with clamscan and the project's
signatures; the result (command 3) goes back on the control connection, and
content goes back on the data-return channel as the request's return-content
mode asks.  A drop request (command 4) abandons the request it names.

Repair is emulated the way the engine stand-in does it: when the repairable
test marker is all that was found and the request asks for repair
(alteration mode 2), every marker is overwritten by a text of the same
length; the repaired object must then scan clean.

What it did goes to --log as JSON lines (request, drop, data, result,
stalled), so that tests can check what the client sent.  Options make it
misbehave on purpose: --trickle sends its records one byte at a time,
--stall never answers the result, --status answers every request with that
status, --no-return offers no data-return channel, --data-addr names another
address for the data channels, --corrupt-result sends a result whose text
length runs past its record, --stall-return answers a repaired result at
once, in the same write as the response and without scanning, then holds the
data-return channel open without sending anything: once its request is
answered the client has nothing left to wait for but that channel, however
slow the machine is.

    cvp_server.py --dat DIR [--host H] [--port N] [--port-file F] [--log F]
                  [--trickle] [--stall] [--status N] [--no-return]
                  [--data-addr A] [--clamscan PATH] [--corrupt-result]
                  [--stall-return]
"""
import argparse
import json
import os
import select
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

VERSION = 2
CMD_REQUEST, CMD_RESPONSE, CMD_RESULT, CMD_DROP = 1, 2, 3, 4
HEADER = struct.Struct(">IHH")
REQUEST = struct.Struct(">IHHIHHHHIIHHI")         # 36 bytes, the name follows
RESPONSE = struct.Struct(">IHHIHHIIHH")            # 28 bytes
RESULT = struct.Struct(">IHHIHHHH")                # 20 bytes, the text follows
DROP = struct.Struct(">IHHI")                      # 12 bytes
MAX_RECORD = 8192
ACCEPT_TIMEOUT = 30.0

REPAIRABLE = b"QUENDA-TEST-REPAIRABLE-MARKER-V1"
REPAIRED = b"QUENDA-TEST-MARKER-WAS-REPAIRED!"
REPAIRABLE_NAME = "Quenda.Test.Repairable"
assert len(REPAIRABLE) == len(REPAIRED)


class Closed(Exception):
    """The peer ended the connection, or sent something out of step."""


def recv_exact(sock, n):
    """recv_exact - n bytes, or Closed."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Closed()
        data += chunk
    return data


def read_record(sock):
    """read_record - one whole record (its bytes), or Closed."""
    head = recv_exact(sock, 4)
    (length,) = struct.unpack(">I", head)
    if length < HEADER.size or length > MAX_RECORD:
        raise Closed()
    return head + recv_exact(sock, length - 4)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, options):
        self.options = options
        self.log_lock = threading.Lock()
        super().__init__(address, Handler)

    def log(self, **entry):
        """log - one JSON line in the log file."""
        if not self.options.log:
            return
        with self.log_lock, open(self.options.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.opts = self.server.options
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, sock, data):
        """send - a record at once, or one byte at a time with --trickle."""
        if not self.opts.trickle:
            sock.sendall(data)
            return
        for i in range(len(data)):
            sock.sendall(data[i:i + 1])
            time.sleep(0.001)

    def handle(self):
        try:
            while True:
                record = read_record(self.request)
                _, _, command = HEADER.unpack_from(record)
                if command == CMD_REQUEST:
                    self.serve_request(record)
                elif command == CMD_DROP and len(record) >= DROP.size:
                    self.server.log(event="drop", id=DROP.unpack_from(record)[3], bytes=len(record))
                else:
                    self.server.log(event="unexpected", command=command)
                    return
        except (Closed, OSError):
            return

    def serve_request(self, record):
        if len(record) < REQUEST.size:
            raise Closed()
        (_, _, _, rid, alteration, file_type, return_content, name_length,
         source, dest, _, _, protocol) = REQUEST.unpack_from(record)
        if name_length > len(record) - REQUEST.size:
            raise Closed()
        name = record[REQUEST.size:REQUEST.size + name_length].rstrip(b"\0").decode("latin-1")
        self.server.log(event="request", id=rid, bytes=len(record), alteration=alteration,
                        file_type=file_type, return_content=return_content, name=name,
                        name_length=name_length, source=socket.inet_ntoa(struct.pack(">I", source)),
                        dest=socket.inet_ntoa(struct.pack(">I", dest)), protocol=protocol)
        if self.opts.status is not None and self.opts.status != 0:
            self.send(self.request, RESPONSE.pack(RESPONSE.size, VERSION, CMD_RESPONSE, rid,
                                                  self.opts.status, 0, 0, 0, 0, 0))
            return

        local = self.request.getsockname()[0]
        peer = self.request.getpeername()[0]
        named = self.opts.data_addr or local
        listeners = []
        try:
            data_in = self.listener(local)
            listeners.append(data_in)
            data_out = None
            if not self.opts.no_return:
                data_out = self.listener(local)
                listeners.append(data_out)
            addr = struct.unpack(">I", socket.inet_aton(named))[0]
            response = RESPONSE.pack(RESPONSE.size, VERSION, CMD_RESPONSE, rid, 0, 0, addr, addr,
                                     data_in.getsockname()[1], data_out.getsockname()[1] if data_out else 0)
            if self.opts.stall_return:
                text = b"repaired"
                response += RESULT.pack(RESULT.size + len(text), VERSION, CMD_RESULT, rid, 1, 1, len(text), 0) + text
                self.server.log(event="result", id=rid, status=1, modified=1, text=text.decode())
            self.send(self.request, response)
            send_conn = self.accept_from(data_in, peer)
            return_conn = self.accept_from(data_out, peer) if data_out else None
        finally:
            for listener in listeners:
                listener.close()
        if send_conn is None:
            self.server.log(event="abandoned", id=rid)
            raise Closed()
        content = self.receive_object(send_conn, rid)
        send_conn.close()
        if content is None:
            if return_conn:
                return_conn.close()
            return
        self.server.log(event="data", id=rid, bytes=len(content))
        if self.opts.stall:
            self.server.log(event="stalled", id=rid)
            if return_conn:
                return_conn.close()
            return  # the handler goes on reading the control connection
        if self.opts.stall_return:
            self.server.log(event="stalled-return", id=rid)
            if return_conn:
                threading.Thread(target=self.hold, args=(return_conn,), daemon=True).start()
            return
        status, modified, text, returned = self.scan(content, alteration)
        text_length = len(text) + 100 if self.opts.corrupt_result else len(text)
        # Logged first: a client that has read the result may end, and its
        # test read this log, before this thread runs again.
        self.server.log(event="result", id=rid, status=status, modified=modified,
                        text=text.decode("latin-1"))
        self.send(self.request, RESULT.pack(RESULT.size + len(text), VERSION, CMD_RESULT, rid,
                                            modified, status, text_length, 0) + text)
        if return_conn:
            give = (return_content == 1 or return_content > 3
                    or (return_content == 2 and status == 1)
                    or (return_content == 3 and modified == 1))
            threading.Thread(target=self.give_back, args=(return_conn, returned if give else b""),
                             daemon=True).start()

    def listener(self, host):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((host, 0))
        s.listen(1)
        return s

    def accept_from(self, listener, peer):
        """accept_from - the first connection from the control peer; None
        when none comes in time or the control connection ends."""
        deadline = time.monotonic() + ACCEPT_TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([listener, self.request], [], [], 0.5)
            if self.request in ready and listener not in ready:
                return None  # a drop or the end of the control connection
            if listener in ready:
                conn, (host, _) = listener.accept()
                if host == peer:
                    return conn
                conn.close()  # only the client that asked may connect
        return None

    def receive_object(self, conn, rid):
        """receive_object - the object up to the end of the data-send
        connection; None when the request was dropped meanwhile."""
        chunks = []
        while True:
            ready, _, _ = select.select([conn, self.request], [], [], 60)
            if not ready:
                return None
            if self.request in ready:
                record = read_record(self.request)
                _, _, command = HEADER.unpack_from(record)
                if command == CMD_DROP:
                    self.server.log(event="drop", id=DROP.unpack_from(record)[3], bytes=len(record))
                    return None
                raise Closed()
            chunk = conn.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)

    def clamscan(self, path):
        """clamscan - the names found in path, or None when it failed."""
        p = subprocess.run([self.opts.clamscan, "--no-summary", "--allmatch", "--scan-mail=no",
                            "-d", self.opts.dat, path],
                           capture_output=True, text=True, timeout=120)
        if p.returncode not in (0, 1):
            return None
        names = []
        for line in p.stdout.splitlines():
            if line.endswith(" FOUND"):
                found = line[:-len(" FOUND")].rsplit(": ", 1)[-1]
                names.append(found.removesuffix(".UNOFFICIAL"))
        return names

    def scan(self, content, alteration):
        """scan - (status, file modification status, report, content to
        return) for the object."""
        with tempfile.TemporaryDirectory(prefix="cvp-") as d:
            path = os.path.join(d, "object")
            with open(path, "wb") as f:
                f.write(content)
            found = self.clamscan(path)
            if found is None:
                return 0, 0, b"scan failed", b""
            if not found:
                return 1, 0, b"clean", content
            if alteration == 2 and all(n.startswith(REPAIRABLE_NAME) for n in found):
                repaired = content.replace(REPAIRABLE, REPAIRED)
                with open(path, "wb") as f:
                    f.write(repaired)
                if repaired != content and self.clamscan(path) == []:
                    return 1, 1, ("repaired: " + found[0]).encode(), repaired
            return 0, 0, ("infected: " + " ".join(found)).encode(), b""

    def hold(self, conn):
        """hold - keep a data-return channel open, silent, until the client
        closes it (or a minute passes)."""
        try:
            select.select([conn], [], [], 60)
        finally:
            conn.close()

    def give_back(self, conn, data):
        try:
            conn.sendall(data)
        except OSError:
            pass  # the client did not want it
        finally:
            conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dat", required=True, help="signature directory for clamscan")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--log")
    ap.add_argument("--trickle", action="store_true")
    ap.add_argument("--stall", action="store_true")
    ap.add_argument("--status", type=int)
    ap.add_argument("--no-return", action="store_true")
    ap.add_argument("--data-addr")
    ap.add_argument("--clamscan", default="clamscan")
    ap.add_argument("--corrupt-result", action="store_true")
    ap.add_argument("--stall-return", action="store_true")
    opts = ap.parse_args()
    server = Server((opts.host, opts.port), opts)
    if opts.port_file:
        tmp = opts.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(tmp, opts.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
