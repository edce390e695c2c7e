"""rulebooklib - the scan-policy loader's test driver, its container format
and an installed plug-in directory, shared by the tests that drive the
loader with plug-ins."""
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

from testlib import BUILD

DRIVER = BUILD / "contentscan" / "rulebook" / "test" / "rulebook_driver"
FIXTURES = BUILD / "contentscan" / "rulebook" / "test" / "fixtures"
PLUGIN_DIR = Path("usr/local/lib/eplugins")


def box(subject, *parts):
    """box - a test container stream: a subject line and named parts."""
    out = f"BOX {subject}\n".encode()
    for name, data in parts:
        data = data.encode() if isinstance(data, str) else data
        out += f"PART {len(data)} {name}\n".encode() + data
    return out


@contextmanager
def installed_plugins(prefix, fixtures):
    """installed_plugins - the rulebook component installed in a private
    tree with the named fixture plug-ins beside it; yields the directory."""
    root = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root), "--component", "rulebook"],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        directory = root / PLUGIN_DIR
        for name in fixtures:
            shutil.copy2(FIXTURES / name, directory / name)
        yield directory
    finally:
        shutil.rmtree(root, ignore_errors=True)
