"""Driver of test_email_routing, run inside a private network namespace with
its own dnsmasq: starts the SMTP peers on loopback addresses (aiosmtpd with
the recorder handler, socat as a silent server and as a server greeting
554), runs emailsend for each case and writes what it printed as JSON.

usage: email_routing_driver.py <emailsend> <work directory> <output file>"""
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

PROG, WORK, OUT = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
PEERS = Path(__file__).resolve().parents[1] / "peers"

SERVERS = {"B": ("127.0.0.3", 25), "C": ("127.0.0.4", 25), "E": ("127.0.0.5", 25),
           "F": ("127.0.0.6", 25), "G": ("127.0.0.7", 25), "H": ("127.0.0.8", 25),
           "D": ("127.0.0.1", 2526), "M": ("127.0.0.12", 25)}


def wait_port(host, port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{host}:{port} does not answer")


def start_peers():
    procs = []
    mail = WORK / "mail"
    mail.mkdir()
    env = dict(os.environ, PYTHONPATH=str(PEERS))
    for name, (host, port) in SERVERS.items():
        procs.append(subprocess.Popen(
            ["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", f"{host}:{port}",
             "-c", "smtp_recorder.Recorder", str(mail), name],
            env=env, stdout=subprocess.DEVNULL, stderr=open(WORK / f"aiosmtpd-{name}.log", "w")))
    procs.append(subprocess.Popen(["socat", "TCP-LISTEN:25,bind=127.0.0.9,reuseaddr,fork",
                                   "SYSTEM:sleep 30"], stderr=subprocess.DEVNULL))
    procs.append(subprocess.Popen(["socat", "TCP-LISTEN:25,bind=127.0.0.10,reuseaddr,fork",
                                   "SYSTEM:printf '554 go away\\r\\n'; sleep 30"],
                                  stderr=subprocess.DEVNULL))
    for host, port in list(SERVERS.values()) + [("127.0.0.9", 25), ("127.0.0.10", 25)]:
        wait_port(host, port)
    return procs


def send(args, rcpts, sender="<sender@origin.test>"):
    run = subprocess.run([PROG, *args, sender, str(WORK / "message"), *rcpts],
                         env=dict(os.environ, TARVENS=str(WORK / "tree")),
                         capture_output=True, text=True, timeout=120)
    lines = run.stdout.splitlines()
    return {"status": run.returncode, "stderr": run.stderr[-2000:],
            "events": [[int(x) for x in l.split()[1:]] for l in lines if l.startswith("event ")],
            "servers": [l.split()[1] for l in lines if l.startswith("server ")],
            "rcpts": {l.split()[1]: int(l.split()[2]) for l in lines if l.startswith("rcpt ")}}


def main():
    results = {}
    # A relay known only from the local host table is a relay, not this host.
    with open("/etc/hosts", "a") as hosts:
        hosts.write("127.0.0.6 hostsrelay.test\n")
    procs = start_peers()
    try:
        results["main"] = send(["-as", "std", "-hostname", "mail"], [
            "ok1@mx.test", "temp@mx.test", "perm@mx.test", "ok2@mx2.test", "ok@arec.test",
            "ok@sales.corp.test", "ok@down.test", "ok@[127.0.0.8]", "bad@[127.0.0]", "ok@local.test",
            "ok@Local.test", "ok@mail", "ok@mailbox.test", "ok@nx.test", "ok@own.test", "ok@hosts.test"])
        results["silent"] = send(["-as", "std"], ["ok@silent.test"])
        results["fallback"] = send(["-as", "fb"], ["ok@nx.test"])
        results["nodns"] = send(["-as", "nodns"], ["ok@arec.test"])
        results["drop"] = send(["-as", "std", "-connect-ms", "500"], ["ok@drop.test"])
        results["direct25"] = send(["-as", "direct25"], ["ok@local.test"])
    finally:
        for p in procs:
            p.kill()
            p.wait()
    mail = {}
    for path in sorted((WORK / "mail").glob("*.json")):
        info = json.loads(path.read_text())
        info["body"] = path.with_suffix(".eml").read_bytes().decode("latin-1")
        mail.setdefault(path.name.split("-")[0], []).append(info)
    results["mail"] = mail
    log = WORK / "dnsmasq.log"
    results["dns_queries"] = [l for l in log.read_text().splitlines() if "query[" in l] if log.exists() else []
    OUT.write_text(json.dumps(results))


if __name__ == "__main__":
    main()
