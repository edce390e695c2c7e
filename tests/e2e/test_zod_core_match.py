"""Host and destination matching with real look-ups.

A small driver of the framework's matching functions runs inside a private
network and mount namespace whose resolver is a dnsmasq on loopback, so
forward, reverse, spoofed-reverse and failed look-ups are answered as
configured here, and /etc/hosts is empty."""
import shutil
import tempfile
from pathlib import Path

import pytest

from testlib import BUILD, dns_namespace_available, run_in_dns_namespace

DRIVER = BUILD / "lib/zod/common/test/zod_core_match_driver"

# dnsmasq records: www and good resolve both ways; 10.1.1.3's PTR names
# trusted.example.com, whose own address is 10.9.9.9 (a spoofed reverse);
# 10.1.1.5 has no PTR at all.
DNSMASQ_RECORDS = [
    "--host-record=www.example.com,10.1.1.1",
    "--host-record=good.example.com,10.1.1.2",
    "--host-record=trusted.example.com,10.9.9.9",
    "--ptr-record=3.1.1.10.in-addr.arpa,trusted.example.com",
    "--addn-hosts={tmp}/big-hosts",
    "--local=/example.com/",
    "--local=/in-addr.arpa/",
]

# (request, expected answer)
CASES = [
    # address patterns against names: forward look-ups
    ("host 10.1.1.1 www.example.com", "1"),
    ("host 10.1.1.0:255.255.255.0 www.example.com", "2"),
    ("host 10.1.* www.example.com", "3"),
    ("host 10.2.* www.example.com", "0"),
    ("host 10.1.1.1-10.1.1.9 www.example.com", "2"),
    ("host 10.1.1.1 missing.example.com", "0"),
    ("host 127.0.0.1 0x7f.1", "1"),  # no such name: read as the connect reads it
    # name patterns against addresses: confirmed reverse look-ups
    ("host www.example.com 10.1.1.1", "1"),
    ("host WWW.Example.COM 10.1.1.1", "1"),
    ("host *.example.com 10.1.1.1", "2"),  # the wildcard keeps its score
    ("host *.example.com 10.1.1.3", "0"),  # PTR not confirmed by its A record
    ("host trusted.example.com 10.1.1.3", "0"),
    ("host unknown 10.1.1.3", "1"),
    ("host unknown 10.1.1.5", "1"),  # no PTR
    ("host *.example.com 10.1.1.5", "0"),
    ("host * 10.1.1.5", "5"),
    # destinations: each look-up once, failures remembered
    ("dest d1 *.example.com 10.1.1.5", "0 1 1"),
    ("dest d1 unknown 10.1.1.5", "0 1 1"),
    ("dest d2 www.example.com 10.1.1.1", "1 1 0"),
    ("dest d2 *.example.org 10.1.1.1", "0 1 0"),
    ("dest d3 10.1.1.1 www.example.com", "1 1 0"),
    ("dest d3 10.1.1.0:255.255.255.0 www.example.com", "1 1 0"),
    ("dest d4 10.1.1.1 missing.example.com", "0 1 1"),
    ("dest d4 10.* missing.example.com", "0 1 1"),
    ("dest d5 127.0.0.1 0x7f.1", "1 1 0"),
    ("dest d6 *.example.com 10.1.1.3", "0 1 1"),
    ("dest d7 10.1.1.1 10.1.1.1", "1 0 0"),
    # the mapping functions themselves
    ("revmap 10.1.1.1", "ok www.example.com"),
    ("revmap 10.1.1.2", "ok good.example.com"),
    ("revmap 10.1.1.3", "fail unknown"),
    ("revmap 10.1.1.5", "fail unknown"),
    ("revmap not-an-address", "ok not-an-address"),
    ("map www.example.com", "ok 10.1.1.1"),
    ("map missing.example.com", "fail invalid"),
    ("map 10.1.*", "ok 10.1.*"),
    # an answer larger than the first 1024-byte buffer
    ("forward big.example.com", "120"),
    ("forward missing.example.com", "0"),
    ("lookupfail missing.example.com", "null 10504 gethostbyname missing.example.com"),
    ("lookupfail www.example.com", "found"),
    # many threads resolving at once, each seeing its own results
    ("threads www.example.com=10.1.1.1,good.example.com=10.1.1.2,trusted.example.com=10.9.9.9,"
     "www.example.com=10.1.1.1,good.example.com=10.1.1.2,trusted.example.com=10.9.9.9", "ok"),
]


@pytest.fixture(scope="module")
def answers():
    if not DRIVER.exists():
        pytest.skip(f"driver not built: {DRIVER}")
    if not dns_namespace_available():
        pytest.skip("needs root, unshare and dnsmasq")
    tmp = Path(tempfile.mkdtemp(prefix="zod_core_match_"))
    try:
        (tmp / "big-hosts").write_text("".join(f"10.2.0.{i} big.example.com\n" for i in range(1, 121)))
        (tmp / "requests").write_text("".join(req + "\n" for req, _ in CASES))
        run = run_in_dns_namespace(tmp, [r.format(tmp=tmp) for r in DNSMASQ_RECORDS],
                                   [f"{DRIVER} < {tmp}/requests > {tmp}/answers"])
        assert run.returncode == 0, run.stderr
        lines = (tmp / "answers").read_text().splitlines()
        assert len(lines) == len(CASES), lines
        return dict(zip([req for req, _ in CASES], lines))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.mark.parametrize("request_line,expected", CASES, ids=[c[0] for c in CASES])
def test_match(answers, request_line, expected):
    assert answers[request_line] == expected
