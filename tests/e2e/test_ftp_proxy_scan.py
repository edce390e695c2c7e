"""Scanned FTP transfers through ftprelay with the engine stand-in and the
project's signatures, inside a private network namespace: clean files pass
byte-identical with the scanner's completion reply; the EICAR file and a
zipped EICAR are refused with no byte delivered, downloaded or uploaded;
a refused upload leaves the server's file as it was; the server's 426
stays a 426; the SYST keep-alive during a long scan; 8-bit data in an
ASCII upload ends with 451."""
import ftplib
import io
import os
import subprocess
import zipfile

import pytest

from ftprelaylib import (CLIENT, EICAR, PASSWORD, USER, FakeServer, client, enter_private_network, login, relays,
                         server)

if not enter_private_network():
    pytest.skip("needs root, unshare and the built ftprelay", allow_module_level=True)

CLEAN_OK = "226 Content scanner detected no virus; transfer complete."
REFUSED = "550 Refused content: This file appears to contain the virus "


def zipped(name, data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, data)
    return buf.getvalue()


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    d = tmp_path_factory.mktemp("served")
    (d / "clean.bin").write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    (d / "eicar.com").write_bytes(EICAR)
    (d / "eicar.zip").write_bytes(zipped("inner/eicar.com", EICAR))
    return d


def retr(ftp, name):
    """retr - (data, final reply text or the error's text)."""
    got = []
    try:
        reply = ftp.retrbinary(f"RETR {name}", got.append)
    except ftplib.Error as e:
        reply = str(e)
    return b"".join(got), reply


def stor(ftp, name, data):
    try:
        return ftp.storbinary(f"STOR {name}", io.BytesIO(data))
    except ftplib.Error as e:
        return str(e)


@pytest.mark.parametrize("pasv", [True, False], ids=["PASV", "PORT"])
def test_ftp_scan_downloads(relays, server, served, pasv):
    r = relays(scan=True)
    ftp = client(r)
    try:
        ftp.set_pasv(pasv)
        login(ftp, server)
        data, reply = retr(ftp, "clean.bin")
        assert reply == CLEAN_OK
        assert data == (served / "clean.bin").read_bytes()
        for name in ("eicar.com", "eicar.zip"):
            data, reply = retr(ftp, name)
            assert data == b"", name
            assert reply.startswith(REFUSED) and len(reply) > len(REFUSED), reply
        # The session stays in step after refusals.
        assert ftp.sendcmd("NOOP").startswith("200")
    finally:
        ftp.close()


def test_ftp_scan_download_with_curl_gives_zero_bytes(relays, server, served, tmp_path):
    r = relays(scan=True)
    for name in ("eicar.com", "eicar.zip", "clean.bin"):
        out = tmp_path / name
        cmd = ["curl", "-sS", "-v", "--interface", CLIENT, "--ftp-pasv", "--disable-epsv", "-u",
               f"{USER}@127.0.0.1 {server.port}:{PASSWORD}", "-o", str(out), f"ftp://127.0.0.1:{r.port}/{name}"]
        done = subprocess.run(cmd, capture_output=True, timeout=120)
        text = done.stderr.decode("latin-1")
        if name == "clean.bin":
            assert done.returncode == 0, text
            assert out.read_bytes() == (served / name).read_bytes()
            assert CLEAN_OK in text
        else:
            assert done.returncode != 0
            assert not out.exists() or out.stat().st_size == 0
            assert REFUSED in text, text


def test_ftp_scan_uploads(relays, server, served):
    (served / "old.txt").write_bytes(b"the old content\n")
    r = relays(scan=True)
    ftp = client(r)
    try:
        login(ftp, server)
        for name, data in (("new-eicar.com", EICAR), ("new-eicar.zip", zipped("e.com", EICAR))):
            reply = stor(ftp, name, data)
            assert reply.startswith(REFUSED), reply
            assert not (served / name).exists()
        # A refused upload over an existing file leaves it as it was.
        assert stor(ftp, "old.txt", EICAR).startswith(REFUSED)
        assert (served / "old.txt").read_bytes() == b"the old content\n"
        clean = os.urandom(2 * 1024 * 1024 + 5)
        assert stor(ftp, "clean-up.bin", clean) == CLEAN_OK
        assert (served / "clean-up.bin").read_bytes() == clean
        ftp.set_pasv(False)
        assert stor(ftp, "clean-port.bin", clean) == CLEAN_OK
        assert (served / "clean-port.bin").read_bytes() == clean
    finally:
        ftp.close()


def test_ftp_scan_only_the_configured_direction(relays, server, served):
    r = relays(["ftprelay: content-ftpchk stor"], scan=True)
    ftp = client(r)
    try:
        login(ftp, server)
        data, reply = retr(ftp, "eicar.com")
        assert data == EICAR and reply.startswith("226") and "scanner" not in reply
        # SIZE is refused while an engine agent is enabled.
        with pytest.raises(ftplib.error_perm) as e:
            ftp.sendcmd("SIZE clean.bin")
        assert str(e.value) == "500 command not understood"
    finally:
        ftp.close()


def test_ftp_scan_keepalive_and_waiting_completion(relays):
    """A slow download: SYST reaches the server during the scan, and the
    226 that waits in front of SYST's reply is taken as the completion."""
    fake = FakeServer(data=os.urandom(64 * 1024), slow_chunks=8, chunk_pause=0.4)
    r = relays(["ftprelay: pasv-to-port off", "ftprelay: scan-keepalive-interval 1"], scan=True)
    ftp = client(r)
    try:
        ftp.sendcmd(f"USER x@127.0.0.1 {fake.port}")
        ftp.sendcmd("PASS y")
        data, reply = retr(ftp, "f")
        assert reply == CLEAN_OK
        assert data == fake.data
        assert "SYST" in fake.commands
        assert ftp.sendcmd("NOOP").startswith("200")
    finally:
        ftp.close()
        fake.close()


def test_ftp_scan_server_426_stays_426(relays):
    fake = FakeServer(data=b"truncated", completion=b"426 Connection closed; transfer aborted.")
    r = relays(["ftprelay: pasv-to-port off"], scan=True)
    ftp = client(r)
    try:
        ftp.sendcmd(f"USER x@127.0.0.1 {fake.port}")
        ftp.sendcmd("PASS y")
        data, reply = retr(ftp, "f")
        assert reply.startswith("426"), reply
    finally:
        ftp.close()
        fake.close()


def test_ftp_ascii_upload_with_8bit_data_ends_with_451(relays, server, served):
    r = relays()
    ftp = client(r)
    try:
        login(ftp, server)
        ftp.sendcmd("TYPE A")
        conn = ftp.transfercmd("STOR eight.txt")
        conn.sendall(b"plain line\r\n" + bytes([200]) * 10 + b"\r\n")
        conn.close()
        with pytest.raises(ftplib.error_temp) as e:
            ftp.voidresp()
        assert str(e.value) == "451 8 bit data blocked in ASCII/EBCDIC mode, please use binary mode"
        # The server's own replies to the broken transfer do not reach the
        # client: the next command gets its own answer.
        assert ftp.sendcmd("TYPE I").startswith("200")
        assert ftp.sendcmd("PWD").startswith("257")
    finally:
        ftp.close()
