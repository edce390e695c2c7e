"""Driver of test_vrex_daemon, run inside private network and mount
namespaces with their own dnsmasq: starts a syslog listener on /dev/log,
aiosmtpd next hops, and vrex daemons under several sections of one table;
holds SMTP dialogues with them (a plain socket client, and swaks for whole
messages, also from other source addresses) and writes what happened as
JSON.

usage: vrex_driver.py <vrex> <work directory> <output file>"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

VREX, WORK, OUT = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
PEERS = Path(__file__).resolve().parents[1] / "peers"
TREE = WORK / "tree"
MAIL = WORK / "mail"
PORTS = {"vrex": 2525, "vrex-small": 2526, "vrex-full": 2527}


def wait_for(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def port_open(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Syslog:
    """Syslog - the datagrams that reach /dev/log."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.setblocking(False)
        self.lines = []

    def read(self):
        while True:
            try:
                self.lines.append(self.sock.recv(65536).decode(errors="replace"))
            except BlockingIOError:
                return self.lines


class Client:
    """Client - one SMTP connection, one reply per command."""

    def __init__(self, port, source=None):
        self.sock = socket.socket()
        self.sock.settimeout(20)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        self.greeting = self.reply()

    def reply(self):
        lines = []
        while True:
            while b"\r\n" not in self.buf:
                try:
                    data = self.sock.recv(65536)
                except (ConnectionError, socket.timeout):
                    data = b""
                if not data:
                    return lines + ["<closed>"] if lines else "<closed>"
                self.buf += data
            line, self.buf = self.buf.split(b"\r\n", 1)
            lines.append(line.decode(errors="replace"))
            if len(line) < 4 or line[3:4] != b"-":
                return lines[0] if len(lines) == 1 else lines

    def cmd(self, text):
        try:
            self.sock.sendall(text.encode() + b"\r\n")
        except OSError:
            return "<closed>"
        return self.reply()

    def data(self, body):
        first = self.cmd("DATA")
        if not first.startswith("354"):
            return [first]
        self.sock.sendall(body + b".\r\n")
        return [first, self.reply()]

    def close(self):
        self.sock.close()


def talk(port, commands, source=None):
    """talk - a dialogue: the greeting, then one reply per command; a bytes
    item is a message body sent after DATA."""
    c = Client(port, source)
    out = [c.greeting]
    for item in commands:
        out.append(c.data(item) if isinstance(item, bytes) else c.cmd(item))
    c.close()
    return out


def swaks(port, args, source="127.0.0.1"):
    run = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", "--local-interface", source,
                          "--timeout", "30", "--hide-informational", *args],
                         capture_output=True, text=True, timeout=60)
    return [l[4:] for l in run.stdout.splitlines() if l.startswith("<") and not l.startswith("<~")]


def start_vrex(name, extra_env=None):
    env = dict(os.environ, TARVENS=str(TREE), DATDIR=str(TREE / "usr/local/etc/dat"), **(extra_env or {}))
    args = [VREX] + (["-as", name[4:]] if name != "vrex" else []) + ["-daemon", str(PORTS[name])]
    run = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    pid_file = TREE / f"var/run/proxy.{PORTS[name]}.pid"
    if run.returncode == 0:
        wait_for(lambda: port_open("127.0.0.1", PORTS[name]), what=f"{name} to listen")
        return int(wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), what="pid file"))
    return -run.returncode - 1000


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                out.append(int(entry))
    return out


def delivered():
    return sorted(p.name for p in MAIL.glob("*.json"))


def message_of(name):
    return (MAIL / name.replace(".json", ".eml")).read_bytes().decode(errors="replace")


def main():
    MAIL.mkdir(exist_ok=True)
    log = Syslog(WORK / "devlog")
    subprocess.run(["mount", "--bind", str(WORK / "devlog"), "/dev/log"], check=True)
    env = dict(os.environ, PYTHONPATH=str(PEERS))
    peers = [subprocess.Popen(["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.2:25",
                               "-c", "smtp_recorder.Recorder", str(MAIL), "N"],
                              env=env, stdout=subprocess.DEVNULL, stderr=open(WORK / "aiosmtpd.log", "w"))]
    # The event dispatcher: its merged filter asks for detections only.
    (TREE / "usr/local/etc/ipcclient.cfg").write_text(
        "[General]\nServer=127.0.0.1\nCommunicationsPort=9142\n[Client]\n")
    peers.append(subprocess.Popen(["/usr/bin/python3", str(PEERS / "fake_dispatcher.py"), "--port", "9142",
                                   "--record", str(WORK / "dispatcher.jsonl"), "--filter", "16,3,,"],
                                  stdout=subprocess.DEVNULL, stderr=open(WORK / "dispatcher.log", "w")))
    wait_for(lambda: port_open("127.0.0.2", 25), what="next hop")
    wait_for(lambda: port_open("127.0.0.1", 9142), what="dispatcher")
    r = {}
    daemons = []
    try:
        # Start-up refusals: each bad table fails with its setting named.
        for section in ["vrex-scan", "vrex-badreply", "vrex-badhops", "vrex-twovalues", "vrex-scanpol"]:
            PORTS[section] = 2600 + len(PORTS)
            before = len(log.read())
            status = start_vrex(section)
            r.setdefault("refusals", {})[section] = {"status": status,
                                                     "log": [l for l in log.read()[before:] if "cfgerr" in l]}
        main_pid = start_vrex("vrex")
        small_pid = start_vrex("vrex-small")
        daemons += [main_pid, small_pid]
        r["listeners"] = len(wait_for(lambda: len(children(main_pid)) == 3 and children(main_pid),
                                      what="three listeners"))

        # Whole messages with swaks, delivered to the next hop.
        r["swaks"] = swaks(2525, ["--from", "a@origin.test", "--to", "b@example.test,c@example.test",
                                  "--header", "Subject: first"])
        r["swaks_listed_source"] = swaks(2525, ["--from", "a@origin.test", "--to", "b@example.test"],
                                         source="127.0.0.5")
        wait_for(lambda: len(delivered()) >= 1, what="delivery")
        first = delivered()[0]
        r["delivered"] = {"meta": json.loads((MAIL / first).read_text()), "text": message_of(first)}

        # The dialogue's commands and replies.
        r["commands"] = talk(2525, ["HELO client", "NOOP", "VRFY someone", "EXPN list", "HELP", "FOO bar", "",
                                    "DATA", "RCPT TO:<b@example.test>", "MAIL <a@origin.test>",
                                    "MAIL FROM:", "MAIL FROM:   <>", "RCPT TO:<>", "RCPT", "RCPT b@example.test",
                                    "RCPT TO: <b@example.test>", "RSET", "DATA", "QUIT"])
        # HELO keeps the transaction, EHLO drops it.
        r["helo_keeps"] = talk(2525, ["MAIL FROM:<a@origin.test>", "HELO x", "RCPT TO:<b@example.test>",
                                      "EHLO x", "RCPT TO:<b@example.test>", "QUIT"])
        # Postmaster goes to the configured address.
        before = len(delivered())
        r["postmaster"] = talk(2525, ["MAIL FROM:<a@origin.test>", "RCPT TO:<Postmaster>",
                                      b"Subject: pm\r\n\r\nfor the postmaster\r\n", "QUIT"])
        wait_for(lambda: len(delivered()) > before, what="postmaster delivery")
        r["postmaster_rcpt"] = json.loads((MAIL / delivered()[-1]).read_text())

        # Checks: spam sources and senders, block list, relaying, route characters.
        r["checks"] = {
            "spam_sender": talk(2525, ["MAIL FROM:<x@spam.test>", "QUIT"]),
            "spam_sender_literal": talk(2525, ["MAIL FROM:<x@[127.0.0.99]>", "QUIT"]),
            "spam_source": talk(2525, ["MAIL FROM:<a@origin.test>", "QUIT"], source="127.0.0.3"),
            "spam_source_permitted_sender": talk(2525, ["MAIL FROM:<ok@friend.test>", "QUIT"],
                                                 source="127.0.0.3"),
            "blackhole": talk(2525, ["MAIL FROM:<a@origin.test>", "QUIT"], source="127.0.0.5"),
            "permitted_then_other": talk(2525, ["MAIL FROM:<ok@friend.test>", "RSET",
                                                "MAIL FROM:<x@spam.test>", "QUIT"]),
            "permitted_source_skips_blackhole": talk(2525, ["MAIL FROM:<a@origin.test>", "QUIT"],
                                                     source="127.0.0.4"),
            "relay_refused": talk(2525, ["MAIL FROM:<a@origin.test>", "RCPT TO:<z@elsewhere.test>", "QUIT"],
                                  source="127.0.0.7"),
            "relay_client": talk(2525, ["MAIL FROM:<a@origin.test>", "RCPT TO:<z@elsewhere.test>", "QUIT"],
                                 source="127.0.0.6"),
            "local_recipient": talk(2525, ["MAIL FROM:<a@origin.test>", "RCPT TO:<z@example.test>", "QUIT"],
                                    source="127.0.0.7"),
            "route_char": talk(2525, ["MAIL FROM:<a@origin.test>", "RCPT TO:<z%other.test@example.test>", "QUIT"],
                               source="127.0.0.7"),
            "denied_source": talk(2525, ["QUIT"], source="127.0.0.9"),
        }
        # With the relay reply 250, a refused recipient is taken and the
        # message dropped; the small section has an empty "local-domain"
        # line, which must not accept every recipient.
        before = len(delivered())
        r["relay_250"] = talk(2526, ["MAIL FROM:<a@origin.test>", "RCPT TO:<z@elsewhere.test>",
                                     b"Subject: dropped\r\n\r\nx\r\n", "QUIT"], source="127.0.0.7")
        r["relay_250_delivered"] = len(delivered()) - before

        # Size, hops, long lines and the read time-out (section vrex-small).
        body_ok = b"Subject: s\r\n\r\n" + b"x" * 980 + b"\r\n"  # 990 bytes of lines
        body_big = b"Subject: s\r\n\r\n" + b"x" * 1000 + b"\r\n"
        r["size"] = talk(2526, ["MAIL FROM:<a@origin.test>", "RCPT TO:<b@example.test>", body_big, "NOOP",
                                "MAIL FROM:<a@origin.test>", "RCPT TO:<b@example.test>", body_ok, "QUIT"])
        hops = b"".join(b"Received: from h%d\r\n" % i for i in range(3))
        r["hops"] = talk(2526, ["MAIL FROM:<a@origin.test>", "RCPT TO:<b@example.test>",
                                hops + b"Subject: h\r\n\r\nReceived: in the body\r\n", "QUIT"])
        r["hops_ok"] = talk(2526, ["MAIL FROM:<a@origin.test>", "RCPT TO:<b@example.test>",
                                   hops[:-len(b"Received: from h2\r\n")] + b"Subject: h\r\n\r\n"
                                   b"Received: a\r\nReceived: b\r\n", "QUIT"])
        r["long_line"] = talk(2526, ["NOOP " + "y" * 2042, "NOOP"])
        r["line_2046"] = talk(2526, ["NOOP " + "y" * 2041, "QUIT"])
        c = Client(2526)
        start = time.monotonic()
        r["timeout"] = [c.greeting, c.reply()]
        r["timeout_seconds"] = time.monotonic() - start
        c.close()

        # A message larger than the in-memory limit goes through a spool
        # file; dot-stuffed lines are undone; nothing stays in the spool.
        before = len(delivered())
        big = b"Subject: spooled\r\n\r\n" + b"".join(b"line %05d ..dots\r\n" % i for i in range(400)) + \
            b"..leading\r\n.single\r\n"
        r["spooled"] = talk(2525, ["MAIL FROM:<a@origin.test>", "RCPT TO:<b@example.test>", big, "QUIT"])
        wait_for(lambda: len(delivered()) > before, what="spooled delivery")
        r["spooled_text"] = message_of(delivered()[-1])
        r["spool_left"] = sorted(p.name for p in (TREE / "var/spool/vrex").iterdir())

        # SIGUSR2: a framed trace in syslog, and the process goes on.
        listener = children(main_pid)[0]
        before = len(log.read())
        os.kill(listener, signal.SIGUSR2)
        wait_for(lambda: any("End of stack trace" in l for l in log.read()[before:]), what="trace")
        r["trace"] = [l for l in log.read()[before:] if "cvrex-stack" in l]
        r["after_trace"] = [talk(2525, ["NOOP", "QUIT"]) for _ in range(3)]
        r["listener_alive"] = Path(f"/proc/{listener}").exists()

        # The spool-space guard: the deferred spool on a small tmpfs.
        full_pid = start_vrex("vrex-full")
        daemons.append(full_pid)
        r["full"] = talk(2527, ["NOOP"])
    finally:
        for pid in daemons:
            if pid > 0:
                try:
                    os.kill(pid, signal.SIGHUP)
                except ProcessLookupError:
                    pass
        for p in peers:
            p.terminate()
            p.wait(10)
        r["syslog"] = log.read()
        record = WORK / "dispatcher.jsonl"
        r["dispatcher"] = [json.loads(l) for l in record.read_text().splitlines()] if record.exists() else []
        OUT.write_text(json.dumps(r, indent=1))


main()
