"""End-to-end check of the engine agent and libquenda against clamscan.

A driver scans each file of a corpus through QdaConn the way a proxy does
(pull mode: 4 KiB chunks, then a 0-byte chunk).  Its verdicts must agree
with clamscan run over the same files with the project's own signatures,
and repaired content must come back through ReadRetData."""
import os
import random
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from testlib import BUILD, DAT, EICAR, LOCKED, REPAIRABLE, REPAIRED, SOURCE

DRIVER = BUILD / "lib" / "zod" / "common" / "test" / "scanagents_driver"

pytestmark = pytest.mark.skipif(not DRIVER.exists() or not shutil.which("clamscan"),
                                reason="scan driver not built or clamscan missing")


def zip_of(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    d = tmp_path_factory.mktemp("corpus")
    rnd = random.Random(4711)
    files = {
        "clean.txt": b"nothing to see here\n" * 50,
        "empty.bin": b"",
        "random.bin": bytes(rnd.getrandbits(8) for _ in range(300_000)),
        "eicar.com": EICAR,
        "eicar-crlf.com": EICAR + b"\r\n",
        "eicar-late.txt": b"x" + EICAR,
        "repairable.txt": b"r" * 10_000 + REPAIRABLE + b"s" * 5_000 + REPAIRABLE + b"end",
        "locked.dat": b"head " + LOCKED + b" tail",
    }
    for name, data in files.items():
        (d / name).write_bytes(data)
    zip_of(d / "clean.zip", {"a.txt": b"hello", "b.txt": b"world" * 1000})
    zip_of(d / "eicar.zip", {"readme.txt": b"hi", "eicar.com": EICAR})
    zip_of(d / "nested.zip", {"inner.zip": (d / "eicar.zip").read_bytes()})
    zip_of(d / "repairable.zip", {"r.txt": b"a " + REPAIRABLE})
    return d


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    shutil.copytree(DAT, root / "usr" / "local" / "etc" / "dat")
    (root / "tmp").mkdir()
    return root


def driver_env(tree):
    env = dict(os.environ)
    env["TARVENS"] = str(tree)
    env["LD_LIBRARY_PATH"] = str(BUILD / "platform" / "quenda")
    env["LSAN_OPTIONS"] = "suppressions=" + str(SOURCE / "platform" / "quenda" / "lsan.supp")
    return env


def run_driver(tree, files, *options, out=None):
    cmd = [str(DRIVER), *options]
    if out:
        cmd += ["--out", str(out)]
    cmd += [str(f) for f in files]
    p = subprocess.run(cmd, env=driver_env(tree), capture_output=True, text=True, timeout=120)
    verdicts = {}
    for line in p.stdout.splitlines():
        path, verdict = line.split(": ", 1)
        verdicts[Path(path).name] = verdict
    return p, verdicts


def clamscan(files, *options):
    p = subprocess.run(["clamscan", "--no-summary", "--stdout", "-d", str(DAT),
                        "--heuristic-alerts=no", *options, *[str(f) for f in files]],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode in (0, 1), p.stderr
    found = {}
    for line in p.stdout.splitlines():
        path, verdict = line.rsplit(": ", 1)
        found[Path(path).name] = verdict.endswith("FOUND")
    return found


def test_verdicts_agree_with_clamscan_and_repairs_come_back(corpus, tree, tmp_path):
    files = sorted(corpus.iterdir())
    p, ours = run_driver(tree, files, "--repair", "--max-scan-mem", "8", out=tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    theirs = clamscan(files)
    assert set(ours) == set(theirs) == {f.name for f in files}
    for name, found in theirs.items():
        detected = ours[name].startswith(("FOUND", "REPAIRED"))
        assert detected == found, f"{name}: ours {ours[name]}, clamscan found={found}"
    # Only the plain repairable file is repaired; inside an archive it is refused.
    assert ours["repairable.txt"].startswith("REPAIRED Quenda.Test.Repairable")
    assert ours["repairable.zip"].startswith("FOUND")
    assert ours["locked.dat"] == "FOUND Unable to scan as cannot access all objects"
    expect = (corpus / "repairable.txt").read_bytes().replace(REPAIRABLE, REPAIRED)
    assert (tmp_path / "repairable.txt").read_bytes() == expect
    assert not any((tree / "tmp").iterdir()), "spill files are removed"


def test_reject_mode_refuses_what_repair_mode_repairs(corpus, tree):
    p, ours = run_driver(tree, [corpus / "repairable.txt", corpus / "clean.txt"])
    assert p.returncode == 0, p.stderr
    assert ours["repairable.txt"].startswith("FOUND Quenda.Test.Repairable")
    assert ours["clean.txt"] == "CLEAN"


def test_standard_level_leaves_archives_closed_like_clamscan(corpus, tree):
    files = [corpus / "eicar.zip", corpus / "nested.zip", corpus / "eicar.com"]
    p, ours = run_driver(tree, files, "--scan-files", "standard")
    assert p.returncode == 0, p.stderr
    theirs = clamscan(files, "--scan-archive=no")
    for name, found in theirs.items():
        assert ours[name].startswith("FOUND") == found, (name, ours[name])
    assert ours["eicar.zip"] == "CLEAN"


def test_missing_signatures_fail_initialisation(tree, tmp_path, corpus):
    empty = tmp_path / "root"
    (empty / "usr" / "local" / "etc" / "dat").mkdir(parents=True)
    (empty / "tmp").mkdir()
    p, ours = run_driver(empty, [corpus / "clean.txt"])
    assert p.returncode == 2
    assert "could not be initialised" in p.stderr
    assert ours == {}
