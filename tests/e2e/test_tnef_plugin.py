"""The TNEF format plug-in end to end: the installed plug-in directory
with EFMTtnef.so and its texts, the test scanner and the test actor beside
it, driven by rulebook_driver as the mail daemon binds the loader.  TNEF
fixtures come from our generator (tests/peers/tnef_gen.py); every rebuilt
stream is read back by two independent readers, Debian's tnef and ytnef,
which check the record lengths and checksums.

TNEF also travels as an application/ms-tnef attachment of a MIME message:
then mime_driver scans the message, EFMTmime hands the attachment on to
EFMTtnef, and the rebuilt message is unpacked by munpack before the two
TNEF readers look at the winmail.dat inside it."""
import email
import email.policy
import os
import shutil
import subprocess
import sys

from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

import pytest

from rulebooklib import ACTOR, DRIVER, FORMAT_COMPONENTS, PLUGIN_DIR, SCANNER, installed_tree
from testlib import BUILD, PEERS

sys.path.insert(0, str(PEERS))
import tnef_gen  # noqa: E402

MIME_DRIVER = BUILD / "contentscan" / "mime" / "test_plugin" / "mime_driver"

POLICY = """<?xml version="1.0"?>
<Policy name="mail" maxdepth="8">
  <TestScanner>
    <Word text="marker-virus" name="W32/Marker" action="replace"/>
    <Word text="repair-me" name="Fixable" action="repair"/>
    <Word text="Hello from the rich text" name="RtfSeen" action="log"/>
  </TestScanner>
</Policy>
"""

pytestmark = pytest.mark.skipif(not (shutil.which("tnef") and shutil.which("ytnef")),
                                 reason="Debian tnef and ytnef-tools are needed")


@pytest.fixture
def tree():
    """tree - an installed plug-in directory in a private tree, with the
    MIME plug-in beside the TNEF one."""
    with installed_tree("tnef_e2e_", FORMAT_COMPONENTS, (SCANNER, ACTOR)) as root:
        yield root


def scan(root, message, policy=POLICY, lang="C"):
    """scan - write the policy and the message, run the driver over it."""
    (root / "policy.xml").write_text(policy)
    path = root / "winmail.dat"
    path.write_bytes(message)
    env = {k: v for k, v in os.environ.items() if k not in ("LANG", "JOX_LANG", "LC_ALL")}
    env["LANG"] = lang
    result = subprocess.run([str(DRIVER), str(root / PLUGIN_DIR), str(root / "policy.xml"), str(path), "JOXTNEFMsg"],
                            env=env, capture_output=True, text=True, timeout=60)
    return result, path


def read_with_tnef(path, into):
    """read_with_tnef - extract with tnef, which refuses bad checksums."""
    into.mkdir()
    result = subprocess.run(["tnef", "-C", str(into), "--save-body=body", str(path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return {p.name: p.read_bytes() for p in into.iterdir()}


def read_with_ytnef(path, into):
    """read_with_ytnef - extract with ytnef; it reports checksums it rejects."""
    into.mkdir()
    result = subprocess.run(["ytnef", "-f", str(into), "-F", str(path)], capture_output=True, text=True, timeout=60)
    output = (result.stdout + result.stderr).lower()
    assert result.returncode == 0 and "checksum" not in output and "error" not in output, output
    return {p.name: p.read_bytes() for p in into.iterdir()}


def test_installed_layout(tree):
    for name in ("EFMTtnef.so", "tnef_eng.xml", "tnef_.xml"):
        assert (tree / PLUGIN_DIR / name).is_file(), name


def test_clean_stream_is_scanned_in_place_and_left_alone(tree):
    message = tnef_gen.message("numbers", [tnef_gen.attachment(b"harmless\n", title="a.txt")],
                               rtf=tnef_gen.RTF_TEXT)
    result, path = scan(tree, message)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "action:" not in result.stdout
    # The compressed RTF body was decoded for the scanner.
    assert 'finding: RtfSeen in "Untitled Attachment" at MAILMSG/TNEF/OBJECT2/BODY:Untitled Attachment' \
        in result.stdout
    assert path.read_bytes() == message


def test_infected_attachments_are_replaced_and_both_readers_accept_the_rebuild(tree):
    original = tnef_gen.fixture()
    result, path = scan(tree, original)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "infected: yes" in out
    assert 'finding: W32/Marker in "Quarterly Report.doc" at MAILMSG/TNEF/OBJECT' in out
    assert "/ATT/BINFILE:inner.txt" in out  # inside the embedded message
    rebuilt = path.read_bytes()
    assert rebuilt != original

    files = read_with_tnef(path, tree / "tnef")
    for name in ("notes.txt", "b.bin"):
        assert files[name] == tnef_gen.FIXTURE_FILES[name], name
    assert files["c.txt"] == b"repaired by the test actor\n"
    assert "Quarterly Report.doc" not in files
    assert files["warning.txt"] == b"found W32/Marker"
    assert files["body.rtf"] == tnef_gen.RTF_TEXT

    files = read_with_ytnef(path, tree / "ytnef")
    assert files["notes.txt"] == tnef_gen.FIXTURE_FILES["notes.txt"]
    assert files["c.txt"] == b"repaired by the test actor\n"
    assert files["warning.txt"] == b"found W32/Marker"
    assert not any(name.startswith("Quarterly") for name in files)
    assert tnef_gen.RTF_TEXT in b"".join(v for k, v in files.items() if k.endswith(".rtf"))

    # The embedded message was rebuilt too: its own attachment is replaced.
    inner = rebuilt[rebuilt.index(tnef_gen.IID_IMESSAGE) + 16:]
    assert b"inner marker-virus" not in inner and b"warning.txt" in inner


def test_repaired_attachment_keeps_its_name(tree):
    original = tnef_gen.fixture(marker=b"marker-clean")
    result, path = scan(tree, original)
    assert result.returncode == 0, result.stdout + result.stderr
    assert 'finding: Fixable in "c.txt"' in result.stdout
    for reader, into in ((read_with_tnef, "tnef"), (read_with_ytnef, "ytnef")):
        files = reader(path, tree / into)
        assert files["c.txt"] == b"repaired by the test actor\n", into
        assert files["notes.txt"] == tnef_gen.FIXTURE_FILES["notes.txt"], into
        assert "warning.txt" not in files, into


def test_missing_texts_keep_the_plugin_out(tree):
    (tree / PLUGIN_DIR / "tnef_.xml").unlink()
    message = tnef_gen.message("x", [tnef_gen.attachment(b"marker-virus", title="v.txt")])
    result, path = scan(tree, message)
    # Without its texts the plug-in fails to start, and the loader with it.
    assert result.returncode == 2, result.stdout + result.stderr
    assert 'loader: error 2 level 2 context "TNEF Message Handler"' in result.stdout
    assert path.read_bytes() == message


# TNEF inside MIME: mixed(plain text, winmail.dat as application/ms-tnef,
# keep.bin), scanned as a mail message.

KEEP = bytes(range(256)) * 4
TEXT = "see the attached figures\n"

MIME_POLICY = POLICY.replace("</TestScanner>", """  <Word text="plain notes" name="NotesSeen" action="log"/>
  </TestScanner>""")

needs_munpack = pytest.mark.skipif(not shutil.which("munpack"), reason="munpack (mpack) is needed")


def mail_with_tnef(tnef):
    """mail_with_tnef - a message carrying the TNEF stream as winmail.dat."""
    outer = MIMEMultipart("mixed")
    outer["From"] = "Sender <sender@example.org>"
    outer["To"] = "rcpt@example.org"
    outer["Subject"] = "figures"
    outer["Date"] = "Thu, 17 Dec 2026 06:00:00 +0000"
    outer.attach(MIMEText(TEXT, "plain", "us-ascii"))
    part = MIMEApplication(tnef, "ms-tnef")
    part.add_header("Content-Disposition", "attachment", filename="winmail.dat")
    outer.attach(part)
    keep = MIMEApplication(KEEP, "octet-stream")
    keep.add_header("Content-Disposition", "attachment", filename="keep.bin")
    outer.attach(keep)
    return outer.as_bytes()


def scan_mail(root, message):
    """scan_mail - run mime_driver over the message; its output and the
    message as it stands afterwards."""
    (root / "policy.xml").write_text(MIME_POLICY)
    path = root / "mail.eml"
    path.write_bytes(message)
    env = {k: v for k, v in os.environ.items() if k not in ("LANG", "JOX_LANG", "LC_ALL")}
    env["LANG"] = "C"
    result = subprocess.run([str(MIME_DRIVER), str(root / PLUGIN_DIR), str(root / "policy.xml"), str(path)],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout, path.read_bytes()


def unpack_mail(root, message):
    """unpack_mail - the files munpack takes out of the message, and the
    winmail.dat among them written out for the TNEF readers."""
    into = root / "munpack"
    into.mkdir()
    (root / "in.eml").write_bytes(message)
    subprocess.run(["munpack", "-q", "-t", "-C", str(into), str(root / "in.eml")], check=True,
                   capture_output=True, timeout=60)
    files = {p.name: p.read_bytes() for p in into.iterdir()}
    return files, into / "winmail.dat"


@needs_munpack
def test_tnef_inside_mime_rebuilt_around_the_changed_attachments(tree):
    original = mail_with_tnef(tnef_gen.fixture())
    out, rebuilt = scan_mail(tree, original)
    assert "answer: 2" in out, out
    # The scanner saw the attachments inside the TNEF inside the MIME part,
    # the embedded message's one included.
    assert "finding: W32/Marker at MAILMSG/MIME/ATT1/BINFILE:winmail.dat/MAILMSG/TNEF/OBJECT" in out, out
    assert "/BINFILE:Quarterly Report.doc" in out and "/ATT/BINFILE:inner.txt" in out, out
    assert "finding: NotesSeen at" in out and "/BINFILE:notes.txt" in out, out

    files, winmail = unpack_mail(tree, rebuilt)
    assert set(files) == {"part1", "winmail.dat", "keep.bin"}, sorted(files)
    assert files["part1"] == TEXT.encode()
    assert files["keep.bin"] == KEEP
    assert files["winmail.dat"] != tnef_gen.fixture()
    message = email.message_from_bytes(rebuilt, policy=email.policy.compat32)
    tnef_part = message.get_payload()[1]
    assert tnef_part.get_content_type() == "application/ms-tnef"
    assert tnef_part.get_filename() == "winmail.dat"

    for reader, into in ((read_with_tnef, "tnef"), (read_with_ytnef, "ytnef")):
        inner = reader(winmail, tree / into)
        assert inner["notes.txt"] == tnef_gen.FIXTURE_FILES["notes.txt"], into
        assert inner["c.txt"] == b"repaired by the test actor\n", into
        assert inner["warning.txt"] == b"found W32/Marker", into
        assert not any(name.startswith("Quarterly") for name in inner), into
    inner = read_with_tnef(winmail, tree / "tnef-again")
    assert inner["b.bin"] == tnef_gen.FIXTURE_FILES["b.bin"]
    assert inner["body.rtf"] == tnef_gen.RTF_TEXT
    data = files["winmail.dat"]
    embedded = data[data.index(tnef_gen.IID_IMESSAGE) + 16:]
    assert b"inner marker-virus" not in embedded and b"warning.txt" in embedded

    # Scanned again, the rebuilt message has nothing left to change.
    out, again = scan_mail(tree, rebuilt)
    assert "answer: 0" in out and "W32/Marker" not in out, out
    assert again == rebuilt


@needs_munpack
def test_tnef_inside_mime_with_a_repair_only_keeps_every_name(tree):
    out, rebuilt = scan_mail(tree, mail_with_tnef(tnef_gen.fixture(marker=b"marker-clean")))
    assert "answer: 2" in out and "W32/Marker" not in out, out
    assert "/BINFILE:c.txt" in out, out
    files, winmail = unpack_mail(tree, rebuilt)
    assert files["keep.bin"] == KEEP
    for reader, into in ((read_with_tnef, "tnef"), (read_with_ytnef, "ytnef")):
        inner = reader(winmail, tree / into)
        assert inner["c.txt"] == b"repaired by the test actor\n", into
        assert inner["notes.txt"] == tnef_gen.FIXTURE_FILES["notes.txt"], into
        assert "warning.txt" not in inner, into


@needs_munpack
def test_clean_tnef_inside_mime_is_scanned_and_left_byte_for_byte(tree):
    tnef = tnef_gen.message("numbers", [tnef_gen.attachment(tnef_gen.FIXTURE_FILES["notes.txt"], title="notes.txt"),
                                        tnef_gen.attachment(tnef_gen.FIXTURE_FILES["b.bin"], title="b.bin")],
                            rtf=tnef_gen.RTF_TEXT)
    original = mail_with_tnef(tnef)
    out, rebuilt = scan_mail(tree, original)
    assert "answer: 0" in out, out
    assert "/BINFILE:winmail.dat/MAILMSG/TNEF/OBJECT" in out and "/BINFILE:notes.txt" in out, out
    assert "finding: RtfSeen at" in out, out
    assert rebuilt == original
