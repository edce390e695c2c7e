"""The mail daemon's binding of the scan-policy loader, end to end: the
installed plug-in directory (rulebook.so, EFMTdefault.so, the resource
files) with the test container and scanner plug-ins beside it, driven by
rulebook_driver exactly as the daemon binds it."""
import os
import subprocess

import pytest

from rulebooklib import DRIVER, box, installed_plugins


@pytest.fixture
def plugins():
    """plugins - an installed plug-in directory in a private tree."""
    with installed_plugins("rulebook_e2e_", ("EFMTtestbox.so", "ESCANtest.so")) as directory:
        yield directory


def run_driver(directory, policy, message, lang="C", jox_lang=None, component=None):
    """run_driver - write the policy and the message, run the driver."""
    (directory.parent / "policy.xml").write_text(policy)
    (directory.parent / "message").write_bytes(message)
    env = {k: v for k, v in os.environ.items() if k not in ("LANG", "JOX_LANG", "LC_ALL")}
    env["LANG"] = lang
    if jox_lang is not None:
        env["JOX_LANG"] = jox_lang
    args = [str(DRIVER), str(directory), str(directory.parent / "policy.xml"), str(directory.parent / "message")]
    if component:
        args.append(component)
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)


POLICY = """<?xml version="1.0"?>
<Policy name="mail" maxdepth="5">
  <GeneralSettings><Setting name="x" value="1"/></GeneralSettings>
  <TestScanner>
    <Word text="virus" name="W32/AB" action="delete"/>
    <Word text="worm" name="W32/A" action="quarantine"/>
  </TestScanner>
</Policy>
"""


def test_installed_layout(plugins):
    for name in ("rulebook.so", "EFMTdefault.so", "rulebook_eng.xml", "rulebook_.xml"):
        assert (plugins / name).is_file(), name


def test_scan_under_lang_c_reports_names_actions_contexts(plugins):
    message = box("about a virus", ("a.txt", "clean"), ("b.doc", "a worm"),
                  ("inner", box("", ("c.txt", "virus"))))
    result = run_driver(plugins, POLICY, message)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    assert "loader: ok" in out
    assert "second init: same loader" in out
    assert "infected: yes" in out
    assert "action: quarantine" in out and "action: delete" in out
    assert "names: W32/AB;W32/A" in out
    assert 'finding: W32/AB in "" at BOX/SUBJ' in out
    assert 'finding: W32/A in "b.doc" at BOX/PART1:b.doc' in out
    assert 'finding: W32/AB in "c.txt" at BOX/PART2:inner/BOX/PART0:c.txt' in out


def test_clean_message(plugins):
    result = run_driver(plugins, POLICY, box("hello", ("a.txt", "nothing here")), lang="en_US.UTF-8")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "infected: no" in result.stdout
    assert "action:" not in result.stdout


def test_language_without_resource_file(plugins):
    result = run_driver(plugins, POLICY, box("x"), jox_lang="de_DE")
    assert result.returncode == 2
    assert "loader: error 11 level 2" in result.stdout
    assert 'XML="rulebook_ger.xml"' in result.stdout


def test_depth_limit_and_bad_policies(plugins):
    shallow = POLICY.replace('maxdepth="5"', 'maxdepth="1"')
    result = run_driver(plugins, shallow, box("", ("inner", box("", ("c.txt", "virus")))))
    assert result.returncode == 4
    assert "scan: error 12 level 2" in result.stdout
    assert 'DelegateDepth="2"' in result.stdout

    result = run_driver(plugins, "<Policy name='x'><TestScanner></Policy>", box("x"))
    assert result.returncode == 3
    assert "policy: error 10 level 2" in result.stdout

    disabled = POLICY.replace("<TestScanner>", '<TestScanner enabled="0">')
    result = run_driver(plugins, disabled, box("x"))
    assert result.returncode == 3
    assert "policy: error 8 level 2" in result.stdout


def test_without_format_plugins(plugins):
    for name in ("EFMTdefault.so", "EFMTtestbox.so"):
        (plugins / name).unlink()
    result = run_driver(plugins, POLICY, box("x"))
    assert result.returncode == 2
    assert "loader: error 6 level 2" in result.stdout
