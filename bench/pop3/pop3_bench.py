"""pop3_bench - seconds for one RETR of a 1 MiB and a 50 MiB message through
pop3relay, with the sample's scanning (the engine stand-in) and with
scanning off, beside the same RETR straight from dovecot.  The proxies run
from a sample installation laid out from the build, started by
scripts/start.sh with tallyd and eventdispatchd, as an administrator runs
them.  Each path runs several times, interleaved; medians, spread and the
ratios to the direct path are printed.

Runs inside its own network namespace (lo only, with the reader's address
10.9.0.2, TIME_WAIT reuse on), so nothing leaves the machine.

usage: pop3_bench.py <source directory> <build directory> [runs]"""
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE, BUILD = Path(sys.argv[1]), Path(sys.argv[2])
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
os.environ.setdefault("TARVENS_BUILD_DIR", str(BUILD))
os.environ.setdefault("TARVENS_SOURCE_DIR", str(SOURCE))
from pop3lib import PASSWORD, Dovecot  # noqa: E402

CLIENT = "10.9.0.2"
SIZES = [("1 MiB", 1 << 20), ("50 MiB", 50 << 20)]
SCAN_KEYS = ("scanning-agent", "agent-type", "badcontent-handling", "scan-files", "max-scan-mem")


def sh(*cmd):
    subprocess.run(cmd, check=True)


def wait_port(port, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"port {port} does not answer")


def message(size):
    """message - a mail of about size bytes of 76-character text lines."""
    rnd = random.Random(size)
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    line = bytes(rnd.choice(alphabet) for _ in range(76 * 64))
    body = bytearray(b"From: bench@example.test\nTo: alice@example.test\nSubject: bench\n\n")
    i = 0
    while len(body) < size:
        body += line[(i % 64) * 76:(i % 64) * 76 + 76] + b"\n"
        i += 1
    return bytes(body)


def tree(base, name, scan):
    """tree - a sample installation with pop3relay (and, for the first,
    tallyd and eventdispatchd); without scan the agent lines are dropped."""
    root = base / name
    root.mkdir()
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)], check=True,
                   stdout=subprocess.DEVNULL)
    for path in (SOURCE / "sample").rglob("*"):
        target = root / path.relative_to(SOURCE / "sample")
        if path.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        elif not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)
    table = root / "usr/local/etc/zazazed-table"
    lines = table.read_text().split("\n")
    port = 1110 if scan else 1112
    out = []
    for l in lines:
        if l.startswith("pop3relay: bind-port"):
            l = f"pop3relay: bind-port {port}"
        if not scan and any(l.startswith(f"pop3relay: {k}") for k in SCAN_KEYS):
            continue
        out.append(l)
    table.write_text("\n".join(out))
    daemons = ["tallyd", "eventdispatchd", "pop3relay"] if scan else ["pop3relay"]
    (root / "usr/local/etc/daemons.list").write_text("\n".join(daemons) + "\n")
    r = subprocess.run(["bash", str(SOURCE / "scripts/start.sh"), str(root)], capture_output=True, text=True,
                       timeout=120)
    if r.returncode != 0:
        raise SystemExit(r.stdout + r.stderr)
    wait_port(port)
    return root, port


def retr(port, user, expect):
    """retr - seconds for USER, PASS and one RETR read to its end."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=600, source_address=(CLIENT, 0)) as s:
        f = s.makefile("rb", buffering=1 << 20)
        f.readline()
        for cmd in (f"USER {user}\r\n", f"PASS {PASSWORD}\r\n"):
            s.sendall(cmd.encode())
            if not f.readline().startswith(b"+OK"):
                raise SystemExit(f"login failed on port {port}")
        s.sendall(b"RETR 1\r\n")
        got = 0
        tail = b""
        while True:
            chunk = f.read1(1 << 20)
            if not chunk:
                raise SystemExit("connection closed during RETR")
            got += len(chunk)
            tail = (tail + chunk)[-5:]
            if tail == b"\r\n.\r\n":
                break
        s.sendall(b"QUIT\r\n")
    if got < expect:
        raise SystemExit(f"short RETR on port {port}: {got} < {expect}")
    return time.monotonic() - t0


def main():
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "addr", "add", f"{CLIENT}/32", "dev", "lo")
    with open("/proc/sys/net/ipv4/tcp_tw_reuse", "w") as f:
        f.write("1\n")
    base = Path(tempfile.mkdtemp(prefix="pop3bench."))
    dovecot = Dovecot(port=110)
    roots = []
    try:
        scan_root, scan_port = tree(base, "scan", True)
        roots.append(scan_root)
        plain_root, plain_port = tree(base, "plain", False)
        roots.append(plain_root)
        paths = [("dovecot direct", dovecot.port, "alice"),
                 ("pop3relay scanning", scan_port, "alice#127.0.0.1"),
                 ("pop3relay no scan", plain_port, "alice#127.0.0.1")]
        print(f"RETR of one message, {RUNS} runs each, interleaved; seconds (median, min-max)")
        for label, size in SIZES:
            dovecot.clear("alice")
            msg = message(size)
            dovecot.deliver("alice", msg)
            times = {p[0]: [] for p in paths}
            for _ in range(RUNS):
                for name, port, user in paths:
                    times[name].append(retr(port, user, len(msg)))
            direct = statistics.median(times["dovecot direct"])
            for name, _, _ in paths:
                t = times[name]
                med = statistics.median(t)
                print(f"  {label:7} {name:20} {med:8.3f}  ({min(t):.3f}-{max(t):.3f})  x{med / direct:6.2f}")
    finally:
        for root in roots:
            subprocess.run(["bash", str(SOURCE / "scripts/stop.sh"), str(root)], capture_output=True, timeout=60)
        dovecot.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
