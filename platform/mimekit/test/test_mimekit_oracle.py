"""The MIME kit held against Python's email package (compat32) and its
coders (base64, quopri, binascii), through the mimekit_probe driver.

Corpus: Python's own email test messages (Debian libpython3.11-testsuite)
and messages generated here, in LF and CR LF forms."""
import base64
import binascii
import glob
import json
import os
import quopri
import random
import subprocess
import tempfile
from email import policy
from email.parser import BytesParser

import pytest

PROBE = os.environ.get("MIMEKIT_PROBE") or os.path.join(
    os.environ.get("TARVENS_BUILD_DIR", "build"), "platform/mimekit/test/mimekit_probe")
CORPUS = sorted(glob.glob("/usr/lib/python3.11/test/test_email/data/msg_*.txt"))


def probe(*args, data=None):
    r = subprocess.run([PROBE, *args], input=data, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def probe_json(*args, data=None):
    return json.loads(probe(*args, data=data))


def unhex(s):
    return bytes.fromhex(s)


# ------------------------------------------------------------------ messages

def generated_messages():
    """Messages of several shapes built with Python's email package."""
    from email.mime.application import MIMEApplication
    from email.mime.multipart import MIMEMultipart
    from email.mime.message import MIMEMessage
    from email.mime.text import MIMEText

    rnd = random.Random(26)
    out = {}

    single = MIMEText("Hello =world=\n" * 30 + "caf\u00e9 \u20ac\n", "plain", "utf-8")
    single.replace_header("Content-Transfer-Encoding", "quoted-printable")
    single.set_payload(quopri.encodestring(("Hello =world=\n" * 30 + "caf\u00e9 \u20ac\n").encode()).decode())
    single["Subject"] = "=?utf-8?B?w6k=?= single"
    single["X-Marker-0"] = "zero"
    out["single_qp"] = single.as_bytes()

    mixed = MIMEMultipart("mixed")
    mixed["Subject"] = "mixed"
    mixed["X-Marker-0"] = "top"
    alt = MIMEMultipart("alternative")
    alt.attach(MIMEText("plain body\n", "plain"))
    alt.attach(MIMEText("<html><body>html</body></html>\n", "html"))
    mixed.attach(alt)
    blob = bytes(rnd.randrange(256) for _ in range(5000))
    att = MIMEApplication(blob, "octet-stream")
    att.add_header("Content-Disposition", "attachment", filename="data.bin")
    att["X-Marker-1"] = "attachment"
    mixed.attach(att)
    inner = MIMEText("inner message\n")
    inner["Subject"] = "inner"
    mixed.attach(MIMEMessage(inner))
    mixed.preamble = "This is a preamble.\n"
    mixed.epilogue = "An epilogue.\n"
    out["nested"] = mixed.as_bytes()

    many = MIMEMultipart("mixed")
    for i in range(60):
        part = MIMEApplication(bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 400))))
        part.add_header("Content-Disposition", "attachment", filename="f%d.bin" % i)
        many.attach(part)
    out["many_parts"] = many.as_bytes()

    # RFC 2231 names and a quoted name holding a backslash.
    rfc = MIMEMultipart()
    a = MIMEApplication(b"x")
    a.add_header("Content-Disposition", "attachment", filename=("utf-8", "", "r\u00e9sum\u00e9.pdf"))
    rfc.attach(a)
    b = MIMEApplication(b"y")
    b["Content-Disposition"] = 'attachment; filename="C:\\dir\\evil.exe"'
    rfc.attach(b)
    out["rfc2231"] = rfc.as_bytes()

    for name in list(out):
        out[name + "_crlf"] = out[name].replace(b"\n", b"\r\n")
    return out


GENERATED = generated_messages()


def all_messages():
    items = [(os.path.basename(p), open(p, "rb").read()) for p in CORPUS]
    items += sorted(GENERATED.items())
    return items


MESSAGES = all_messages()


@pytest.fixture(scope="module")
def workdir():
    with tempfile.TemporaryDirectory() as d:
        yield d


def write(workdir, name, data):
    path = os.path.join(workdir, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def test_corpus_present():
    assert CORPUS, "Python's email test corpus is missing (libpython3.11-testsuite)"


# --------------------------------------------------------------- round trips

@pytest.mark.parametrize("name,data", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_parse_assemble_gives_the_same_bytes(workdir, name, data):
    path = write(workdir, name, data)
    assert probe("roundtrip", path) == data
    # Every entity, header block, field and body rebuilt from its pieces.
    assert probe("rebuild", path) == data


# ---------------------------------------------------------------- part trees

def python_tree(msg):
    node = {"type": msg.get_content_type()}
    filename = msg.get_filename()
    node["filename"] = filename
    if msg.get_content_maintype() == "multipart" and msg.is_multipart():
        node["parts"] = [python_tree(p) for p in msg.get_payload()]
    elif msg.get_content_type() == "message/rfc822" and msg.is_multipart():
        node["message"] = python_tree(msg.get_payload(0))
    elif msg.is_multipart():
        node["skip"] = True  # other message/* types: Python reads them as lists
    else:
        node["payload"] = msg.get_payload(decode=True)
        if msg.get_content_maintype() == "multipart":
            # A multipart without delimiters: Python keeps the line end that
            # belongs to the next outer delimiter in the text.
            node["loose"] = True
    return node


def kit_tree(node):
    out = {"type": unhex(node["type"]).decode("latin-1"),
           "filename": unhex(node["filename"]).decode("latin-1")}
    if "parts" in node:
        out["parts"] = [kit_tree(p) for p in node["parts"]]
    elif "message" in node:
        out["message"] = kit_tree(node["message"])
    else:
        out["payload"] = unhex(node["payload"])
    return out


def decoded_filename(name):
    """The kit hands non-ASCII RFC 2231 names out as one encoded word."""
    from email.header import decode_header
    if name.startswith("=?"):
        text, charset = decode_header(name)[0]
        return text.decode(charset)
    return name


def compare(py, kit, where="top"):
    if py.get("skip"):
        return
    assert kit["type"] == py["type"], where
    if py["filename"] is not None:
        assert decoded_filename(kit["filename"]) == py["filename"], where
    if "parts" in py:
        assert len(kit.get("parts", [])) == len(py["parts"]), where
        for i, (p, k) in enumerate(zip(py["parts"], kit["parts"])):
            compare(p, k, "%s.%d" % (where, i))
    elif "message" in py:
        assert "message" in kit, where
        compare(py["message"], kit["message"], where + ".m")
    else:
        assert "payload" in kit, where
        if py.get("loose"):
            assert kit["payload"].rstrip(b"\r\n") == py["payload"].rstrip(b"\r\n"), where
        else:
            assert kit["payload"] == py["payload"], where


# Where the kit reads a message differently from Python, on purpose.
TREE_DIFFERENCES = {
    # Back-to-back delimiters: each starts a part, so the kit has empty
    # parts there; Python drops them.
    "msg_37.txt",
    # A multipart whose only delimiter is the close one: the kit keeps the
    # body as text with no parts; Python answers an empty text.
    "msg_42.txt",
}


@pytest.mark.parametrize("name,data", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_part_tree_matches_python(workdir, name, data):
    if name in TREE_DIFFERENCES:
        pytest.skip("the kit differs from Python here on purpose")
    path = write(workdir, name, data)
    py = python_tree(BytesParser(policy=policy.compat32).parsebytes(data))
    kit = kit_tree(probe_json("tree", path))
    compare(py, kit)


# ------------------------------------------------------------ field changes

@pytest.mark.parametrize("name,path,field,old", [
    ("nested", "", "X-Marker-0", b"X-Marker-0: top"),
    ("nested", "1", "X-Marker-1", b"X-Marker-1: attachment"),
    ("nested_crlf", "1", "X-Marker-1", b"X-Marker-1: attachment"),
    ("single_qp", "", "X-Marker-0", b"X-Marker-0: zero"),
])
def test_changing_one_field_changes_only_that_field(workdir, name, path, field, old):
    data = GENERATED[name]
    file = write(workdir, name, data)
    out = probe("edit", file, path, field, "changed")
    assert data.count(old) == 1
    eol = b"\r\n" if name.endswith("_crlf") else b"\n"
    at = data.index(old)
    end = data.index(eol, at)
    # The field keeps its own line end.
    assert out == data[:at] + field.encode() + b": changed" + data[end:]


# ------------------------------------------------------------------- coders

CODER_INPUTS = [b"", b"a", b"ab", b"abc", b"\x00\xff" * 100, bytes(range(256)) * 3,
                b"line one\nline two \n\ttabbed\t\nend", b"crlf\r\nlines\r\n", b"=" * 80,
                b"x" * 71 + b" \n" + b"y" * 200, b"trailing space "]


@pytest.mark.parametrize("data", CODER_INPUTS)
def test_base64_against_python(data):
    enc = probe_json("b64enc", data=data)
    text = unhex(enc["out"])
    assert base64.b64decode(text) == data
    assert all(len(line) <= 72 for line in text.split(b"\n"))
    assert text == b"" or text.endswith(b"\n")
    dec = probe_json("b64dec", data=base64.encodebytes(data))
    assert dec["rc"] == 0 and unhex(dec["out"]) == data


@pytest.mark.parametrize("text,rc", [
    (b"YWJj\nZGVm\n", 0),          # lines
    (b"YW Jj\r\n", 0),             # white space anywhere
    (b"YQ", 0),                    # missing padding accepted
    (b"YQ==YWJj", 0),              # joined encodings decode whole
    (b"YW*Jj", -1),                # a stray character is skipped and reported
    (b"YWJjZ", -1),                # a dangling single character
    (b"Y=Jj", -1),                 # padding after one character
])
def test_base64_malformed_against_python(text, rc):
    dec = probe_json("b64dec", data=text)
    assert dec["rc"] == rc
    # What Python reads from the same characters, quantum by quantum.
    clean = bytes(c for c in text if chr(c) in
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
    expect = b""
    for chunk in clean.split(b"="):
        whole = len(chunk) - len(chunk) % 4
        expect += base64.b64decode(chunk[:whole]) if whole else b""
        rest = chunk[whole:]
        if len(rest) >= 2:
            expect += binascii.a2b_base64(rest + b"=" * (4 - len(rest)))
    assert unhex(dec["out"]) == expect


@pytest.mark.parametrize("data", CODER_INPUTS)
def test_quoted_printable_against_python(data):
    enc = probe_json("qpenc", data=data)
    text = unhex(enc["out"])
    assert quopri.decodestring(text) == data
    assert all(len(line) <= 72 for line in text.split(b"\n"))
    dec = probe_json("qpdec", data=quopri.encodestring(data))
    assert dec["rc"] == 0 and unhex(dec["out"]) == data


@pytest.mark.parametrize("text,rc,out", [
    (b"a=3D=3d", 0, b"a=="),
    (b"soft=\nbreak=\r\nhere", 0, b"softbreakhere"),
    (b"a=  \nb", 0, b"ab"),        # white space a transport added after "="
    (b"a=4x", -1, b"a=4x"),        # not an escape: kept, reported
    (b"end=", 0, b"end"),
])
def test_quoted_printable_malformed(text, rc, out):
    dec = probe_json("qpdec", data=text)
    assert dec["rc"] == rc and unhex(dec["out"]) == out
    if text != b"a=  \nb":  # Python keeps "=" before added white space
        assert binascii.a2b_qp(text) == out


@pytest.mark.parametrize("data", CODER_INPUTS)
def test_uuencode_against_python(data):
    enc = probe_json("uuenc", "file name.bin", data=data)
    text = unhex(enc["out"])
    lines = text.split(b"\n")
    assert lines[0] == b"begin 644 file name.bin"
    assert lines[-3:] == [b"`", b"end", b""]
    assert b"".join(binascii.a2b_uu(line) for line in lines[1:-3]) == data
    py = b"begin 644 x\n" + b"".join(binascii.b2a_uu(data[i:i + 45]) for i in range(0, len(data), 45)) + b" \nend\n"
    dec = probe_json("uudec", data=py)
    assert dec["rc"] == 0 and unhex(dec["out"]) == data and unhex(dec["name"]) == b"x"


@pytest.mark.parametrize("text", [
    b"no begin line\n",
    b"begin 644 x\n#86)C\n",           # no end line
    b"begin 644 x\n#8~)C\n`\nend\n",    # a character outside the alphabet
])
def test_uudecode_malformed(text):
    assert probe_json("uudec", data=text)["rc"] == -1


HQX = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"


def hqx_encode(name, data, rsrc=b"rsrc", ftype=b"TEXT", creator=b"ttxt"):
    """A BinHex 4.0 writer of our own (Python no longer has one), with
    binascii's CRC."""
    def fork(b):
        return b + binascii.crc_hqx(b, 0).to_bytes(2, "big")
    header = bytes([len(name)]) + name + b"\0" + ftype + creator + b"\0\0" + \
        len(data).to_bytes(4, "big") + len(rsrc).to_bytes(4, "big")
    raw = fork(header) + fork(data) + fork(rsrc)
    raw = raw.replace(b"\x90", b"\x90\x00")
    bits = "".join("{:08b}".format(c) for c in raw)
    bits += "0" * (-len(bits) % 6)
    chars = "".join(HQX[int(bits[i:i + 6], 2)] for i in range(0, len(bits), 6))
    lines = [chars[i:i + 64] for i in range(0, len(chars), 64)]
    return ("(This file must be converted with BinHex 4.0)\n\n:" + "\n".join(lines) + ":\n").encode()


def hqx_decode(text):
    body = text[text.index(b"\n:") + 2:]
    body = body[:body.index(b":")].replace(b"\n", b"")
    bits = "".join("{:06b}".format(HQX.index(chr(c))) for c in body)
    raw = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits) - 7, 8))
    out, i = bytearray(), 0
    while i < len(raw):
        if raw[i] == 0x90:
            n = raw[i + 1]
            out += b"\x90" if n == 0 else bytes([out[-1]]) * (n - 1)
            i += 2
        else:
            out.append(raw[i])
            i += 1
    nlen = out[0]
    h = 1 + nlen + 1 + 4 + 4 + 2
    dlen = int.from_bytes(out[h:h + 4], "big")
    start = h + 8 + 2
    data = bytes(out[start:start + dlen])
    assert binascii.crc_hqx(data, 0) == int.from_bytes(out[start + dlen:start + dlen + 2], "big")
    return bytes(out[1:1 + nlen]), data


@pytest.mark.parametrize("data", CODER_INPUTS)
def test_binhex_against_python(data):
    dec = probe_json("hqxdec", data=hqx_encode(b"name.txt", data))
    assert dec["rc"] == 0 and unhex(dec["out"]) == data and unhex(dec["name"]) == b"name.txt"
    enc = probe_json("hqxenc", "kit.txt", data=data)
    assert hqx_decode(unhex(enc["out"])) == (b"kit.txt", data)


def test_binhex_malformed():
    good = hqx_encode(b"n", b"some data")
    at = good.index(b"\n:") + 10
    flipped = good[:at] + (b"A" if good[at:at + 1] != b"A" else b"B") + good[at + 1:]
    for bad in [good.replace(b":", b""), flipped, good[:at] + b"~" + good[at + 1:], good[:at] + b":\n"]:
        assert probe_json("hqxdec", data=bad)["rc"] == -1
