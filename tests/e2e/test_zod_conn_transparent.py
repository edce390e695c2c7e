"""Transparent proxying end to end, inside a private network namespace:
an nftables REDIRECT sends a client's connection for 10.9.9.9:80 to the
proxy, which must report 10.9.9.9:80 as the destination and can connect
onward from the client's own address (the fake bind), as the server sees.
Nothing leaves the namespace: every address lives on its loopback."""
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from testlib import BUILD  # noqa: E402

PROBE = BUILD / "lib" / "zod" / "common" / "test" / "zod_conn_probe"
CLIENT_IP, SERVER_IP, IF0_IP = "10.7.7.2", "10.9.9.9", "10.10.10.1"
NOBODY = 65534


def nat_tree(root, enabled=True):
    """nat_tree - the NAT module's files below a private installation root:
    interface 0 is 10.10.10.1, interface 1 is loopback (where REDIRECT in the
    output path leads)."""
    (root / "dev").mkdir(parents=True)
    (root / "dev" / "bwnat").write_text("")
    (root / "proc" / "bwnat").mkdir(parents=True)
    (root / "proc" / "bwnat" / "interfaces").write_text("0a0a0a01 7f000001\n")
    if enabled:
        (root / "proc" / "bwnat" / "enabled").write_text("")
    return root


def run_inside(tmp_path, mode, enabled=True):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    root = nat_tree(tmp_path / "inst", enabled)
    done = subprocess.run(["unshare", "-n", "-m", "/usr/bin/python3", __file__, "inside", mode, str(root)],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "TARVENS": str(root)})
    assert done.returncode == 0, done.stdout + done.stderr
    return dict(line.split("=", 1) for line in done.stdout.splitlines()
                if "=" in line and not line.startswith("#"))


def test_redirected_client_finds_its_destination_and_fake_bind(tmp_path):
    seen = run_inside(tmp_path, "fake")
    probe = seen["probe"]
    assert f"redirected=1 dest={SERVER_IP}:80 src={CLIENT_IP} name=nodnsquery" in probe
    # Arrived on interface 1 (loopback), so the server connection leaves by 0.
    assert probe.endswith("iface=1 conn=0")
    # The server saw the client's address and the port the proxy asked for.
    assert seen["server_peer"] == f"{CLIENT_IP}:{seen['fake_port']}"
    assert seen["client_reply"] == f"seen {CLIENT_IP}"


def test_direct_client_is_not_redirected(tmp_path):
    seen = run_inside(tmp_path, "direct")
    assert "redirected=0" in seen["probe"]
    assert seen["probe"].endswith("iface=-1 conn=-1")


def test_switched_off_module_redirects_nothing(tmp_path):
    seen = run_inside(tmp_path, "fake-off", enabled=False)
    assert "redirected=0" in seen["probe"]


# ---- the part that runs inside the namespace --------------------------------

def sh(*cmd):
    subprocess.run(cmd, check=True)


def free_port_here():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_once(listener, record):
    """serve_once - accept one connection, note its peer, answer and close."""
    listener.settimeout(20)
    try:
        conn, peer = listener.accept()
    except OSError:
        return
    with conn:
        record["server_peer"] = f"{peer[0]}:{peer[1]}"
        conn.settimeout(10)
        try:
            conn.recv(1024)
            conn.sendall(f"seen {peer[0]}".encode())
        except OSError:
            pass


def client_as_nobody(target_ip, port):
    """client_as_nobody - connect from CLIENT_IP as an unprivileged user (the
    REDIRECT rule matches that user only, so the proxy's own connections pass)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        reply = b""
        try:
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            with socket.socket() as c:
                c.settimeout(20)
                c.bind((CLIENT_IP, 0))
                c.connect((target_ip, port))
                c.sendall(b"GET / HTTP/1.0\r\n\r\n")
                while True:
                    part = c.recv(1024)
                    if not part:
                        break
                    reply += part
        except OSError as e:
            reply = f"error {e}".encode()
        os.write(write_end, reply)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as r:
        reply = r.read()
    os.waitpid(pid, 0)
    return reply.decode(errors="replace")


def inside(mode, root):
    sh("ip", "link", "set", "lo", "up")
    for ip in (CLIENT_IP, SERVER_IP, IF0_IP):
        sh("ip", "addr", "add", f"{ip}/32", "dev", "lo")
    proxy_port = free_port_here()
    sh("nft", "add", "table", "ip", "zodconn")
    sh("nft", "add", "chain", "ip", "zodconn", "out", "{ type nat hook output priority -100; }")
    sh("nft", "add", "rule", "ip", "zodconn", "out", "meta", "skuid", str(NOBODY), "ip", "daddr", SERVER_IP,
       "tcp", "dport", "80", "redirect", "to", f":{proxy_port}")
    record = {}
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((SERVER_IP, 80))
    listener.listen(4)
    server = threading.Thread(target=serve_once, args=(listener, record), daemon=True)
    server.start()
    fake_port = free_port_here()
    args = [str(PROBE), "transparent", str(proxy_port), "5"]
    if mode.startswith("fake"):
        args.append(str(fake_port))
    proxy = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    try:
        assert proxy.stdout.readline().strip() == "ready"
        target = "127.0.0.1" if mode == "direct" else SERVER_IP
        port = proxy_port if mode == "direct" else 80
        reply = client_as_nobody(target, port)
        out, _ = proxy.communicate(timeout=20)
    finally:
        if proxy.poll() is None:
            proxy.kill()
            proxy.wait()
    lines = out.splitlines()
    print("probe=" + (lines[0] if lines else ""))
    server.join(timeout=5)
    listener.close()
    print(f"fake_port={fake_port}")
    print(f"client_reply={reply}")
    for k, v in record.items():
        print(f"{k}={v}")
    print("# " + " | ".join(lines))


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "inside":
    inside(sys.argv[2], sys.argv[3])
