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
# The format plug-ins' tests: the loader, both format plug-ins and their
# texts, with the test scanner and the test actor beside them.
FORMAT_COMPONENTS = ("rulebook", "tnef", "mime")
SCANNER = FIXTURES / "ESCANtest.so"
ACTOR = BUILD / "contentscan" / "tnef" / "test" / "fixtures" / "EFMTactor.so"
PLUGIN_DIR = Path("usr/local/lib/eplugins")


def box(subject, *parts):
    """box - a test container stream: a subject line and named parts."""
    out = f"BOX {subject}\n".encode()
    for name, data in parts:
        data = data.encode() if isinstance(data, str) else data
        out += f"PART {len(data)} {name}\n".encode() + data
    return out


@contextmanager
def installed_tree(prefix, components=("rulebook",), plugins=()):
    """installed_tree - the named install components in a private tree with
    the given plug-in files copied into its plug-in directory; yields the
    tree's root and removes it after."""
    root = Path(tempfile.mkdtemp(prefix=prefix))
    try:
        for component in components:
            subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root), "--component", component],
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
        for plugin in plugins:
            shutil.copy2(plugin, root / PLUGIN_DIR / plugin.name)
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)


@contextmanager
def installed_plugins(prefix, fixtures):
    """installed_plugins - the rulebook component installed in a private
    tree with the named fixture plug-ins beside it; yields the directory."""
    with installed_tree(prefix, plugins=[FIXTURES / name for name in fixtures]) as root:
        yield root / PLUGIN_DIR
