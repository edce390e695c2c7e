"""Driver of test_fwall_daemon, run inside a private network namespace with
its own dnsmasq: starts fwalltestd daemons, connects from several loopback
source addresses and writes what it saw as JSON.

usage: fwall_daemon_driver.py <program> <work directory> <output file>"""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from testlib import read_line

PROG, WORK, OUT = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])

MAIN_TABLE = """\
fwalltestd: logging slf
fwalltestd: accept-count 2
fwalltestd: rev_dns 127.0.0.8-127.0.0.9
fwalltestd: use_name_logs on
fwalltestd: permit-hosts 127.0.0.0:255.255.0.0 -policy wide
fwalltestd: deny-hosts 127.0.0.2
fwalltestd: permit-hosts 127.0.0.3 -policy exact
fwalltestd: permit-hosts good.example.test -policy named
fwalltestd: deny-hosts *.example.test
fwalltestd: deny-hosts *
policy-wide: greeting wide
policy-exact: greeting {exact}
policy-named: greeting named
"""
SOURCES = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.7", "127.0.0.9", "127.1.0.1"]


def wait_for(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def ppid_of(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[2]), int(fields[3])  # ppid, pgrp, session


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            info = ppid_of(int(entry))
            if info and info[0] == pid:
                out.append(int(entry))
    return sorted(out)


def alive(pid):
    info = ppid_of(pid)
    if info is None:
        return False
    return "State:\tZ" not in Path(f"/proc/{pid}/status").read_text()


STARTED = []


class Daemon:
    """Daemon - one fwalltestd daemon in a tree of its own."""

    def __init__(self, name, table, port):
        self.tree = WORK / name
        (self.tree / "usr/local/etc").mkdir(parents=True, exist_ok=True)
        (self.tree / "var/run").mkdir(parents=True, exist_ok=True)
        self.table(table)
        self.port = port
        self.pidfile = self.tree / f"var/run/proxy.{port}.pid"
        env = dict(os.environ, TARVENS=str(self.tree))
        start = subprocess.run([PROG, "-daemon", str(port)], env=env, timeout=20,
                               capture_output=True, text=True)
        assert start.returncode == 0, start.stderr
        self.pid = wait_for(self.read_pid, what="pid file")
        STARTED.append(self)
        wait_for(lambda: len(children(self.pid)) >= 1, what="a listener")

    def read_pid(self):
        try:
            text = self.pidfile.read_text()
        except FileNotFoundError:
            return None
        return int(text) if text.endswith("\n") else None

    def table(self, text):
        path = self.tree / "usr/local/etc/zazazed-table"
        path.write_text(text)

    def stop(self):
        os.kill(self.pid, signal.SIGHUP)
        wait_for(lambda: not alive(self.pid), what="daemon to stop")

    def kill(self):
        """kill - after a failed step: end whatever of this daemon is left."""
        for pid in [self.pid] + children(self.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def connect(source, port):
    s = socket.socket()
    s.settimeout(15.0)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def fields(line):
    return dict(item.split("=", 1) for item in line.split())


def ask(source, port):
    with connect(source, port) as s:
        return fields(read_line(s))


def main_daemon(results):
    port = 2525
    d = Daemon("main", MAIN_TABLE.format(exact="exact"), port)
    info = ppid_of(d.pid)
    results["daemon_session"] = {"pgrp_is_pid": info[1] == d.pid, "session_is_pid": info[2] == d.pid,
                                 "driver_session": os.getsid(0) != d.pid}
    access = {}
    for source in SOURCES:
        with connect(source, port) as s:
            line = read_line(s)
            access[source] = line
    results["access"] = {k: {f: v for f, v in fields(line).items() if f != "pid"}
                         for k, line in access.items()}
    results["first_bytes"] = sorted({line.split("=")[0] for line in access.values()})

    listeners = wait_for(lambda: (lambda c: c if len(c) == 2 else None)(children(d.pid)),
                         what="two listeners")
    victim = listeners[0]
    os.kill(victim, signal.SIGKILL)
    respawned = wait_for(lambda: (lambda c: c if len(c) == 2 and victim not in c else None)
                         (children(d.pid)), what="a new listener")
    results["respawn"] = {"count": len(respawned), "victim_gone": victim not in respawned}
    results["after_respawn"] = ask("127.0.0.3", port)["greeting"]

    listeners = children(d.pid)
    d.stop()
    wait_for(lambda: not any(alive(p) for p in listeners), what="listeners to stop")
    results["stopped"] = {"pidfile_removed": not d.pidfile.exists()}
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        results["stopped"]["port_closed"] = False
    except OSError:
        results["stopped"]["port_closed"] = True


LIMIT_TABLE = """\
fwalltestd: logging slf
fwalltestd: child-limit 2
fwalltestd: permit-hosts 127.* -policy p
policy-p: greeting {greeting}
"""


def child_limit(results):
    port = 2526
    d = Daemon("limit", LIMIT_TABLE.format(greeting="limited"), port)
    c1, c2 = connect("127.0.0.3", port), connect("127.0.0.4", port)
    first = [fields(read_line(c))["greeting"] for c in (c1, c2)]
    c3 = connect("127.0.0.5", port)
    # The kernel queues the third connection; no serving process may answer
    # it while two are busy.
    waiting = not select.select([c3], [], [], 1.0)[0]
    c1.close()
    third = fields(read_line(c3))
    results["child_limit"] = {"first": first, "third_waited": waiting, "third": third["greeting"]}
    for c in (c2, c3):
        c.close()

    # One listener: a changed table is read before its next fork; a
    # malformed one is refused and the settings in force are kept until
    # it is mended.
    d.table(LIMIT_TABLE.format(greeting="second"))
    results["reload"] = ask("127.0.0.3", port)["greeting"]
    d.table(LIMIT_TABLE.format(greeting="third") + "fwalltestd: timeout abc\n")
    results["bad_reload"] = ask("127.0.0.3", port)["greeting"]
    d.table(LIMIT_TABLE.format(greeting="fourth"))
    results["mended_reload"] = ask("127.0.0.3", port)["greeting"]
    d.stop()


def serve_in_listener(results):
    port = 2527
    d = Daemon("single", "fwalltestd: logging none\nfwalltestd: child-limit 1\n"
                         "fwalltestd: permit-hosts * -policy p\npolicy-p: greeting single\n", port)
    listener = children(d.pid)[0]
    pids = [int(ask(src, port)["pid"]) for src in ("127.0.0.3", "127.0.0.4")]
    results["single"] = {"same_process": pids[0] == pids[1], "is_listener": pids[0] == listener}
    d.stop()


def identity(results):
    port = 2528
    d = Daemon("identity", "fwalltestd: logging none\nfwalltestd: userid nobody\n"
                           "fwalltestd: groupid nogroup\nfwalltestd: permit-hosts *\n", port)
    with connect("127.0.0.3", port) as s:
        served = int(fields(read_line(s))["pid"])
        status = Path(f"/proc/{served}/status").read_text()
    pick = lambda key: next(l.split(":", 1)[1].split() for l in status.splitlines() if l.startswith(key))
    results["identity"] = {"uid": pick("Uid"), "gid": pick("Gid"), "groups": pick("Groups")}
    d.stop()


def main():
    results = {}
    for step in (main_daemon, child_limit, serve_in_listener, identity):
        try:
            step(results)
        except Exception as e:  # reported to the test, which names the step
            results[step.__name__ + "_error"] = repr(e)
        finally:
            while STARTED:
                STARTED.pop().kill()
    OUT.write_text(json.dumps(results))


if __name__ == "__main__":
    main()
