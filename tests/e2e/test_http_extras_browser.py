"""The HTML active-content filter in webrelay against a real browser:
headless Chromium loads pages whose scripts would retitle the top page if
they ran.  A proxy auto-config sends paths below /via/ through webrelay
(scripts and frames denied) and everything else straight to the origin,
so each page is loaded twice in one browser: directly, where its script
must run (the browser does run it), and through the proxy, where it must
not (the filter stopped it).  Inside a private network namespace."""
import base64
import os
import shutil
import subprocess
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from webrelaylib import CLIENT, OTHER_CLIENT, Proxy, enter_private_network

CHROMIUM = shutil.which("chromium")
if CHROMIUM is None or os.geteuid() != 0:
    pytest.skip("needs root and chromium", allow_module_level=True)
if not enter_private_network():
    pytest.skip("needs root, unshare and the built webrelay", allow_module_level=True)

# Every payload retitles the top document; "R"+"AN" keeps the marker out of
# the page source, so only a script that ran can put it in the dumped DOM.
JS = "top.document.title='R'+'AN'"
RAN = "<title>RAN</title>"

# name: body of a page titled "idle".  Pages load top level except the
# WRAPPED links: a javascript: link needs a click that no filtered page
# could give it, so a wrapper page (always loaded directly, so its own
# script runs) frames the page, same origin, and clicks the link.
CASES = {
    "inline-script": f"<script>{JS}</script>",
    "body-onload": f'<body onload="{JS}">',
    "img-onerror": f'<img src="/missing.png" onerror="{JS}">',
    "iframe-javascript-src": f'<iframe src="javascript:{JS}"></iframe>',
    "link": f'<a id="go" href="javascript:{JS}">go</a>',
    "quoted-gt": f'<img alt=">" src="/missing.png" onerror="{JS}">',
    "entity-no-semicolon": f'<iframe src="&#106avascript:{JS}"></iframe>',
    "entity-hex-no-semicolon": f'<iframe src="javascrip&#x74:{JS}"></iframe>',
    "tab-in-scheme": f'<iframe src="java&#9;script:{JS}"></iframe>',
    "link-spaced-entity": f'<a id="go" href=" &#74avascript:{JS}">go</a>',
    # A frame's srcdoc is a whole document, entity-encoded inside the value.
    "iframe-srcdoc": f'<iframe srcdoc="&lt;script&gt;{JS}&lt;/script&gt;"></iframe>',
    "svg-onload": f'<svg onload="{JS}"></svg>',
    "upper-case-tags": f'<SCRIPT>{JS}</SCRIPT><IMG SRC="/missing.png" ONERROR="{JS}">',
}
WRAPPED = {"link", "link-spaced-entity"}
# Known holes in the filter: strict, so a fix shows up as a failure here.
GAPS: dict = {}
# The wrapper copies the framed body into its own DOM (so the dump shows
# the framed page arrived) and clicks the link once: an emptied href
# reloads the frame, and a second click would loop.
WRAPPER = ('<html><head><title>idle</title></head><body>'
           '<iframe src="{src}" onload="if(!window.clicked){{window.clicked=1;var d=this.contentDocument;'
           "document.body.appendChild(document.createElement('pre')).textContent=d.body.innerHTML;"
           "d.getElementById('go').click()}}\"></iframe></body></html>")
BROWSER_TIMEOUT = 30


def page(name):
    return f"<html><head><title>idle</title></head><body>{CASES[name]}<p>end</p></body></html>"


class Handler(BaseHTTPRequestHandler):
    """/[via/]NAME.html is CASES[NAME]; /wrap/NAME.html frames /NAME.html,
    and with the query "proxied" /via/NAME.html (the wrapper's own URL
    stays off /via/, so it always comes directly)."""
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path
        body = None
        if path.startswith("/wrap/"):
            inner, _, query = path[len("/wrap"):].partition("?")
            body = WRAPPER.format(src=("/via" if query == "proxied" else "") + inner)
        else:
            name = path.removeprefix("/via/").removeprefix("/").removesuffix(".html")
            if name in CASES:
                body = page(name)
        if body is None:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture(scope="module")
def origin():
    # The second namespace address, not loopback: no loopback bypass rule
    # of the browser can then take a /via/ page past the proxy.
    server = ThreadingHTTPServer((OTHER_CLIENT, 0), Handler)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    yield f"http://{OTHER_CLIENT}:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    p = Proxy(tmp_path_factory.mktemp("root"), ["webrelay: deny-feature script java activex frames"])
    yield p
    p.close()


def dump_dom(url, proxy):
    """dump_dom - the DOM of url after scripts had their time, as Chromium
    prints it; /via/ paths go through the proxy (connected to at CLIENT,
    so the proxy sees that permitted source), the rest directly.  The
    profile is new each time: nothing cached crosses from one load to
    the next."""
    pac = ("function FindProxyForURL(url, host) {"
           f" return url.indexOf('/via/') >= 0 ? 'PROXY {CLIENT}:{proxy.port}' : 'DIRECT'; }}")
    pac_url = "data:application/x-ns-proxy-autoconfig;base64," + base64.b64encode(pac.encode()).decode()
    with tempfile.TemporaryDirectory() as profile:
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", f"--proxy-pac-url={pac_url}", "--proxy-bypass-list=<-loopback>",
               "--virtual-time-budget=2000", "--dump-dom", url]
        # A process group of its own, so a hung browser goes whole.
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=BROWSER_TIMEOUT)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
                proc.wait()
    assert proc.returncode == 0, (url, out[-500:])
    dom = out.decode("utf-8", "replace")
    assert "<title>" in dom, (url, dom)
    return dom


def url_of(origin, name, via):
    if name in WRAPPED:
        return f"{origin}/wrap/{name}.html" + ("?proxied" if via else "")
    return f"{origin}/" + ("via/" if via else "") + name + ".html"


@pytest.fixture(scope="module")
def doms(origin, proxy):
    """doms - {(name, via): dumped DOM} for every case, loaded directly and
    through the proxy, a few browsers at a time."""
    keys = [(name, via) for name in CASES for via in (False, True)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = pool.map(lambda k: dump_dom(url_of(origin, *k), proxy), keys)
        return dict(zip(keys, results))


@pytest.mark.parametrize("name", [
    pytest.param(n, marks=pytest.mark.xfail(strict=True, reason=GAPS[n])) if n in GAPS else n for n in CASES])
def test_http_extras_browser_scripts_run_directly_not_through_filter(doms, name):
    direct, filtered = doms[(name, False)], doms[(name, True)]
    assert RAN in direct, f"the browser did not run the {name} payload:\n{direct}"
    # The filtered page did arrive (its text is there), and nothing in it ran.
    assert ("&lt;p&gt;end&lt;/p&gt;" if name in WRAPPED else "<p>end</p>") in filtered, filtered
    assert RAN not in filtered, f"{name} ran through the filter:\n{filtered}"
