"""Helpers of the FTP proxy's end-to-end tests.

enter_private_network() moves the test process (and every program it
starts) into a network namespace of its own with lo up and the client
addresses 10.9.0.2 and 10.9.0.3 on it: the proxy refuses loopback sources,
and the namespace keeps port 21 and the tests' ports apart.  FtpServer runs
pyftpdlib over a directory; Relay runs ftprelay on a private installation
tree with a table of the test's lines.  Each is stopped by whoever
started it.  The fixtures `server` (pyftpdlib over the module's own `served`
directory) and `relays` (a factory of relays, each closed at the test's
end) are shared by the test modules that import them."""
import ftplib
import select
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from testlib import BUILD, EICAR, PEERS, free_port, wait_for, wait_port
from webrelaylib import CLIENT, DAT, OTHER_CLIENT, QUENDA_DIR, proxy_env, stop, stop_proxy
from webrelaylib import enter_private_network as _enter_private_network

FTPRELAY = BUILD / "proxies" / "ftp-zod" / "ftprelay"
USER, PASSWORD = "anna", "s3cret"

# A sanitizer-built proxy moves data far slower; its runs use smaller files.
SANITIZED = FTPRELAY.exists() and b"__asan_init" in FTPRELAY.read_bytes()
BIG = (4 if SANITIZED else 50) * 1024 * 1024

BASE_TABLE = [
    f"ftprelay: permit-hosts {CLIENT} {OTHER_CLIENT}",
    "ftprelay: permit-proxy ftprelay",
    "ftprelay: permit-destination *",
    "ftprelay: permit-ports *",
    "ftprelay: timeout 30",
]
# Transfers scanned by the engine stand-in with the project's signatures.
SCAN_TABLE = [
    "ftprelay: scanning-agent default",
    "ftprelay: agent-type local",
    "ftprelay: badcontent-handling reject",
    "ftprelay: scan-files comp-standard",
    "ftprelay: max-scan-mem 51200",
    "ftprelay: tmp-directory /tmp",
    "ftprelay: content-ftpchk retr stor",
]


def enter_private_network():
    """enter_private_network - the shared private network, once ftprelay is
    built."""
    return _enter_private_network(FTPRELAY)


class FtpServer:
    """FtpServer - pyftpdlib on 127.0.0.1 serving directory, one user."""

    def __init__(self, directory, port=None):
        self.port = port or free_port()
        self.dir = Path(directory)
        self.proc = subprocess.Popen(["/usr/bin/python3", str(PEERS / "pyftpd.py"), "-i", "127.0.0.1", "-p", str(self.port),
                                      "-d", str(directory), "-w", "-u", USER, "-P", PASSWORD],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def close(self):
        stop(self.proc)


class Relay:
    """Relay - ftprelay on a private tree with the test's lines before
    BASE_TABLE (an earlier line wins)."""

    def __init__(self, root, lines=(), expect_start=True, foreground=True, scan=False):
        self.root = Path(root)
        etc = self.root / "usr" / "local" / "etc"
        etc.mkdir(parents=True, exist_ok=True)
        (self.root / "var" / "run").mkdir(parents=True, exist_ok=True)
        (self.root / "tmp").mkdir(exist_ok=True)
        if scan and not (etc / "dat").exists():
            shutil.copytree(DAT, etc / "dat")
        self.port = free_port()
        table = [f"ftprelay: bind-port {self.port}"] + list(lines) + BASE_TABLE + (SCAN_TABLE if scan else [])
        (etc / "zazazed-table").write_text("\n".join(table) + "\n")
        env = proxy_env(self.root)
        self.log = open(self.root / "ftprelay.err", "w+")
        # "-debug 1" keeps the proxy in the foreground, in a process group of
        # its own that close() ends whole; without it the launcher reports
        # how start-up went and exits.
        args = ["-debug", "1"] if foreground else []
        self.proc = subprocess.Popen([str(FTPRELAY), *args], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        if expect_start:
            wait_port(self.port)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        """close - stop the proxy; sanitizer reports in its output fail."""
        stop_proxy(self.proc, self.log)


def client(relay, source=CLIENT, timeout=20):
    """client - an ftplib client connected to the relay from source."""
    ftp = ftplib.FTP(timeout=timeout)
    ftp.connect("127.0.0.1", relay.port, source_address=(source, 0))
    return ftp


def login(ftp, server):
    """login - USER user@127.0.0.1 port, PASS; both replies."""
    r1 = ftp.sendcmd(f"USER {USER}@127.0.0.1 {server.port}")
    r2 = ftp.sendcmd(f"PASS {PASSWORD}")
    return r1, r2


def wait_closed(sock, timeout=20):
    """wait_closed - read from sock until the peer closes; the bytes read."""
    sock.settimeout(timeout)
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk
    raise AssertionError("the relay did not close the connection")


class FakeServer:
    """FakeServer - a scripted FTP server for what real servers will not
    do on demand: replies cut across segments, data sent slowly, a chosen
    completion reply.  It answers PASV, and PORT by connecting at once;
    with port_reply_wait it answers PORT only when that connection is made
    and that many seconds have passed with no further command, and a command
    that comes meanwhile is answered first (as pyftpdlib does), its name
    kept in overtaken.  RETR sends data; every command is recorded."""

    def __init__(self, data=b"fake data", split_227=False, slow_chunks=0, chunk_pause=0.0, completion=b"226 done",
                 port_reply_wait=0.0):
        self.data, self.split_227 = data, split_227
        self.slow_chunks, self.chunk_pause, self.completion = slow_chunks, chunk_pause, completion
        self.port_reply_wait = port_reply_wait
        self.commands, self.overtaken = [], []
        self.active = None
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.dsock = socket.socket()
        self.dsock.bind(("127.0.0.1", 0))
        self.dsock.listen(1)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.lsock.accept()
        except OSError:
            return
        dport = self.dsock.getsockname()[1]
        buf = [b""]

        def next_line(wait=None):
            """next_line - the next command line; None when wait seconds
            passed without one, b"" at the end."""
            while b"\n" not in buf[0]:
                if wait is not None and not select.select([conn], [], [], wait)[0]:
                    return None
                chunk = conn.recv(4096)
                if not chunk:
                    return b""
                buf[0] += chunk
            line, buf[0] = buf[0].split(b"\n", 1)
            return line + b"\n"

        conn.sendall(b"220 fake\r\n")
        held = None  # a PORT reply not sent yet
        while True:
            line = next_line(self.port_reply_wait if held else None)
            if line is None:
                conn.sendall(held)
                held = None
                continue
            if not line:
                break
            self.commands.append(line.strip().decode("latin-1"))
            if held:
                self.overtaken.append(line.split()[0].decode("latin-1").upper() if line.split() else "")
            word = line.split()[0].upper() if line.split() else b""
            if word == b"USER":
                conn.sendall(b"331 pw\r\n")
            elif word == b"PASS":
                conn.sendall(b"230 in\r\n")
            elif word == b"SYST":
                conn.sendall(b"215 UNIX Type: L8\r\n")
            elif word == b"PASV":
                reply = f"227 Entering Passive Mode (127,0,0,1,{dport >> 8},{dport & 255}).\r\n".encode()
                if self.split_227:
                    conn.sendall(reply[:30])
                    time.sleep(0.3)
                    conn.sendall(reply[30:])
                else:
                    conn.sendall(reply)
            elif word == b"PORT":
                h = [int(x) for x in line.split()[1].split(b",")]
                if self.active:
                    self.active.close()
                self.active = socket.create_connection((".".join(map(str, h[:4])), h[4] * 256 + h[5]))
                reply = b"200 PORT connected.\r\n"
                if self.port_reply_wait:
                    held = reply
                else:
                    conn.sendall(reply)
                continue
            elif word == b"RETR":
                conn.sendall(b"150 data\r\n")
                if self.active:
                    d, self.active = self.active, None
                else:
                    d, _ = self.dsock.accept()
                if self.slow_chunks:
                    step = max(1, len(self.data) // self.slow_chunks)
                    for i in range(0, len(self.data), step):
                        d.sendall(self.data[i:i + step])
                        time.sleep(self.chunk_pause)
                else:
                    d.sendall(self.data)
                d.close()
                conn.sendall(self.completion + b"\r\n")
            elif word == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                break
            elif word == b"PWD":
                conn.sendall(b'257 "/" is the current directory.\r\n')
            else:
                conn.sendall(b"200 ok\r\n")
            if held:
                conn.sendall(held)
                held = None
        conn.close()

    def close(self):
        self.lsock.close()
        self.dsock.close()


__all__ = ["EICAR", "FakeServer", "QUENDA_DIR", "SCAN_TABLE", "BIG", "CLIENT", "FTPRELAY", "FtpServer", "OTHER_CLIENT", "PASSWORD", "Relay", "SANITIZED", "USER",
           "client", "enter_private_network", "login", "stop", "wait_closed", "wait_for"]


@pytest.fixture(scope="module")
def server(served):
    """server - pyftpdlib over the importing module's `served` directory."""
    s = FtpServer(served)
    yield s
    s.close()


@pytest.fixture
def relays(tmp_path):
    """relays - make(lines, **kw) starts a relay on a tree of its own; all
    are closed when the test ends."""
    started = []

    def make(lines=(), **kw):
        r = Relay(tmp_path / f"root{len(started)}", lines, **kw)
        started.append(r)
        return r

    yield make
    for r in started:
        r.close()
