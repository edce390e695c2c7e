"""Shared helpers of the end-to-end tests: where the build is, free ports,
a private installation tree per test, bounded waits, stopping a peer, a
private network with its own DNS, and the project's test signatures."""
import os
import random
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

SOURCE = Path(os.environ.get("TARVENS_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("TARVENS_BUILD_DIR", SOURCE / "build"))
PEERS = SOURCE / "tests" / "peers"

# The project's own signature set and the contents it detects: the EICAR
# test file, and the engine's test markers for repairable content (and what
# repair puts in its place) and for content that cannot be opened.
DAT = SOURCE / "sample" / "usr" / "local" / "etc" / "dat"
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
REPAIRABLE = b"QUENDA-TEST-REPAIRABLE-MARKER-V1"
REPAIRED = b"QUENDA-TEST-MARKER-WAS-REPAIRED!"
LOCKED = b"QUENDA-TEST-LOCKED-MARKER-V1"


def _ephemeral_low():
    """_ephemeral_low - the lowest port the kernel hands out on its own."""
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(host="127.0.0.1"):
    """free_port - a TCP port on host that nothing uses right now, taken
    below the kernel's ephemeral range: a port the kernel picked once can be
    picked again as the local end of any outgoing connection (a test making a
    thousand connections does so) before the daemon meant to listen on it has
    bound it."""
    low = _ephemeral_low()
    first = 10000 if low > 11000 else 1024
    for _ in range(200):
        port = random.randrange(first, low)
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    """wait_for - poll predicate until it is true; fail after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def read_line(sock):
    """read_line - what sock gives up to a newline or the end of the
    connection, as text; the socket's own time-out bounds each read."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode()


def wait_port(port, host="127.0.0.1", timeout=60.0):
    """wait_port - wait until something accepts TCP connections on port.
    The bound is generous: a daemon starting on a busy machine (or under the
    sanitizers) can take many seconds before it listens."""
    def try_connect():
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False
    wait_for(try_connect, timeout, what=f"{host}:{port} to accept")


def install_tree(root):
    """install_tree - lay out an installation directory below root: the
    built programs, libraries and plug-ins, and the sample configuration."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)],
                   check=True, stdout=subprocess.DEVNULL)
    sample = SOURCE / "sample"
    for path in sample.rglob("*"):
        target = root / path.relative_to(sample)
        if path.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        elif not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)
    return root


def stop_process(proc, sig=signal.SIGTERM, timeout=10.0):
    """stop_process - send sig to a running process and wait up to timeout
    seconds; kill it if it has not ended by then.  Its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)
    return proc.returncode


def processes_on(tree):
    """processes_on - the live processes started with TARVENS set to tree
    (the daemons of an installation tree, whoever their parent is now)."""
    mark = f"TARVENS={tree}".encode()
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                env = open(f"/proc/{entry}/environ", "rb").read().split(b"\0")
            except OSError:
                continue
            if mark in env:
                out.append(int(entry))
    return out


def dns_namespace_available():
    """dns_namespace_available - whether run_in_dns_namespace can work here:
    root, unshare that may make network and mount namespaces, and dnsmasq."""
    if os.geteuid() != 0 or not shutil.which("dnsmasq") or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True, timeout=10)
    return probe.returncode == 0


def run_in_dns_namespace(tmp, dnsmasq_args, commands, setup=(), probe="www.example.com", timeout=60):
    """run_in_dns_namespace - run shell commands inside private network and
    mount namespaces where lo is up, /etc/hosts is empty and the only resolver
    is a dnsmasq on 127.0.0.1 configured by dnsmasq_args (no other source of
    answers).  setup lines run first (e.g. extra addresses on lo); commands run
    once dnsmasq answers for probe.  tmp is a private directory for the files
    of the run.  The CompletedProcess, output as text."""
    tmp = Path(tmp)
    (tmp / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    (tmp / "hosts").write_text("")
    dnsmasq = " ".join(
        ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--user=root",
         "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
         "--log-facility=" + str(tmp / "dnsmasq.log")] + list(dnsmasq_args))
    nl = "\n"
    script = f"""
set -e
ip link set lo up
{nl.join(setup)}
mount --bind {tmp}/resolv.conf /etc/resolv.conf
mount --bind {tmp}/hosts /etc/hosts
{dnsmasq} &
DNS=$!
trap 'kill $DNS 2>/dev/null; wait $DNS 2>/dev/null || true' EXIT
i=0
until getent hosts {probe} >/dev/null 2>&1; do
  i=$((i+1)); [ $i -lt 100 ] || {{ echo "dnsmasq did not answer" >&2; exit 3; }}
  sleep 0.05
done
{nl.join(commands)}
"""
    return subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script],
                          capture_output=True, text=True, timeout=timeout)
