"""pop3relay started from the sample installation by scripts/start.sh, as a
daemon on the sample's port 1110, scanning with the engine stand-in and the
project's signatures; scripts/stop.sh stops it.  Runs in a private network
namespace, so the sample's fixed ports are free (dovecot takes the POP3
port 110 that the sample permits) and the reader can use a private-range
address."""
import shutil
import subprocess

import pytest

from pop3lib import POP3RELAY, PASSWORD, Dovecot, retr_bytes
from testlib import EICAR, SOURCE, wait_port
from webrelaylib import CLIENT, QUENDA_DIR, enter_private_network

if not enter_private_network(POP3RELAY):
    pytest.skip("needs root, unshare and the built pop3relay", allow_module_level=True)


@pytest.fixture
def sample_tree(tmp_path):
    root = tmp_path / "root"
    shutil.copytree(SOURCE / "sample", root)
    (root / "usr" / "local" / "lib").mkdir(parents=True, exist_ok=True)
    shutil.copy2(POP3RELAY, root / "usr" / "local" / "bin" / "pop3relay")
    shutil.copy2(QUENDA_DIR / "libquenda.so", root / "usr" / "local" / "lib" / "libquenda.so")
    lines = (root / "usr" / "local" / "etc" / "daemons.list").read_text().split("\n")
    (root / "usr" / "local" / "etc" / "daemons.list").write_text(
        "\n".join(l for l in lines if l.split(" ")[0] == "pop3relay") + "\n")
    yield root
    subprocess.run(["bash", str(SOURCE / "scripts" / "stop.sh"), str(root)], capture_output=True, timeout=30)


def test_pop3_proxy_sample_daemon_scans(sample_tree):
    dovecot = Dovecot(port=110)
    try:
        clean = b"From: a@example.test\nSubject: clean\n\n.a dot line\nhello\n"
        dovecot.deliver("alice", clean)
        dovecot.deliver("alice", b"From: m@example.test\nSubject: bad\nX-Extra: 1\n\n" + EICAR + b"\n")
        r = subprocess.run(["bash", str(SOURCE / "scripts" / "start.sh"), str(sample_tree)],
                           env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert "started pop3relay" in r.stdout
        wait_port(1110)
        import poplib
        c = poplib.POP3(CLIENT, 1110, timeout=60)
        try:
            assert c.getwelcome() == b"+OK POP3 server ready"
            c.user("alice#127.0.0.1")
            c.pass_(PASSWORD)
            assert retr_bytes(c, 1) == clean
            text = (sample_tree / "usr/local/etc/pop3/pop3-replacement.txt").read_bytes()
            assert retr_bytes(c, 2) == b"From: m@example.test\nSubject: bad\n\n" + text
        finally:
            c.quit()
    finally:
        dovecot.close()
