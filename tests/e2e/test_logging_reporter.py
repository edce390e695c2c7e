"""The proxies' event reporter end to end: each event becomes one translated
line in the log daemon's CSV file and one frame at the dispatcher; the
dispatcher's filter sets the reporting modes, and without a dispatcher
errors and detections are reported."""
import subprocess
import xml.etree.ElementTree as ET

from tallylib import Tallyd, wait_lines
from dispatcherlib import FakeDispatcher
from testlib import BUILD, SOURCE, free_port, wait_for

DRIVER = BUILD / "lib" / "zod" / "common" / "test" / "zod_reporter_driver"
UISTATIC = SOURCE / "sample" / "usr" / "local" / "ui"


def texts():
    """texts - the English tables of the sample StringTables.xml."""
    root = ET.parse(UISTATIC / "xml" / "en" / "StringTables.xml").getroot()
    return {t.get("TableType"): {int(s.get("Index")): s.text or "" for s in t}
            for t in root}


def client_config(tmp_path, port):
    cfg = tmp_path / "usr" / "local" / "etc"
    cfg.mkdir(parents=True, exist_ok=True)
    (cfg / "ipcclient.cfg").write_text(
        f"[General]\nServer=127.0.0.1\nCommunicationsPort={port}\nReadTimeout=5\n")


def driver_env(tmp_path):
    return {"TARVENS": str(tmp_path), "UISTATIC": str(UISTATIC), "JOX_LANG": "en",
            "PATH": "/usr/bin:/bin"}


def run(tmp_path, port, socket_path):
    client_config(tmp_path, port)
    r = subprocess.run([str(DRIVER), "--socket", str(socket_path)], capture_output=True,
                       timeout=60, env=driver_env(tmp_path))
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout.decode().split()[:4]


def start_dispatcher(tmp_path, port=0):
    """start_dispatcher - a fake dispatcher whose filter admits warnings only."""
    return FakeDispatcher(tmp_path, port, "--filter", "32,255,,", quiet=True)


def expected_lines():
    t = texts()
    ev, reason, prop = t["Event"], t["Reason"], t["Property"]
    management = f"{ev[11502]},{reason[18]},{prop[2]}AuthConn::AuthRecv,{prop[8]}timeout"
    scan = (f"{ev[18002]},," + ",".join(
        [prop[24], prop[25] + "EICAR", prop[26], prop[27], prop[28] + "bob"]))
    return management, scan


def check_csv(lines):
    management, scan = expected_lines()
    first, second = (l.split(",", 20) for l in lines[1:3])
    # A warning is written at priority 5, an attention at 4.
    assert first[4:7] == ["webrelay", "5", "eventConfigBadConfig"]
    assert second[4:7] == ["webrelay", "4", "eventCIFound"]
    # The translated text is the record's text, its commas escaped.
    assert lines[1].endswith("," + management.replace(",", "#"))
    assert lines[2].endswith("," + scan.replace(",", "#"))


def test_with_a_dispatcher(tmp_path):
    disp = start_dispatcher(tmp_path)
    try:
        with Tallyd(tmp_path, "all /all.csv\n") as d:
            modes = run(tmp_path, disp.port, d.socket)
            got = wait_lines(tmp_path / "all.csv", 3)
        wait_for(lambda: len(disp.events()) == 2, 10, what="two events at the dispatcher")
    finally:
        disp.stop()
    # The dispatcher's filter (warnings only) is in force: no detections.
    assert modes == ["modes", "1", "0", "3"]
    check_csv(got)


def test_without_a_dispatcher(tmp_path):
    with Tallyd(tmp_path, "all /all.csv\n") as d:
        modes = run(tmp_path, free_port(), d.socket)
        got = wait_lines(tmp_path / "all.csv", 3)
    assert modes == ["modes", "1", "1", "2"]
    check_csv(got)


def test_dispatcher_coming_up_later_sets_its_modes(tmp_path):
    port = free_port()
    client_config(tmp_path, port)
    go = tmp_path / "go"
    with Tallyd(tmp_path, "all /all.csv\n") as d:
        proc = subprocess.Popen([str(DRIVER), "--socket", str(d.socket), "--pause", str(go)],
                                stdout=subprocess.PIPE, env=driver_env(tmp_path))
        disp = None
        try:
            assert proc.stdout.readline().split() == [b"modes", b"1", b"1", b"2"]
            disp = start_dispatcher(tmp_path, port)
            go.touch()
            out = proc.communicate(timeout=60)[0].split()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if disp:
                disp.stop()
    # The first event that found the dispatcher switched to its filter.
    assert out == [b"after", b"1", b"0", b"3"]
