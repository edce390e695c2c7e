"""No mail lost: messages go into vrex (scanning on, some kept in memory,
some spooled to disk, some infected) while serving processes and vrex
itself are killed with SIGKILL at random moments, between the end of a
message's text and its reply.  vrex is started again when it is gone; at
the end redriver delivers what was deferred.  Every message answered 250
must reach the mailbox (delivered, or returned to its sender, who is also a
local mailbox), counted by Message-ID."""
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import shutil

import pytest

from testlib import BUILD, EICAR, processes_on, stop_process, wait_for, wait_port
from test_vrex_scan import REDRIVER, VREX, Site, attached, text_message

pytestmark = pytest.mark.skipif(not (VREX.exists() and REDRIVER.exists()), reason="vrex or redriver missing")

# The sanitizer build runs every process several times slower.
SANITIZED = VREX.exists() and b"__asan_init" in VREX.read_bytes()
MESSAGES = 120 if SANITIZED else 500


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                out.append(int(entry))
    return out


def descendants(pid):
    out = []
    for child in children(pid):
        out += [child] + descendants(child)
    return out


def alive(pid):
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class Client:
    """Client - one SMTP transaction over a plain socket, so that the
    killer can strike after the text is sent and before the reply."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""

    def reply(self):
        while True:
            while b"\r\n" not in self.buf:
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("closed")
                self.buf += data
            line, self.buf = self.buf.split(b"\r\n", 1)
            if line[3:4] != b"-":
                return line.decode(errors="replace")

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.reply()

    def close(self):
        self.sock.close()


def send(site, body, strike):
    """send - one message; the reply code (0 when the connection broke).
    strike runs after the text's final dot is sent."""
    try:
        c = Client(site.ports["vrex"])
    except OSError:
        return 0
    try:
        if not c.reply().startswith("220"):
            return 0
        c.cmd("HELO loop")
        if not c.cmd("MAIL FROM:<s@local.test>").startswith("250"):
            return 0
        if not c.cmd("RCPT TO:<r@local.test>").startswith("250"):
            return 0
        if not c.cmd("DATA").startswith("354"):
            return 0
        data = body.replace(b"\n.", b"\n..").replace(b"\n", b"\r\n")
        c.sock.sendall(data + b".\r\n")
        strike()
        code = int(c.reply()[:3])
        try:
            c.cmd("QUIT")
        except OSError:
            pass
        return code
    except (OSError, ValueError, ConnectionError):
        return 0
    finally:
        c.close()


@pytest.fixture
def site():
    tmp = tempfile.mkdtemp(prefix="vrexlost_")
    s = Site(tmp)
    try:
        yield s
    finally:
        s.stop()
        for pid in s.daemons.values():
            for child in descendants(pid):
                try:
                    os.kill(child, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        # A serving process forked while its daemon was being killed is
        # nobody's descendant any more: found by the tree it runs on, it
        # must end by itself with its daemon gone.
        try:
            wait_for(lambda: not processes_on(s.tree), timeout=30, what="every process of the tree to end")
        finally:
            for pid in processes_on(s.tree):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            shutil.rmtree(tmp, ignore_errors=True)


def test_no_answered_message_is_lost_under_sigkill(site):
    rng = random.Random(39)
    site.start("vrex")
    accepted, kills = [], {"serving": 0, "daemon": 0}

    def restart_if_gone():
        pid = site.daemons["vrex"]
        if not alive(pid):
            site.start("vrex")

    def strike():
        roll = rng.random()
        pid = site.daemons["vrex"]
        if roll < 0.08:
            serving = children(pid)
            if serving:
                os.kill(rng.choice(serving), signal.SIGKILL)
                kills["serving"] += 1
        elif roll < 0.10:
            group = [pid] + descendants(pid)
            for p in group:
                os.kill(p, signal.SIGKILL)
            kills["daemon"] += 1
            wait_for(lambda: not alive(pid), what="vrex to end")
            for p in group:
                wait_for(lambda p=p: not alive(p), what="serving process to end")

    for i in range(MESSAGES):
        mid = f"loop-{i}"
        kind = i % 5
        if kind == 3:
            body = attached(mid, EICAR)
        elif kind == 4:
            body = text_message(mid, "\n".join(f"spooled line {n:04d}" for n in range(300)))
        else:
            body = text_message(mid, f"message number {i}")
        code = send(site, body, strike)
        if code == 250:
            accepted.append(f"<{mid}@test>")
        restart_if_gone()
        wait_port(site.ports["vrex"])

    assert kills["serving"] > 0 and kills["daemon"] > 0
    assert len(accepted) > MESSAGES // 2
    # What was deferred during a kill goes out with redriver.
    deferred = site.tree / "var/spool/deferred"
    for _ in range(5):
        if not list(deferred.glob("*.rmd")):
            break
        run = subprocess.run([str(REDRIVER), "-now"], env=site.env(), capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
    def missing():
        # Delivered, or returned inside a bounce: the id is in a mailbox.
        seen = set()
        for path in site.sink.glob("*.eml"):
            seen.update(re.findall(rb"Message-ID: (<loop-\d+@test>)", path.read_bytes(), re.I))
        return [m for m in accepted if m.encode() not in seen]

    wait_for(lambda: not missing(), timeout=120, what=f"delivery of {len(missing())} messages")
    assert not list(deferred.glob("*.rmd"))
