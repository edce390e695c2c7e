"""The configuration step of a proxy over an installation tree: the sample
zazazed-table loads with its standard settings and bindings, and a setting
with the wrong number of values stops start-up with the fixed log line."""
import subprocess
import tempfile
from pathlib import Path

import pytest

from testlib import BUILD, SOURCE

DRIVER = BUILD / "lib/zod/common/test/zod_core_config_driver"


def run(root, *args):
    env = {"TARVENS": str(root), "PATH": "/usr/bin:/bin"}
    return subprocess.run([str(DRIVER), *args], env=env, capture_output=True, text=True,
                          timeout=30)


def settings(out):
    values = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        values.setdefault(key, []).append(value)
    return values


@pytest.fixture
def tree():
    if not DRIVER.exists():
        pytest.skip(f"driver not built: {DRIVER}")
    with tempfile.TemporaryDirectory(prefix="zod_core_config_") as tmp:
        root = Path(tmp)
        (root / "usr/local/etc").mkdir(parents=True)
        yield root


def test_sample_table_loads(tree):
    """Every proxy of the sample installation gets through its configuration
    step with at least one binding (other components add lines to the
    sample, so only what holds for any good table is checked)."""
    sample = (SOURCE / "sample/usr/local/etc/zazazed-table").read_text()
    (tree / "usr/local/etc/zazazed-table").write_text(sample)
    for name in ("webrelay", "ftprelay", "pop3relay"):
        result = run(tree, name)
        assert result.returncode == 0, result.stdout + result.stderr
        got = settings(result.stdout)
        assert "log" not in got
        assert got["binding"], result.stdout
        assert int(got["timeout"][0]) > 0


def test_standard_settings(tree):
    (tree / "usr/local/etc/zazazed-table").write_text(
        "*: timeout 300\n"
        "myproxy, other: connect-timeout 60\n"
        "myproxy: timeout 5\n"           # the earlier "*" line wins
        "myproxy: max-connections 250\n"
        "myproxy: source-cache-size 33\n"
        "myproxy: bind-port 8080 8081\n")
    result = run(tree, "myproxy")
    assert result.returncode == 0, result.stdout
    got = settings(result.stdout)
    assert got["timeout"] == ["300"]
    assert got["connect-timeout"] == ["60"]
    assert got["idle-timeout"] == ["600"]
    assert got["max-threads"] == ["200"]
    assert got["source-cache"] == ["64"]
    assert got["binding"] == ["0.0.0.0:8080", "0.0.0.0:8081"]


def test_port_option_overrides_bind_address(tree):
    (tree / "usr/local/etc/zazazed-table").write_text(
        "myproxy: bind-address 127.0.0.1 8080\nmyproxy: bind-port 9000\n")
    result = run(tree, "myproxy", "-port", "3128")
    assert result.returncode == 0, result.stdout
    assert settings(result.stdout)["binding"] == ["127.0.0.1:3128", "0.0.0.0:9000"]


@pytest.mark.parametrize("table,logged", [
    ("myproxy: bind-port 80\n# note\nmyproxy: timeout 10 20\n",
     "ErrCode: 0xffffffff msg: 'timeout' needs argument LineNo: 00003"),
    ("myproxy: bind-port 80\r\nmyproxy: idle-timeout\r\nmyproxy: idle-timeout 1 2\r\n",
     "ErrCode: 0xffffffff msg: 'idle-timeout' needs one argument LineNo: 00003"),
    ("myproxy: timeout 10\n",
     "ErrCode: 0xffffffff msg: Missing bind-address rule(s) LineNo: 00000"),
    ("myproxy: bind-port 80\nmyproxy: hosts * -policy\n",
     "ErrCode: 0xffffffff msg: ProxyConfig error -policy missing name LineNo: 00002"),
])
def test_wrong_value_count_stops_start_up(tree, table, logged):
    (tree / "usr/local/etc/zazazed-table").write_text(table)
    result = run(tree, "myproxy")
    assert result.returncode == 1
    assert settings(result.stdout).get("log") == [logged]


def test_missing_table_means_no_binding(tree):
    result = run(tree, "myproxy")
    assert result.returncode == 1
    assert settings(result.stdout)["log"] == [
        "ErrCode: 0xffffffff msg: Missing bind-address rule(s) LineNo: 00000"]
