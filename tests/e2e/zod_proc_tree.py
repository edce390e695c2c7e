"""Helpers of the process-tree tests: a private installation tree with a
zazazed-table for the test relay program, an upstream http.server, and a
view of the relay's processes (watchdog, monitor, service children) found
through /proc by the tree's own TARVENS.  Everything started is stopped,
by process id, when the test ends."""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

from testlib import BUILD, free_port, wait_for, wait_port

RELAY = BUILD / "lib" / "zod" / "common" / "test" / "zod_proc_relay"
NAME = "zod_proc_relay"
BODY = b"relayed body\n" * 100


class Upstream:
    """Upstream - python3's threading http.server on a free port."""

    def __init__(self, root, port=None):
        self.dir = Path(root) / "www"
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "file").write_bytes(BODY)
        self.port = port or free_port()
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
             "--directory", str(self.dir), str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


class Tree:
    """Tree - one relay installation: table, environment, processes."""

    def __init__(self, root, upstream_port, lines=(), env=None):
        self.root = Path(root)
        self.port = free_port()
        etc = self.root / "usr" / "local" / "etc"
        etc.mkdir(parents=True, exist_ok=True)
        table = [f"{NAME}: bind-address 127.0.0.1 {self.port}",
                 f"{NAME}: relay-to 127.0.0.1 {upstream_port}", *lines]
        (etc / "zazazed-table").write_text("\n".join(table) + "\n")
        # Sanitizer reports of the daemon's processes (whose standard error
        # is /dev/null) land in files that the test reads at the end.
        self.reports = self.root / "sanitizer"
        self.env = {"TARVENS": str(self.root), "PATH": "/usr/bin:/bin",
                    "ASAN_OPTIONS": f"log_path={self.reports}",
                    "UBSAN_OPTIONS": f"log_path={self.reports}:print_stacktrace=1"}
        self.env.update(env or {})
        self.foreground = None

    def start(self, *args, timeout=30):
        """start - run the launcher in a session of its own; its result."""
        return subprocess.run([str(RELAY), *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout, start_new_session=True)

    def start_foreground(self, *args):
        self.foreground = subprocess.Popen([str(RELAY), *args], env=self.env,
                                           stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, start_new_session=True)
        return self.foreground

    def pids(self):
        """pids - {pid: (ppid, session)} of the live processes of this tree."""
        mark = f"TARVENS={self.root}".encode()
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            if fields[0] in ("Z", "X"):
                continue
            found[int(entry)] = (int(fields[1]), int(fields[3]))
        return found

    def roles(self):
        """roles - (watchdog or None, monitor or None, [children]).  The
        watchdog leads the session; in the foreground the launcher itself is
        the monitor."""
        procs = self.pids()
        watchdog = monitor = None
        if self.foreground is not None:
            if self.foreground.pid in procs:
                monitor = self.foreground.pid
        else:
            leaders = [p for p, (_, sid) in procs.items() if p == sid]
            watchdog = leaders[0] if leaders else None
            kids = [p for p, (pp, _) in procs.items() if watchdog and pp == watchdog]
            monitor = kids[0] if kids else None
        children = sorted(p for p, (pp, _) in procs.items() if monitor and pp == monitor)
        return watchdog, monitor, children

    def wait_children(self, count, timeout=15, exclude=()):
        """wait_children - until the monitor has count children, none of
        them in exclude; returns (watchdog, monitor, children)."""
        def ready():
            w, m, c = self.roles()
            if m and len(c) == count and not set(c) & set(exclude):
                return w, m, c
            return None
        return wait_for(ready, timeout, what=f"{count} service children")

    def threads(self, pid):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def quiescent(self, pid):
        """quiescent - every thread of pid sleeps: no worker is still
        finishing a served connection (a preempted one shows as running)."""
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
            states = []
            for tid in tasks:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            return False
        return all(state == "S" for state in states)

    def stop(self):
        """stop - kill every process of the tree, by id, until none is left."""
        if self.foreground is not None and self.foreground.poll() is None:
            self.foreground.kill()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            procs = self.pids()
            if not procs:
                break
            for pid in procs:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        if self.foreground is not None:
            self.foreground.wait(10)
            self.foreground.stderr.close()

    def sanitizer_reports(self):
        """sanitizer_reports - the text of every report the tree wrote."""
        return [p.read_text(errors="replace")
                for p in self.root.glob(self.reports.name + "*")]


def fetch(port, path="/file", timeout=10):
    """fetch - one HTTP/1.0 request through the relay; the whole answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        return read_all(s)


def read_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def body(answer):
    head, _, rest = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200"), head
    return rest
