"""End-to-end tests of the CVP client agent against the CVP test server.

A driver scans files through the agent that "agent-type cvp" selects, the
way a proxy does (set-up, blocks, ScanData, read-back); the server
(tests/peers/cvp_server.py) scans them with clamscan and the project's
signatures, repairs the repairable test marker, and can be told to answer
one byte at a time, to stall, to offer no return channel or to name another
address.  What the agent sent is read from the server's log."""
import contextlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import zipfile

import pytest

from testlib import BUILD, DAT, EICAR, LOCKED, PEERS, REPAIRABLE, REPAIRED, stop_process, wait_for

DRIVER = BUILD / "lib" / "zod" / "common" / "test" / "cvp_driver"
SERVER = PEERS / "cvp_server.py"

pytestmark = pytest.mark.skipif(not DRIVER.exists() or not shutil.which("clamscan"),
                                reason="CVP driver not built or clamscan missing")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    d = tmp_path_factory.mktemp("corpus")
    rnd = random.Random(1957)
    files = {
        "clean.txt": b"nothing to see here\n" * 50,
        "random.bin": bytes(rnd.getrandbits(8) for _ in range(300_000)),
        "eicar.com": EICAR,
        "repairable.txt": b"r" * 100_000 + REPAIRABLE + b"s" * 5_000 + REPAIRABLE + b"end",
        "mixed.txt": EICAR + b" and " + REPAIRABLE,
        "locked.dat": b"head " + LOCKED + b" tail",
    }
    for name, data in files.items():
        (d / name).write_bytes(data)
    with zipfile.ZipFile(d / "eicar.zip", "w") as z:
        z.writestr("eicar.com", EICAR)
    return d


# What each file of the corpus gives in repair mode.
EXPECTED = {
    "clean.txt": "CLEAN",
    "random.bin": "CLEAN",
    "eicar.com": "FOUND",
    "eicar.zip": "FOUND",
    "repairable.txt": "REPAIRED",
    "mixed.txt": "FOUND",
    "locked.dat": "FOUND",
}


@contextlib.contextmanager
def cvp_server(tmp_path, *options):
    """cvp_server - a running test server: (port, log reader, process)."""
    port_file, log = tmp_path / "port", tmp_path / "server.log"
    for f in (port_file, log):
        f.unlink(missing_ok=True)
    proc = subprocess.Popen([sys.executable, str(SERVER), "--dat", str(DAT), "--port-file", str(port_file),
                             "--log", str(log), *options])
    try:
        wait_for(port_file.exists, 10, what="the CVP server's port")

        def entries():
            if not log.exists():
                return []
            return [json.loads(line) for line in log.read_text().splitlines() if line.strip()]
        yield int(port_file.read_text()), entries, proc
    finally:
        stop_process(proc)


def driver(port, files, *options, wait=True):
    cmd = [str(DRIVER), "--port", str(port), *options, *[str(f) for f in files]]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if not wait:
        return p
    out, err = p.communicate(timeout=120)
    return p.pid, verdicts(out), err, p.returncode


def verdicts(out):
    result = {}
    for line in out.splitlines():
        name, _, verdict = line.partition(": ")
        result[os.path.basename(name)] = verdict
    return result


@pytest.mark.parametrize("trickle", [False, True], ids=["whole", "byte-at-a-time"])
def test_verdicts_repair_and_read_back(tmp_path, corpus, trickle):
    out = tmp_path / "out"
    out.mkdir()
    files = sorted(corpus.iterdir())
    with cvp_server(tmp_path, *(["--trickle"] if trickle else [])) as (port, log, _):
        pid, got, err, rc = driver(port, files, "--repair", "--out", str(out), "--block", "1000")
        entries = log()
    assert rc == 0, err
    assert {n: v.split(" ")[0] for n, v in got.items()} == EXPECTED
    assert "Quenda.Test.EICAR" in got["eicar.com"]
    assert got["repairable.txt"].startswith("REPAIRED Virus Scanner Reports: repaired: Quenda.Test.Repairable")
    want = (corpus / "repairable.txt").read_bytes().replace(REPAIRABLE, REPAIRED)
    assert (out / "repairable.txt").read_bytes() == want
    # Every object arrived whole, and the request ids follow the process id.
    requests = [e for e in entries if e["event"] == "request"]
    data = {e["id"]: e["bytes"] for e in entries if e["event"] == "data"}
    assert [r["id"] for r in requests] == [pid + i for i in range(len(files))]
    for r, f in zip(requests, files):
        assert r["name"] == str(f) and r["alteration"] == 2 and r["return_content"] == 2
        assert data[r["id"]] == f.stat().st_size
    assert not [e for e in entries if e["event"] == "drop"]


def test_reject_mode_refuses_repairable_content(tmp_path, corpus):
    with cvp_server(tmp_path) as (port, log, _):
        _, got, err, rc = driver(port, [corpus / "repairable.txt", corpus / "clean.txt"],
                                 "--proto", "ftp", "--src", "10.1.2.3", "--dst", "192.0.2.7")
        requests = [e for e in log() if e["event"] == "request"]
    assert rc == 0, err
    assert got["repairable.txt"].startswith("FOUND") and got["clean.txt"] == "CLEAN"
    assert [(r["alteration"], r["protocol"], r["source"], r["dest"]) for r in requests] == \
        [(1, 21, "10.1.2.3", "192.0.2.7")] * 2


def test_server_killed_mid_scan_gives_retry(tmp_path, corpus):
    with cvp_server(tmp_path, "--stall") as (port, log, server):
        p = driver(port, [corpus / "random.bin"], wait=False)
        try:
            wait_for(lambda: any(e["event"] == "stalled" for e in log()), 20, what="the stalled scan")
            server.send_signal(signal.SIGKILL)
            server.wait(10)
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert verdicts(out) == {"random.bin": "RETRY"}, err


def test_uncollected_result_is_dropped_on_shutdown(tmp_path, corpus):
    with cvp_server(tmp_path) as (port, log, _):
        pid, got, err, rc = driver(port, [corpus / "clean.txt"], "--no-collect")
        wait_for(lambda: any(e["event"] == "drop" for e in log()), 10, what="the drop request")
        entries = log()
    assert got == {"clean.txt": "SENT"}, err
    drops = [e for e in entries if e["event"] == "drop"]
    assert drops == [{"event": "drop", "id": pid, "bytes": 12}]
    assert not [e for e in entries if e["event"] == "result"]


def test_data_channels_elsewhere_are_refused(tmp_path, corpus):
    with cvp_server(tmp_path, "--data-addr", "127.0.0.2") as (port, log, _):
        _, got, err, rc = driver(port, [corpus / "clean.txt"])
        wait_for(lambda: any(e["event"] == "abandoned" for e in log()), 10, what="the abandoned request")
        entries = log()
    assert got == {"clean.txt": "ERROR set-up"}
    assert "EVENT 18500 23 CVPConn::StartScan AV Server Data Address" in err
    assert not [e for e in entries if e["event"] == "data"]


def test_changed_content_without_return_channel_is_not_used(tmp_path, corpus):
    with cvp_server(tmp_path, "--no-return") as (port, _, _):
        _, got, err, rc = driver(port, [corpus / "repairable.txt", corpus / "clean.txt"], "--repair")
    assert got["repairable.txt"].startswith("FOUND"), err
    assert got["clean.txt"] == "CLEAN"


def test_server_that_will_not_scan(tmp_path, corpus):
    with cvp_server(tmp_path, "--status", "2") as (port, log, _):
        pid, got, err, rc = driver(port, [corpus / "eicar.com", corpus / "clean.txt"])
        ids = [e["id"] for e in log() if e["event"] == "request"]
    assert got == {"eicar.com": "SKIPPED", "clean.txt": "SKIPPED"}, err
    assert ids == [pid, pid + 1]


def file_scan(port, content, alteration, return_content, rid=77):
    """file_scan - the mail daemon's whole-file exchange, spoken directly:
    (status, file modification status, text, bytes from the return channel)."""
    import socket
    import struct
    name = b"msg.eml\0"
    request = struct.pack(">IHHIHHHHIIHHI", 36 + len(name), 2, 1, rid, alteration, 0, return_content,
                          len(name), 0, 0, 0, 0, 25) + name
    with socket.create_connection(("127.0.0.1", port), timeout=30) as control:
        control.sendall(request)
        response = control.recv(28, socket.MSG_WAITALL)
        _, _, command, got_id, status, _, send_addr, return_addr, send_port, return_port = \
            struct.unpack(">IHHIHHIIHH", response)
        assert (command, got_id, status) == (2, rid, 0)
        assert send_addr == return_addr == 0x7f000001 and return_port > 1023
        with socket.create_connection(("127.0.0.1", send_port), timeout=30) as up, \
                socket.create_connection(("127.0.0.1", return_port), timeout=30) as down:
            up.sendall(content + b"\r\n.\r\n")
            up.shutdown(socket.SHUT_WR)
            head = control.recv(20, socket.MSG_WAITALL)
            length, _, command, got_id, modified, status, text_length, _ = struct.unpack(">IHHIHHHH", head)
            assert (command, got_id, length) == (3, rid, 20 + text_length)
            text = control.recv(text_length, socket.MSG_WAITALL) if text_length else b""
            back = b""
            while chunk := down.recv(65536):
                back += chunk
    return status, modified, text, back


@pytest.mark.parametrize("alteration,return_content,returned", [(2, 3, True), (1, 0, False)],
                         ids=["repair-returns", "reject-returns-nothing"])
def test_whole_file_exchange_of_the_mail_daemon(tmp_path, alteration, return_content, returned):
    content = b"Subject: x\r\n\r\nbody " + REPAIRABLE + b" end"
    with cvp_server(tmp_path) as (port, _, _):
        status, modified, text, back = file_scan(port, content, alteration, return_content)
    if returned:
        assert (status, modified) == (1, 1) and text.startswith(b"repaired")
        assert back == content.replace(REPAIRABLE, REPAIRED) + b"\r\n.\r\n"
    else:
        assert (status, modified, back) == (0, 0, b"")
