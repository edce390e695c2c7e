"""The TNEF format plug-in end to end: the installed plug-in directory
with EFMTtnef.so and its texts, the test scanner and the test actor beside
it, driven by rulebook_driver as the mail daemon binds the loader.  TNEF
fixtures come from our generator (tests/peers/tnef_gen.py); every rebuilt
stream is read back by two independent readers, Debian's tnef and ytnef,
which check the record lengths and checksums.

TNEF carried inside a MIME message (application/ms-tnef) is left for when
the MIME plug-in exists."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from testlib import BUILD, PEERS

sys.path.insert(0, str(PEERS))
import tnef_gen  # noqa: E402

DRIVER = BUILD / "contentscan" / "rulebook" / "test" / "rulebook_driver"
SCANNER = BUILD / "contentscan" / "rulebook" / "test" / "fixtures" / "ESCANtest.so"
ACTOR = BUILD / "contentscan" / "tnef" / "test" / "fixtures" / "EFMTactor.so"
PLUGIN_DIR = Path("usr/local/lib/eplugins")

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
    """tree - an installed plug-in directory in a private tree."""
    root = Path(tempfile.mkdtemp(prefix="tnef_e2e_"))
    try:
        for component in ("rulebook", "tnef"):
            subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root), "--component", component],
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
        for plugin in (SCANNER, ACTOR):
            shutil.copy2(plugin, root / PLUGIN_DIR / plugin.name)
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)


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
