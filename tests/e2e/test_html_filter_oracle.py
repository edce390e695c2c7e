"""The HTML filter's output read by an HTML5 parser (html5lib, as a browser
builds its tree): whatever the page and however it is split into chunks,
the output holds no element, attribute or script URL that the policy
removes.  A corpus of tricky pages, then generated pages split at random."""
import random
import subprocess

import pytest

from testlib import BUILD

html5lib = pytest.importorskip("html5lib")

DRIVER = BUILD / "proxies" / "http-zod" / "html_filter_driver"

JAVA, SCRIPT, FRAMES, HTML2, ACTIVEX, FLASH = 1, 2, 4, 8, 16, 32
POLICIES = [  # (feature, pfeature)
    (SCRIPT, SCRIPT),
    (JAVA | SCRIPT | FRAMES | ACTIVEX, SCRIPT),
    (SCRIPT | ACTIVEX | FLASH, SCRIPT),
    (SCRIPT | HTML2, SCRIPT | HTML2),
]

# The URL attributes the policies test, by element ("*": any other element).
URLS = {"a": {"href"}, "img": {"src"}, "form": {"action"}, "body": {"background"}, "base": {"href"},
        "link": {"href"}, "*": {"href", "src", "action", "formaction"}}

CORPUS = [
    'x < y z="<script>alert(1)</script>">ok',
    '<p>1 < 2 "<script>alert(1)</script>"</p>',
    "<script<s> x>alert(2)</scr<s>ipt>ok",
    '<script<embed type="x">>alert(1)</scr<embed type="x">ipt>ok',
    "<<script>x</script>script>alert(1)</script>",
    "<scr<script>x</script>ipt>alert(1)</script>",
    "<</script>script>alert(1)</script>",
    '<textarea><a title="</textarea><script>alert(1)</script>"></textarea>',
    '<title><a title="</title><img src=x onerror=alert(1)>"></title>',
    '<style><a title="</style><iframe srcdoc=x onload=alert(1)>"></style>',
    '<svg><style><img src=x onerror=alert(1)></style></svg>',
    '<svg><![CDATA[</svg><a title="]]><script>alert(1)</script>">',
    '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>',
    '<!-- <a title="--><script>alert(1)</script>"> -->',
    "<!--><script>alert(1)</script>-->",
    "<!--x--!><script>alert(1)</script>",
    "<!x <script>alert(1)</script>>",
    "<?x <script>alert(1)</script>?>",
    "</ <script>alert(1)</script>>",
    "</1 onclick=alert(1)><script>alert(1)</script>",
    '<a href="java&#x09;script:alert(1)">x</a><a href=" &#106;avascript:alert(1)">y</a>',
    '<a href="&#0000106&#0000097vascript:alert(1)">x</a>',
    '<svg><a xlink:href="javascript:alert(1)"><text>x</text></a></svg>',
    '<form><button formaction="javascript:alert(1)">x</button></form>',
    "<img src=x onerror=alert(1)//>",
    "<img/src=x/onerror=alert(1)>",
    '<img src="x" onerror  =  alert(1)>',
    "<a onclick='alert(1)'onmouseover=alert(2)>x</a>",
    '<object><script>alert(1)</script><embed type="application/x-shockwave-flash"></object>',
    '<embed type="application/x-shockwave-flash" onload=alert(1) src=x>',
    '<object><embed src=a.avi></object><embed type=video/x onerror=alert(1)>',
    "<applet code=x></applet><frameset><frame src=x></frameset><iframe src=javascript:alert(1)></iframe>",
    "<noscript><p title=\"</noscript><script>alert(1)</script>\"></noscript>",
    "<plaintext></plaintext><script>alert(1)</script>",
    "<xmp><script>alert(1)</script></xmp><script>alert(2)</script>",
    "<table><script>alert(1)</script><td onclick=alert(1)>",
    "<select><script>alert(1)</script></select><keygen autofocus onfocus=alert(1)>",
    "<script>document.write('<script>')</script><script>alert(1)</script>",
    "<SCRIPT SRC=//x></SCRIPT><ScRiPt>alert(1)</sCrIpT>",
    "<script\t\n>alert(1)</script\t>",
    "<div\x00onclick=alert(1)>x</div>",
    "<a href='javascript:alert(1)' title='>'>x</a>",
    "<body background=javascript:alert(1) onload=alert(2)>",
]

TOKENS = ["<", ">", "</", "/", "<!", "<!--", "-->", "--!>", "<?", "<![CDATA[", "]]>", "=", '"', "'", " ", "\t",
          "\n", "x", "ab", "&#106;", "&lt;", "&#x3c;", "script", "SCRIPT", "embed", "object", "applet", "frame",
          "frameset", "iframe", "textarea", "title", "style", "xmp", "noscript", "plaintext", "svg", "math",
          "a", "img", "form", "body", "p", "table", "select", "onclick", "onerror", "srcdoc", "href", "src",
          "action", "formaction", "xlink:href", "javascript:", "java\tscript:", "vbscript:", "alert(1)",
          "type", "application/x-shockwave-flash", "doctype", "<script>", "</script>", "<embed ", "<object>",
          "</object>", "<a href=", "<img src=x ", "<svg>", "<math>"]


def run_filter(cases):
    """run_filter - the driver's outputs for [(page, feature, pfeature, cuts)]."""
    data = bytearray()
    for page, feature, pfeature, cuts in cases:
        data += f"{feature} {pfeature} {len(cuts)} {' '.join(map(str, cuts))} {len(page)}\n".encode()
        data += page
    r = subprocess.run([str(DRIVER)], input=bytes(data), capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr
    out, pos = [], 0
    raw = r.stdout
    for _ in cases:
        nl = raw.index(b"\n", pos)
        n = int(raw[pos:nl])
        out.append(raw[nl + 1:nl + 1 + n])
        pos = nl + 1 + n
    return out


def script_url(value):
    """script_url - whether a browser would run the URL as script."""
    v = "".join(ch for ch in value if ch not in "\t\n\r").strip("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c"
                                                                 "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
                                                                 "\x19\x1a\x1b\x1c\x1d\x1e\x1f ").lower()
    return v.startswith("javascript:") or v.startswith("vbscript:")


def violations(output, feature, pfeature):
    """violations - what the HTML5 reading of output holds that the policy removes."""
    tree = html5lib.parse(output, treebuilder="etree", namespaceHTMLElements=False)
    feature |= pfeature  # both masks choose the policy; the permit mask alone the handlers
    removed = set()
    if feature & SCRIPT:
        removed.add("script")
    if feature & JAVA:
        removed.add("applet")
    if feature & FRAMES:
        removed |= {"frame", "frameset"}
    if feature & ACTIVEX and not feature & FLASH:
        removed |= {"embed", "object"}
    found = []
    for el in tree.iter():
        if not isinstance(el.tag, str):
            continue  # a comment
        name = el.tag.rsplit("}", 1)[-1].lower()
        if name in removed:
            found.append(f"element {name}")
        if feature & FLASH and name == "embed" and el.get("type", "").lower() != "application/x-shockwave-flash":
            found.append("embed without the flash type")
        if not pfeature & SCRIPT:
            continue
        urls = URLS.get(name, URLS["*"])
        if (feature | pfeature) & HTML2 and (name == "body" or name not in URLS):
            # HTML 2 keeps the body's background as it is; other elements
            # it removes, strips of attributes or knows no URL of.
            urls = set()
        for attr, value in el.attrib.items():
            a = attr.rsplit("}", 1)[-1].lower()
            if (a.startswith("on") and len(a) > 2) or a == "srcdoc":
                found.append(f"attribute {a} on {name}")
            elif a in urls and script_url(value):
                found.append(f"script URL in {a} of {name}")
    return found


def check(pages, chunked_seed=None):
    rng = random.Random(chunked_seed)
    cases = []
    for page in pages:
        for feature, pfeature in POLICIES:
            cases.append((page, feature, pfeature, []))
            if chunked_seed is not None and len(page) > 1:
                cuts = sorted(rng.sample(range(1, len(page)), min(len(page) - 1, rng.randint(1, 6))))
                cases.append((page, feature, pfeature, cuts))
    bad = []
    for (page, feature, pfeature, cuts), out in zip(cases, run_filter(cases)):
        found = violations(out, feature, pfeature)
        if found:
            bad.append((page, feature, pfeature, cuts, out, found))
    assert not bad, "\n".join(map(repr, bad[:10]))


@pytest.mark.skipif(not DRIVER.exists(), reason="the HTML filter driver is not built")
def test_html_filter_corpus_read_as_html5(tmp_path):
    pages = [p.encode("latin-1") for p in CORPUS]
    check(pages, chunked_seed=1)
    # Every byte a chunk of its own.
    cases = [(p, f, pf, list(range(1, len(p)))) for p in pages for f, pf in POLICIES]
    for (page, f, pf, _), out in zip(cases, run_filter(cases)):
        assert not violations(out, f, pf), (page, f, pf, out)


@pytest.mark.skipif(not DRIVER.exists(), reason="the HTML filter driver is not built")
@pytest.mark.parametrize("seed", [20, 21, 22])
def test_html_filter_generated_pages_read_as_html5(seed):
    rng = random.Random(seed)
    pages = ["".join(rng.choice(TOKENS) for _ in range(rng.randint(1, 60))).encode("latin-1")
             for _ in range(800)]
    check(pages, chunked_seed=seed)
