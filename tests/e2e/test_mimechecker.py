"""The SMTP daemon's MIME checker through its test command (mimecheck) and
the real scanning layer with libquenda.so and the project's signatures:
messages made with Python's email package, results read back with it."""
import base64
import binascii
import email
import email.header
import email.policy
import os
import subprocess
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import pytest

from testlib import BUILD, SOURCE

MIMECHECK = BUILD / "lib/mimeChecker/test/mimecheck"
DAT = SOURCE / "sample/usr/local/etc/dat"
MARKER = "X-JOX-Brackwellr620-mimepp"
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
REPAIRABLE = b"QUENDA-TEST-REPAIRABLE-MARKER-V1"
REPAIRED = b"QUENDA-TEST-MARKER-WAS-REPAIRED!"
LOCKED = b"QUENDA-TEST-LOCKED-MARKER-V1"


def run(message, *options, scan=True, tmp=None):
    """Check one message: (status, rebuilt bytes, events)."""
    args = [str(MIMECHECK)]
    if scan:
        args += ["--dat", str(DAT), "--tmp", str(tmp)]
    args += [str(o) for o in options]
    env = dict(os.environ, LD_LIBRARY_PATH=str(BUILD / "platform/quenda"))
    data = message if isinstance(message, bytes) else message.as_bytes()
    p = subprocess.run(args, input=data, capture_output=True, env=env, timeout=120)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    lines = p.stderr.decode(errors="replace").splitlines()
    status = int([ln for ln in lines if ln.startswith("STATUS ")][-1].split()[1])
    events = []
    for ln in lines:
        if ln.startswith("EVENT "):
            _, eid, reason, rest = ln.split(" ", 3)
            attr, fname, rule, count = rest.split("\t")
            events.append(dict(id=int(eid), reason=int(reason), attr=attr, file=fname, rule=rule, count=count))
    return status, p.stdout, events


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.compat32)


def leaves(msg):
    return [p for p in msg.walk() if not p.is_multipart()]


def mixed(*parts, subject="test"):
    m = MIMEMultipart()
    m["Subject"] = subject
    m["From"] = "a@example.com"
    m["To"] = "b@example.com"
    m["Message-Id"] = "<1@example.com>"
    m.attach(MIMEText("Hello, this is the body.\n"))
    for p in parts:
        m.attach(p)
    return m


def attachment(data, name, subtype="octet-stream", encoder=None, maintype="application"):
    if maintype == "application" and encoder is None:
        p = MIMEApplication(data, subtype)
    else:
        p = MIMEBase(maintype, subtype)
        p.set_payload(data)
        if encoder:
            encoder(p)
    if name is not None:
        p.add_header("Content-Disposition", "attachment", filename=name)
    return p


def seven_bit(data, name, subtype="plain"):
    p = MIMEText(data.decode("latin-1"), subtype)
    del p["Content-Transfer-Encoding"]
    p["Content-Transfer-Encoding"] = "7bit"
    p.set_payload(data.decode("latin-1"))
    p.add_header("Content-Disposition", "attachment", filename=name)
    return p


def assert_notice(part, name_end, value="Attachment removed"):
    """A part replaced by its notice, as a reader sees it."""
    assert part.get_content_type() == "text/html"
    assert part[MARKER] == value
    name = str(email.header.make_header(email.header.decode_header(part.get_filename())))
    assert name.endswith(name_end), name
    assert part.get_content_disposition() == "attachment"


def hqx_encode(name, data, rsrc=b"", ftype=b"TEXT", creator=b"ttxt"):
    hqx = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"

    def fork(b):
        return b + binascii.crc_hqx(b, 0).to_bytes(2, "big")
    header = bytes([len(name)]) + name + b"\0" + ftype + creator + b"\0\0" + \
        len(data).to_bytes(4, "big") + len(rsrc).to_bytes(4, "big")
    raw = (fork(header) + fork(data) + fork(rsrc)).replace(b"\x90", b"\x90\x00")
    bits = "".join("{:08b}".format(c) for c in raw)
    bits += "0" * (-len(bits) % 6)
    chars = "".join(hqx[int(bits[i:i + 6], 2)] for i in range(0, len(bits), 6))
    lines = [chars[i:i + 64] for i in range(0, len(chars), 64)]
    return ("(This file must be converted with BinHex 4.0)\n\n:" + "\n".join(lines) + ":\n").encode()


def apple_single(data, double=False):
    """AppleSingle (or AppleDouble without a data fork) with entry 1 (data)."""
    magic = 0x00051607 if double else 0x00051600
    entries = [] if double else [(1, data)]
    entries.append((2, b"resource"))
    head = magic.to_bytes(4, "big") + (0x00020000).to_bytes(4, "big") + b"\0" * 16 + len(entries).to_bytes(2, "big")
    off = len(head) + 12 * len(entries)
    table, body = b"", b""
    for eid, blob in entries:
        table += eid.to_bytes(4, "big") + (off + len(body)).to_bytes(4, "big") + len(blob).to_bytes(4, "big")
        body += blob
    return head + table + body


def uu_block(name, data, end=True):
    out = "begin 644 {}\n".format(name).encode()
    for i in range(0, len(data), 45):
        out += binascii.b2a_uu(data[i:i + 45], backtick=True)
    out += b"`\n"
    return out + (b"end\n" if end else b"")


def uu_files(text):
    """The uuencoded files of a text: [(name, bytes)]."""
    files, lines, i = [], text.split(b"\n"), 0
    while i < len(lines):
        if lines[i].startswith(b"begin "):
            name = lines[i].split(b" ", 2)[2]
            data = b""
            i += 1
            while i < len(lines) and lines[i] != b"end":
                if lines[i] not in (b"`", b""):
                    data += binascii.a2b_uu(lines[i])
                i += 1
            files.append((name.decode(), data))
        i += 1
    return files


@pytest.fixture()
def tmp(tmp_path):
    return tmp_path


def test_clean_message_comes_back_byte_for_byte(tmp):
    m = mixed(attachment(b"%PDF-1.4 harmless\n" * 50, "report.pdf", "pdf"),
              attachment(b"plain words " * 40, "notes.txt", "plain", email.encoders.encode_quopri, "text"))
    status, out, _ = run(m, tmp=tmp)
    assert status == 0 and out == m.as_bytes()


@pytest.mark.parametrize("alternate", [False, True])
def test_infected_part_replaced_by_notice(tmp, alternate):
    m = mixed(attachment(EICAR, "eicar.com"), attachment(b"fine data", "fine.bin"))
    opts = ["--alternate", "--agent", "agent", "--msgdir", tmp] if alternate else []
    (tmp / "agent_alt.txt").write_text("<p>ALT %v in %f</p>")
    status, out, _ = run(m, *opts, tmp=tmp)
    assert status == 2
    parts = leaves(parse(out))
    assert parts[0].get_payload(decode=True) == b"Hello, this is the body.\n"
    assert_notice(parts[1], "eicar.com.htm")
    assert EICAR not in out
    notice = parts[1].get_payload(decode=True)
    assert b"Quenda.Test.EICAR" in notice
    if alternate:
        assert notice.startswith(b"<p>ALT Quenda.Test.EICAR") and b"in eicar.com</p>" in notice
    assert parts[2].get_payload(decode=True) == b"fine data"


def test_infected_alternative_becomes_mixed_and_locked_counts_infected(tmp):
    alt = MIMEMultipart("alternative")
    alt["Subject"] = "alt"
    alt.attach(MIMEText("plain text\n"))
    alt.attach(MIMEText("<p>" + LOCKED.decode() + "</p>\n", "html"))
    status, out, _ = run(alt, tmp=tmp)
    assert status == 2
    msg = parse(out)
    assert msg.get_content_type() == "multipart/mixed"
    parts = leaves(msg)
    assert parts[0].get_payload() == "plain text\n"
    assert_notice(parts[1], "noname.htm.htm")


@pytest.mark.parametrize("encoder,name", [
    (email.encoders.encode_base64, "fix.bin"),
    (email.encoders.encode_quopri, "fix.txt"),
    (None, "fix7.txt"),
])
def test_repaired_part_keeps_its_transfer_encoding(tmp, encoder, name):
    data = b"line one\n" + REPAIRABLE + b"\nline three\n"
    part = attachment(data, name, encoder=encoder, maintype="application") if encoder else seven_bit(data, name)
    cte = part["Content-Transfer-Encoding"]
    status, out, _ = run(mixed(part), "--repair", tmp=tmp)
    assert status == 1
    p = leaves(parse(out))[1]
    assert p["Content-Transfer-Encoding"] == cte
    assert p[MARKER] == "Attachment repaired"
    assert p.get_payload(decode=True) == data.replace(REPAIRABLE, REPAIRED)


@pytest.mark.parametrize("make,denied", [
    (lambda: attachment(b"MZ", "REPORT.EXE"), ["--deny-ext", ".exe"]),
    # encoded names must not slip past the rule
    (lambda: attachment(b"MZ", "=?utf-8?q?evil=2Eexe?="), ["--deny-ext", "exe"]),
    (lambda: attachment(b"MZ", ("utf-8", "", "d\u00e9j\u00e0.exe")), ["--deny-ext", "exe"]),
    # the Content-Type name counts as well as the disposition's filename
    (lambda: _named_type(b"MZ", "evil.exe", "harmless.txt"), ["--deny-ext", ".exe"]),
    # denied names without regard to case
    (lambda: attachment(b"@echo off", "A.BAT"), ["--deny-name", "a.bat"]),
])
def test_denied_names_are_replaced(tmp, make, denied):
    status, out, events = run(mixed(make()), *denied, tmp=tmp)
    assert status == 1
    assert_notice(leaves(parse(out))[1], ".htm")
    assert any(e["id"] == 10002 for e in events)


def _named_type(data, type_name, disp_name):
    p = MIMEApplication(data, "octet-stream", name=type_name)
    p.add_header("Content-Disposition", "attachment", filename=disp_name)
    return p


def test_name_rules_let_other_names_pass(tmp):
    m = mixed(attachment(b"text", "report.exe.txt"), attachment(b"x", "a.bat.old"))
    status, out, _ = run(m, "--deny-ext", "exe", "--deny-name", "a.bat", tmp=tmp)
    assert status == 0 and out == m.as_bytes()


def test_size_rule_for_every_transfer_encoding(tmp):
    big_b64 = attachment(b"x" * 1048, "big.bin")               # 1400 base64 characters
    small = attachment(b"x" * 900, "small.bin")
    big_7bit = seven_bit(b"y" * 2000 + b"\n", "big.txt")          # unencoded parts count too
    status, out, events = run(mixed(big_b64, small, big_7bit), "--max-size", 1000, tmp=tmp)
    assert status == 1
    parts = leaves(parse(out))
    assert_notice(parts[1], "big.bin.htm")
    assert parts[2].get_payload(decode=True) == b"x" * 900
    assert_notice(parts[3], "big.txt.htm")
    assert [e["rule"] for e in events if e["id"] == 1505] == ["Oversize attachment"] * 2


def test_strip_attachments(tmp):
    m = mixed(attachment(b"1", "a.bin"), attachment(b"2", "b.bin"), attachment(b"3", "c.bin"))
    status, out, _ = run(m, "--strip", tmp=tmp)
    assert status == 1
    parts = leaves(parse(out))
    assert len(parts) == 2
    assert parts[0].get_payload() == "Hello, this is the body.\n"
    assert_notice(parts[1], "default.htm")
    assert b"ATTACHMENT REMOVAL ALERT" in parts[1].get_payload(decode=True)

    plain = MIMEText("only text\n")
    status, out, _ = run(plain, "--strip", tmp=tmp)
    assert status == 0 and out == plain.as_bytes()
    html = MIMEText("<p>only html</p>\n", "html")
    status, out, _ = run(html, "--strip", tmp=tmp)
    assert status == 1
    assert_notice(parse(out), ".htm")


def test_attachment_count(tmp):
    two = mixed(attachment(b"1", "a.bin"))
    assert run(two, "--max-count", 2, tmp=tmp)[0] == 0
    status, _, events = run(mixed(attachment(b"1", "a.bin"), attachment(b"2", "b.bin")), "--max-count", 2, tmp=tmp)
    assert status == 6
    e = [e for e in events if e["id"] == 1505][0]
    assert (e["attr"], e["count"], e["rule"]) == ("Attachment count", "3", "2")


def _partial(number, total=None):
    inner = mixed(attachment(b"first piece", "a.bin"), attachment(b"cut off", "b.bin"))
    p = MIMEBase("message", "partial")
    p.set_param("id", "abc@example.com")
    p.set_param("number", str(number))
    if total:
        p.set_param("total", str(total))
    p.set_payload(inner.as_string())
    p["Subject"] = "split"
    return p


@pytest.mark.parametrize("number,total", [(2, 3), (2, None), (3, 3)])
def test_continuation_fragments_refused(tmp, number, total):
    # RFC 2046 puts "total" on the last fragment only: the number decides
    assert run(_partial(number, total), tmp=tmp)[0] == 4


def test_first_fragment_delivered_as_message(tmp):
    status, out, _ = run(_partial(1, 3), tmp=tmp)
    assert status == 1
    msg = parse(out)
    assert msg.get_content_type() == "message/rfc822" and msg.get_params() == [("message/rfc822", "")]
    inner = leaves(msg.get_payload(0))
    assert inner[1].get_payload(decode=True) == b"first piece"
    assert_notice(inner[2], ".htm")


@pytest.mark.parametrize("strict,status", [("yes", 4), ("no", 0)])
def test_subject_of_a_split_posting(tmp, strict, status):
    m = MIMEText("piece\n")
    m["Subject"] = "photo.jpg (2/3)"
    assert run(m, "--strict", strict, tmp=tmp)[0] == status


def _uu_text(*blocks, lead="Some words first.\n\n"):
    m = EmailMessage(policy=email.policy.compat32)
    m["Subject"] = "uu"
    body = lead.encode() + b"\n".join(blocks) + b"\nThe end of the text.\n"
    m.set_payload(body.decode("latin-1"))
    return m, body


def test_uuencoded_blocks(tmp):
    m, body = _uu_text(uu_block("clean.zip", b"PK clean data" * 10))
    status, out, _ = run(m, tmp=tmp)
    assert status == 0 and out == m.as_bytes()

    m, _ = _uu_text(uu_block("clean.zip", b"harmless"), uu_block("eicar.com", EICAR))
    status, out, _ = run(m, tmp=tmp)
    assert status == 2
    payload = parse(out).get_payload().encode("latin-1")
    files = uu_files(payload)
    assert files[0] == ("clean.zip", b"harmless")
    assert files[1][0] == "eicar.com.htm" and b"VIRUS INFECTION ALERT" in files[1][1]
    assert payload.startswith(b"Some words first.") and payload.endswith(b"The end of the text.\n")


def test_uuencoded_blocks_under_the_rules(tmp):
    m, _ = _uu_text(uu_block("a.zip", b"aaa"), uu_block("b.zip", b"bbb"))
    status, out, events = run(m, "--strip", tmp=tmp)
    assert status == 1
    files = uu_files(parse(out).get_payload().encode("latin-1"))
    assert [f[0] for f in files] == ["a.zip.htm"]
    assert len([e for e in events if e["attr"] == "All attachments"]) == 1

    m, _ = _uu_text(uu_block("setup.exe", b"MZ"))
    status, out, events = run(m, "--deny-ext", "EXE", tmp=tmp)
    assert status == 1
    assert [f[0] for f in uu_files(parse(out).get_payload().encode("latin-1"))] == ["setup.exe.htm"]
    assert [e["file"] for e in events if e["attr"] == "Attachment Name"] == ["setup.exe"]

    # a block without its end line runs to the end of the text
    m, _ = _uu_text(uu_block("tail.com", EICAR, end=False))
    status, out, _ = run(m, tmp=tmp)
    assert status == 2
    assert [f[0] for f in uu_files(parse(out).get_payload().encode("latin-1"))] == ["tail.com.htm"]
    assert b"The end of the text." not in out


def test_malformed_uuencoding_with_log_type_2(tmp):
    bad = b"begin 644 bad.bin\n#8~)C\n`\nend\n"
    m, _ = _uu_text(bad, uu_block("later.bin", b"fine"))
    status, out, events = run(m, "--uue-log-type", 2, tmp=tmp)
    assert status == 2
    assert [f[0] for f in uu_files(parse(out).get_payload().encode("latin-1"))] == ["bad.bin.htm", "later.bin.htm"]
    assert any(e["rule"] == "Malformed UUencoding attachment" for e in events)
    m, _ = _uu_text(bad)
    assert run(m, tmp=tmp)[0] == 0


def test_infected_text_block_does_not_stay(tmp):
    m, _ = _uu_text(uu_block("clean.zip", b"harmless"), lead=EICAR.decode() + "\n\n")
    status, out, _ = run(m, tmp=tmp)
    assert status == 2
    assert EICAR not in out
    files = uu_files(parse(out).get_payload().encode("latin-1"))
    assert [f[0] for f in files] == ["noname.htm", "clean.zip"]


def test_binhex_and_apple_files(tmp):
    clean = attachment(hqx_encode(b"ok.txt", b"plain data"), "ok.hqx", "mac-binhex40",
                       encoder=lambda p: None, maintype="application")
    infected = attachment(hqx_encode(b"bad.com", EICAR), "bad.hqx", "MAC-BINHEX40",
                          encoder=lambda p: None, maintype="application")
    single = attachment(apple_single(EICAR), "single.com", "applefile")
    status, out, _ = run(mixed(clean, infected, single), tmp=tmp)
    assert status == 2
    parts = leaves(parse(out))
    assert parts[1].get_payload().encode() == clean.get_payload().encode()
    assert_notice(parts[2], "bad.hqx.htm")
    assert_notice(parts[3], "single.com.htm")

    double = MIMEMultipart("appledouble")
    double.attach(attachment(apple_single(b"", double=True), "x.com", "applefile"))
    double.attach(attachment(EICAR, "x.com"))
    status, out, _ = run(mixed(double), tmp=tmp)
    assert status == 2
    parts = leaves(parse(out))
    assert parts[1].get_content_type() == "application/applefile"
    assert_notice(parts[2], "x.com.htm")

    broken = attachment(b"(This file must be converted with BinHex 4.0)\n\n:!!!!:\n", "b.hqx", "mac-binhex40",
                        encoder=lambda p: None, maintype="application")
    assert run(mixed(broken), tmp=tmp)[0] == 6


def test_malformed_base64_is_replaced(tmp):
    p = MIMEBase("application", "octet-stream")
    p["Content-Transfer-Encoding"] = "base64"
    p.set_payload("aGVsbG8*~~\n")
    p.add_header("Content-Disposition", "attachment", filename="m.bin")
    status, out, events = run(mixed(p), tmp=tmp)
    assert status == 2
    assert_notice(leaves(parse(out))[1], "m.bin.htm")
    assert any(e["rule"] == "Malformed Base64 attachment" for e in events)


def test_whole_message_scan(tmp):
    # the engine reads the message as it stands (no MIME decoding of its own)
    m = mixed(attachment(b"see " + REPAIRABLE, "r.txt", "plain", email.encoders.encode_7or8bit, "text"))
    status, out, _ = run(m, "--all", tmp=tmp)
    assert status == 2
    msg = parse(out)
    assert msg["Subject"] == "test" and msg["Message-Id"] == "<1@example.com>"
    assert msg["From"] is None and msg["To"] is None
    assert_notice(msg, "noname.htm")
    assert b"Quenda.Test.Repairable" in msg.get_payload(decode=True)

    clean = mixed(attachment(b"fine", "fine.bin"))
    assert run(clean, "--all", tmp=tmp)[:2] == (0, b"")
    assert run(m, "--all", scan=False, tmp=tmp)[:2] == (0, b"")


@pytest.mark.parametrize("to,status", [
    ("b@example.com, |/bin/sh", 5),
    ("Bob <b@example.com>", 0),
    ("\"|x\" <b@example.com>", 0),
])
def test_address_check(tmp, to, status):
    m = MIMEText("hi\n")
    m["To"] = to
    assert run(m, "--addresses", tmp=tmp)[0] == status
