"""ftprelay for clients sent to it by the NAT device, end to end in network
namespaces this test makes: a client namespace (10.7.7.2), a server
namespace (10.9.9.9, pyftpdlib on port 21) and, between them, the proxy's
namespace.  An nftables REDIRECT hands the client's control connection for
10.9.9.9:21 to ftprelay; the proxy namespace does not forward, so every data
connection only gets through when ftprelay intercepts it (a listener bound
to a foreign address, found by the "socket transparent" mark and a local
route) and passes it on from the foreign address the other side expects.
curl, in PASV and PORT mode, must move files byte-identical both ways, and
the server must see the client's own address (pyftpdlib also refuses a
passive data connection from any other address than its control peer's)."""
import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from testlib import BUILD, PEERS  # noqa: E402

FTPRELAY = BUILD / "proxies" / "ftp-zod" / "ftprelay"
CLIENT_IP, CLIENT_GW = "10.7.7.2", "10.7.7.1"
SERVER_IP, SERVER_GW = "10.9.9.9", "10.9.9.1"
USER, PASSWORD = "anna", "s3cret"
SIZE = 3 * 1024 * 1024 + 17


def missing_tools():
    """missing_tools - why this machine cannot run the test, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not FTPRELAY.exists():
        return "ftprelay is not built"
    for tool in ("unshare", "nsenter", "ip", "nft", "curl"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    if subprocess.run(["/usr/bin/python3", "-c", "import pyftpdlib"], capture_output=True).returncode != 0:
        return "pyftpdlib is not installed"
    probe = subprocess.run(
        ["unshare", "-n", "sh", "-c",
         "nft add table ip t && nft add chain ip t p '{ type filter hook prerouting priority mangle; }' && "
         "nft add rule ip t p socket transparent 1 meta mark set 1 && "
         "nft add chain ip t n '{ type nat hook prerouting priority dstnat; }' && "
         "nft add rule ip t n tcp dport 21 redirect to :2121 && ip link add a0 type veth peer name a1"],
        capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return "namespaces, veth or nftables (socket, redirect) not available: " + probe.stderr.strip()[:200]
    return None


@pytest.fixture(scope="module")
def transparent_run(tmp_path_factory):
    """transparent_run - every transfer of the table, done once inside the
    namespaces; the results by case name."""
    why = missing_tools()
    if why:
        pytest.skip(why)
    root = tmp_path_factory.mktemp("ftpt")
    done = subprocess.run(["unshare", "-n", "/usr/bin/python3", __file__, "inside", str(root)],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    results = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    return root, results, done.stdout


CASES = ["get-pasv", "get-port", "put-pasv", "put-port", "list-pasv", "list-port"]


@pytest.mark.parametrize("case", CASES)
def test_redirected_client_transfers_through_intercepted_data_connections(transparent_run, case):
    root, results, out = transparent_run
    assert results.get(case) == "ok", out[-4000:]


def test_server_sees_the_client_address_and_nothing_is_forwarded(transparent_run):
    root, results, out = transparent_run
    assert results.get("ip_forward") == "0"
    log = (root / "server.log").read_text()
    assert f"{CLIENT_IP}:" in log and "RETR" in log and "STOR" in log, log[-3000:]
    assert "10.9.9.1" not in log and "127.0.0.1" not in log, log[-3000:]
    # The server is told the client's own PORT address, not the proxy's.
    assert "PORT 10,7,7,2," in log and "PORT 10,9,9,1," not in log, log[-3000:]


def test_client_sees_the_server_own_passive_address(transparent_run):
    root, results, out = transparent_run
    trace = (root / "curl-get-pasv.trace").read_text(errors="replace")
    assert "227 Entering Passive Mode (10,9,9,9," in trace, trace[-3000:]


# ---- the part that runs inside the proxy's namespace ------------------------

def sh(*cmd, ns=None):
    if ns:
        cmd = ("nsenter", "-t", str(ns), "-n", *cmd)
    subprocess.run(cmd, check=True, timeout=30)


def sha(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def curl(ns, root, name, args):
    """curl - curl in the client namespace; its exit code."""
    trace = root / f"curl-{name}.trace"
    done = subprocess.run(["nsenter", "-t", str(ns), "-n", "curl", "-sSv", "--max-time", "60", *args],
                          capture_output=True, text=True, timeout=90)
    trace.write_text(done.stderr)
    if done.returncode != 0:
        print(f"# curl {name}: {done.returncode} {done.stderr.strip()}")
    return done.returncode


def inside(root):
    root = Path(root)
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from ftprelaylib import Relay, stop
    from testlib import wait_for

    sh("ip", "link", "set", "lo", "up")
    holders = []
    relay = server = None
    try:
        # Two more namespaces, held open by a sleeping process each.
        for _ in range(2):
            holders.append(subprocess.Popen(["unshare", "-n", "sleep", "300"]))
        cns, sns = holders[0].pid, holders[1].pid
        wait_for(lambda: all(os.readlink(f"/proc/{p.pid}/ns/net") != os.readlink("/proc/self/ns/net")
                             for p in holders), what="the namespaces")
        sh("ip", "link", "add", "c0", "type", "veth", "peer", "name", "c1", "netns", str(cns))
        sh("ip", "link", "add", "s0", "type", "veth", "peer", "name", "s1", "netns", str(sns))
        sh("ip", "addr", "add", CLIENT_GW + "/24", "dev", "c0")
        sh("ip", "addr", "add", SERVER_GW + "/24", "dev", "s0")
        sh("ip", "link", "set", "c0", "up")
        sh("ip", "link", "set", "s0", "up")
        for ns, dev, ip, gw in ((cns, "c1", CLIENT_IP, CLIENT_GW), (sns, "s1", SERVER_IP, SERVER_GW)):
            sh("ip", "link", "set", "lo", "up", ns=ns)
            sh("ip", "addr", "add", ip + "/24", "dev", dev, ns=ns)
            sh("ip", "link", "set", dev, "up", ns=ns)
            sh("ip", "route", "add", "default", "via", gw, ns=ns)
        for conf in ("all", "default", "c0", "s0"):
            sh("sysctl", "-qw", f"net.ipv4.conf.{conf}.rp_filter=0")
        sh("sysctl", "-qw", "net.ipv4.ip_forward=0")
        print("ip_forward=" + Path("/proc/sys/net/ipv4/ip_forward").read_text().strip())

        # The NAT device's files: interface 0 faces the client, 1 the server.
        (root / "dev").mkdir(parents=True)
        (root / "dev" / "bwnat").write_text("")
        (root / "proc" / "bwnat").mkdir(parents=True)
        (root / "proc" / "bwnat" / "enabled").write_text("")
        (root / "proc" / "bwnat" / "interfaces").write_text("0a070701 0a090901\n")

        relay = Relay(root, [f"ftprelay: permit-hosts {CLIENT_IP}", "ftprelay: transparent-inbound on"])
        sh("nft", "add", "table", "ip", "ftpt")
        sh("nft", "add", "chain", "ip", "ftpt", "nat", "{ type nat hook prerouting priority dstnat; }")
        sh("nft", "add", "rule", "ip", "ftpt", "nat", "iifname", "c0", "ip", "daddr", SERVER_IP, "tcp", "dport", "21",
           "redirect", "to", f":{relay.port}")
        # Packets for the proxy's foreign bindings are delivered locally.
        sh("nft", "add", "chain", "ip", "ftpt", "pre", "{ type filter hook prerouting priority mangle; }")
        sh("nft", "add", "rule", "ip", "ftpt", "pre", "socket", "transparent", "1", "meta", "mark", "set", "1")
        sh("ip", "rule", "add", "fwmark", "1", "lookup", "100")
        sh("ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100")

        served = root / "served"
        served.mkdir()
        (served / "down.bin").write_bytes(os.urandom(SIZE))
        (root / "up.bin").write_bytes(os.urandom(SIZE + 5))
        log = open(root / "server.log", "w")
        server = subprocess.Popen(["nsenter", "-t", str(sns), "-n", "/usr/bin/python3", str(PEERS / "pyftpd.py"),
                                   "-i", SERVER_IP, "-p", "21", "-d", str(served), "-w", "-u", USER, "-P", PASSWORD, "-D"],
                                  stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: "starting FTP server" in (root / "server.log").read_text()
                 or "concurrency model" in (root / "server.log").read_text(), timeout=30, what="pyftpdlib")

        url = f"ftp://{USER}:{PASSWORD}@{SERVER_IP}/"
        for mode, flag in (("pasv", ["--ftp-pasv"]), ("port", ["--ftp-port", CLIENT_IP])):
            out = root / f"got-{mode}.bin"
            rc = curl(cns, root, f"get-{mode}", [*flag, "-o", str(out), url + "down.bin"])
            print(f"get-{mode}=" + ("ok" if rc == 0 and sha(out) == sha(served / "down.bin") else f"failed {rc}"))
            rc = curl(cns, root, f"put-{mode}", [*flag, "-T", str(root / "up.bin"), url + f"up-{mode}.bin"])
            stored = served / f"up-{mode}.bin"
            ok = rc == 0 and stored.exists() and sha(stored) == sha(root / "up.bin")
            print(f"put-{mode}=" + ("ok" if ok else f"failed {rc}"))
            listing = root / f"list-{mode}.txt"
            rc = curl(cns, root, f"list-{mode}", [*flag, "-o", str(listing), url])
            ok = rc == 0 and "down.bin" in listing.read_text(errors="replace")
            print(f"list-{mode}=" + ("ok" if ok else f"failed {rc}"))
    finally:
        stop(server)
        if relay:
            text = relay.output()
            relay.close()
            print("# relay: " + " | ".join(text.splitlines()[-30:]))
        for h in holders:
            stop(h)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "inside":
    inside(sys.argv[2])
