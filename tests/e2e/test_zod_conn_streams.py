"""Socket streams end to end: a TCPStream fetches from python3's http.server,
and connects that fail say why (refused, no answer within "connect-timeout",
unknown name, the broadcast text)."""
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from testlib import BUILD, free_port, wait_port  # noqa: E402

PROBE = BUILD / "lib" / "zod" / "common" / "test" / "zod_conn_probe"


def probe(*args, timeout=30):
    """probe - run the probe; (exit status, stdout)."""
    done = subprocess.run([str(PROBE), *map(str, args)], capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode()


@pytest.fixture
def http_server(tmp_path):
    (tmp_path / "page.txt").write_text("hello from the web server\n" * 200)
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.1"],
                              cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        yield port
    finally:
        server.kill()
        server.wait(timeout=10)


def test_fetch_through_tcpstream(http_server):
    rc, out = probe("fetch", "127.0.0.1", http_server, "/page.txt", 5, 5)
    assert rc == 0, out
    head, _, body = out.partition("\r\n\r\n")
    assert head.startswith("HTTP/1.0 200")
    assert body == "hello from the web server\n" * 200


def test_fetch_by_name(http_server):
    rc, out = probe("fetch", "localhost", http_server, "/page.txt", 5, 5)
    assert rc == 0, out
    assert "200" in out.splitlines()[0]


def test_refused_and_bad_address_text():
    rc, out = probe("fetch", "127.0.0.1", free_port(), "/", 5, 5)
    assert (rc, out.strip()) == (3, "EXC 111 SockStream::Connect(): Unable to connect")
    rc, out = probe("fetch", "255.255.255.255", 80, "/", 5, 5)
    assert (rc, out.strip()) == (3, "EXC -2 Error getting host address")


NETNS_SETUP = """
set -e
ip link set lo up
ip addr add 10.66.0.1/32 dev lo
nft add table ip zodconn
nft add chain ip zodconn in '{ type filter hook input priority 0; }'
nft add rule ip zodconn in ip daddr 10.66.0.1 tcp dport 80 drop
echo 'nameserver 127.0.0.1' > "$RESOLV"
mount --bind "$RESOLV" /etc/resolv.conf
set +e
"""


def in_netns(tmp_path, command, timeout=60):
    """in_netns - run command in a private network and mount namespace with
    loopback up, an address whose port 80 never answers and a resolver that
    knows nothing."""
    resolv = tmp_path / "resolv.conf"
    script = NETNS_SETUP + command
    return subprocess.run(["unshare", "-n", "-m", "sh", "-c", script], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "RESOLV": str(resolv)})


def test_no_answer_and_unknown_name(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    cmd = (f'"{PROBE}" fetch 10.66.0.1 80 / 5 2; echo "rc=$?"; '
           f'"{PROBE}" fetch no-such-host.zodconn.test 80 / 5 2; echo "rc=$?"')
    start = time.monotonic()
    done = in_netns(tmp_path, cmd)
    elapsed = time.monotonic() - start
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # Nothing answers: code 0 once the 2-second connect limit is reached.
    assert lines[0:2] == ["EXC 0 SockStream::Connect(): Unable to connect", "rc=3"]
    assert lines[2:4] == ["EXC -1 Error getting host address", "rc=3"]
    assert elapsed < 30
