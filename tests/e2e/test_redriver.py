"""The list delivery engine and the mail retry daemon against a real SMTP
server: aiosmtpd with the smtp_recorder handler on loopback, reached as the
local server of the direct-send domain "local.test".  mailsubmit
(lib/email/test) submits a message the way the SMTP daemon hands mail over
and prints the delivery events; redriver makes its passes over the deferred
spool below the test's own installation directory."""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from testlib import BUILD, PEERS, SOURCE, free_port, stop_process, wait_for, wait_port

SUBMIT = BUILD / "lib/email/test/mailsubmit"
REDRIVER = BUILD / "daemons/redriver/redriver"

pytestmark = pytest.mark.skipif(not (SUBMIT.exists() and REDRIVER.exists()),
                                reason="mailsubmit or redriver not built")

BODY = b"Subject: retry test\nMessage-ID: <first@test>\n\nline one\n.dot line\nlast line\n"


def record_time(t):
    """record_time - the record's time text (month counted from 00)."""
    g = time.gmtime(t)
    return (f"{g.tm_year:04d}/{g.tm_mon - 1:02d}/{g.tm_mday:02d}@"
            f"{g.tm_hour:02d}:{g.tm_min:02d}:{g.tm_sec:02d}_GMT")


def parse_record_time(text):
    y, mo, d, h, mi, s = map(int, re.fullmatch(r"(\d+)/(\d+)/(\d+)@(\d+):(\d+):(\d+)_GMT", text).groups())
    import calendar
    return calendar.timegm((y, mo + 1, d, h, mi, s))


class Site:
    """Site - an installation tree with its spools and a recording server."""

    def __init__(self, tmp, table="", tree=None):
        self.tmp = Path(tmp)
        self.tree = Path(tree) if tree else self.tmp / "tree"
        self.deferred = self.tree / "var/spool/deferred"
        self.outgoing = self.tree / "var/spool/vrex"
        self.out = self.tmp / "sink"
        for d in (self.tree / "usr/local/etc", self.deferred, self.outgoing, self.out):
            d.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        # The first line of a setting wins: the test's lines go in front of
        # whatever table the tree already has.
        config = self.tree / "usr/local/etc/zazazed-table"
        config.write_text(
            f"vrex: send-port {self.port}\n"
            "vrex: direct-send-domains local.test\n"
            "vrex: smtp-connect-timeout 5\n" + table + (config.read_text() if config.exists() else ""))
        env = dict(os.environ, PYTHONPATH=str(PEERS))
        self.server = subprocess.Popen(
            ["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", f"127.0.0.1:{self.port}",
             "-c", "smtp_recorder.Recorder", str(self.out), "sink"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        stop_process(self.server)

    def env(self):
        return dict(os.environ, TARVENS=str(self.tree))

    def submit(self, sender, body, *rcpts, spool=None):
        """submit - mailsubmit; (result, events as (id, fields) pairs)."""
        if spool:
            args = [str(SUBMIT), "-spool", spool]
        else:
            msg = self.tmp / "message"
            msg.write_bytes(body)
            args = [str(SUBMIT), sender, str(msg), *rcpts]
        p = subprocess.run(args, env=self.env(), capture_output=True, text=True, timeout=60)
        events = []
        for line in p.stdout.splitlines():
            if line.startswith("event "):
                words = line.split()
                events.append((int(words[1]), dict(w.split("=", 1) for w in words[2:])))
        return p.returncode, events

    def redriver(self, *args, timeout=120):
        return subprocess.run([str(REDRIVER), *args], env=self.env(), capture_output=True,
                              text=True, timeout=timeout)

    def deliveries(self):
        """deliveries - what the server stored: (envelope, data) per message."""
        found = []
        for meta in sorted(self.out.glob("*.json")):
            data = meta.with_suffix(".eml")
            if data.exists():
                found.append((json.loads(meta.read_text()), data.read_bytes()))
        return found

    def spool(self):
        return sorted(p.name for p in self.deferred.iterdir())

    def defer(self, name, rcpts, sender="<sender@local.test>", first=None, last=0, tries=1, body=None):
        """defer - a message and its record in the deferred spool."""
        now = time.time()
        first = now if first is None else first
        (self.deferred / name).write_bytes(body if body is not None else
                                           f"Message-ID: <{name}@test>\n\nbody of {name}\n".encode())
        lines = [record_time(first), record_time(last), str(tries), sender]
        lines += [f"{r}\t{c}" for r, c in rcpts]
        (self.deferred / (name + ".rmd")).write_text("\n".join(lines) + "\n")


@pytest.fixture
def site():
    tmp = tempfile.mkdtemp(prefix="redriver_")
    sites = []

    def make(table="", tree=None):
        s = Site(Path(tmp) / str(len(sites)), table, tree)
        sites.append(s)
        return s
    try:
        yield make
    finally:
        for s in sites:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def message_ids(deliveries):
    ids = []
    for _, data in deliveries:
        m = re.search(rb"^Message-ID: <([^>]*)>", data, re.M)
        ids.append(m.group(1).decode() if m else None)
    return ids


RETURNED = re.compile(
    r"From: (?P<from>.*)\n"
    r"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4} \(.*\)\n"
    r"To: (?P<to>.*)\n"
    r"Subject:Returned Mail - Error During Delivery\n"
    r"\n"
    r"------ Failed Recipients ------\n"
    r"\n"
    r"(?P<failed>(?:.*\n)*?)"
    r"-------- Returned Mail --------\n"
    r"\n"
    r"(?P<quoted>(?:.*\n)*)\Z")


def test_three_recipients_delivered_deferred_returned_then_retried(site):
    s = site()
    (s.out / "refuse-busy").touch()
    before = int(time.time())
    rc, events = s.submit("sender@local.test", BODY,
                          "perm@local.test", "busy@local.test", "ok@local.test")
    after = int(time.time())
    assert rc == 0

    got = s.deliveries()
    assert [(e["from"], e["to"]) for e, _ in got] == [
        ("sender@local.test", ["ok@local.test"]), ("<>", ["sender@local.test"])]
    assert got[0][1] == BODY.replace(b"\n", b"\r\n")
    returned = RETURNED.match(got[1][1].decode().replace("\r\n", "\n"))
    assert returned, got[1][1]
    assert returned["from"] == "R620_SMTP_Mail_Service"
    assert returned["to"] == "<sender@local.test>"
    assert returned["failed"] == ("<perm@local.test>: Requested action not taken: mailbox unavailable. "
                                  "[SMTP Error Code 550]\n")
    assert returned["quoted"] == BODY.decode()

    spool = s.spool()
    assert len(spool) == 2 and spool[1] == spool[0] + ".rmd"
    assert re.fullmatch(r"M\d+:0000:[0-9a-f]{8}", spool[0])
    assert (s.deferred / spool[0]).read_bytes() == BODY
    lines = (s.deferred / spool[1]).read_text().split("\n")
    assert lines[2:] == ["1", "<sender@local.test>", "<busy@local.test>\t450", ""]
    for t in lines[:2]:  # first and last attempt: both now (the 450 was an answer, not a time-out)
        assert before <= parse_record_time(t) <= after

    by_id = [(i, f.get("rcpt"), f.get("code")) for i, f in events if i in (102, 103, 108, 125)]
    assert by_id == [(102, "<ok@local.test>", "250"), (108, "<sender@local.test>", "250"),
                     (103, "<busy@local.test>", "450")]
    sent = next(f for i, f in events if i == 102)
    assert sent["sev"] == "8" and sent["aud"] == "2" and sent["ip"] == "127.0.0.1"
    assert sent["sender"] == "<sender@local.test>" and sent["size"] == str(len(BODY))

    # The server takes the deferred recipient now; one pass delivers it.
    (s.out / "refuse-busy").unlink()
    assert s.redriver("-now").returncode == 0
    got = s.deliveries()
    assert [(e["from"], e["to"]) for e, _ in got][2:] == [("sender@local.test", ["busy@local.test"])]
    assert got[2][1] == BODY.replace(b"\n", b"\r\n")
    assert s.spool() == []


def test_retry_timing_expiry_null_sender_and_unreadable_records(site):
    s = site("vrex: smtp-max-deferral 3600\n")
    now = time.time()
    s.defer("recent", [("<ok@local.test>", 450)], last=now - 60)
    s.defer("expired", [("<ok@local.test>", -1)], first=now - 7200, last=now - 3000)
    s.defer("nullsender", [("<perm@local.test>", 450)], sender="<>")
    (s.deferred / "badcount").write_text("x\n")
    (s.deferred / "badcount.rmd").write_text(f"{record_time(now)}\n{record_time(0)}\nmany\n<a@local.test>\n")
    (s.deferred / "norecord").write_text("Message-ID: <norecord@test>\n\nx\n")
    (s.deferred / "nomessage.rmd").write_text(f"{record_time(now)}\n{record_time(0)}\n1\n<a@local.test>\n")
    recent_record = (s.deferred / "recent.rmd").read_bytes()

    assert s.redriver().returncode == 0
    got = s.deliveries()
    # Expired: returned to its sender by the retry daemon, naming the
    # recipient that was never tried; not delivered.
    assert [(e["from"], e["to"]) for e, _ in got] == [("<>", ["sender@local.test"])]
    returned = RETURNED.match(got[0][1].decode().replace("\r\n", "\n"))
    assert returned and returned["from"] == "R310_SMTP_Mail_Service"
    assert returned["failed"] == "<ok@local.test>: Unknown SMTP code -1\n"
    assert returned["quoted"] == "Message-ID: <expired@test>\n\nbody of expired\n"
    # Tried 60 seconds ago: untouched; null sender's 550: dropped without a
    # returned mail; a record that cannot be read: kept with its message; a
    # message without a record: never touched; a record without its
    # message: never attempted either (it is visited only as an entry of its
    # own, for which no record exists).
    assert s.spool() == ["badcount", "badcount.rmd", "nomessage.rmd", "norecord", "recent", "recent.rmd"]
    assert (s.deferred / "recent.rmd").read_bytes() == recent_record

    assert s.redriver("-NOW").returncode == 0
    got = s.deliveries()
    assert [(e["from"], e["to"]) for e, _ in got][1:] == [("sender@local.test", ["ok@local.test"])]
    assert s.spool() == ["badcount", "badcount.rmd", "nomessage.rmd", "norecord"]


def test_null_sender_loses_every_failed_recipient_with_an_event(site):
    s = site()
    rc, events = s.submit("<>", BODY, "perm1@local.test", "perm2@local.test", "ok@local.test")
    assert rc == 0
    assert [(e["from"], e["to"]) for e, _ in s.deliveries()] == [("<>", ["ok@local.test"])]
    lost = sorted((f["rcpt"], f["code"], f["sev"], f["aud"]) for i, f in events if i == 125)
    assert lost == [("<perm1@local.test>", "550", "32", "2"), ("<perm2@local.test>", "550", "32", "2")]
    assert s.spool() == []


def test_direct_size_limit_defers_at_once_with_zero_time(site):
    s = site("vrex: smtp-direct-size-limit 1\n")
    rc, events = s.submit("sender@local.test", BODY, "a@local.test", "b@local.test")
    assert rc == 0 and s.deliveries() == []
    spool = s.spool()
    lines = (s.deferred / spool[1]).read_text().split("\n")
    assert lines[1:] == ["1970/00/01@00:00:00_GMT", "1", "<sender@local.test>",
                         "<b@local.test>\t-1", "<a@local.test>\t-1", ""]
    # The zero time: the next pass tries it whatever "smtp-min-deferral" says.
    assert s.redriver().returncode == 0
    assert sorted(r for e, _ in s.deliveries() for r in e["to"]) == ["a@local.test", "b@local.test"]
    assert s.spool() == []


def can_mount_tmpfs():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=10).returncode == 0


@pytest.mark.skipif(not can_mount_tmpfs(), reason="needs root and unshare -m")
def test_small_tmpfs_spool_failures_and_move_across_file_systems(site):
    s = site("vrex: smtp-direct-size-limit 1\n")
    big = b"Subject: big\n\n" + b"x" * 200 + b"\n"
    big = big * 400          # about 80 KiB: more than the deferred spool holds
    small = BODY
    results = s.tmp / "results"
    results.mkdir()
    (s.tmp / "big").write_bytes(big)
    (s.tmp / "small").write_bytes(small)

    def spooled(name, body):
        return (f"cp {s.tmp}/{body} {s.outgoing}/{name} && "
                f"printf 'sender@local.test\\na@local.test\\nb@local.test\\n' > {s.outgoing}/{name}.rcp")

    cases = {
        "memory_big": f"{SUBMIT} sender@local.test {s.tmp}/big a@local.test b@local.test",
        "spool_small": spooled("S1", "small") + f" && {SUBMIT} -spool S1",
        "spool_big": spooled("S2", "big") + f" && {SUBMIT} -spool S2",
    }
    script = ["set -u"]
    for name, command in cases.items():
        script += [
            f"mount -t tmpfs -o size=48k tmpfs {s.deferred}",
            f"{command} > {results}/{name}.out 2>&1; echo $? > {results}/{name}.rc",
            f"mkdir {results}/{name}.spool && cp -a {s.deferred}/. {results}/{name}.spool/",
            f"ls -A {s.outgoing} > {results}/{name}.outgoing",
            f"umount {s.deferred}",
        ]
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", "\n".join(script)],
                       env=s.env(), capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr

    def outcome(name):
        out = (results / f"{name}.out").read_text()
        events = [int(line.split()[1]) for line in out.splitlines() if line.startswith("event ")]
        spool = sorted(os.listdir(results / f"{name}.spool"))
        outgoing = (results / f"{name}.outgoing").read_text().split()
        return int((results / f"{name}.rc").read_text()), events, spool, outgoing

    # The message does not fit: not taken (event 128), nothing half-written left.
    rc, events, spool, _ = outcome("memory_big")
    assert rc == 1 and 128 in events and spool == []
    # Moved across file systems: copied whole, record written, source gone.
    rc, events, spool, outgoing = outcome("spool_small")
    assert rc == 0 and spool == ["S1", "S1.rmd"] and outgoing == []
    assert (results / "spool_small.spool/S1").read_bytes() == small
    assert (results / "spool_small.spool/S1.rmd").read_text().endswith(
        "\n1\nsender@local.test\n<b@local.test>\t-1\n<a@local.test>\t-1\n")
    # The copy fails part way: event 104, no partial copy, not taken.
    rc, events, spool, outgoing = outcome("spool_big")
    assert rc == 1 and 104 in events and spool == [] and outgoing == []


def fill_spool(s, count, temp_every=0):
    """fill_spool - count deferred messages due now; every temp_every-th one
    also goes to a recipient that is always refused for now."""
    names = []
    for n in range(count):
        name = f"M{n:04d}"
        rcpts = [("<ok@local.test>", -1)]
        if temp_every and n % temp_every == 0:
            rcpts.append(("<temp@local.test>", -1))
        s.defer(name, rcpts)
        names.append(name)
    return names


def test_two_runs_together_deliver_each_message_once(site):
    s = site()
    names = fill_spool(s, 200)
    runs = [subprocess.Popen([str(REDRIVER), "-now"], env=s.env()) for _ in range(2)]
    for r in runs:
        assert r.wait(timeout=300) == 0
    ids = message_ids(s.deliveries())
    assert sorted(ids) == sorted(f"{n}@test" for n in names)
    assert s.spool() == []


def test_no_mail_lost_when_runs_are_killed(site):
    s = site()
    names = fill_spool(s, 500, temp_every=25)
    rng = random.Random(34)
    kills = 0
    for _ in range(12):
        run = subprocess.Popen([str(REDRIVER), "-now"], env=s.env())
        try:
            run.wait(timeout=rng.uniform(0.05, 0.6))
        except subprocess.TimeoutExpired:
            run.send_signal(signal.SIGKILL)
            run.wait(timeout=30)
            kills += 1
    assert kills > 0
    for _ in range(3):  # then let the passes finish
        assert s.redriver("-now", timeout=300).returncode == 0

    delivered = {}
    for envelope, data in s.deliveries():
        (mid,) = message_ids([(envelope, data)])
        assert envelope["to"] == ["ok@local.test"]
        delivered[mid] = delivered.get(mid, 0) + 1
    # Every message reached its recipient; a second copy can only come from a
    # run killed between the server's acceptance and the record's update.
    assert sorted(delivered) == sorted(f"{n}@test" for n in names)
    assert sum(c - 1 for c in delivered.values()) <= kills
    # What stays deferred is exactly the always-refused recipients, each with
    # its message and a whole, readable record.  A run killed between
    # removing a delivered message and removing its record leaves that
    # record alone, which no run attempts.
    records = sorted(p for p in s.spool() if p.endswith(".rmd") and (s.deferred / p[:-4]).exists())
    assert records == [f"{n}.rmd" for i, n in enumerate(names) if i % 25 == 0]
    orphans = [p for p in s.spool() if p.endswith(".rmd") and not (s.deferred / p[:-4]).exists()]
    assert len(orphans) <= kills
    for r in records:
        assert (s.deferred / r[:-4]).exists()
        lines = (s.deferred / r).read_text().split("\n")
        assert lines[3:] == ["<sender@local.test>", "<temp@local.test>\t451", ""]
        assert int(lines[2]) >= 2


def sample_tree(root):
    """sample_tree - the sample configuration with the retry daemon and its
    loop in usr/local/bin (what layout.sh lays out for them)."""
    sample = SOURCE / "sample"
    for path in sample.rglob("*"):
        target = root / path.relative_to(sample)
        if path.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)
    (root / "usr/local/bin").mkdir(parents=True, exist_ok=True)
    shutil.copy2(REDRIVER, root / "usr/local/bin/redriver")
    shutil.copy2(SOURCE / "daemons/redriver/redriver-loop", root / "usr/local/bin/redriver-loop")
    return root


def test_sample_installation_runs_redriver_periodically_until_stopped(site, tmp_path):
    tree = sample_tree(tmp_path / "inst")
    assert "redriver-loop 300" in (tree / "usr/local/etc/daemons.list").read_text().split("\n")
    # With the sample table alone a pass finds its section and ends well.
    assert subprocess.run([str(REDRIVER)], env=dict(os.environ, TARVENS=str(tree)),
                          timeout=60).returncode == 0
    s = site(tree=tree)
    s.defer("looped", [("<ok@local.test>", -1)])
    loop = tree / "usr/local/bin/redriver-loop"
    assert subprocess.run([str(loop), "1"], env=s.env(), timeout=30).returncode == 0
    pidfile = tree / "var/run/redriver-loop.pid"
    pid = int(pidfile.read_text())
    wait_for(lambda: message_ids(s.deliveries()) == ["looped@test"], 30, what="the loop's pass")
    assert "looped" not in s.spool()
    # A second loop on the same tree is refused while the first runs.
    again = subprocess.run([str(loop), "1"], env=s.env(), capture_output=True, text=True, timeout=30)
    assert again.returncode == 1 and "already running" in again.stderr
    assert subprocess.run(["bash", str(SOURCE / "scripts/stop.sh"), str(tree)], capture_output=True,
                          timeout=30).returncode == 0
    wait_for(lambda: not Path(f"/proc/{pid}").exists() or
             Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z", 30, what="the loop to end")
    wait_for(lambda: not pidfile.exists(), 30, what="the pid file to go")
    bad = subprocess.run([str(loop), "0"], env=s.env(), capture_output=True, text=True, timeout=30)
    assert bad.returncode == 1 and "'0'" in bad.stderr
