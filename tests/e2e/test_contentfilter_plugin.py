"""The content filter plug-in (ESCANfilter.so) in an installed plug-in
directory, bound by rulebook_driver as the mail daemon binds it: plain text
through the default format plug-in, and the rulebook's test container for
parts with scan contexts (the MIME plug-in takes its place for mail)."""
import os
import subprocess

import pytest

from rulebooklib import DRIVER, box, installed_plugins
from testlib import BUILD


@pytest.fixture
def plugins():
    """plugins - an installed plug-in directory in a private tree."""
    with installed_plugins("contentfilter_e2e_", ("EFMTtestbox.so",)) as directory:
        yield directory


def run_driver(directory, policy, message, component, lang="C"):
    """run_driver - write the policy and the message, run the driver."""
    (directory.parent / "policy.xml").write_text(policy)
    (directory.parent / "message").write_bytes(message)
    env = {k: v for k, v in os.environ.items() if k not in ("LANG", "JOX_LANG", "LC_ALL")}
    env["LANG"] = lang
    args = [str(DRIVER), str(directory), str(directory.parent / "policy.xml"), str(directory.parent / "message"),
            component]
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)


def policy(rules):
    return f"""<?xml version="1.0"?>
<Policy name="mail" maxdepth="5">
  <ContentSettings>
    <Message text="%FILTERNAME% in %ATTACHMENTNAME% (%ACTIONNAME%)"/>
    {rules}
  </ContentSettings>
</Policy>
"""


def test_installed_layout(plugins):
    for name in ("ESCANfilter.so", "wordengine_eng.xml", "wordengine_.xml"):
        assert (plugins / name).is_file(), name


def test_plain_text_through_the_default_format_plugin(plugins):
    rules = """<Rule name="Offers"><Applies/><Action value="quarantine"/>
                 <NearRule distance="20"><Match text="free"/><Match text="money"/></NearRule></Rule>
               <Rule name="Quiet"><Applies/><Action value="delete"/><Match text="unsubscribe"/></Rule>"""
    result = run_driver(plugins, policy(rules), b"Get FREE money now!\n", "DefaultFormatPlugin")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    assert "infected: yes" in out
    assert "action: quarantine" in out and "action: delete" not in out
    assert "names: Offers" in out

    result = run_driver(plugins, policy(rules), b"free of charge, no money involved", "DefaultFormatPlugin")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "infected: no" in result.stdout


def test_rules_act_only_where_they_apply(plugins):
    # "NoTicket" fires on any searched subject without the word; it must
    # not put its action on the parts, where it does not apply.
    rules = """<Rule name="NoTicket"><Applies section="SUBJ"/><Action value="delete"/>
                 <NotRule><Match text="ticket"/></NotRule></Rule>
               <Rule name="Pets"><Applies section="PART"/><Action value="quarantine"/><Match text="cat"/></Rule>"""
    message = box("Ticket 42", ("a.txt", "my cat"), ("b.txt", "a dog"))
    result = run_driver(plugins, policy(rules), message, "JOXTestBox")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    assert "action: quarantine" in out and "action: delete" not in out
    assert [line for line in out if line.startswith("finding:")] == ['finding: Pets in "a.txt" at BOX/PART0:a.txt']

    result = run_driver(plugins, policy(rules), box("hello", ("a.txt", "a dog")), "JOXTestBox")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    assert "action: delete" in out and "action: quarantine" not in out
    assert 'finding: NoTicket in "" at BOX/SUBJ' in out


def mail(subject, body, attachment_text, binary=b"\x00\x01 cat free money \xff\xfe\x00" * 20):
    """mail - a multi-part message made by Python's email: a text body, a
    text attachment and a binary one holding the same words."""
    from email.message import EmailMessage
    message = EmailMessage()
    message["From"] = "Ann <ann@example.org>"
    message["To"] = "bob@example.org"
    message["Subject"] = subject
    message.set_content(body)
    message.add_attachment(attachment_text, subtype="plain", filename="notes.txt")
    message.add_attachment(binary, maintype="application", subtype="octet-stream", filename="blob.bin")
    return bytes(message)


@pytest.fixture
def mail_plugins(plugins):
    """mail_plugins - the installed directory with the MIME plug-in beside."""
    root = plugins.parent.parent.parent.parent
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root), "--component", "mime"],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    assert (plugins / "EFMTmime.so").is_file()
    yield plugins


def findings(out):
    return [line for line in out if line.startswith("finding:")]


def test_mail_text_parts_are_scanned_and_binary_parts_skipped(mail_plugins):
    rules = """<Rule name="Pets"><Applies/><Action value="quarantine"/><Match text="cat"/></Rule>
               <Rule name="Offers"><Applies/><Action value="delete"/>
                 <NearRule distance="20"><Match text="free"/><Match text="money"/></NearRule></Rule>"""
    result = run_driver(mail_plugins, policy(rules),
                        mail("Hello", "Hello Bob,\nmy cat sleeps.\n", "nothing to see\n"), "JOXMIMEMsg")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    assert "action: quarantine" in out and "action: delete" not in out, result.stdout
    # The binary attachment holds both "cat" and "free money": it is not searched.
    assert len(findings(out)) == 1 and findings(out)[0].startswith("finding: Pets in "), result.stdout

    result = run_driver(mail_plugins, policy(rules),
                        mail("Hello", "Hello Bob\n", "free money inside\n"), "JOXMIMEMsg")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    assert "action: delete" in out and "action: quarantine" not in out, result.stdout
    assert len(findings(out)) == 1 and "notes.txt" in findings(out)[0], result.stdout

    result = run_driver(mail_plugins, policy(rules),
                        mail("Hello", "Hello Bob\n", "nothing\n"), "JOXMIMEMsg")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "infected: no" in result.stdout.splitlines(), result.stdout


def test_mail_rules_act_only_in_their_sections(mail_plugins):
    # "NoTicket" fires on a subject without the word; the body and the
    # attachments lack it too, yet it must not fire there.
    rules = """<Rule name="NoTicket"><Applies section="SUBJ"/><Action value="delete"/>
                 <NotRule><Match text="ticket"/></NotRule></Rule>
               <Rule name="Pets"><Applies section="BODY"/><Action value="quarantine"/><Match text="cat"/></Rule>"""
    result = run_driver(mail_plugins, policy(rules),
                        mail("Ticket 42", "my cat\n", "a dog\n"), "JOXMIMEMsg")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    assert "action: quarantine" in out and "action: delete" not in out, result.stdout
    assert [f.split(" in ")[0] for f in findings(out)] == ["finding: Pets"], result.stdout

    result = run_driver(mail_plugins, policy(rules), mail("hello", "a dog\n", "a bird\n"), "JOXMIMEMsg")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout.splitlines()
    assert "action: delete" in out and "action: quarantine" not in out, result.stdout
    assert [f.split(" in ")[0] for f in findings(out)] == ["finding: NoTicket"], result.stdout
    assert "/SUBJ:" in findings(out)[0], result.stdout
