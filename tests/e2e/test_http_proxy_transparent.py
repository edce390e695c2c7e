"""Transparent proxying as an administrator sets it up, end to end, in
network namespaces this test makes: a client (10.9.0.2), the appliance (this
test process: 10.9.0.1 towards the client, 10.9.5.1 towards the origin,
forwarding on) and an origin web server (10.9.5.5).  scripts/transparent.sh
sets the appliance up for the client's interface; the client fetches
http://10.9.5.5/... with no proxy configured.

Checked: a clean file arrives byte-identical and the EICAR file gets the
block page; the log records of a transparent and of an explicit request name
the origin (10.9.5.5, port 80), not the proxy's address; once the set-up is
removed and only a bare redirect is left (the origin's answers then go past
the proxy), the client gets the error page within "connect-timeout" plus a
few seconds and the log says why.  Apart from that, transparent mode with a
handoff proxy on the loopback network is refused at start-up."""
import ctypes
import os
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from tallylib import decode
from testlib import SOURCE, wait_for, wait_port
from webrelaylib import EICAR, WEBRELAY, Proxy, split_response, stop

SCRIPT = SOURCE / "scripts" / "transparent.sh"
CLIENT, APPLIANCE_IN, APPLIANCE_OUT, ORIGIN = "10.9.0.2", "10.9.0.1", "10.9.5.1", "10.9.5.5"
CONNECT_TIMEOUT = 3
# Log events: a virus found in a reply; a connect without answer, refused.
DETECTION, CONN_TIMEOUT, CONN_REFUSED = 18100, 6005, 6006
CLONE_NEWNET, CLONE_NEWNS = 0x40000000, 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18


def run(*cmd, check=True, **kw):
    """run - a command, bounded; the completed process (text)."""
    return subprocess.run([str(c) for c in cmd], check=check, capture_output=True, text=True, timeout=60, **kw)


def enter_appliance_namespace():
    """enter_appliance_namespace - move this process into network and mount
    namespaces of its own (named namespaces then live on a private tmpfs);
    the reason it cannot, or None."""
    if os.geteuid() != 0:
        return "needs root"
    if not WEBRELAY.exists():
        return "webrelay is not built"
    for tool in ("ip", "nft", "curl"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        return f"unshare: {os.strerror(ctypes.get_errno())}"
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return f"making mounts private: {os.strerror(ctypes.get_errno())}"
    os.makedirs("/run/netns", exist_ok=True)
    if libc.mount(b"tmpfs", b"/run/netns", b"tmpfs", 0, None) != 0:
        return f"tmpfs on /run/netns: {os.strerror(ctypes.get_errno())}"
    try:
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["nft", "add", "table", "ip", "probe"],
                    ["nft", "add", "chain", "ip", "probe", "c",
                     "{ type filter hook prerouting priority mangle; }"],
                    ["nft", "add", "rule", "ip", "probe", "c", "socket", "transparent", "1", "accept"],
                    ["nft", "delete", "table", "ip", "probe"],
                    ["ip", "netns", "add", "client"],
                    ["ip", "netns", "add", "origin"]):
            run(*cmd)
    except subprocess.CalledProcessError as e:
        return f"{' '.join(e.cmd)}: {e.stderr.strip()}"
    return None


def build_network():
    """build_network - the veth pairs, addresses and routes of the three
    namespaces; forwarding on in the appliance's."""
    steps = [
        "ip link add va type veth peer name vc netns client",
        "ip link add vo type veth peer name vs netns origin",
        f"ip addr add {APPLIANCE_IN}/24 dev va",
        f"ip addr add {APPLIANCE_OUT}/24 dev vo",
        "ip link set va up",
        "ip link set vo up",
        "ip netns exec client ip link set lo up",
        f"ip netns exec client ip addr add {CLIENT}/24 dev vc",
        "ip netns exec client ip link set vc up",
        f"ip netns exec client ip route add default via {APPLIANCE_IN}",
        "ip netns exec origin ip link set lo up",
        f"ip netns exec origin ip addr add {ORIGIN}/24 dev vs",
        "ip netns exec origin ip link set vs up",
        f"ip netns exec origin ip route add default via {APPLIANCE_OUT}",
    ]
    for step in steps:
        run(*step.split())
    Path("/proc/sys/net/ipv4/ip_forward").write_text("1\n")
    # Room for a burst of log records (a new namespace queues only 10).
    Path("/proc/sys/net/unix/max_dgram_qlen").write_text("512\n")


REASON = enter_appliance_namespace()
if REASON:
    pytest.skip(f"transparent proxying needs network namespaces and nftables: {REASON}",
                allow_module_level=True)
build_network()


class TallySocket:
    """TallySocket - the log daemon's socket below a tree, kept by the test:
    a thread takes in every record the proxy writes at once (a datagram
    socket holds only a few, and the proxy drops what does not fit)."""

    def __init__(self, root):
        path = Path(root) / "var" / "run" / "tally"
        path.parent.mkdir(parents=True, exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.records = []
        self.running = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while self.running:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) == 1616:
                with self.lock:
                    self.records.append(decode(data))

    def clear(self):
        with self.lock:
            self.records.clear()

    def wait(self, predicate, what):
        """wait - the records that predicate picks, once there is one; the
        failure lists what did arrive."""
        def picked():
            with self.lock:
                return [r for r in self.records if predicate(r)]
        try:
            return wait_for(picked, 20, what=what)
        except AssertionError:
            with self.lock:
                seen = [(r["eventType"], r["srcAddr"], r["destAddr"], r["destPort"], r["eventInfo"][:100])
                        for r in self.records]
            raise AssertionError(f"no {what} among {seen}") from None

    def close(self):
        self.running = False
        self.reader.join(timeout=5)
        self.sock.close()


def client_curl(*args, timeout=40):
    """client_curl - curl in the client's namespace; (raw reply, seconds)."""
    started = time.monotonic()
    done = subprocess.run(["ip", "netns", "exec", "client", "curl", "-sS", "-i", "--max-time", str(timeout - 5),
                           *args], capture_output=True, timeout=timeout)
    return done, time.monotonic() - started


class OriginServer:
    """OriginServer - python3's http.server on 10.9.5.5:80 in the origin's
    namespace, over a directory with a clean file and the EICAR file."""

    def __init__(self, www):
        self.www = www
        (www / "clean.bin").write_bytes(bytes(range(256)) * 800 + b"tail\r\n\0")
        (www / "eicar.com").write_bytes(EICAR)
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["ip", "netns", "exec", "origin", "/usr/bin/python3", "-m", "http.server",
                                      "80", "--bind", ORIGIN], cwd=self.www, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(80, host=ORIGIN)

    def stop(self):
        stop(self.proc)


@pytest.fixture
def origin(tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    server = OriginServer(www)
    try:
        yield server
    finally:
        server.stop()


def names_origin(record):
    """names_origin - the record's destination is the origin's address and port."""
    return record["destAddr"] == ORIGIN.encode() and record["destPort"] == 80


def test_transparent_proxying_set_up_by_the_script(tmp_path, origin):
    root = tmp_path / "root"
    root.mkdir()
    setup = run("bash", SCRIPT, root, "va", "8081")
    assert "va (10.9.0.1) port 80 redirected to port 8081" in setup.stdout
    assert (root / "proc" / "bwnat" / "interfaces").read_text() == "0a090001 0a090001\n"
    assert (root / "proc" / "bwnat" / "enabled").exists() and (root / "dev" / "bwnat").exists()
    tally = TallySocket(root)
    proxy = Proxy(root, ["webrelay: transparent-inbound on", "webrelay: transparent-port 8081",
                         f"webrelay: connect-timeout {CONNECT_TIMEOUT}"], scan=True)
    try:
        wait_port(8081)
        # Transparent: the client addresses the origin and knows no proxy.
        done, _ = client_curl(f"http://{ORIGIN}/clean.bin")
        status, _, body = split_response(done.stdout)
        assert " 200 " in status, done.stdout[:300] + done.stderr
        assert body == (origin.www / "clean.bin").read_bytes()

        done, _ = client_curl(f"http://{ORIGIN}/eicar.com")
        status, _, body = split_response(done.stdout)
        assert " 403 " in status and b"blocked a suspicious document" in body and EICAR not in done.stdout
        transparent_block = tally.wait(lambda r: r["srcAddr"] == CLIENT.encode() and r["eventType"] == DETECTION,
                                       "the transparent request's detection record")
        assert all(names_origin(r) for r in transparent_block), transparent_block

        # Explicit, through the proxy's own port: the record names the
        # origin, not the proxy's address.
        tally.clear()
        done, _ = client_curl("-x", f"http://{APPLIANCE_IN}:{proxy.port}", f"http://{ORIGIN}/eicar.com")
        assert b" 403 " in done.stdout.split(b"\r\n", 1)[0] and EICAR not in done.stdout
        explicit_block = tally.wait(lambda r: r["eventType"] == DETECTION, "the explicit request's detection record")
        assert all(names_origin(r) for r in explicit_block), explicit_block

        # A transparent client whose origin refuses gets the error page, and
        # the log says so.
        origin.stop()
        tally.clear()
        done, _ = client_curl(f"http://{ORIGIN}/clean.bin")
        status, _, body = split_response(done.stdout)
        assert " 502 " in status and b"Failed to connect to server" in body, done.stdout[:300] + done.stderr
        refused = tally.wait(lambda r: b"Cannot connect" in r["eventInfo"], "connect failure record")
        assert refused[0]["eventType"] == CONN_REFUSED and refused[0]["eventInfo"].endswith(b": connection refused")
        origin.start()

        # The set-up removed: nothing of it is left ...
        off = run("bash", SCRIPT, "--off", root, "va")
        assert "policy routing (mark 1, table 100) removed" in off.stdout
        assert "tarvens_tp" not in run("nft", "list", "tables").stdout
        assert "lookup 100" not in run("ip", "rule").stdout
        assert not (root / "proc" / "bwnat" / "enabled").exists()
        # ... and with only the bare redirect an administrator might have
        # written, the origin's answers go past the proxy to the client: the
        # proxy's connection gets no answer, and the client gets the error
        # page once "connect-timeout" has run out.
        run("nft", "add", "table", "ip", "bare")
        run("nft", "add", "chain", "ip", "bare", "pre", "{ type nat hook prerouting priority dstnat; }")
        run("nft", "add", "rule", "ip", "bare", "pre", "iifname", "va", "tcp", "dport", "80", "redirect", "to",
            ":8081")
        tally.clear()
        done, seconds = client_curl(f"http://{ORIGIN}/clean.bin")
        status, _, body = split_response(done.stdout)
        assert " 502 " in status and b"Failed to connect to server" in body, done.stdout[:300] + done.stderr
        assert seconds < CONNECT_TIMEOUT + 5
        failed = tally.wait(lambda r: b"Cannot connect" in r["eventInfo"], "the connect failure record")
        assert failed[0]["eventType"] == CONN_TIMEOUT
        assert b"no answer within connect-timeout (3 s)" in failed[0]["eventInfo"]
        assert b"from client address 10.9.0.2" in failed[0]["eventInfo"]
        assert names_origin(failed[0])
    finally:
        run("nft", "delete", "table", "ip", "bare", check=False)
        run("bash", SCRIPT, "--off", root, "va", check=False)
        proxy.close()
        tally.close()


def kill_daemons_of(root):
    """kill_daemons_of - end every webrelay process that runs on the tree root
    (a start that was to fail but did not leaves a daemon behind)."""
    mark = f"TARVENS={root}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe").startswith(str(WEBRELAY)) and \
                    mark in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                os.kill(int(pid), 9)
        except OSError:
            pass


@pytest.mark.parametrize("section,handoff", [
    ("webrelay", "handoff 127.0.0.1:3128"),
    ("webrelay", "handoff-host localhost"),
    ("webrelay", "handoff-host 127.3.4.5"),
    ("policy-trial", "handoff-host 127.0.0.1"),  # a policy that the client's rule pulls in
])
def test_transparent_mode_refuses_a_loopback_handoff_proxy(tmp_path, section, handoff):
    etc = tmp_path / "usr" / "local" / "etc"
    etc.mkdir(parents=True)
    (etc / "zazazed-table").write_text("webrelay: bind-port 8090\nwebrelay: permit-hosts 10.9.0.2 -policy trial\n"
                                       "webrelay: transparent-inbound on\nwebrelay: transparent-port 8081\n"
                                       f"{section}: {handoff}\n")
    try:
        # Started as a daemon: the launcher waits for the verdict of start-up
        # and prints why it failed.
        done = subprocess.run([str(WEBRELAY)], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, TARVENS=str(tmp_path)))
    finally:
        kill_daemons_of(tmp_path)
    assert done.returncode == 1, done.stderr
    assert f"'{handoff}' is a handoff proxy on the loopback network, which 'transparent-inbound' cannot use" \
        in done.stderr, done.stderr
    assert "LineNo: 00005" in done.stderr


def test_transparent_mode_keeps_a_handoff_proxy_of_another_machine(tmp_path):
    etc = tmp_path / "usr" / "local" / "etc"
    etc.mkdir(parents=True)
    (etc / "zazazed-table").write_text("webrelay: bind-port 8090\nwebrelay: permit-hosts 10.9.0.2\n"
                                       "webrelay: transparent-inbound on\nwebrelay: transparent-port 8081\n"
                                       f"webrelay: handoff {ORIGIN}:3128\n")
    proxy = subprocess.Popen([str(WEBRELAY), "-debug", "1"], env=dict(os.environ, TARVENS=str(tmp_path)),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_port(8090)
    finally:
        stop(proxy, group=True)
