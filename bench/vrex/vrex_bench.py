"""vrex_bench - messages a second of postfix's smtp-source through the SMTP
daemon vrex (scanning off, delivering each message to postfix's smtp-sink
before it answers DATA) beside the same load sent straight to smtp-sink.
Each path runs several times, interleaved; medians, spread and the ratio are
printed, and the memory of vrex's serving processes after the load.

Runs inside its own network namespace (lo only, TIME_WAIT reuse on), so no
DNS question or connection leaves the machine.

usage: vrex_bench.py <vrex> <build directory> [messages] [runs]"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

VREX, BUILD = sys.argv[1], Path(sys.argv[2])
MESSAGES = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
SESSIONS, LENGTH = 4, 4096
SINK, VREX_PORT = 2526, 2525


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"port {port} does not answer")


def load(port):
    """load - smtp-source's messages into port; messages a second."""
    t0 = time.monotonic()
    subprocess.run(["smtp-source", "-c", "-s", str(SESSIONS), "-m", str(MESSAGES), "-l", str(LENGTH),
                    "-f", "bench@origin.test", "-t", "sink@local.test", f"127.0.0.1:{port}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    return MESSAGES / (time.monotonic() - t0)


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                out.append(int(entry))
    return out


def memory(pid):
    """memory - (RSS, PSS) in KiB of one process."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":", 1)
        fields[name] = int(value.split()[0])
    return fields.get("Rss", 0), fields.get("Pss", 0)


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    Path("/proc/sys/net/ipv4/tcp_tw_reuse").write_text("1\n")
    tmp = Path(tempfile.mkdtemp(prefix="vrex_bench_"))
    sink = vrex_pid = None
    try:
        tree = tmp / "tree"
        for d in ["usr/local/etc", "var/run", "var/spool/vrex", "var/spool/deferred"]:
            (tree / d).mkdir(parents=True)
        shutil.copytree(Path(__file__).resolve().parents[2] / "sample/usr/local/etc/dat",
                        tree / "usr/local/etc/dat")
        # The sample's process settings; mail for local.test goes straight to
        # the sink's port.
        (tree / "usr/local/etc/zazazed-table").write_text(
            "vrex: directory /var/spool/vrex/\n"
            "vrex: deferred-directory /var/spool/deferred/\n"
            "vrex: child-limit 1\nvrex: accept-count 4\nvrex: max-mbytes-per-process 4\n"
            "vrex: permit-hosts 127.* -policy mail\nvrex: deny-hosts *\n"
            f"vrex: send-port {SINK}\nvrex: direct-send-domains local.test\n"
            "policy-mail: local-domain local.test\n")
        sink = subprocess.Popen(["smtp-sink", "-u", "nobody", f"127.0.0.1:{SINK}", "256"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(SINK)
        env = dict(os.environ, TARVENS=str(tree), DATDIR=str(tree / "usr/local/etc/dat"),
                   LD_LIBRARY_PATH=f"{BUILD}/platform/quenda:{BUILD}/platform/morphtext")
        subprocess.run([VREX, "-daemon", str(VREX_PORT)], env=env, check=True)
        wait_port(VREX_PORT)
        vrex_pid = int((tree / f"var/run/proxy.{VREX_PORT}.pid").read_text())
        load(VREX_PORT)  # warm-up
        direct, through = [], []
        for _ in range(RUNS):
            direct.append(load(SINK))
            through.append(load(VREX_PORT))
        left = [p.name for p in (tree / "var/spool/deferred").iterdir()]
        mem = [memory(p) for p in children(vrex_pid)]
        d, v = statistics.median(direct), statistics.median(through)
        print(f"{MESSAGES} messages of {LENGTH} bytes, {SESSIONS} sessions, {RUNS} runs each, interleaved")
        print(f"  smtp-source -> smtp-sink          {d:8.0f} msg/s  (spread {min(direct):.0f}-{max(direct):.0f})")
        print(f"  smtp-source -> vrex -> smtp-sink  {v:8.0f} msg/s  (spread {min(through):.0f}-{max(through):.0f})")
        print(f"  ratio direct/vrex                 {d / v:8.2f}")
        for rss, pss in mem:
            print(f"  serving process: RSS {rss} KiB, PSS {pss} KiB")
        print(f"  deferred files left: {len(left)}")
    finally:
        if vrex_pid:
            os.kill(vrex_pid, 1)
        if sink:
            sink.terminate()
            sink.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


main()
