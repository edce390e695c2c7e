"""The MIME format plug-in end to end: the installed plug-in directory with
EFMTmime.so, EFMTtnef.so and their texts, the test scanner and the test
actor beside them, driven by mime_driver as the mail daemon binds the
loader.  Messages are made with Python's email package; the rebuilt
messages are read back by munpack (mpack), reformime (maildrop) and
Python's email parser."""
import email
import email.policy
import os
import shutil
import subprocess
import sys
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import pytest

from rulebooklib import ACTOR, FORMAT_COMPONENTS, PLUGIN_DIR, SCANNER, installed_tree
from testlib import BUILD, PEERS

sys.path.insert(0, str(PEERS))
import tnef_gen  # noqa: E402

DRIVER = BUILD / "contentscan" / "mime" / "test_plugin" / "mime_driver"

POLICY = """<?xml version="1.0" encoding="UTF-8"?>
<Policy name="mail" maxdepth="8">
  <TestScanner>
    <Word text="marker-virus" name="W32/Marker" action="replace"/>
    <Word text="repair-me" name="Fixable" action="repair"/>
    <Word text="\u6a5f\u5bc6" name="Secret" action="log"/>
    <Word text="\u041f\u0440\u0438\u0432\u0435\u0442" name="Greeting" action="log"/>
    <Word text="evil.exe" name="BadName" action="log"/>
  </TestScanner>
</Policy>
"""

pytestmark = pytest.mark.skipif(not (shutil.which("munpack") and shutil.which("reformime")),
                                reason="munpack (mpack) and reformime (maildrop) are needed")


@pytest.fixture
def tree():
    """tree - an installed plug-in directory in a private tree."""
    with installed_tree("mime_e2e_", FORMAT_COMPONENTS, (SCANNER, ACTOR)) as root:
        (root / "policy.xml").write_text(POLICY, encoding="utf-8")
        yield root


def run(root, message, disclaimer=None):
    """run - write the message and scan it (or add the disclaimer)."""
    path = root / "mail.eml"
    path.write_bytes(message)
    env = {k: v for k, v in os.environ.items() if k not in ("LANG", "JOX_LANG", "LC_ALL")}
    env["LANG"] = "C"
    args = [str(DRIVER), str(root / PLUGIN_DIR), str(root / "policy.xml"), str(path)]
    if disclaimer is not None:
        args.append(disclaimer)
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout, path.read_bytes()


def munpack(root, data):
    """munpack - the files munpack extracts, by name."""
    into = root / "munpack"
    shutil.rmtree(into, ignore_errors=True)
    into.mkdir()
    (root / "in.eml").write_bytes(data)
    subprocess.run(["munpack", "-q", "-t", "-C", str(into), str(root / "in.eml")], check=True,
                   capture_output=True, timeout=60)
    return {p.name: p.read_bytes() for p in into.iterdir()}


def reformime_sections(data):
    """reformime_sections - section number to content type, as reformime reads it."""
    out = subprocess.run(["reformime", "-i"], input=data, capture_output=True, check=True, timeout=60).stdout
    sections, current = {}, None
    for line in out.decode("latin-1").splitlines():
        if line.startswith("section: "):
            current = line.split(": ", 1)[1]
        elif line.startswith("content-type: ") and current is not None:
            sections[current] = line.split(": ", 1)[1]
    return sections


def reformime_extract(data, section):
    """reformime_extract - one section's decoded content."""
    return subprocess.run(["reformime", "-e", "-s", section], input=data, capture_output=True, check=True,
                          timeout=60).stdout


def mixed(payload=b"%PDF-1.4 harmless\n", name="report.pdf"):
    """mixed - mixed(alternative(plain, html), attachment, keep.bin)."""
    outer = MIMEMultipart("mixed")
    outer["From"] = "Sender <sender@example.org>"
    outer["To"] = "Rcpt <rcpt@example.org>, other@example.org"
    outer["Subject"] = "Quarterly figures"
    outer["Date"] = "Thu, 17 Dec 2026 06:00:00 +0000"
    alternative = MIMEMultipart("alternative")
    alternative.attach(MIMEText("Hello,\nthe figures are attached.\n", "plain", "us-ascii"))
    alternative.attach(MIMEText("<html><body><p>Hello,</p><p>figures attached.</p></body></html>\n", "html",
                                "us-ascii"))
    outer.attach(alternative)
    attachment = MIMEApplication(payload, "octet-stream")
    attachment.add_header("Content-Disposition", "attachment", filename=name)
    outer.attach(attachment)
    keep = MIMEApplication(bytes(range(256)) * 4, "octet-stream")
    keep.add_header("Content-Disposition", "attachment", filename="keep.bin")
    outer.attach(keep)
    return outer.as_bytes()


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.compat32)


def test_installed_layout(tree):
    for name in ("EFMTmime.so", "mimemsg_eng.xml", "mimemsg_.xml"):
        assert (tree / PLUGIN_DIR / name).is_file(), name


def test_clean_message_is_left_byte_for_byte(tree):
    original = mixed()
    out, rebuilt = run(tree, original)
    assert "answer: 0" in out
    assert rebuilt == original


def test_flagged_attachment_is_replaced_and_the_rest_is_untouched(tree):
    original = mixed(b"%PDF-1.4 marker-virus inside\n", "evil.exe")
    out, rebuilt = run(tree, original)
    assert "answer: 2" in out
    assert "finding: BadName at MAILMSG/MIME/FNAME:Attachment name" in out
    assert "finding: W32/Marker at MAILMSG/MIME/ATT1/BINFILE:evil.exe" in out

    files = munpack(tree, rebuilt)
    assert files["warning.txt"] == b"found W32/Marker"
    assert files["keep.bin"] == bytes(range(256)) * 4
    assert "evil.exe" not in files

    sections = reformime_sections(rebuilt)
    assert sections["1.1.1"] == "text/plain" and sections["1.1.2"] == "text/html"
    assert reformime_extract(rebuilt, "1.2") == b"found W32/Marker"
    assert reformime_extract(rebuilt, "1.1.1") == b"Hello,\nthe figures are attached.\n"

    message = parse(rebuilt)
    parts = message.get_payload()
    assert parts[1]["X-JOX-Modified"] == "1"
    assert parts[1].get_filename() == "warning.txt"
    assert parts[1]["Content-Description"] == "Removed content"
    assert parts[2].get_payload(decode=True) == bytes(range(256)) * 4
    # Untouched parts keep their bytes: all before the replaced part, and
    # the last part up to the end of the message.
    delimiter = b"--" + message.get_boundary().encode()
    second = original.index(delimiter, original.index(delimiter) + 1)
    assert rebuilt[:second] == original[:second]
    last = original.rindex(delimiter + b"\n", 0, original.rindex(delimiter + b"--"))
    assert rebuilt.endswith(original[last:] + b"\n")


def test_encoded_words_and_charsets_reach_the_scanners_decoded(tree):
    message = EmailMessage()
    message["From"] = "Taro <taro@example.jp>"
    message["To"] = "hanako@example.jp"
    message["Date"] = "Thu, 17 Dec 2026 06:00:00 +0000"
    message["Subject"] = "=?ISO-2022-JP?B?" + __import__("base64").b64encode(
        "\u6a5f\u5bc6\u306e\u4ef6".encode("iso-2022-jp")).decode() + "?="
    message.set_content("\u6a5f\u5bc6\u3067\u3059\n", charset="shift_jis", cte="base64")
    message.add_attachment("\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440\n".encode("windows-1251"),
                           maintype="text", subtype="plain", params={"charset": "windows-1251"},
                           filename="ru.txt", cte="8bit")
    original = message.as_bytes()
    out, rebuilt = run(tree, original)
    assert "answer: 0" in out
    assert "finding: Secret at MAILMSG/MIME/SUBJ:Message subject" in out
    assert "finding: Secret at MAILMSG/MIME/BODY/TXTFILE:Message body" in out
    assert "finding: Greeting at MAILMSG/MIME/ATT1/TXTFILE:ru.txt" in out
    assert rebuilt == original


def test_repaired_text_in_another_charset_is_rewritten_readably(tree):
    message = EmailMessage()
    message["From"] = "a@example.org"
    message["To"] = "b@example.org"
    message["Subject"] = "repair"
    message["Date"] = "Thu, 17 Dec 2026 06:00:00 +0000"
    message.set_content("\u041f\u0440\u0438\u0432\u0435\u0442 repair-me\n", charset="windows-1251", cte="8bit")
    out, rebuilt = run(tree, message.as_bytes())
    assert "answer: 2" in out
    part = parse(rebuilt)
    assert part["X-JOX-Modified"] == "1"
    body = part.get_payload(decode=True)
    assert b"\x00" not in body
    assert body.decode(part.get_content_charset() or "us-ascii").startswith("repaired by the test actor")


def test_disclaimers_go_to_the_end_of_plain_and_before_the_last_body_tag(tree):
    original = mixed()
    out, rebuilt = run(tree, original, "Legal notice: A & B \u00e9")
    assert "disclaimer: 0" in out
    plain = reformime_extract(rebuilt, "1.1.1")
    html = reformime_extract(rebuilt, "1.1.2")
    message = parse(rebuilt)
    plain_part, html_part = message.get_payload()[0].get_payload()
    assert plain_part["X-JOX-Disclaimer"] == "1"
    text = plain_part.get_payload(decode=True).decode(plain_part.get_content_charset())
    assert text == "Hello,\nthe figures are attached.\n\r\n\r\nLegal notice: A & B \u00e9\r\n"
    assert plain_part.get_content_charset() == "iso-8859-1"
    assert plain.endswith("Legal notice: A & B \u00e9\r\n".encode("latin-1"))
    assert html_part["X-JOX-Disclaimer"] is None
    assert html.endswith(b"<p>figures attached.</p>\n<DIV><P><HR>\nLegal notice: A &amp; B &eacute;\n</P></DIV>\n"
                         b"</body></html>\n")
    # The attachments are untouched.
    files = munpack(tree, rebuilt)
    assert files["keep.bin"] == bytes(range(256)) * 4
    assert files["report.pdf"] == b"%PDF-1.4 harmless\n"


def test_tnef_attachment_is_scanned_and_gains_a_disclaimer_attachment(tree):
    outer = MIMEMultipart("mixed")
    outer["From"] = "a@example.org"
    outer["To"] = "b@example.org"
    outer["Subject"] = "tnef"
    outer["Date"] = "Thu, 17 Dec 2026 06:00:00 +0000"
    outer.attach(MIMEText("see attached\n", "plain", "us-ascii"))
    tnef = MIMEApplication(tnef_gen.fixture(), "ms-tnef")
    tnef.add_header("Content-Disposition", "attachment", filename="winmail.dat")
    outer.attach(tnef)
    out, rebuilt = run(tree, outer.as_bytes())
    assert "answer: 2" in out
    assert "/ATT1/BINFILE:winmail.dat/MAILMSG/TNEF/" in out
    files = munpack(tree, rebuilt)
    inner = tnef_gen.fixture()
    assert files["winmail.dat"] != inner
    assert b"warning.txt" in files["winmail.dat"] and b"marker-virus" not in files["winmail.dat"]

    out, again = run(tree, rebuilt, "Legal")
    assert "disclaimer: 0" in out
    files = munpack(tree, again)
    assert files["disclaimer.txt"] == b"\r\n\r\nLegal\r\n"
    message = parse(again)
    assert message.get_payload()[-1].get_content_type() == "text/plain"
    assert message.get_payload()[-1].get_filename() == "disclaimer.txt"
