"""The sample installation's daemons under scripts/start.sh and
scripts/stop.sh: a second start reports what runs and starts nothing twice
(a daemon started by hand beside a running one refuses, naming it); a
stale pid file is replaced; a daemon that fails to start takes the ones
started with it down again; stop.sh returns once they have all ended and
their pid files are gone.  With the sample tally.conf's mail example
switched on, a virus the proxy finds is written under its event name and
mailed.  Runs in a private network namespace, so the sample's fixed ports
are free and the client can use a private-range address."""
import os
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from testlib import BUILD, SOURCE, wait_for, wait_port
from tallylib import lines
from webrelaylib import CLIENT, EICAR, QUENDA_DIR, WEBRELAY, Origin, enter_private_network, split_response

PROGRAMS = {"tallyd": BUILD / "daemons" / "tallyd" / "tallyd",
            "eventdispatchd": BUILD / "Reporting" / "Dispatcher" / "eventdispatchd",
            "webrelay": WEBRELAY}
PID_FILES = {"tallyd": "var/run/tally.pid", "eventdispatchd": "var/run/eventdispatchd.pid"}

if not all(p.exists() for p in PROGRAMS.values()) or not enter_private_network():
    pytest.skip("needs root, unshare and the built daemons", allow_module_level=True)

# A mailer that keeps each mail it is given in a file of its own.
MAILER = """#!/bin/sh
out=$(dirname "$0")/mail-$$
cat > "$out.tmp" && mv "$out.tmp" "$out.txt"
"""


def running(root, prog):
    """running - the pids of processes running prog of the tree."""
    exe = str(root / "usr" / "local" / "bin" / prog)
    pids = []
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                target = os.readlink(p / "exe")
                state = (p / "stat").read_text().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if target.removesuffix(" (deleted)") == exe and state != "Z":
                pids.append(int(p.name))
    return pids


def script(name, root):
    return subprocess.run(["bash", str(SOURCE / "scripts" / name), str(root)], env={"PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def make_tree(tmp_path):
    """make_tree(daemons) - the sample tree with those daemons, in that order."""
    made = []

    def make(*daemons):
        root = tmp_path / f"root{len(made)}"
        shutil.copytree(SOURCE / "sample", root)
        (root / "usr" / "local" / "lib" / "channels").mkdir(parents=True, exist_ok=True)
        for prog in daemons:
            shutil.copy2(PROGRAMS[prog], root / "usr" / "local" / "bin" / prog)
        if "webrelay" in daemons:
            shutil.copy2(QUENDA_DIR / "libquenda.so", root / "usr" / "local" / "lib" / "libquenda.so")
            # The test origin runs on loopback, which the sample refuses.
            with open(root / "usr" / "local" / "etc" / "zazazed-table", "a") as table:
                table.write("webrelay: local-destinations 127.0.0.1\n")
        (root / "usr" / "local" / "etc" / "daemons.list").write_text("\n".join(daemons) + "\n")
        made.append((root, daemons))
        return root

    yield make
    for root, daemons in made:
        script("stop.sh", root)
        for prog in daemons:
            for pid in running(root, prog):
                os.kill(pid, signal.SIGKILL)


def test_second_start_starts_nothing_twice(make_tree):
    root = make_tree("tallyd", "eventdispatchd")
    first = script("start.sh", root)
    assert first.returncode == 0, first.stderr
    assert "started tallyd" in first.stdout and "started eventdispatchd" in first.stdout
    pids = {}
    for prog, rel in PID_FILES.items():
        pids[prog] = int((root / rel).read_text())
        assert running(root, prog) == [pids[prog]]

    again = script("start.sh", root)
    assert again.returncode == 0, again.stderr
    assert "started" not in again.stdout.replace("not started again", "")
    for prog, pid in pids.items():
        assert f"{prog} already runs (pid {pid})" in again.stdout
        assert running(root, prog) == [pid]

    # Started by hand beside the running copy, each refuses and names it.
    env = {"PATH": "/usr/bin:/bin", "TARVENS": str(root), "BWLIBDIR": str(root / "usr/local/lib/channels")}
    for prog, rel in PID_FILES.items():
        r = subprocess.run([str(root / "usr/local/bin" / prog)], env=env, capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 1
        assert f"{root / rel} names the running {prog} (pid {pids[prog]}); not starting" in r.stderr
        assert int((root / rel).read_text()) == pids[prog]
        assert running(root, prog) == [pids[prog]]

    stop = script("stop.sh", root)
    assert stop.returncode == 0, stop.stderr
    # stop.sh returns once they have ended, and each took its pid file along.
    for prog, rel in PID_FILES.items():
        assert f"stopped {prog} ({pids[prog]})" in stop.stdout
        assert running(root, prog) == []
        assert not (root / rel).exists()


def test_stale_pid_file_is_replaced(make_tree):
    root = make_tree("tallyd")
    pidfile = root / PID_FILES["tallyd"]
    pidfile.write_text(f"{os.getpid()}\n")  # a live process of another program
    r = script("start.sh", root)
    assert r.returncode == 0 and "started tallyd" in r.stdout, r.stdout + r.stderr
    assert running(root, "tallyd") == [int(pidfile.read_text())]


def test_failed_start_stops_what_this_run_started(make_tree):
    root = make_tree("tallyd", "eventdispatchd")
    with socket.socket() as holder:  # the dispatcher's port, taken
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 9142))
        holder.listen()
        r = script("start.sh", root)
    assert r.returncode == 1
    assert "started tallyd" in r.stdout
    assert "eventdispatchd failed to start" in r.stderr
    assert "stopped tallyd, started by this run" in r.stderr
    assert running(root, "tallyd") == [] and running(root, "eventdispatchd") == []
    assert not (root / PID_FILES["tallyd"]).exists()
    assert not (root / PID_FILES["eventdispatchd"]).exists()


def test_sample_mail_example_selects_the_proxy_virus_records(make_tree, tmp_path):
    root = make_tree("tallyd", "webrelay")
    conf = root / "usr/local/etc/tally.conf"
    text = conf.read_text()
    example = text.index("# EVENTTYPE=")
    head, rest = text[:example], text[example:].split("\n")
    # Switched on as the comment says: "# " off the two lines.
    conf.write_text(head + "\n".join(l.removeprefix("# ") if i < 2 else l for i, l in enumerate(rest)))
    mailer = root / "usr/local/etc/mail/sendmail"
    mailer.parent.mkdir(parents=True, exist_ok=True)
    mailer.write_text(MAILER)
    mailer.chmod(0o755)

    www = tmp_path / "www"
    www.mkdir()
    (www / "eicar.com").write_bytes(EICAR)
    origin = Origin(www)
    try:
        r = script("start.sh", root)
        assert r.returncode == 0, r.stderr
        wait_port(8080)
        got = subprocess.run(["curl", "-sS", "-i", "--interface", CLIENT, "-x", "http://127.0.0.1:8080",
                              "--max-time", "20", origin.url("eicar.com")], capture_output=True, timeout=30)
        assert " 403 " in split_response(got.stdout)[0]
        # The proxy, which writes no pid file, is found by its program.
        again = script("start.sh", root)
        assert again.returncode == 0, again.stderr
        assert "webrelay already runs" in again.stdout and "tallyd already runs" in again.stdout
    finally:
        origin.close()

    csv = root / "var/log/tally.csv"
    found = wait_for(lambda: [l for l in lines(csv) if ",eventCIVirusFound," in l], 20,
                     what="the virus record in tally.csv")
    assert "EICAR" in found[0]
    assert not [l for l in lines(csv) if "Internal Error" in l]
    mails = wait_for(lambda: sorted(mailer.parent.glob("mail-*.txt")), 20, what="the mail")
    mail = mails[0].read_text()
    assert "To: postmaster@localhost" in mail
    assert "Subject: eventCIVirusFound on " in mail
    assert "EICAR" in mail.split("\n\n", 1)[1]
