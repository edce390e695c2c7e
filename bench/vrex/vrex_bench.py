"""vrex_bench - messages a second of postfix's smtp-source through the SMTP
daemon vrex with scanning on (engine, MIME checker and the sample's scan
policy) beside the same load through clamsmtpd + clamd, both delivering to
the same postfix smtp-sink, and the same load sent straight to the sink as
the ceiling.  Both scanners load the project's signatures (the sample's
quenda-test.hdb/.ndb/.ldb).

Four kinds of message: 2 KB of text, a 100 KB clean attachment, a 100 KB
attachment that starts with the EICAR test file, and a 5 MB attachment
(above "max-scan-mem", so vrex scans it in a spool file on disk).  For each
kind the three paths alternate, several runs; the median, the spread and
the ratio vrex/clamsmtp are printed, and the peak resident memory (VmHWM,
reset before each kind) of each serving process: vrex's serving processes
(the engine runs inside them), clamsmtpd and clamd.

Runs inside its own network namespace (lo only, TIME_WAIT reuse on), so no
connection leaves the machine.

usage: vrex_bench.py <vrex> <build directory> [runs] [scale]
  scale multiplies the number of messages of each kind (default 1)."""
import base64
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

VREX, BUILD = sys.argv[1], Path(sys.argv[2])
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SCALE = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
SOURCE = Path(__file__).resolve().parents[2]
SESSIONS = 4
SINK, VREX_PORT, CLAMSMTP_PORT = 2526, 2525, 2527
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
# kind -> messages of a run
KINDS = {"text 2 KB": 400, "clean 100 KB": 150, "infected 100 KB": 150, "on disk 5 MB": 12}


def wait_for(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.5).close()
        return True
    except OSError:
        return False


def message(kind):
    """message - the text of one message of kind, LF line ends (smtp-source
    sends CRLF)."""
    head = (f"From: bench@origin.test\nTo: sink@local.test\nSubject: {kind}\n"
            "MIME-Version: 1.0\n")
    rnd = random.Random(kind)
    if kind.startswith("text"):
        words = " ".join(rnd.choice(["mail", "gateway", "scan", "relay", "message", "text", "line"])
                         for _ in range(400))
        body = "\n".join(words[i:i + 72] for i in range(0, 2048, 72))
        return head + "Content-Type: text/plain\n\n" + body + "\n"
    size = 5 * 1024 * 1024 if kind.startswith("on disk") else 100 * 1024
    data = bytes(rnd.getrandbits(8) for _ in range(size))
    if kind.startswith("infected"):
        data = EICAR + data[len(EICAR):]
    b64 = base64.encodebytes(data).decode()
    return (head + 'Content-Type: multipart/mixed; boundary="b0"\n\n'
            "--b0\nContent-Type: text/plain\n\nThe report is attached.\n\n"
            '--b0\nContent-Type: application/octet-stream; name="report.bin"\n'
            'Content-Disposition: attachment; filename="report.bin"\n'
            "Content-Transfer-Encoding: base64\n\n" + b64 + "--b0--\n")


def load(port, path, count):
    """load - count messages of the file path into port; messages a second."""
    t0 = time.monotonic()
    subprocess.run(["smtp-source", "-s", str(SESSIONS), "-m", str(count), "-F", str(path),
                    "-f", "bench@origin.test", "-t", "sink@local.test", f"127.0.0.1:{port}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
    return count / (time.monotonic() - t0)


def sunk(counter):
    """sunk - messages smtp-sink has taken so far (its -c counter line)."""
    text = counter.read_text().replace("\r", "\n").split()
    counts = [int(w[5:]) for w in text if w.startswith("mesg=")]
    return counts[-1] if counts else 0


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        out += kids
        todo += kids
    return out


def hwm(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class Peaks:
    """Peaks - VmHWM of the serving processes, read every 50 ms (vrex's
    serving processes end and are replaced), largest value a process."""

    def __init__(self, groups):
        self.groups = groups  # name -> function giving the pids
        self.peak = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        threading.Thread(target=self.loop, daemon=True).start()

    def reset(self):
        with self.lock:
            for pids in self.groups.values():
                for p in pids():
                    try:
                        Path(f"/proc/{p}/clear_refs").write_text("5\n")
                    except OSError:
                        pass
            self.peak = {}

    def sample(self):
        with self.lock:
            for name, pids in self.groups.items():
                for p in pids():
                    self.peak[(name, p)] = max(self.peak.get((name, p), 0), hwm(p))

    def loop(self):
        while not self.stop.wait(0.05):
            self.sample()

    def summary(self):
        self.sample()
        with self.lock:
            out = {}
            for (name, _), kib in self.peak.items():
                out.setdefault(name, []).append(kib)
            return out


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    Path("/proc/sys/net/ipv4/tcp_tw_reuse").write_text("1\n")
    tmp = Path(tempfile.mkdtemp(prefix="vrex_bench_"))
    procs, vrex_pid = [], None
    try:
        # vrex: an installed tree with the sample's scanning settings and
        # scan policy; mail for local.test goes straight to the sink.
        tree = tmp / "tree"
        for component in ("rulebook", "mime", "tnef"):  # the scan-policy plug-ins
            subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(tree), "--component", component],
                           check=True, stdout=subprocess.DEVNULL)
        shutil.copytree(SOURCE / "sample", tree, dirs_exist_ok=True)
        for d in ["var/run", "var/spool/vrex", "var/spool/deferred", "var/spool/quarantine"]:
            (tree / d).mkdir(parents=True, exist_ok=True)
        table = [l for l in (SOURCE / "sample/usr/local/etc/zazazed-table").read_text().splitlines()
                 if l.startswith(("vrex:", "policy-mail:")) and "local-domain" not in l]
        (tree / "usr/local/etc/zazazed-table").write_text("\n".join(table) + f"""
vrex: send-port {SINK}
vrex: direct-send-domains local.test
policy-mail: local-domain local.test
""")
        # clamd with the same signatures, clamsmtpd in front of it.
        db = tmp / "clamdb"
        db.mkdir()
        for f in (SOURCE / "sample/usr/local/etc/dat").glob("quenda-test.*"):
            shutil.copy(f, db)
        (tmp / "clamsmtp").mkdir()
        (tmp / "clamd.conf").write_text(f"LocalSocket {tmp}/clamd.sock\nDatabaseDirectory {db}\n"
                                        f"Foreground yes\nTemporaryDirectory {tmp}/clamsmtp\n"
                                        "MaxThreads 12\nMaxConnectionQueueLength 64\n")
        (tmp / "clamsmtpd.conf").write_text(f"OutAddress: 127.0.0.1:{SINK}\nListen: 127.0.0.1:{CLAMSMTP_PORT}\n"
                                            f"ClamAddress: {tmp}/clamd.sock\nTempDirectory: {tmp}/clamsmtp\n"
                                            "Action: drop\nMaxConnections: 64\n")

        counter = tmp / "sink.count"
        procs.append(subprocess.Popen(["smtp-sink", "-c", "-u", "nobody", f"127.0.0.1:{SINK}", "256"],
                                      stdout=open(counter, "w"), stderr=subprocess.DEVNULL))
        clamd = subprocess.Popen(["clamd", "-c", str(tmp / "clamd.conf")],
                                 stdout=subprocess.DEVNULL, stderr=open(tmp / "clamd.err", "w"))
        procs.append(clamd)
        wait_for(lambda: (tmp / "clamd.sock").exists(), "clamd")
        clamsmtpd = subprocess.Popen(["clamsmtpd", "-d", "0", "-f", str(tmp / "clamsmtpd.conf"),
                                      "-p", str(tmp / "clamsmtpd.pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(clamsmtpd)
        env = dict(os.environ, TARVENS=str(tree), DATDIR=str(tree / "usr/local/etc/dat"),
                   EPLUGIN_DIR=str(tree / "usr/local/lib/eplugins"),
                   LD_LIBRARY_PATH=f"{BUILD}/platform/quenda:{BUILD}/platform/morphtext")
        subprocess.run([VREX, "-daemon", str(VREX_PORT)], env=env, check=True)
        for port in (SINK, CLAMSMTP_PORT, VREX_PORT):
            wait_for(lambda: port_open(port), f"port {port}")
        vrex_pid = int(wait_for(lambda: (tree / f"var/run/proxy.{VREX_PORT}.pid").read_text().strip(),
                                "vrex pid file"))

        peaks = Peaks({"vrex serving process": lambda: descendants(vrex_pid),
                       "clamsmtpd": lambda: [clamsmtpd.pid], "clamd": lambda: [clamd.pid]})
        files = {}
        for kind in KINDS:
            files[kind] = tmp / (kind.replace(" ", "_") + ".eml")
            files[kind].write_text(message(kind))
        print(f"{SESSIONS} sessions, {RUNS} interleaved runs a path; msg/s median (spread); "
              f"VmHWM in KiB, largest process of each kind (count of processes)")
        paths = [("sink", SINK), ("vrex", VREX_PORT), ("clamsmtp", CLAMSMTP_PORT)]
        results = {}
        for kind, count in KINDS.items():
            count = max(2, int(count * SCALE))
            for _, port in paths:  # warm-up, few messages
                load(port, files[kind], max(2, count // 10))
            peaks.reset()
            rates = {name: [] for name, _ in paths}
            reached = {name: 0 for name, _ in paths}
            for _ in range(RUNS):
                for name, port in paths:
                    before = sunk(counter)
                    rates[name].append(load(port, files[kind], count))
                    reached[name] += sunk(counter) - before
            mem = peaks.summary()
            med = {n: statistics.median(r) for n, r in rates.items()}
            results[kind] = med["vrex"] / med["clamsmtp"]
            print(f"\n{kind} ({files[kind].stat().st_size} bytes), {count} messages a run")
            for name, r in rates.items():
                print(f"  {name:9s} {med[name]:8.1f} msg/s  ({min(r):.1f}-{max(r):.1f})  "
                      f"{reached[name]} of {RUNS * count} reached the sink")
            print(f"  ratio vrex/clamsmtp {results[kind]:.2f}")
            for name, kibs in mem.items():
                print(f"  VmHWM {name:21s} {max(kibs):8d} KiB ({len(kibs)})")
        left = [p for p in (tree / "var/spool/deferred").iterdir() if not p.name.startswith(".")]
        print(f"\ndeferred files left in vrex's spool: {len(left)}")
        print("ratio vrex/clamsmtp: " + ", ".join(f"{k} {v:.2f}" for k, v in results.items()))
    finally:
        if vrex_pid:
            os.kill(vrex_pid, 1)
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


main()
