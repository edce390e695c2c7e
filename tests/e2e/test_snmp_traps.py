"""The SNMP trap channel inside the real eventdispatchd, against snmptrapd
on loopback: enterprise, generic and specific trap numbers, the variable of
each severity bit, combined bits refused, the configured community carried
(a trap of another community is not taken), the 512-byte cut, a dead
manager among three, and a MIB that lacks one variable."""
import re
import shutil
import socket
import os
import subprocess
from pathlib import Path

import pytest

from dispatcherlib import ALL_AUDIENCES, ALL_SEVERITIES, Dispatcher, event, settle
import jox_frames
from jox_frames import SCAN
from testlib import BUILD, SOURCE, free_port, install_tree, stop_process, wait_for, wait_port

CHANNEL = BUILD / "Reporting" / "Channels" / "SNMP" / "ChannelSnmp.so"
MIB = SOURCE / "Reporting" / "Channels" / "SNMP" / "JOX-MIB.txt"
SNMPTRAPD = shutil.which("snmptrapd") or "/usr/sbin/snmptrapd"
ENTERPRISE = ".1.3.6.1.4.1.32473.1"
VARIABLE = {1 << bit: f".1.3.6.1.4.1.32473.2.{bit + 1}" for bit in range(8)}

pytestmark = pytest.mark.skipif(not (CHANNEL.exists() and Path(SNMPTRAPD).exists()),
                                reason="ChannelSnmp or snmptrapd is missing")

TRAP_LINE = re.compile(r'TRAP ent=(\S+) gen=(\d+) spec=\.?(\d+) comm=.*community (\S+) agent=(\S+) '
                       r'vars=(\S+) = STRING: "(.*)"$')


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TrapReceiver:
    """TrapReceiver - snmptrapd in the foreground on a loopback port, taking
    traps of one community and logging each as one line in a fixed form."""

    def __init__(self, workdir, name, community):
        self.dir = workdir / name
        self.dir.mkdir()
        self.port = free_udp_port()
        (self.dir / "snmptrapd.conf").write_text(
            f"authCommunity log {community}\n"
            "format1 TRAP ent=%N gen=%w spec=%q comm=%P agent=%a vars=%V|%v\\n\n")
        self.out = self.dir / "traps.log"
        self.log = open(self.out, "wb")
        env = {"PATH": "/usr/sbin:/usr/bin:/bin", "SNMP_PERSISTENT_DIR": str(self.dir / "state")}
        self.proc = subprocess.Popen(
            [SNMPTRAPD, "-f", "-C", "-c", str(self.dir / "snmptrapd.conf"), "-Lo", "-n", "-On",
             "-M", str(MIB.parent), "-m", "JOX-MIB", f"udp:127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        wait_for(lambda: b"NET-SNMP version" in self.out.read_bytes() or self.proc.poll() is not None,
                 timeout=15, what="snmptrapd to start")
        assert self.proc.poll() is None, self.out.read_text()

    def traps(self):
        found = []
        for line in self.out.read_text(errors="replace").splitlines():
            m = TRAP_LINE.match(line)
            if m:
                found.append(dict(zip(("enterprise", "generic", "specific", "community", "agent", "variable",
                                       "text"), m.groups())))
            else:
                assert not line.startswith("TRAP"), line
        return found

    def stop(self):
        stop_process(self.proc, timeout=5)
        self.log.close()


@pytest.fixture
def receivers(tmp_path):
    made = []

    def make(name, community):
        r = TrapReceiver(tmp_path, name, community)
        made.append(r)
        return r
    yield make
    for r in made:
        r.stop()


def snmp_dispatcher(root, community, managers, mib_text=None):
    sev = "".join(f'<Severity value="{s}"/>' for s in ALL_SEVERITIES)
    aud = "".join(f'<Audience value="{a}"/>' for a in ALL_AUDIENCES)
    communities = "".join(f"<Community>{c}</Community>" for c in ([community] if community else []))
    trap_managers = "".join(f"<TrapManager>{m}</TrapManager>" for m in managers)
    config = (f'<?xml version="1.0" encoding="UTF-8"?>\n<ReportingConfig><SNMPChannel>'
              f'<Filter active="true" LANG="en">{sev}{aud}</Filter>{communities}{trap_managers}'
              f'</SNMPChannel></ReportingConfig>\n')
    d = Dispatcher(root, channels=(), config=config,
                   env={"UISTATIC": str(SOURCE / "sample/usr/local/ui"), "TZ": "UTC"})
    shutil.copy(CHANNEL, d.libdir / "ChannelSnmp.so")
    mibs = d.root / "usr/local/share/snmp/mibs"
    mibs.mkdir(parents=True)
    (mibs / "JOX-MIB.txt").write_text(mib_text or MIB.read_text())
    return d


def send(d, events):
    with d.client() as c:
        for ev in events:
            c.send_event(ev)
        assert c.echo(b"sync").data == b"sync"


def test_traps_of_every_severity_to_the_live_managers(tmp_path, receivers):
    first, second = receivers("first", "s3cret"), receivers("second", "s3cret")
    dead = free_udp_port()
    d = snmp_dispatcher(tmp_path / "root", "s3cret",
                        [f"127.0.0.1:{first.port}", f"127.0.0.1:{dead}", f" 127.0.0.1:{second.port} "])
    long_object = "o" * 600
    events = [event(500, severity=144), event(500, severity=3)]          # two bits: no trap
    events += [event(10002, severity=1 << bit, reason=1) for bit in range(8)]
    events += [event(18100, severity=16, discriminant=SCAN,
                     scan={"scan_rule": "EICAR", "scanned_object": long_object})]
    with d:
        send(d, events)
        for r in (first, second):
            settle(lambda: len(r.traps()) == 9, timeout=20, what="nine traps")
        assert d.stop() == 0
    log = d.messages()
    for severity in (144, 3):  # once for each of the three managers
        assert log.count(f"SNMP Channel: Severity level {severity} is not recognised") == 3
    assert log.count("Error in Brackwell's SNMP reporting channel: function getTrap() failed") == 6
    assert "SNMP Reporting channel:" not in log, "the channel did not start"
    assert "s3cret" not in log

    for r in (first, second):
        traps = r.traps()
        for t in traps:
            assert (t["enterprise"], t["generic"], t["specific"]) == (ENTERPRISE, "6", "0")
            assert t["community"] == "s3cret"
            assert t["agent"] == socket.gethostbyname(socket.gethostname())
            assert t["text"].startswith("At time ") and " +0000 (UTC) host " in t["text"]
        assert [t["variable"] for t in traps[:8]] == [VARIABLE[1 << bit] for bit in range(8)]
        assert all("reported event: Service information, reason: " in t["text"] for t in traps[:8]), traps[0]["text"]
        virus = traps[8]
        assert virus["variable"] == VARIABLE[16]
        assert len(virus["text"]) == 512
        assert ", Virus name: EICAR, Scanned object: ooo" in virus["text"]
        assert virus["text"].endswith("o")


def test_trap_carries_the_configured_community_only(tmp_path, receivers):
    ours, other = receivers("ours", "s3cret"), receivers("other", "0ther")
    d = snmp_dispatcher(tmp_path / "root", "0ther", [f"127.0.0.1:{ours.port}", f"127.0.0.1:{other.port}"])
    with d:
        send(d, [event(10002, severity=16)])
        settle(lambda: len(other.traps()) == 1, what="the trap of the other community")
        assert d.stop() == 0
    assert other.traps()[0]["community"] == "0ther"
    assert ours.traps() == [], "a trap of another community was taken"


def test_mib_without_one_variable(tmp_path, receivers):
    r = receivers("r", "s3cret")
    text = MIB.read_text()
    start = text.index("bwReportTrace OBJECT-TYPE")
    end = text.index("bwReportStats OBJECT-TYPE")
    d = snmp_dispatcher(tmp_path / "root", "s3cret", [f"127.0.0.1:{r.port}"], text[:start] + text[end:])
    with d:
        send(d, [event(10002, severity=2), event(10002, severity=2), event(10002, severity=16)])
        settle(lambda: len(r.traps()) == 1, what="the detection trap")
        assert d.stop() == 0
    assert r.traps()[0]["variable"] == VARIABLE[16]
    assert d.messages().count("Error parsing JOX-MIB::bwReportTrace in Brackwell's SNMP reporting channel") == 2


def test_channel_without_community_does_not_start(tmp_path):
    d = snmp_dispatcher(tmp_path / "root", None, ["127.0.0.1"])
    with d:
        send(d, [event(10002, severity=16)])
        assert d.stop() == 0
    assert "SNMP Reporting channel: Community must be configured exactly once" in d.messages()


def test_traps_from_the_sample_installation(tmp_path, receivers):
    # As laid out by the installation: the plug-in in usr/local/lib/channels
    # and our MIB in usr/local/share/snmp/mibs; the administrator adds the
    # community and a manager and turns the section on.
    r = receivers("r", "s3cret")
    root = install_tree(tmp_path / "root")
    port = free_port()
    (root / "usr/local/etc/ipcserver.cfg").write_text(
        f"[Server]\nDebugOn=false\n[General]\nServer=127.0.0.1\nCommunicationsPort={port}\n")
    config = root / "usr/local/etc/xml/ReportingConfig.xml"
    text = config.read_text()
    start = text.index("<SNMPChannel>")
    section = text[start:text.index("</SNMPChannel>")]
    config.write_text(text.replace(section, section.replace('active="false"', 'active="true"') +
                                   f"<Community>s3cret</Community><TrapManager>127.0.0.1:{r.port}</TrapManager>"))
    env = dict(os.environ, TARVENS=str(root), XMLCONFDIR=str(root / "usr/local/etc/xml"),
               BWLIBDIR=str(root / "usr/local/lib/channels"), LOGDIR=str(root / "var/log/xmllog"),
               UISTATIC=str(root / "usr/local/ui"))
    (root / "var/log/xmllog").mkdir(parents=True, exist_ok=True)
    err_path = tmp_path / "dispatcher.err"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([str(root / "usr/local/bin/eventdispatchd"), "-f"], env=env, cwd=root,
                                stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_port(port, timeout=20)
            with jox_frames.FrameClient(port) as c:
                c.send_event(event(18100, severity=16, discriminant=SCAN, scan={"scan_rule": "EICAR"}))
                assert c.echo(b"sync").data == b"sync"
            settle(lambda: len(r.traps()) == 1, what="the trap")
        finally:
            stop_process(proc)
    (trap,) = r.traps()
    assert trap["variable"] == VARIABLE[16] and ", Virus name: EICAR" in trap["text"]
    assert "SNMP Reporting channel:" not in err_path.read_text(errors="replace")
