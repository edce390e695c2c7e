"""End-to-end tests of the SMTP daemon's whole-file scans with the engine
agent: messages built with Python's email are decomposed, their parts
scanned by the engine (libquenda.so over libclamav with the project's
signatures), and rebuilt; plain files are scanned whole.  The driver
(lib/zozu/test/occs_driver.cpp) goes through the scanning layer as the
daemon does; the rebuilt messages are read back with Python's email."""
import email
import email.policy
import os
import stat
import subprocess
from email.message import EmailMessage

import pytest

from testlib import BUILD, DAT, EICAR, REPAIRABLE, REPAIRED

DRIVER = BUILD / "lib" / "zozu" / "occs_driver"
ENGINE_DIR = BUILD / "platform" / "quenda"

pytestmark = pytest.mark.skipif(not DRIVER.exists() or not (ENGINE_DIR / "libquenda.so").exists(),
                                reason="scanning-layer driver or engine not built")

CLEAN_TEXT = b"Quarterly figures attached.\n" * 20


def message(*attachments, body="Hello,\nsee the attachments.\n"):
    """message - a multipart/mixed message with these (name, bytes) parts."""
    m = EmailMessage()
    m["From"] = "alice@example.com"
    m["To"] = "bob@example.com"
    m["Subject"] = "files"
    m.set_content(body)
    for name, data in attachments:
        m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    return m.as_bytes()


def scan(tmp_path, content, *rules, protocol=5, mode="reject"):
    """scan - one file through the layer: (result, status, destination, log)."""
    scan_dir = tmp_path / "scan"
    scan_dir.mkdir(exist_ok=True)
    src, dst = tmp_path / "in.eml", tmp_path / "out.eml"
    src.write_bytes(content)
    args = [str(DRIVER), "--protocol", str(protocol)]
    for rule in (f"dat-file-dir {DAT}", f"tmp-directory {scan_dir}", f"message-file-dir {tmp_path / 'texts'}",
                 f"badcontent-handling {mode}", *rules):
        args += ["--rule", rule]
    env = dict(os.environ, LD_LIBRARY_PATH=str(ENGINE_DIR))
    p = subprocess.run(args + [str(src), str(dst)], capture_output=True, text=True, timeout=120, env=env)
    assert p.returncode == 0, p.stderr
    out = dict(line.split("=", 1) for line in p.stdout.splitlines() if "=" in line)
    assert out["setup"] == "0", p.stderr
    return int(out["result"]), out["status"], dst.read_bytes(), p.stderr


def parts(raw):
    return list(email.message_from_bytes(raw, policy=email.policy.default).iter_parts())


def test_infected_attachment_is_replaced_by_its_notice(tmp_path):
    content = message(("eicar.com", EICAR), ("notes.txt", CLEAN_TEXT))
    result, status, out, err = scan(tmp_path, content)
    assert result == 1003, err
    assert "Quenda.Test.EICAR" in status
    body, notice, notes = parts(out)
    assert body.get_content() == "Hello,\nsee the attachments.\n"
    assert notice.get_content_type() == "text/html"
    text = notice.get_content()
    assert "eicar.com" in text and "Quenda.Test.EICAR" in text
    assert notes.get_filename() == "notes.txt" and notes.get_content() == CLEAN_TEXT
    # The scan files and part files are gone with the scan.
    assert list((tmp_path / "scan").iterdir()) == []


@pytest.mark.parametrize("want", ["clean", "infected"])
def test_denied_name_does_not_spare_the_other_parts_a_scan(tmp_path, want):
    other = CLEAN_TEXT if want == "clean" else EICAR
    content = message(("setup.exe", b"MZ harmless"), ("other.bin", other))
    result, status, out, err = scan(tmp_path, content, "strip-attachment-types exe")
    # A part removed by name counts as a change, an infected one as a replacement.
    assert result == (1008 if want == "clean" else 1003), err
    body, named, rest = parts(out)
    assert named.get_content_type() == "text/html" and "setup.exe" in named.get_content()
    if want == "clean":
        assert status == "Virus Scanner Reports: Named attachment deleted."
        assert rest.get_filename() == "other.bin" and rest.get_content() == CLEAN_TEXT
    else:
        assert "Quenda.Test.EICAR" in status
        assert rest.get_content_type() == "text/html" and "Quenda.Test.EICAR" in rest.get_content()


def test_partial_message_is_refused(tmp_path):
    content = (b"From: a@example.com\nTo: b@example.com\nSubject: part 1\nMIME-Version: 1.0\n"
               b"Content-Type: message/partial; id=\"abc@example.com\"; number=1; total=2\n\n"
               b"first half\n")
    result, status, out, err = scan(tmp_path, content)
    assert (result, status, out) == (1001, "Virus Scanner Reports: Partial message refused.", b""), err


def test_too_many_attachments_refuse_the_message(tmp_path):
    content = message(*[(f"f{i}.txt", CLEAN_TEXT) for i in range(3)])
    result, status, out, err = scan(tmp_path, content, "max-attachment-count 2")
    assert result == 1001, err
    assert status == "Virus Scanner Reports: Too many attachments - message refused."
    assert out == b""


def test_clean_message_keeps_the_original(tmp_path):
    result, status, out, err = scan(tmp_path, message(("notes.txt", CLEAN_TEXT)))
    assert (result, status, out) == (1002, "", b""), err


def test_repaired_attachment_is_put_back(tmp_path):
    data = b"ledger " + REPAIRABLE + b" totals\n" * 40
    result, status, out, err = scan(tmp_path, message(("ledger.txt", data)), mode="repair")
    assert result == 1008, err
    _, ledger = parts(out)
    assert ledger.get_content() == data.replace(REPAIRABLE, REPAIRED)


@pytest.mark.parametrize("mode,want", [("repair", 1008), ("reject", 1001)])
def test_message_without_attachments_scanned_whole(tmp_path, mode, want):
    content = b"From: a@example.com\nTo: b@example.com\nSubject: x\n\nbody " + REPAIRABLE + b" end\n"
    result, status, out, err = scan(tmp_path, content, mode=mode)
    assert result == want, err
    # A repaired message reaches the destination; a refused one leaves it empty.
    assert out == (content.replace(REPAIRABLE, REPAIRED) if mode == "repair" else b"")


def test_plain_files(tmp_path):
    result, status, out, err = scan(tmp_path, EICAR, protocol=7)
    assert result == 1003, err
    assert out.startswith(b"From: R620\n")
    assert out.endswith(b"\n------ =_NextPart_Brackwell.Boundary--\n")
    (notice,) = parts(out)
    assert notice.get_content_type() == "text/html" and "Quenda.Test.EICAR" in notice.get_content()
    assert list((tmp_path / "scan").iterdir()) == []

    result, _, out, err = scan(tmp_path, b"", protocol=7)
    assert (result, out) == (1004, b""), err


def test_debug_copies_stay_in_the_private_directory(tmp_path):
    content = message(("notes.txt", CLEAN_TEXT))
    result, _, _, err = scan(tmp_path, content, "dump-mail-to-tmp yes")
    assert result == 1002, err
    ondisk = tmp_path / "scan" / "ondisk"
    (copy,) = list(ondisk.iterdir())
    assert copy.name == "in.eml" and copy.read_bytes() == content
    assert stat.S_IMODE(copy.stat().st_mode) == 0o600
    assert stat.S_IMODE(ondisk.stat().st_mode) == 0o700
    assert not os.path.exists(f"/tmp/ondisk/{copy.name}")
    # A second copy of the same name never replaces or follows what is there.
    copy.unlink()
    os.symlink(tmp_path / "elsewhere", copy)
    result, _, _, err = scan(tmp_path, content, "dump-mail-to-tmp yes")
    assert result == 1002
    assert not (tmp_path / "elsewhere").exists()
    assert "DumpMailToTmp(): Can not open fileout" in err
