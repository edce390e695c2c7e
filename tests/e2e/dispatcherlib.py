"""dispatcherlib - runs the real eventdispatchd for the dispatcher and XML
log tests: a private installation tree, a free port, chosen channel
plug-ins, and a bounded stop that always happens; and the fake dispatcher
(tests/peers/fake_dispatcher.py) for the tests of the client side."""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from testlib import BUILD, PEERS, free_port, stop_process, wait_for, wait_port

sys.path.insert(0, str(PEERS))
import jox_frames  # noqa: E402

DAEMON = BUILD / "Reporting" / "Dispatcher" / "eventdispatchd"
FAKE = PEERS / "fake_dispatcher.py"
PLUGINS = BUILD / "Reporting" / "Dispatcher" / "test" / "plugins"
XMLLOG = BUILD / "Reporting" / "Channels" / "XmlLog" / "ChannelXmlLog.so"
FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1")

ALL_SEVERITIES = ("debug", "trace", "statistics", "informational", "detection", "warning", "attention",
                  "critical")
ALL_AUDIENCES = ("administrators", "maintainers", "users", "internal")


def reporting_config(active=True, flush_rate=None, history=None, severities=ALL_SEVERITIES,
                     audiences=ALL_AUDIENCES):
    """reporting_config - a "ReportingConfig.xml" with an XMLLogChannel section."""
    sev = "".join(f'<Severity value="{s}"/>' for s in severities)
    aud = "".join(f'<Audience value="{a}"/>' for a in audiences)
    extra = ""
    if flush_rate is not None:
        extra += f"<FlushRate>{flush_rate}</FlushRate>"
    if history is not None:
        extra += f"<HistorySize>{history}</HistorySize>"
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<ReportingConfig><XMLLogChannel>'
            f'<Filter active="{"true" if active else "false"}" LANG="en">{sev}{aud}</Filter>{extra}'
            f'</XMLLogChannel></ReportingConfig>\n')


def _more_descriptors():
    """_more_descriptors - room for more than 1024 clients, where allowed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > 4096:
        hard = 4096
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, hard), hard if hard >= soft else soft))


class Dispatcher:
    """Dispatcher - one eventdispatchd below root; use as a context manager."""

    def __init__(self, root, channels=("ChannelXmlLog.so",), idle=60, config=None, env=None,
                 faketime=None, port=None, bwlibdir=True, server_settings=""):
        self.root = Path(root)
        self.etc = self.root / "usr/local/etc"
        self.xmldir = self.etc / "xml"
        self.logdir = self.root / "var/log/xmllog"
        self.libdir = self.root / "usr/local/lib/channels"
        self.recorder = self.root / "recorder.out"
        self.stderr_path = self.root / "dispatcher.err"
        for d in (self.xmldir, self.logdir, self.libdir):
            d.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        (self.etc / "ipcserver.cfg").write_text(
            f"[Server]\nDebugOn=false\nIdleFlushSeconds={idle}\n{server_settings}"
            f"[General]\nServer=127.0.0.1\nCommunicationsPort={self.port}\n")
        (self.xmldir / "ReportingConfig.xml").write_text(config or reporting_config())
        for name in channels:
            self.add_channel(name)
        self.env = dict(os.environ, TARVENS=str(self.root), XMLCONFDIR=str(self.xmldir),
                        LOGDIR=str(self.logdir), RECORDER_OUT=str(self.recorder))
        if bwlibdir:
            self.env["BWLIBDIR"] = str(self.libdir)
        else:
            self.env.pop("BWLIBDIR", None)
        if faketime:
            self.env["LD_PRELOAD"] = str(FAKETIME)
            self.env["FAKETIME"] = faketime
            self.env["FAKETIME_DONT_RESET"] = "1"
            self.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")
        self.env.update(env or {})
        self.proc = None

    def add_channel(self, name, target=None):
        """add_channel - a plug-in of the build (or a file of ours) in BWLIBDIR."""
        src = XMLLOG if name == "ChannelXmlLog.so" else PLUGINS / name
        shutil.copy(src, self.libdir / (target or name))

    def start(self, wait=True):
        self.err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([str(DAEMON), "-f"], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=self.err, cwd=str(self.root), preexec_fn=_more_descriptors)
        if wait:
            try:
                wait_port(self.port, timeout=20)
            except AssertionError:
                self.stop()
                raise AssertionError("eventdispatchd did not listen:\n" + self.messages())
        return self

    def messages(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def recorded(self):
        try:
            return self.recorder.read_text().splitlines()
        except FileNotFoundError:
            return []

    def client(self, timeout=20.0):
        return jox_frames.FrameClient(self.port, timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """stop - signal the daemon and wait; its exit status."""
        if self.proc is None:
            return None
        rc = stop_process(self.proc, sig, timeout)
        self.err.close()
        self.proc = None
        return rc

    def rss(self):
        """rss - the daemon's resident memory in bytes."""
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
        return 0

    def logs(self, pattern="Log*.xml"):
        return sorted(self.logdir.glob(pattern))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc is not None:
            self.stop(signal.SIGKILL)


class FakeDispatcher:
    """FakeDispatcher - one run of the fake dispatcher on port (0: a port of
    its choice), found in .port once it listens; args go to the fake as they
    are.  What it receives is kept, one JSON object a line, in .record."""

    def __init__(self, workdir, port=0, *args, quiet=False):
        workdir = Path(workdir)
        stamp = time.monotonic_ns()
        self.record = workdir / f"record-{port}-{stamp}.jsonl"
        portfile = workdir / f"port-{stamp}"
        out = subprocess.DEVNULL if quiet else None
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(FAKE), "--port", str(port), "--port-file", str(portfile),
             "--record", str(self.record), *args], stdout=out, stderr=out)
        wait_for(lambda: portfile.exists() or self.proc.poll() is not None, 10, what="fake dispatcher")
        assert self.proc.poll() is None, "the fake dispatcher did not start"
        self.port = int(portfile.read_text())   # written whole, then renamed into place

    def entries(self, kind=None):
        """entries - what it recorded so far, of one kind or of all."""
        if not self.record.exists():
            return []
        out = []
        for line in self.record.read_text().splitlines():
            e = json.loads(line)
            if kind is None or e["kind"] == kind:
                out.append(e)
        return out

    def events(self):
        return [e["event"] for e in self.entries("event")]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)

    def stop(self):
        stop_process(self.proc, timeout=5)


def event(ev_id=10002, severity=8, audience=1, discriminant=jox_frames.MANAGEMENT, **fields):
    """event - an event dict for jox_frames.encode_event."""
    ev = {"id": ev_id, "severity": severity, "audience": audience, "discriminant": discriminant}
    ev.update(fields)
    return ev


def sanitized():
    """sanitized - whether the daemon was built with AddressSanitizer, whose
    allocator keeps freed memory in quarantine (resident sizes mean little)."""
    return b"__asan_init" in DAEMON.read_bytes()


def xmllint_ok(path):
    return subprocess.run(["xmllint", "--noout", str(path)], capture_output=True).returncode == 0


def gzip_ok(path):
    return subprocess.run(["gzip", "-t", str(path)], capture_output=True).returncode == 0


def settle(predicate, timeout=15.0, what="condition"):
    return wait_for(predicate, timeout=timeout, what=what)
