"""The connection access policy with real client sources and real look-ups.

Inside a private network and mount namespace, lo carries extra addresses
10.1.1.2 to 10.1.1.9, and a dnsmasq on loopback answers the names (some
with several addresses) and the reverse look-ups.  A driver accepts one
connection from each source address, runs the source and proxy checks on
the accepted stream and then the destination checks, and prints the
decision with the rule label, number and log level that log records of the
connection carry; the log record that the driver then writes reaches a
log-daemon socket with that rule ("number:label") and only when the rule's
log level admits it."""
import shutil
import socket
import tempfile
from pathlib import Path

import pytest

from testlib import BUILD, dns_namespace_available, run_in_dns_namespace

DRIVER = BUILD / "lib/zod/common/test/zod_policy_driver"

DNSMASQ_RECORDS = [
    "--host-record=www.example.com,10.2.0.1",
    "--address=/multi.test/10.2.0.5", "--address=/multi.test/10.2.0.6",
    "--address=/mixed.test/10.2.0.7", "--address=/mixed.test/127.0.0.1",
    "--address=/half.test/10.2.0.8", "--address=/half.test/10.3.0.8",
    "--host-record=blocked.test,10.2.0.9",
    "--host-record=host5.corp.test,10.1.1.5",
    "--local=/example.com/", "--local=/test/", "--local=/in-addr.arpa/",
]

TABLES = {
    "main": """
webrelay: bind-port 1
webrelay: logging slf
webrelay: permit-hosts 10.* -ruleName lan -ruleNumber 7 -logLevel 3
webrelay: permit-hosts 10.1.1.3 -ruleName exact -ruleNumber 8 -logLevel 1 -policy staff
webrelay: deny-hosts 10.1.1.4 -ruleName never
webrelay: permit-hosts 127.0.0.5
webrelay: host-ip-address 10.1.1.9
webrelay: permit-proxy !ftprelay webrelay
webrelay: deny-destination 127.0.0.1
webrelay: permit-destination 10.2.*
webrelay: permit-destination *.example.com
webrelay: permit-ports 80 https
policy-staff: qjm-dest blocked.test any
policy-staff: permit-destination 10.3.0.8
""",
    "names": """
webrelay: bind-port 1
webrelay: use_name_logs on
webrelay: permit-hosts *.corp.test -ruleName corp
webrelay: deny-hosts unknown
webrelay: permit-proxy webrelay
webrelay: permit-destination *
""",
    "deny-proxy": """
webrelay: bind-port 1
webrelay: permit-hosts *
webrelay: deny-proxy other webrelay
webrelay: permit-destination *
""",
    "no-proxy-rule": """
webrelay: bind-port 1
webrelay: permit-hosts *
webrelay: permit-destination *
""",
    "star-then-deny": """
webrelay: bind-port 1
webrelay: permit-hosts * -ruleName all
webrelay: deny-hosts 10.1.1.2
webrelay: permit-proxy *
webrelay: deny-destination 10.2.0.1
webrelay: permit-destination *
webrelay: deny-ports 25
webrelay: permit-ports *
webrelay: qjm-dest 10.2.0.2 80
webrelay: qjm-dest lonely
""",
}

DESTS = ["127.0.0.1:80", "0177.0.0.1:80", "2130706433:80", "127.1:80", "0x7f.1:80",
         "10.2.0.1:80", "10.2.0.1:8080", "10.2.0.1:443", "10.3.0.1:80", "www.example.com:80",
         "WWW.EXAMPLE.COM:443", "multi.test:80", "mixed.test:80", "half.test:80", "blocked.test:80",
         "missing.test:80"]

# (table, source, expected line)
CASES = [
    ("main", "10.1.1.2", "conn=1 src=10.1.1.2 host=nodnsquery label=lan number=7 level=3 "
     "127.0.0.1:80=0 0177.0.0.1:80=0 2130706433:80=0 127.1:80=0 0x7f.1:80=0 10.2.0.1:80=1 "
     "10.2.0.1:8080=0 10.2.0.1:443=1 10.3.0.1:80=0 www.example.com:80=1 WWW.EXAMPLE.COM:443=1 "
     "multi.test:80=1 mixed.test:80=0 half.test:80=0 blocked.test:80=1 missing.test:80=0"),
    ("main", "10.1.1.3", "conn=1 src=10.1.1.3 host=nodnsquery label=exact number=8 level=1 "
     "127.0.0.1:80=0 0177.0.0.1:80=0 2130706433:80=0 127.1:80=0 0x7f.1:80=0 10.2.0.1:80=1 "
     "10.2.0.1:8080=0 10.2.0.1:443=1 10.3.0.1:80=0 www.example.com:80=1 WWW.EXAMPLE.COM:443=1 "
     "multi.test:80=1 mixed.test:80=0 half.test:80=1 blocked.test:80=0 missing.test:80=0"),
    ("main", "10.1.1.4", "conn=0 src=10.1.1.4 host=nodnsquery label= number= level=-1"),
    ("main", "10.1.1.9", "conn=0 src=10.1.1.9 host=nodnsquery label= number= level=-1"),
    ("main", "127.0.0.5", "conn=0 src=127.0.0.5 host=nodnsquery label= number= level=-1"),
    ("names", "10.1.1.5", "conn=1 src=10.1.1.5 host=host5.corp.test label=corp number=n/a level=-1 "
     "mixed.test:80=1"),
    ("names", "10.1.1.6", "conn=0 src=10.1.1.6 host=unknown label= number= level=-1"),
    ("deny-proxy", "10.1.1.2", "conn=0 src=10.1.1.2 host=nodnsquery label= number=n/a level=-1"),
    ("no-proxy-rule", "10.1.1.2", "conn=0 src=10.1.1.2 host=nodnsquery label= number=n/a level=-1"),
    ("star-then-deny", "10.1.1.2", "conn=0 src=10.1.1.2 host=nodnsquery label= number= level=-1"),
    ("star-then-deny", "10.1.1.7", "conn=1 src=10.1.1.7 host=nodnsquery label=all number=n/a level=-1 "
     "10.2.0.1:80=0 10.2.0.2:80=0 10.2.0.2:81=1 10.2.0.3:25=0 10.2.0.3:443=1 www.example.com:8080=0"),
]
CASE_DESTS = {
    ("main", "10.1.1.2"): DESTS, ("main", "10.1.1.3"): DESTS,
    ("names", "10.1.1.5"): ["mixed.test:80"],
    ("star-then-deny", "10.1.1.7"): ["10.2.0.1:80", "10.2.0.2:80", "10.2.0.2:81", "10.2.0.3:25",
                                     "10.2.0.3:443", "www.example.com:8080"],
}


@pytest.fixture(scope="module")
def answers():
    if not DRIVER.exists():
        pytest.skip(f"driver not built: {DRIVER}")
    if not dns_namespace_available():
        pytest.skip("needs root, unshare and dnsmasq")
    tmp = Path(tempfile.mkdtemp(prefix="zod_policy_access_"))
    try:
        for name, text in TABLES.items():
            (tmp / name / "usr/local/etc").mkdir(parents=True)
            (tmp / name / "usr/local/etc/zazazed-table").write_text(text.lstrip())
        (tmp / "main/var/run").mkdir(parents=True)
        tally = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        tally.bind(str(tmp / "main/var/run/tally"))
        tally.setblocking(False)
        runs = []
        for i, (table, source, _) in enumerate(CASES):
            dests = " ".join(CASE_DESTS.get((table, source), []))
            runs.append(f"TARVENS={tmp / table} {DRIVER} webrelay {source} {dests} "
                        f"> {tmp}/out.{i} 2>{tmp}/err.{i} || true")
        run = run_in_dns_namespace(tmp, DNSMASQ_RECORDS, runs,
                                   setup=[f"ip addr add 10.1.1.{n}/32 dev lo" for n in range(2, 10)],
                                   timeout=90)
        assert run.returncode == 0, run.stderr
        records = []
        while True:
            try:
                data = tally.recv(4096)
            except BlockingIOError:
                break
            assert len(data) == 1616
            text = lambda off, n: data[off:off + n].split(b"\0")[0].decode()
            records.append((text(88, 16), text(523, 64), text(592, 1024)))
        tally.close()
        out = {"records": sorted(records)}
        for i, (table, source, _) in enumerate(CASES):
            text = (tmp / f"out.{i}").read_text().strip()
            out[(table, source)] = text or (tmp / f"err.{i}").read_text()
        return out
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.mark.parametrize("table,source,expected", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_access(answers, table, source, expected):
    assert answers[(table, source)] == expected


def test_log_records_carry_the_rule(answers):
    # 10.1.1.3's rule has log level 1, below the record's level 3: no record.
    assert answers["records"] == [
        ("10.1.1.2", "7:lan", "connection permitted"),
        ("10.1.1.4", "", "connection denied"),
        ("10.1.1.9", "", "connection denied"),
        ("127.0.0.5", "", "connection denied"),
    ]
