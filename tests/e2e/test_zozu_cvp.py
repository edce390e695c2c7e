"""End-to-end tests of the SMTP daemon's CVP agent against the CVP test
server (tests/peers/cvp_server.py, clamscan with the project's signatures).
The driver (lib/zozu/test/occs_driver.cpp) goes through the scanning layer
as the daemon does: whole message files (protocol 5) from descriptor to
descriptor, or a streamed object (protocol 6) read back after its scan.
What the agent sent is read from the server's log."""
import contextlib
import json
import os
import subprocess
import shutil
import sys

import pytest

from testlib import BUILD, DAT, EICAR, PEERS, REPAIRABLE, REPAIRED, stop_process, wait_for

DRIVER = BUILD / "lib" / "zozu" / "occs_driver"
SERVER = PEERS / "cvp_server.py"

pytestmark = pytest.mark.skipif(not DRIVER.exists() or not shutil.which("clamscan"),
                                reason="scanning-layer driver not built or clamscan missing")

MESSAGE = b"From: a@example.com\nTo: b@example.com\nSubject: x\n\nHello.\n"


@contextlib.contextmanager
def cvp_server(tmp_path, *options):
    """cvp_server - a running test server: (port, log reader)."""
    port_file, log = tmp_path / "port", tmp_path / "server.log"
    proc = subprocess.Popen([sys.executable, str(SERVER), "--dat", str(DAT), "--port-file", str(port_file),
                             "--log", str(log), *options])
    try:
        wait_for(port_file.exists, 10, what="the CVP server's port")

        def entries():
            if not log.exists():
                return []
            return [json.loads(line) for line in log.read_text().splitlines() if line.strip()]
        yield int(port_file.read_text()), entries
    finally:
        stop_process(proc)


def drive(tmp_path, port, content, *options, mode="reject"):
    """drive - one object through the layer's CVP agent: (driver output as a
    dict, destination bytes, log, driver pid)."""
    src, dst = tmp_path / "msg.eml", tmp_path / "out.eml"
    src.write_bytes(content)
    args = [str(DRIVER), "--agent", "cvp", "--rule", f"cvp-server 127.0.0.1 {port}",
            "--rule", f"badcontent-handling {mode}", *options, str(src), str(dst)]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    got = dict(line.split("=", 1) if "=" in line else (line, "") for line in out.splitlines())
    return got, dst.read_bytes(), err, p.pid


@pytest.mark.parametrize("content,mode,result,destination", [
    (MESSAGE, "reject", "1002", b""),
    (EICAR, "reject", "1001", b""),
    (MESSAGE + REPAIRABLE + b"\n", "reject", "1001", b""),
    (MESSAGE + REPAIRABLE + b"\n", "repair", "1003", (MESSAGE + REPAIRABLE + b"\n").replace(REPAIRABLE, REPAIRED)),
], ids=["clean", "infected", "repairable-in-reject-mode", "repaired"])
def test_message_files(tmp_path, content, mode, result, destination):
    with cvp_server(tmp_path) as (port, log):
        got, out, err, pid = drive(tmp_path, port, content, mode=mode)
        entries = log()
    assert (got["setup"], got["result"], out) == ("0", result, destination), err
    (request,) = [e for e in entries if e["event"] == "request"]
    assert (request["id"], request["protocol"], request["name"]) == (pid, 25, str(tmp_path / "msg.eml"))
    assert (request["alteration"], request["return_content"]) == ((2, 3) if mode == "repair" else (1, 0))
    assert [e["bytes"] for e in entries if e["event"] == "data"] == [len(content)]
    if result == "1002":
        assert got["status"] == ""  # the layer drops the text of a clean object
    else:
        assert got["status"].startswith("Virus Scanner Reports: ")
        assert got["status"].endswith(f", requestID: {pid}")


def test_each_scan_is_a_new_request(tmp_path):
    with cvp_server(tmp_path) as (port, log):
        got, out, err, pid = drive(tmp_path, port, MESSAGE, "--times", "3")
        entries = log()
    assert [e["id"] for e in entries if e["event"] == "request"] == [pid, pid + 1, pid + 2], err
    assert len([e for e in entries if e["event"] == "result"]) == 3


def test_streamed_object_read_back(tmp_path):
    content = MESSAGE + b"x" * 50_000 + REPAIRABLE + b"\n"
    with cvp_server(tmp_path) as (port, _):
        got, out, err, _ = drive(tmp_path, port, content, "--protocol", "6", "--stream", mode="repair")
    assert (got["result"], out) == ("1008", content.replace(REPAIRABLE, REPAIRED)), err
    assert "readback" not in got


@pytest.mark.parametrize("status,setup,logged", [
    ("7", "-1", "CvpStartScan(): AV Server reports nonspecific error."),
    ("1", "-1", "AV Server reports incompatible version."),
    ("2", "1000", ""),
], ids=["failure", "incompatible", "will-not-scan"])
def test_response_status(tmp_path, status, setup, logged):
    with cvp_server(tmp_path, "--status", status) as (port, log):
        got, out, err, _ = drive(tmp_path, port, EICAR)
        entries = log()
    assert got["setup"] == setup and "result" not in got, err
    assert logged in err
    assert not [e for e in entries if e["event"] == "data"]


def test_corrupt_result_fails_the_scan(tmp_path):
    with cvp_server(tmp_path, "--corrupt-result") as (port, _):
        got, out, err, _ = drive(tmp_path, port, MESSAGE + REPAIRABLE, mode="repair")
    assert (got["result"], out) == ("1004", b""), err
    assert "DoScan(): AV Server Results corrupted." in err


def test_stalled_data_socket_times_out(tmp_path):
    # The server sends its result with its response and scans nothing, so
    # the one-second budget is spent on the silent data-return channel
    # alone, not on a scan that a busy machine slows past it.
    with cvp_server(tmp_path, "--stall-return") as (port, log):
        got, out, err, _ = drive(tmp_path, port, MESSAGE + REPAIRABLE, "--timeout", "1", mode="repair")
        # The server may reach the return connection only after the client
        # has given up on it, on a busy machine.
        wait_for(lambda: any(e["event"] == "stalled-return" for e in log()), 30, what="the stalled return")
    assert (got["result"], out) == ("1005", b""), err
    assert "CvpTransferFile(): Network timeout signal after 1 seconds" in err


def test_abort_is_a_drop_request(tmp_path):
    with cvp_server(tmp_path) as (port, log):
        got, _, err, pid = drive(tmp_path, port, MESSAGE, "--abort")
        wait_for(lambda: any(e["event"] == "drop" for e in log()), 10, what="the drop request")
        entries = log()
    assert "aborted" in got, err
    assert [e for e in entries if e["event"] == "drop"] == [{"event": "drop", "id": pid, "bytes": 12}]
    assert not [e for e in entries if e["event"] in ("data", "result")]


def test_data_channels_elsewhere_are_refused(tmp_path):
    with cvp_server(tmp_path, "--data-addr", "127.0.0.2") as (port, log):
        got, _, err, _ = drive(tmp_path, port, MESSAGE)
        wait_for(lambda: any(e["event"] == "abandoned" for e in log()), 40, what="the abandoned request")
        entries = log()
    assert got["setup"] == "-1", err
    assert "AV Server Data Address 127.0.0.2 is not the server's address" in err
    assert not [e for e in entries if e["event"] == "data"]
