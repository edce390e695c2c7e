"""webrelay fetching ftp:// URLs for web clients: curl through the proxy to
pyftpdlib (tests/peers/ftp_server.py, scripted where a case needs it),
inside a private network namespace.

Files arrive byte for byte with the type of their extension and pass the
scanner; directories become listing pages whose server texts are escaped
and whose links never carry the password; a URL that decodes to a line
break never adds a command to the control connection."""
import ast
import ftplib
import os
import re
import subprocess

import pytest

from testlib import PEERS, free_port, wait_port
from webrelaylib import (EICAR, NO_ACTIVE_CONTENT, ProxyFactory, curl, enter_private_network, module_proxy, raw_get, sha256,
                         split_response, stop)

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)

WELCOME = "Welcome to the <b>test</b> archive; <script>alert('welcome')</script> " + "x" * 60
MARKUP_NAME = '<b>"odd".txt'


class FTPPeer:
    """FTPPeer - tests/peers/ftp_server.py on root, and the commands it got."""

    def __init__(self, root, logdir, *options):
        self.port = free_port()
        self.log = logdir / f"commands{self.port}.log"
        self.log.write_text("")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(PEERS / "ftp_server.py"), str(self.port), str(root),
                                      str(self.log), *options],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def url(self, path, login=""):
        return f"ftp://{login}127.0.0.1:{self.port}{path}"

    def commands(self):
        return [ast.literal_eval(line) for line in self.log.read_text().splitlines()]

    def close(self):
        stop(self.proc)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    d = tmp_path_factory.mktemp("ftproot")
    pub = d / "pub"
    (pub / "sub dir").mkdir(parents=True)
    (pub / "file.bin").write_bytes(os.urandom(300 * 1024 + 3))
    (pub / "notes.txt").write_bytes(b"plain notes\n")
    (pub / "PAGE.HTM").write_bytes(b"<html><body><p>hi</p><script>evil()</script></body></html>\n")
    (pub / "tune.mpa").write_bytes(b"\xff\xfb" + os.urandom(100))
    (pub / "data.qqq").write_bytes(b"unknown kind\n")
    (pub / "eicar.com").write_bytes(EICAR)
    (pub / ".hidden").write_bytes(b"not listed\n")
    (pub / MARKUP_NAME).write_bytes(b"named with markup\n")
    run = pub / "run"
    run.write_bytes(b"#!/bin/sh\necho run\n")
    run.chmod(0o755)
    (pub / "link").symlink_to("notes.txt")
    (pub / "sub dir" / "inner.txt").write_bytes(b"inner\n")
    return d


@pytest.fixture(scope="module")
def peers(tree, tmp_path_factory):
    logs = tmp_path_factory.mktemp("ftplogs")
    started = {}

    def get(*options):
        if options not in started:
            started[options] = FTPPeer(tree, logs, *options)
        return started[options]
    yield get
    for p in started.values():
        p.close()


@pytest.fixture(scope="module")
def plain(peers):
    return peers("--user", "anna:s3cret", "--login-msg", WELCOME)


proxy = module_proxy()
scanning_proxy = module_proxy(NO_ACTIVE_CONTENT, scan=True)


@pytest.fixture
def make_proxy(tmp_path):
    with ProxyFactory(tmp_path) as make:
        yield make


def fetch(proxy, url, *args):
    r = curl(proxy, url, "-i", *args)
    return split_response(r.stdout)


def links(body):
    return re.findall(rb'<A HREF="([^"]*)">([^<]*)</A>', body)


@pytest.mark.parametrize("name,ctype", [
    ("file.bin", "application/unknown"),
    ("notes.txt", "text/plain"),
    ("tune.mpa", "audio/x-mpeg"),
    ("data.qqq", "application/unknown"),
    ("PAGE.HTM", "text/html"),
])
def test_ftp_file_by_hash_with_type(proxy, plain, tree, name, ctype):
    status, headers, body = fetch(proxy, plain.url(f"/pub/{name}"))
    assert " 200 " in status and headers["content-type"] == [ctype]
    assert sha256(body) == sha256((tree / "pub" / name).read_bytes())
    cmds = plain.commands()
    # A path naming a file is fetched with one RETR of the whole path.
    assert cmds[-1] == f"RETR /pub/{name}" and cmds[-2].startswith("PORT 127,0,0,1,")
    assert "USER anonymous" in cmds and "TYPE I" in cmds and "SYST" in cmds


def test_ftp_listing_page(proxy, plain):
    status, headers, body = fetch(proxy, plain.url("/pub/"))
    assert " 200 " in status and headers["content-type"] == ["text/html"]
    page = body.decode("latin-1")
    assert page.startswith("<HTML><HEAD><TITLE>Directory listing for /pub/</TITLE>")
    assert page.endswith("</DL><HR></BODY></HTML>")
    # pyftpdlib takes "-LF" for a path and refuses it: a new port, a plain NLST.
    cmds = plain.commands()
    assert cmds[-4:-2] == ["CWD /pub/", "NLST -LF"] and cmds[-2].startswith("PORT ") and cmds[-1] == "NLST"
    found = links(body)
    names = [n for _, n in found]
    assert names[0] == b".." and found[0][0] == plain.url("/").encode()
    assert b".hidden" not in names
    assert names[1:] == sorted(names[1:])
    assert (plain.url("/pub/sub%20dir").encode(), b"sub dir") in found
    assert (plain.url("/pub/%3Cb%3E%22odd%22.txt").encode(), b"&lt;b&gt;&quot;odd&quot;.txt") in found
    assert b"<b>" not in body and b"<script" not in body.lower()
    # The server's welcome text is shown escaped.
    assert b"&lt;script&gt;alert(&#39;welcome&#39;)&lt;/script&gt;" in body
    icon = f'<IMG SRC = "http://127.0.0.1:{proxy.port}/-http-zod-internal-/'.encode()
    assert body.count(icon) == len(found)


def test_ftp_listing_link_round_trip(proxy, plain, tree):
    status, _, body = fetch(proxy, plain.url("/pub/sub%20dir"))
    assert " 200 " in status
    assert (plain.url("/pub/sub%20dir/inner.txt").encode(), b"inner.txt") in links(body)
    # The parent link of /pub/sub dir/ is /pub/.
    assert links(body)[0] == (plain.url("/pub/").encode(), b"..")
    status, _, body = fetch(proxy, plain.url("/pub/%3Cb%3E%22odd%22.txt"))
    assert " 200 " in status and body == (tree / "pub" / MARKUP_NAME).read_bytes()


def test_ftp_classified_listing(proxy, peers):
    ftp = peers("--classify")
    _, _, body = fetch(proxy, ftp.url("/pub/"))
    assert "NLST -LF" in ftp.commands() and "NLST" not in ftp.commands()
    found = dict((n, h) for h, n in links(body))
    # "*" and "@" are dropped; a directory keeps its "/".
    assert found[b"run"] == ftp.url("/pub/run").encode()
    assert found[b"link"] == ftp.url("/pub/link").encode()
    assert found[b"sub dir/"] == ftp.url("/pub/sub%20dir/").encode()
    assert b'menu.gif">&nbsp;<A HREF="' + ftp.url("/pub/sub%20dir/").encode() in body


def test_ftp_user_and_password(proxy, plain, tree):
    status, _, body = fetch(proxy, plain.url("/pub/", "anna:s3cret@"))
    assert " 200 " in status
    assert b"s3cret" not in body  # no password in any link
    hrefs = [h for h, _ in links(body)]
    assert hrefs and all(h.startswith(f"ftp://anna@127.0.0.1:{plain.port}/".encode()) for h in hrefs)
    assert "USER anna" in plain.commands() and "PASS s3cret" in plain.commands()
    status, _, body = fetch(proxy, plain.url("/pub/notes.txt", "anna:s3cret@"))
    assert body == (tree / "pub" / "notes.txt").read_bytes()
    status, _, body = fetch(proxy, plain.url("/pub/notes.txt", "anna:wrong@"))
    assert " 403 " in status and b"could not be logged into the FTP server" in body


def test_ftp_missing_file_reports_code(proxy, plain):
    status, _, body = fetch(proxy, plain.url("/pub/nothing.txt"))
    assert " 403 " in status and b"<H1>Error - 550</H1>" in body


@pytest.mark.parametrize("request_url,word", [
    ("/pub/notes.txt%0D%0ADELE%20/pub/notes.txt", "DELE"),
    ("/pub/notes.txt%0ASITE%20x", "SITE"),
    ("/pub/x%0d%0aMKD%20y/", "MKD"),
])
def test_ftp_line_break_in_path_refused(proxy, plain, request_url, word):
    status, _, body = raw_get(proxy, plain.url(request_url))
    assert " 403 " in status and b"<H1>Error - 403</H1>" in body
    assert not any(c.startswith(word) for c in plain.commands())


def test_ftp_line_break_in_login_refused(proxy, plain):
    status, _, body = raw_get(proxy, plain.url('/pub/', 'anna%0D%0ASITE%20x:s3cret@'))
    assert " 403 " in status and b"could not be logged into" in body
    assert not any(c.startswith("SITE") for c in plain.commands())


def test_ftp_vms_server_plain_nlst_refused(proxy, peers):
    ftp = peers("--syst", "VMS V5.5", "--refuse-nlst")
    status, _, body = fetch(proxy, ftp.url("/pub/"))
    # On VMS only a plain NLST is tried; its refusal fails with the PORT reply.
    assert " 403 " in status and b"<H1>Error - 200</H1>" in body
    cmds = ftp.commands()
    assert "NLST" in cmds and "NLST -LF" not in cmds


def test_ftp_scanned_files(scanning_proxy, plain, tree):
    status, _, body = fetch(scanning_proxy, plain.url("/pub/eicar.com"))
    assert " 403 " in status and b"blocked a suspicious document" in body
    assert EICAR not in body
    status, headers, body = fetch(scanning_proxy, plain.url("/pub/file.bin"))
    assert " 200 " in status and sha256(body) == sha256((tree / "pub" / "file.bin").read_bytes())
    # An HTML file passes the active-content filter.
    status, headers, body = fetch(scanning_proxy, plain.url("/pub/PAGE.HTM"))
    assert headers["content-type"] == ["text/html"] and b"<p>hi</p>" in body and b"<script>" not in body


def test_ftp_peer_serves_a_session_opened_before_an_earlier_one_ends(tree, tmp_path):
    # The proxy closes a fetch's control connection when its session ends,
    # which may come after the client's next fetch has connected; the peer
    # must go on serving that one although it may now hold the descriptor
    # number of the earlier session's finished data connection.
    ftp = FTPPeer(tree, tmp_path)
    try:
        first = ftplib.FTP()
        first.connect("127.0.0.1", ftp.port, timeout=10)
        first.login()
        first.set_pasv(False)
        data = []
        first.retrbinary("RETR /pub/notes.txt", data.append)
        second = ftplib.FTP()
        second.connect("127.0.0.1", ftp.port, timeout=10)
        # The earlier session ends: its end of file shows that the peer has
        # closed it before it reads anything more of the second.
        first.sendcmd("QUIT")
        assert first.sock.recv(1) == b""
        first.close()
        second.login()
        second.set_pasv(False)
        second.retrbinary("RETR /pub/notes.txt", data.append)
        second.quit()
        assert data == [(tree / "pub" / "notes.txt").read_bytes()] * 2
    finally:
        ftp.close()


def test_ftp_refused_when_not_permitted(make_proxy, plain):
    p = make_proxy(["webrelay: deny-function ftp"])
    before = len(plain.commands())
    status, _, body = fetch(p, plain.url("/pub/"))
    assert " 403 " in status and b"FTP requests not permitted" in body
    assert len(plain.commands()) == before
