"""webrelay fetching gopher:// URLs for web clients: requests through the proxy
to tests/peers/gopher_server.py, inside a private network namespace.

Menus become HTML with every server text escaped, documents pass with the
type of their item (scanned when the proxy scans, text through the HTML
filter), search items get the search page or go out as selector TAB query,
and a selector that decodes to a line break never reaches the server."""
import ast
import subprocess

import pytest

from testlib import PEERS, free_port, wait_port
from webrelaylib import EICAR, NO_ACTIVE_CONTENT, Proxy, enter_private_network, module_proxy, raw_get, stop

if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)


class Gopher:
    """Gopher - the test Gopher server and the selectors it received."""

    def __init__(self, directory):
        self.port = free_port()
        self.log = directory / "selectors.log"
        self.log.write_text("")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(PEERS / "gopher_server.py"), str(self.port),
                                      str(self.log)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def url(self, path):
        return f"gopher://127.0.0.1:{self.port}{path}"

    def selectors(self):
        """selectors - the lines received; connections closed without one
        (the readiness probe, the proxy's connection for a search page) are
        left out."""
        lines = (ast.literal_eval(line) for line in self.log.read_text().splitlines())
        return [s for s in lines if s]

    def close(self):
        stop(self.proc)


@pytest.fixture(scope="module")
def gopher(tmp_path_factory):
    g = Gopher(tmp_path_factory.mktemp("gopher"))
    yield g
    g.close()


proxy = module_proxy()
scanning_proxy = module_proxy(NO_ACTIVE_CONTENT, scan=True)
# By hand, since curl does not hand gopher URLs to a proxy.
fetch = raw_get


def test_gopher_root_menu_rendered_and_escaped(proxy, gopher):
    status, headers, body = fetch(proxy, gopher.url("/"))
    assert " 200 " in status and headers["content-type"] == ["text/html"]
    assert gopher.selectors()[-1] == b"\r\n"  # a path of "/" sends a bare line end
    page = body.decode("latin-1")
    lines = page.split("\r\n")
    assert len(lines) == 8 and lines[-1] == ""  # one line per item, the "." line dropped
    icon = f'<IMG SRC = "http://127.0.0.1:{proxy.port}/-http-zod-internal-/'
    base = f'<a href="gopher://127.0.0.1:{gopher.port}/'
    assert lines[0] == base + '0about">' + icon + 'text.gif">About &lt;b&gt;this&lt;/b&gt; server</a><BR>'
    assert lines[1] == base + '1dir%20with%20space">' + icon + 'menu.gif">A directory</a><BR>'
    assert lines[2].startswith(base + '7search">' + icon + 'menu.gif">')
    assert lines[3].startswith(base + '9eicar">' + icon + 'binary.gif">')
    assert lines[4].startswith(base + 'hpage">' + icon + 'html.gif">')
    # Display strings, selectors and hosts of the server carry no markup in.
    assert "<script" not in page.lower()
    assert "&lt;script&gt;alert(&#39;display&#39;)&lt;/script&gt;" in lines[5]
    assert '0x%22%3E%3Cscript%3Ealert(1)%3C/script%3E"' in lines[5]
    assert 'gopher://evil&quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt;:' in lines[6]


def test_gopher_menu_link_round_trip(proxy, gopher):
    # The link written for a selector with spaces asks for that selector.
    status, _, body = fetch(proxy, gopher.url("/1dir%20with%20space"))
    assert " 200 " in status and b">Inside</a><BR>\r\n" in body
    assert gopher.selectors()[-1] == b"dir with space\r\n"


def test_gopher_documents_typed_and_text_filtered(scanning_proxy, gopher):
    status, headers, body = fetch(scanning_proxy, gopher.url("/0about"))
    assert " 200 " in status and headers["content-type"] == ["text/plain"]
    assert headers["mime-version"] == ["1.0"] and headers["content-encoding"] == ["binary"]
    assert b"<script>" not in body and body.startswith(b"plain text with ")
    status, headers, body = fetch(scanning_proxy, gopher.url("/hpage"))
    assert headers["content-type"] == ["text/html"]
    assert b"<p>page</p>" in body and b"<script>" not in body


def test_gopher_binary_item_scanned(proxy, scanning_proxy, gopher):
    status, headers, body = fetch(proxy, gopher.url("/9eicar"))
    assert " 200 " in status and headers["content-type"] == ["application/octet-stream"] and body == EICAR
    status, _, body = fetch(scanning_proxy, gopher.url("/9eicar"))
    assert " 403 " in status and b"blocked a suspicious document" in body
    assert EICAR not in body


def test_gopher_search_page_without_query(proxy, gopher):
    before = len(gopher.selectors())
    status, headers, body = fetch(proxy, gopher.url("/7search"))
    assert " 200 " in status and headers["content-type"] == ["text/html"]
    assert b"<title>Gopher Searchable Index for 127.0.0.1</title>" in body and b"<ISINDEX>" in body
    assert b"inquiry<br>search\r\n<br><hr>webrelay version " in body
    assert len(gopher.selectors()) == before  # the server is not asked
    # The echoed selector is escaped like every other text.
    _, _, body = fetch(proxy, gopher.url("/7%3Cscript%3Ealert(5)%3C/script%3E"))
    assert b"<script>" not in body and b"&lt;script&gt;alert(5)" in body


def test_gopher_search_with_query(proxy, gopher):
    status, _, body = fetch(proxy, gopher.url("/7search?two%20words"))
    assert " 200 " in status and b">Result for two words</a>" in body
    assert gopher.selectors()[-1] == b"search\ttwo words\r\n"


@pytest.mark.parametrize("path", ["/0about%0D%0Aevil", "/0about%0Aevil", "/7search?x%0D%0Aevil"])
def test_gopher_line_break_in_selector_refused(proxy, gopher, path):
    before = len(gopher.selectors())
    status, _, body = fetch(proxy, gopher.url(path))
    assert " 403 " in status and b"Failed to send gopher request" in body
    assert len(gopher.selectors()) == before


@pytest.mark.parametrize("path,last_shown", [
    ("/1short", b">First</a>"),   # the second line has no port field
    ("/1dotlf", b">First</a>"),   # "." and a bare LF is a line without fields
])
def test_gopher_malformed_menu_ends_reply(proxy, gopher, path, last_shown):
    status, _, body = fetch(proxy, gopher.url(path))
    assert " 200 " in status
    assert last_shown in body and b"Second" not in body and b"Third" not in body
    assert b"Unable to complete sending gopher data" in body  # the failure page follows what was sent


def test_gopher_refused_when_not_permitted(tmp_path, gopher):
    p = Proxy(tmp_path / "root", ["webrelay: deny-function gopher"])
    try:
        before = len(gopher.selectors())
        status, _, body = fetch(p, gopher.url("/"))
        assert " 403 " in status and b"Gopher requests not permitted" in body
        assert len(gopher.selectors()) == before
    finally:
        p.close()
