"""URL lists, URL categories by time of day, and the internal URL space of
webrelay, with curl as the client, the test origin and the test category
server (on its own port 8999 inside the private network namespace)."""
import json
import subprocess

import pytest

from testlib import PEERS, free_port, wait_port
from webrelaylib import Origin, Proxy, curl, enter_private_network, split_response, stop

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)

LISTS = [
    "webrelay: url trusted.test",
    "webrelay: deny-url 127.0.0.1:{p}",
    "webrelay: deny-url /forbidden",
]
CATEGORY = [
    "webrelay: feature cyberpatrol",
    "webrelay: cyber_masks 0001 0002",   # work time: category 1, leisure: category 2
]
ALL_WEEK = "webrelay: work_time 7F 000 2359"


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    d = tmp_path_factory.mktemp("www")
    for name in ("page", "casino", "news"):
        (d / name).write_bytes(name.encode() + b"\n")
    o = Origin(d)
    yield o
    o.close()


@pytest.fixture(scope="module")
def category(tmp_path_factory):
    d = tmp_path_factory.mktemp("cat")
    (d / "fixture.json").write_text(json.dumps({"categories": {"casino": 1, "news": 2}}))
    record = d / "record"
    proc = subprocess.Popen(["/usr/bin/python3", str(PEERS / "urlcat_server.py"), "--fixture",
                             str(d / "fixture.json"), "--record", str(record)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(8999)
    yield record
    stop(proc)


@pytest.fixture(scope="module")
def proxies(tmp_path_factory, category):
    made = {}

    def get(name, lines):
        if name not in made:
            made[name] = Proxy(tmp_path_factory.mktemp(name), lines)
        return made[name]
    yield get
    for p in made.values():
        p.close()


def fetch(proxy, url):
    r = curl(proxy, url, "-i")
    st, headers, body = split_response(r.stdout)
    return st, body


# (proxy, URL as a format of the origin's port, status, text in the answer)
CASES = [
    ("lists", "http://localhost:{p}/page", "200", "page"),
    ("lists", "http://127.0.0.1:{p}/page", "403", "by URL Filter"),
    ("lists", "http://LOCALHOST:{p}/Forbidden", "403", "by URL Filter"),
    ("lists", "http://localhost:{p}/%66orbidden", "403", "by URL Filter"),
    ("lists", "http://localhost:{p}/page?next=trusted.test", "200", "page"),
    ("mapped", "http://localhost:{p}/page", "403", "by URL Filter"),   # denied under its address
    ("work", "http://localhost:{p}/casino", "403", "CyberPatrol"),
    ("work", "http://localhost:{p}/news", "200", "news"),
    ("leisure", "http://localhost:{p}/casino", "200", "casino"),
    ("leisure", "http://localhost:{p}/news", "403", "CyberPatrol"),
    ("leisure", "http://localhost:{p}/page", "200", "page"),
]
TABLES = {
    "lists": LISTS,
    "mapped": ["webrelay: deny-url 127.0.0.1"],
    "work": CATEGORY + [ALL_WEEK],
    "leisure": CATEGORY,
}


@pytest.mark.parametrize("name,url,status,text", CASES)
def test_http_extras_url_table(proxies, origin, name, url, status, text):
    lines = [line.format(p=origin.port) for line in TABLES[name]]
    st, body = fetch(proxies(name, lines), url.format(p=origin.port))
    assert f" {status} " in st, (st, body)
    assert text.encode() in body


def test_http_extras_url_category_request(proxies, origin, category):
    url = f"http://localhost:{origin.port}/page"
    fetch(proxies("work", TABLES["work"]), url)
    asked = [json.loads(x) for x in category.read_text().splitlines()]
    assert {"mask": 1, "url": url} in asked


def test_http_extras_url_permitted_never_asked(tmp_path, origin, category):
    p = Proxy(tmp_path / "root", ["webrelay: url localhost"] + CATEGORY + [ALL_WEEK])
    try:
        before = category.read_text() if category.exists() else ""
        st, body = fetch(p, f"http://localhost:{origin.port}/casino")
        assert " 200 " in st and body == b"casino\n"
        assert (category.read_text() if category.exists() else "") == before
    finally:
        p.close()


@pytest.mark.parametrize("name,ctype,size", [
    ("menu.gif", "image/gif", 970),
    ("search.gif", "image/gif", 177),
    ("brackwell.jpg", "image/jpeg", 8192),
])
def test_http_extras_internal_files(proxies, name, ctype, size):
    p = proxies("plain", [])
    r = curl(p, f"http://appliance/-http-zod-internal-/{name}", "-i")
    st, headers, body = split_response(r.stdout)
    assert st == "HTTP/1.0 200 OK"
    assert headers["content-type"] == [ctype]
    assert headers["content-length"] == [str(size)]
    assert len(body) == size


def test_http_extras_internal_unknown(proxies):
    p = proxies("plain", [])
    r = curl(p, "http://appliance/-http-zod-internal-/MENU.GIF", "-i")
    assert r.stdout == b""
