"""Message decomposition and cleaning against independent mail software.

A corpus made with Python's email package (nesting, digests,
message/rfc822, base64, quoted-printable, 7bit and 8bit bodies, RFC 2047
and RFC 2231 names, uuencoded bodies from sharutils' uuencode) is
decomposed by the library's driver; every part file must equal what
Python's get_payload(decode=True) and munpack give for that part.  Cleaned
messages are parsed back with Python: the untouched parts stay
byte-identical, the notice stands where the infected part was, and a
repaired part carries the right Content-MD5."""
import base64
import binascii
import email
import email.policy
import hashlib
import json
import shutil
import subprocess
from email.message import EmailMessage, Message
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import pytest

from testlib import BUILD

CLI = BUILD / "lib" / "dududid" / "test" / "dududid_cli"

pytestmark = pytest.mark.skipif(not CLI.exists(), reason="dududid_cli is not built")


def uuencode(name, data, tmp):
    """uuencode - sharutils' uuencode of data under name."""
    src = tmp / ("uu-src-" + name)
    src.write_bytes(data)
    return subprocess.run(["uuencode", str(src), name], check=True, capture_output=True, timeout=30).stdout


def decompose(tmp, message, *options):
    """decompose - run the driver; the JSON record and the kept part files."""
    path = tmp / "message.eml"
    path.write_bytes(message)
    dest = tmp / "dest"
    keep = tmp / "keep"
    for d in (dest, keep):
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir()
    out = subprocess.run([str(CLI), str(path), str(dest), "--keep", str(keep), *options],
                         check=True, capture_output=True, timeout=60).stdout
    record = json.loads(out)
    files = {}
    for k, part in enumerate(record["parts"], 1):
        if (keep / str(k)).exists():
            files[k] = (keep / str(k)).read_bytes()
    assert not dest.exists(), "the destination directory is removed on close"
    return record, files


def munpack(tmp, message):
    """munpack - the contents of every file munpack writes for the message."""
    out = tmp / "munpack"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    path = tmp / "munpack.eml"
    path.write_bytes(message)
    subprocess.run(["munpack", "-t", "-q", "-C", str(out), str(path)], check=True, capture_output=True, timeout=60)
    return sorted(f.read_bytes() for f in out.iterdir() if not f.name.endswith(".desc"))


def leaves(msg):
    """leaves - the parts Python sees with content, in order."""
    return [p for p in msg.walk() if not p.is_multipart() and p.get_content_type() != "message/rfc822"]


def corpus(tmp):
    """corpus - the test messages, each with the payloads expected of it."""
    binary = bytes(range(256)) * 40
    messages = {}

    m = EmailMessage()
    m["Subject"] = "mixed"
    m["From"] = "a@example.org"
    m.set_content("Body text\nsecond line\n")
    m.add_attachment(binary, maintype="application", subtype="octet-stream", filename="data.bin")
    m.add_attachment(b"quoted = printable\n" * 5 + b"caf\xe9\n", maintype="application", subtype="x-qp",
                     cte="quoted-printable", filename="qp.dat")
    m.add_attachment("8bit caf\u00e9 text\n", cte="8bit", filename="eight.txt")
    m.add_attachment(b"rfc2231 content", maintype="application", subtype="octet-stream",
                     filename="r\u00e9sum\u00e9 final.pdf")
    ew = MIMEApplication(b"rfc2047 content")
    ew.add_header("Content-Disposition", "attachment", filename="=?UTF-8?B?w6l0w6kuZXhl?=")
    m.attach(ew)
    messages["mixed"] = m.as_bytes()

    outer = MIMEMultipart("mixed")
    outer["Subject"] = "nested"
    outer.attach(MIMEText("top text\n"))
    alt = MIMEMultipart("alternative")
    alt.attach(MIMEText("plain alternative\n", "plain"))
    alt.attach(MIMEText("<p>html alternative</p>\n", "html"))
    outer.attach(alt)
    inner = MIMEMultipart("mixed")
    inner["Subject"] = "forwarded"
    inner.attach(MIMEText("forwarded text\n"))
    inner.attach(MIMEApplication(b"\x00forwarded binary\xff" * 30, Name="fwd.bin"))
    outer.attach(MIMEMessage(inner))
    outer.attach(MIMEApplication(b"last one", Name="last.bin"))
    messages["nested"] = outer.as_bytes()

    digest = MIMEMultipart("digest")
    digest["Subject"] = "digest"
    for i in range(3):
        entry = Message()
        entry["Subject"] = f"entry {i}"
        entry["Content-Type"] = "text/plain"
        entry["Content-Transfer-Encoding"] = "7bit"
        entry.set_payload(f"digest entry {i}\n")
        part = MIMEMessage(entry)
        del part["Content-Type"]
        del part["MIME-Version"]
        digest.attach(part)
    messages["digest"] = digest.as_bytes()
    return messages


def test_parts_match_python_and_munpack(tmp_path):
    for label, lf in corpus(tmp_path).items():
        # The same messages with CRLF line ends, as they may come off the
        # wire; munpack, a Unix tool, reads only the LF form correctly.
        for raw in (lf, lf.replace(b"\n", b"\r\n")):
            record, files = decompose(tmp_path, raw)
            assert record["result"] == 0, label
            expected = [p.get_payload(decode=True) for p in leaves(email.message_from_bytes(raw))]
            ours = [files[k] for k in sorted(files)]
            assert ours == expected, label
            if raw is lf:
                assert sorted(ours) == munpack(tmp_path, raw), label


def test_names_are_decoded(tmp_path):
    raw = corpus(tmp_path)["mixed"]
    record, _ = decompose(tmp_path, raw)
    parts = record["parts"]
    py = leaves(email.message_from_bytes(raw, policy=email.policy.default))
    assert parts[4]["decodedName"] == "r\u00e9sum\u00e9 final.pdf".encode().decode("latin-1")
    assert py[4].get_filename() == "r\u00e9sum\u00e9 final.pdf"
    assert parts[5]["decodedName"] == "\u00e9t\u00e9.exe".encode().decode("latin-1")
    assert parts[5]["nameCharset"] == "UTF-8"
    assert parts[1]["fileName"].endswith("-part2-data.bin")
    # Both forms are refused by a denied ending, decoded or not.
    record, _ = decompose(tmp_path, raw, "--deny-ext", ".pdf,.exe")
    assert record["result"] == 6
    assert [p["partAction"] for p in record["parts"]][4:] == [7, 7]


def uu_message(body):
    msg = EmailMessage()
    msg["Subject"] = "uuencoded"
    msg["Content-Type"] = "text/plain"
    msg.set_payload(body.decode("latin-1"))
    return msg.as_bytes()


def test_uuencoded_bodies(tmp_path):
    first = bytes(range(256)) * 3
    second = b"second uuencoded file\n" * 20
    blocks = [uuencode("first.bin", first, tmp_path), uuencode("second.txt", second, tmp_path)]
    raw = uu_message(b"Here are two files.\n\n" + blocks[0] + b"\nand another\n" + blocks[1] + b"\nbye\n")
    record, files = decompose(tmp_path, raw)
    assert record["result"] == 0
    assert [p["origName"] for p in record["parts"]] == ["first.bin", "second.txt"]
    assert [p["encoding"] for p in record["parts"]] == [5, 5]
    assert files == {1: first, 2: second}
    # munpack takes one block from a text body: one message per block.
    for k, block in enumerate(blocks, 1):
        assert munpack(tmp_path, uu_message(b"text\n" + block)) == [files[k]]


def rebuild(tmp, raw, plan, *options):
    out = tmp / "cleaned.eml"
    record, _ = decompose(tmp, raw, "--plan", plan, "--out", str(out), *options)
    return record, out.read_bytes()


def test_infected_part_replaced_others_identical(tmp_path):
    raw = corpus(tmp_path)["mixed"]
    original = email.message_from_bytes(raw)
    for k in range(2, 7):
        record, cleaned = rebuild(tmp_path, raw, f"{k}:1::Test<Virus>")
        assert record["clean"] == 3
        result = email.message_from_bytes(cleaned)
        before, after = original.get_payload(), result.get_payload()
        assert len(after) == len(before)
        for i, (a, b) in enumerate(zip(before, after)):
            if i == k - 1:
                assert b.get_content_type() == "text/html"
                assert b["X-JOX-Brackwellr310"] == "Attachment removed"
                page = b.get_payload(decode=True)
                assert b"VIRUS INFECTION ALERT" in page and b"Test&lt;Virus&gt;" in page
            else:
                assert a.as_bytes() == b.as_bytes(), (k, i)


def test_nested_part_replaced_in_place(tmp_path):
    raw = corpus(tmp_path)["nested"]
    record, _ = decompose(tmp_path, raw)
    k = next(i for i, p in enumerate(record["parts"], 1) if p["origName"] == "fwd.bin")
    record, cleaned = rebuild(tmp_path, raw, f"{k}:1::V")
    assert record["clean"] == 3
    before = leaves(email.message_from_bytes(raw))
    after = leaves(email.message_from_bytes(cleaned))
    assert len(after) == len(before)
    for i, (a, b) in enumerate(zip(before, after)):
        if i == k - 1:
            assert b.get_content_type() == "text/html"
        else:
            assert a.get_payload(decode=True) == b.get_payload(decode=True)


def test_repaired_part_reencoded_with_digest(tmp_path):
    raw = corpus(tmp_path)["mixed"]
    repaired = tmp_path / "repaired.bin"
    content = b"repaired content \x00\x01" * 100
    repaired.write_bytes(content)
    record, cleaned = rebuild(tmp_path, raw, f"2:2:{repaired}")
    assert record["clean"] == 2
    result = email.message_from_bytes(cleaned)
    part = result.get_payload()[1]
    assert part.get_payload(decode=True) == content
    assert part["Content-MD5"] == base64.b64encode(hashlib.md5(content).digest()).decode()
    assert part["X-JOX-Brackwellr310"] == "Attachment repaired"
    assert part.get_filename() == "data.bin"
    for i in (0, 2, 3, 4, 5):
        assert email.message_from_bytes(raw).get_payload()[i].as_bytes() == result.get_payload()[i].as_bytes()


def test_repaired_uuencoded_block(tmp_path):
    body = b"text before\n" + uuencode("x.bin", b"infected bytes" * 10, tmp_path) + b"text after\n"
    raw = b"Subject: uu\nContent-Type: text/plain\n\n" + body
    repaired = tmp_path / "fixed.bin"
    repaired.write_bytes(b"clean bytes " * 9)
    record, cleaned = rebuild(tmp_path, raw, f"1:2:{repaired}")
    assert record["clean"] == 2
    lines = cleaned.split(b"\n")
    start = lines.index(b"begin 666 x.bin")
    end = lines.index(b"end", start)
    decoded = b"".join(binascii.a2b_uu(line) for line in lines[start + 1:end] if line)
    assert decoded == b"clean bytes " * 9
    assert cleaned.startswith(b"Subject: uu\nContent-Type: text/plain\n\ntext before\n")
    assert cleaned.endswith(b"end\ntext after\n")
    assert b"infected" not in cleaned and b"begin 644" not in cleaned
