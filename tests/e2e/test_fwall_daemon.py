"""The mail-side programs' start-up, access checks and listening daemon.

fwalltestd is a small daemon over the firewall-support library: for each
connection it checks the source, selects the policy, logs one record and
answers one line.  Inside a private network namespace with dnsmasq for the
names (confirmed, unconfirmed and exempt reverse look-ups), the driver
connects from several loopback addresses and exercises the listener pool,
"child-limit", reloads, SIGHUP and the identity switch; the records reach a
log-daemon socket below the test's tree.  Start-up refusals need no DNS and
run directly."""
import json
import os
import signal
import select
import shutil
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from tallylib import decode
from testlib import (BUILD, SOURCE, dns_namespace_available, free_port, processes_on, read_line,
                     run_in_dns_namespace, wait_for)

PROG = BUILD / "lib/fwall/test/fwalltestd"
DRIVER = SOURCE / "tests/e2e/fwall_daemon_driver.py"

DNSMASQ = [
    "--host-record=good.example.test,127.0.0.4",
    "--ptr-record=5.0.0.127.in-addr.arpa,fake.example.test",
    "--address=/fake.example.test/127.0.0.6",
    "--host-record=other.example.test,127.0.0.7",
    "--host-record=nine.example.test,127.0.0.9",
    "--host-record=www.example.com,127.0.0.1",
    "--local=/test/", "--local=/in-addr.arpa/",
]

pytestmark = pytest.mark.skipif(not PROG.exists(), reason=f"not built: {PROG}")


@pytest.fixture(scope="module")
def run():
    if not dns_namespace_available():
        pytest.skip("needs root, unshare and dnsmasq")
    tmp = Path(tempfile.mkdtemp(prefix="fwall_daemon_"))
    try:
        # One log daemon socket per tree that logs records; it reads as
        # records come, since a full socket makes the senders wait.
        tallies = {}
        for name in ("main", "limit"):
            (tmp / name / "var/run").mkdir(parents=True)
            tallies[name] = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            tallies[name].bind(str(tmp / name / "var/run/tally"))
        records, running = {name: [] for name in tallies}, [True]

        def receive():
            while running[0]:
                ready, _, _ = select.select(list(tallies.values()), [], [], 0.2)
                for name, sock in tallies.items():
                    if sock in ready:
                        records[name].append(decode(sock.recv(4096)))
        reader = threading.Thread(target=receive)
        reader.start()
        try:
            out = tmp / "results.json"
            done = run_in_dns_namespace(tmp, DNSMASQ, [f"/usr/bin/python3 {DRIVER} {PROG} {tmp} {out}"],
                                        timeout=180)
        finally:
            running[0] = False
            reader.join()
            for sock in tallies.values():
                sock.close()
        assert done.returncode == 0, done.stdout + done.stderr
        results = json.loads(out.read_text())
        results["records"] = records
        return results
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def no_errors(results):
    return {k: v for k, v in results.items() if k.endswith("_error")}


def test_driver_steps_ran(run):
    assert no_errors(run) == {}


@pytest.mark.parametrize("source,result,policy,name,greeting", [
    ("127.0.0.2", "2", "-", "unknown", "-"),               # exact deny beats the masked permit above it
    ("127.0.0.3", "0", "policy-exact", "unknown", "exact"),  # no PTR record: "unknown"
    ("127.0.0.4", "0", "policy-named", "good.example.test", "named"),
    ("127.0.0.5", "0", "policy-wide", "unknown", "wide"),   # PTR not confirmed by its A record
    ("127.0.0.7", "2", "-", "other.example.test", "-"),     # *.example.test (2) beats the mask (3)
    ("127.0.0.9", "0", "policy-wide", "nodnsquery", "wide"),  # rev_dns range: names never asked
    ("127.1.0.1", "2", "-", "unknown", "-"),               # only "*" matches
])
def test_access_and_policy(run, source, result, policy, name, greeting):
    got = run["access"][source]
    assert (got["result"], got["policy"], got["name"], got["greeting"]) == (result, policy, name, greeting)
    if result == "0":
        assert got["selected"] == "1"


def test_standard_error_never_reaches_the_client(run):
    assert run["first_bytes"] == ["result"]


def test_daemon_has_its_own_session(run):
    assert run["daemon_session"] == {"pgrp_is_pid": True, "session_is_pid": True, "driver_session": True}


def test_listener_respawn_reload_and_sighup(run):
    assert run["respawn"] == {"count": 2, "victim_gone": True}
    assert run["after_respawn"] == "exact"
    assert run["stopped"] == {"pidfile_removed": True, "port_closed": True}


def test_reload_takes_good_tables_and_refuses_bad_ones(run):
    assert (run["reload"], run["bad_reload"], run["mended_reload"]) == ("second", "second", "fourth")
    bad = [r for r in run["records"]["limit"] if b"bad value abc for timeout" in r["eventInfo"]]
    assert bad and bad[0]["lineNum"] == 5 and bad[0]["eventType"] == 11502
    assert any(r["eventInfo"] == b"Error reading proxy configuration file for update."
               for r in run["records"]["limit"])


def test_child_limit(run):
    assert run["child_limit"] == {"first": ["limited", "limited"], "third_waited": True, "third": "limited"}


def test_child_limit_one_serves_in_the_listener(run):
    assert run["single"] == {"same_process": True, "is_listener": True}


def test_identity_switch_sets_groups_first(run):
    ids = run["identity"]
    nobody, nogroup = str(65534), str(65534)
    assert ids["uid"] == [nobody] * 4
    assert ids["gid"] == [nogroup] * 4
    assert ids["groups"] == [nogroup]


def test_records_reach_the_log_daemon(run):
    by_source = {r["srcAddr"].decode(): r for r in run["records"]["main"] if r["eventType"] == 6001}
    assert set(SOURCES_SEEN) <= set(by_source)
    r = by_source["127.0.0.3"]
    assert r["eventSrc"] == b"fwalltestd"
    assert (r["serviceType"], r["protocol"], r["lineNum"]) == (2, 4, 0)
    assert r["acPolicy"] == b"policy-exact"
    assert r["eventInfo"] == b"connection from 127.0.0.3%2C result 0%2C policy policy-exact"
    assert r["eventInfoSize"] == len(r["eventInfo"])
    assert by_source["127.0.0.2"]["acPolicy"] == b""



SOURCES_SEEN = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.7", "127.0.0.9", "127.1.0.1"]


# ---- start-up without a daemon ----

@pytest.fixture
def tree():
    root = Path(tempfile.mkdtemp(prefix="fwall_start_"))
    (root / "usr/local/etc").mkdir(parents=True)
    (root / "var/run").mkdir(parents=True)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def start(tree, table, *args):
    (tree / "usr/local/etc/zazazed-table").write_text(table)
    return subprocess.run([str(PROG), *args], env=dict(os.environ, TARVENS=str(tree)),
                          capture_output=True, text=True, timeout=30)


def test_as_selects_the_section(tree):
    table = "fwalltestd-x: timeout 11\nother: timeout 12\nfwalltestd: timeout 13\n"
    assert start(tree, table, "-as", "-x", "print").stdout == \
        "name=fwalltestd-x timeout=11 child-limit=0 accept-count=1 policies=0\n"
    assert start(tree, table, "-runas", "other", "print").stdout.startswith("name=other timeout=12 ")
    assert start(tree, table, "print").stdout.startswith("name=fwalltestd timeout=13 ")
    version = start(tree, table, "-version")
    assert version.returncode == 0
    assert version.stdout == ("fwalltestd   Brackwell r620 Appliance (R) V2.5 / "
                              "BW_5_5_HF_3_Linux_20020801_1410 / 0\n")


@pytest.mark.parametrize("line,message", [
    ("fwalltestd: timeout 1 2", b"cfgerr: timeout needs an argument, line 2"),
    ("fwalltestd: timeout abc", b"cfgerr: bad value abc for timeout (1 to 31536000), line 2"),
    ("fwalltestd: accept-count 0", b"cfgerr: bad value 0 for accept-count (1 to 1000), line 2"),
    ("fwalltestd: bind-address 10.1.2", b"cfgerr: bad value 10.1.2 for bind-address, line 2"),
    ("fwalltestd: userid no-such-user-here", b"cfgerr: cannot map no-such-user-here to uid"),
    ("fwalltestd: permit-hosts * -policy missing", b"cfgerr: could not find Policy : policy-missing."),
])
def test_bad_settings_stop_the_start(tree, line, message):
    tally = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    tally.bind(str(tree / "var/run/tally"))
    tally.settimeout(10)
    try:
        done = start(tree, f"init-proxy, fwalltestd: logging slf\n{line}\n", "print")
        assert done.returncode == 1
        records = []
        tally.setblocking(False)
        while True:
            try:
                records.append(decode(tally.recv(4096)))
            except BlockingIOError:
                break
        assert any(message in r["eventInfo"].replace(b"%2C", b",") for r in records), records
    finally:
        tally.close()


def test_pid_file_of_a_live_daemon_is_refused(tree):
    port = free_port()
    table = "fwalltestd: logging none\nfwalltestd: permit-hosts *\n"
    pidfile = tree / f"var/run/proxy.{port}.pid"
    pidfile.write_text(f"{os.getpid()}\n")  # stale: a live process of another program
    assert start(tree, table, "-daemon", str(port)).returncode == 0
    pid = wait_for(lambda: pidfile.read_text().endswith("\n") and int(pidfile.read_text()) != os.getpid()
                   and int(pidfile.read_text()), what="the daemon's pid file")
    try:
        second = start(tree, table, "-daemon", str(port))
        assert second.returncode == 1
        assert int(pidfile.read_text()) == pid
    finally:
        os.kill(pid, 1)
        wait_for(lambda: not pidfile.exists(), what="the pid file to go")


@pytest.mark.parametrize("child_limit", [0, 1], ids=["forked", "in-listener"])
def test_nothing_outlives_a_killed_daemon(tmp_path, child_limit):
    """SIGKILL to the daemon alone while a connection is served: its idle
    listeners end, the port is free for a new daemon at once, the
    connection in hand is served to its end and then every process of
    the killed daemon is gone."""
    port = free_port()
    table = (f"fwalltestd: logging none\nfwalltestd: child-limit {child_limit}\nfwalltestd: accept-count 2\n"
             "fwalltestd: rev_dns 127.0.0.1\nfwalltestd: permit-hosts *\n")
    trees = [tmp_path / name for name in ("first", "second")]
    for tree in trees:
        (tree / "usr/local/etc").mkdir(parents=True)
        (tree / "var/run").mkdir(parents=True)
    pidfile = trees[0] / f"var/run/proxy.{port}.pid"
    held = None
    try:
        assert start(trees[0], table, "-daemon", str(port)).returncode == 0
        daemon = wait_for(lambda: pidfile.exists() and pidfile.read_text().endswith("\n") and
                          int(pidfile.read_text()), what="the daemon's pid file")
        # The listeners are forked once the port is bound.
        wait_for(lambda: len(processes_on(trees[0])) >= 3, timeout=30, what="the daemon's listeners")
        held = socket.create_connection(("127.0.0.1", port), timeout=10)
        server = int(answer(held)["pid"])
        os.kill(daemon, signal.SIGKILL)
        wait_for(lambda: processes_on(trees[0]) == [server], timeout=30, what="only the serving process to remain")
        # A new daemon takes the port and answers new connections itself.
        assert start(trees[1], table, "-daemon", str(port)).returncode == 0
        wait_for(lambda: len(processes_on(trees[1])) >= 3, timeout=30, what="the new daemon's listeners")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            assert int(answer(s)["pid"]) in processes_on(trees[1])
        # The connection in hand still works and ends its process.
        held.sendall(b"still here\n")
        held.close()
        wait_for(lambda: not processes_on(trees[0]), timeout=30, what="the serving process to end")
    finally:
        if held:
            held.close()
        for tree in trees:
            for pid in processes_on(tree):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def answer(sock):
    """answer - the daemon's one-line answer on sock, as fields."""
    return dict(item.split("=", 1) for item in read_line(sock).split())
