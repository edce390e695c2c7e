"""webrelay started from the sample installation by scripts/start.sh, as a
daemon on the sample's port, scanning with the engine stand-in and the
project's signatures; scripts/stop.sh stops it.  Runs in a private network
namespace, so the sample's fixed port is free and the client can use a
private-range address."""
import shutil
import subprocess
import time

import pytest

from testlib import BUILD, SOURCE, wait_port
from webrelaylib import EICAR, QUENDA_DIR, WEBRELAY, Origin, enter_private_network, split_response

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)


@pytest.fixture
def sample_tree(tmp_path):
    root = tmp_path / "root"
    shutil.copytree(SOURCE / "sample", root)
    (root / "usr" / "local" / "lib").mkdir(parents=True, exist_ok=True)
    shutil.copy2(WEBRELAY, root / "usr" / "local" / "bin" / "webrelay")
    shutil.copy2(QUENDA_DIR / "libquenda.so", root / "usr" / "local" / "lib" / "libquenda.so")
    # The origin runs on loopback, which the sample refuses as a destination.
    with open(root / "usr" / "local" / "etc" / "zazazed-table", "a") as table:
        table.write("webrelay: local-destinations 127.0.0.1\n")
    lines = (root / "usr" / "local" / "etc" / "daemons.list").read_text().split("\n")
    (root / "usr" / "local" / "etc" / "daemons.list").write_text(
        "\n".join(l for l in lines if l.split(" ")[0] == "webrelay") + "\n")
    yield root
    subprocess.run(["bash", str(SOURCE / "scripts" / "stop.sh"), str(root)], capture_output=True, timeout=30)


def test_http_proxy_sample_daemon_scans(sample_tree, tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    (www / "clean.txt").write_bytes(b"clean content\n" * 100)
    (www / "eicar.com").write_bytes(EICAR)
    origin = Origin(www)
    try:
        env = {"PATH": "/usr/bin:/bin"}
        r = subprocess.run(["bash", str(SOURCE / "scripts" / "start.sh"), str(sample_tree)], env=env,
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert "started webrelay" in r.stdout
        wait_port(8080)
        base = ["curl", "-sS", "-i", "--interface", "10.9.0.2", "-x", "http://127.0.0.1:8080", "--max-time", "20"]
        ok = subprocess.run(base + [origin.url("clean.txt")], capture_output=True, timeout=30)
        status, _, body = split_response(ok.stdout)
        assert " 200 " in status and body == (www / "clean.txt").read_bytes()
        bad = subprocess.run(base + [origin.url("eicar.com")], capture_output=True, timeout=30)
        status, _, body = split_response(bad.stdout)
        assert " 403 " in status and EICAR not in bad.stdout
    finally:
        origin.close()
