#!/usr/bin/python3
"""ftp_bench - ftprelay against the direct path to vsftpd, side by side.

Runs inside a network namespace of its own (start it with "unshare -n"):
lo up, the client at 10.9.0.2.  vsftpd serves an anonymous tree on /dev/shm;
ftprelay runs on a private installation tree with the sample's
configuration shape.  For each case (download and upload, client PASV and
PORT) the direct and the proxied transfer alternate, several rounds; the
median MB/s of each, their spread, the ratio, and the proxy's CPU seconds
per GiB are printed.  Then scanned downloads: a second ftprelay scans every
transfer with the virus engine stand-in and the sample signatures, against
the direct download of the same file.  Last, NOOP round trips per second,
direct and through the proxy (relayed to the server once logged in).

    ftp_bench.py --ftprelay PATH --quenda-dir DIR --dat DIR [--mib 1024]
                 [--scan-mib 100] [--rounds 3] [--noops 5000]"""
import argparse
import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CLIENT = "10.9.0.2"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def cpu_of(exe):
    """cpu_of - user+system seconds of every live process running exe."""
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            if os.readlink(p / "exe") != exe:
                continue
            fields = (p / "stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            continue
    return total / tick


def curl(port, user, path, mode, upload=None):
    """curl - one transfer; seconds taken."""
    flags = ["--ftp-pasv", "--disable-epsv"] if mode == "PASV" else ["--ftp-port", "-", "--disable-eprt"]
    cmd = ["curl", "-sS", "--interface", CLIENT, *flags, "-u", user, "-o", "/dev/null", "-w", "%{time_total}"]
    if upload:
        cmd += ["-T", upload]
    cmd.append(f"ftp://127.0.0.1:{port}/{path}")
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        sys.exit(f"curl failed: {r.stderr}")
    return float(r.stdout)


def noops(port, user, password, count):
    ftp = ftplib.FTP(timeout=30)
    ftp.connect("127.0.0.1", port, source_address=(CLIENT, 0))
    ftp.login(user, password)
    start = time.monotonic()
    for _ in range(count):
        ftp.voidcmd("NOOP")
    took = time.monotonic() - start
    ftp.quit()
    return count / took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ftprelay", required=True)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--noops", type=int, default=5000)
    ap.add_argument("--quenda-dir", required=True)
    ap.add_argument("--dat", required=True)
    ap.add_argument("--scan-mib", type=int, default=100)
    opts = ap.parse_args()
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", CLIENT + "/32", "dev", "lo"]):
        subprocess.run(cmd, check=True)

    work = Path(tempfile.mkdtemp(prefix="ftp_bench.", dir="/dev/shm"))
    procs = []
    try:
        pub = work / "pub"
        (pub / "up").mkdir(parents=True)
        shutil.chown(pub / "up", "ftp", "ftp")
        with open(pub / "big.bin", "wb") as f:
            for _ in range(opts.mib):
                f.write(os.urandom(1 << 20))
        with open(pub / "scan.bin", "wb") as f:
            for _ in range(opts.scan_mib):
                f.write(os.urandom(1 << 20))
        vport = free_port()
        conf = work / "vsftpd.conf"
        conf.write_text(f"listen=YES\nlisten_address=127.0.0.1\nlisten_port={vport}\nbackground=NO\n"
                        f"anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\nanon_root={pub}\n"
                        "write_enable=YES\nanon_upload_enable=YES\nanon_umask=022\nseccomp_sandbox=NO\n"
                        "pasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\nxferlog_enable=NO\n"
                        "max_per_ip=0\nmax_clients=0\nuse_sendfile=YES\n")
        procs.append(subprocess.Popen(["vsftpd", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(vport)

        root = work / "root"
        etc = root / "usr" / "local" / "etc"
        etc.mkdir(parents=True)
        (root / "var" / "run").mkdir(parents=True)
        rport = free_port()
        etc.joinpath("zazazed-table").write_text("\n".join([
            f"ftprelay: bind-port {rport}", "ftprelay: timeout 300", "ftprelay: max-connections 32",
            f"ftprelay: permit-hosts {CLIENT}", "ftprelay: permit-proxy ftprelay",
            "ftprelay: permit-destination *", "ftprelay: permit-ports *"]) + "\n")
        procs.append(subprocess.Popen([opts.ftprelay, "-debug", "1"], env=dict(os.environ, TARVENS=str(root)),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True))
        wait_port(rport)
        exe = os.path.realpath(opts.ftprelay)

        # The same proxy scanning every transfer, on a tree of its own.
        sroot = work / "sroot"
        setc = sroot / "usr" / "local" / "etc"
        setc.mkdir(parents=True)
        (sroot / "var" / "run").mkdir(parents=True)
        (sroot / "tmp").mkdir()
        shutil.copytree(opts.dat, setc / "dat")
        sport = free_port()
        setc.joinpath("zazazed-table").write_text("\n".join([
            f"ftprelay: bind-port {sport}", "ftprelay: timeout 300", "ftprelay: max-connections 32",
            f"ftprelay: permit-hosts {CLIENT}", "ftprelay: permit-proxy ftprelay",
            "ftprelay: permit-destination *", "ftprelay: permit-ports *",
            "ftprelay: scanning-agent default", "ftprelay: agent-type local",
            "ftprelay: badcontent-handling reject", "ftprelay: scan-files comp-standard",
            "ftprelay: max-scan-mem 51200", "ftprelay: tmp-directory /tmp",
            "ftprelay: content-ftpchk retr stor"]) + "\n")
        procs.append(subprocess.Popen([opts.ftprelay, "-debug", "1"],
                                      env=dict(os.environ, TARVENS=str(sroot), LD_LIBRARY_PATH=opts.quenda_dir),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True))
        wait_port(sport)

        direct_user = "anonymous:"
        relay_user = f"anonymous@127.0.0.1 {vport}:"
        size_mb = opts.mib * 1048576 / 1e6
        print(f"{opts.mib} MiB file, {opts.rounds} rounds, median MB/s (min-max), relay/direct, "
              f"ftprelay CPU s/GiB")
        for kind in ("down", "up"):
            for mode in ("PASV", "PORT"):
                direct, relay, cpu = [], [], []
                for i in range(opts.rounds):
                    target = "big.bin" if kind == "down" else f"up/{kind}-{mode}-{i}-%s.bin"
                    upload = str(pub / "big.bin") if kind == "up" else None
                    t = curl(vport, direct_user, target % "d" if upload else target, mode, upload)
                    direct.append(size_mb / t)
                    before = cpu_of(exe)
                    t = curl(rport, relay_user, target % "r" if upload else target, mode, upload)
                    cpu.append((cpu_of(exe) - before) * 1024 / opts.mib)
                    relay.append(size_mb / t)
                    for f in (pub / "up").glob("*"):
                        f.unlink()
                d, r = statistics.median(direct), statistics.median(relay)
                print(f"{kind:4} {mode}: direct {d:8.1f} ({min(direct):.1f}-{max(direct):.1f})  "
                      f"ftprelay {r:8.1f} ({min(relay):.1f}-{max(relay):.1f})  ratio {r / d:5.2f}  "
                      f"cpu {statistics.median(cpu):.2f}")
        scan_mb = opts.scan_mib * 1048576 / 1e6
        for mode in ("PASV", "PORT"):
            direct, relay = [], []
            for _ in range(opts.rounds):
                direct.append(scan_mb / curl(vport, direct_user, "scan.bin", mode))
                relay.append(scan_mb / curl(sport, relay_user, "scan.bin", mode))
            d, r = statistics.median(direct), statistics.median(relay)
            print(f"scanned down {opts.scan_mib} MiB {mode}: direct {d:8.1f} ({min(direct):.1f}-{max(direct):.1f})  "
                  f"ftprelay scanning {r:8.1f} ({min(relay):.1f}-{max(relay):.1f})  ratio {r / d:5.2f}")
        dn, rn = [], []
        for _ in range(opts.rounds):
            dn.append(noops(vport, "anonymous", "", opts.noops))
            rn.append(noops(rport, f"anonymous@127.0.0.1 {vport}", "", opts.noops))
        d, r = statistics.median(dn), statistics.median(rn)
        print(f"NOOP/s: direct {d:8.0f} ({min(dn):.0f}-{max(dn):.0f})  ftprelay {r:8.0f} "
              f"({min(rn):.0f}-{max(rn):.0f})  ratio {r / d:5.2f}")
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, 15) if p.args[0].endswith("ftprelay") else p.terminate()
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
