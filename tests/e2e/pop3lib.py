"""Helpers of the POP3 proxy's end-to-end tests.

Dovecot starts dovecot (POP3 only, no TLS) on a loopback port with users
from a passwd file and their maildirs in a temporary tree; Pop3Relay starts
pop3relay on a private installation tree with a table of the test's lines.
Both run inside the private network namespace that webrelaylib's
enter_private_network() makes, where the reader's address 10.9.0.2 lives on
lo (the proxy refuses loopback readers).  Everything started is stopped by
the fixture that started it."""
import os
import poplib
import shutil
import subprocess
import tempfile
from pathlib import Path

from testlib import BUILD, free_port, wait_port
from webrelaylib import CLIENT, DAT, proxy_env, stop, stop_proxy

POP3RELAY = BUILD / "proxies" / "pop3-zod" / "pop3relay"
NOBODY = 65534
PASSWORD = "secret-pw"

# poplib refuses lines above 2048 bytes; POP3 itself has no such limit.
poplib._MAXLINE = 1 << 20

BASE_TABLE = [
    "pop3relay: permit-hosts 10.9.0.2",
    "pop3relay: permit-proxy pop3relay",
    "pop3relay: permit-destination *",
    "pop3relay: permit-ports *",
    "pop3relay: timeout 30",
    "pop3relay: delimiters # :",
]
SCAN_TABLE = [
    "pop3relay: scanning-agent default",
    "pop3relay: agent-type local",
    "pop3relay: badcontent-handling reject",
    "pop3relay: scan-files comp-standard",
    "pop3relay: max-scan-mem 51200",
    "pop3relay: tmp-directory /tmp",
]


class Dovecot:
    """Dovecot - a POP3 server over maildirs of users alice and bob."""

    def __init__(self, users=("alice", "bob"), port=None, address="127.0.0.1"):
        # Dovecot's mail processes run as nobody: the tree must be reachable
        # for them, which pytest's private temporary directories are not.
        self.dir = Path(tempfile.mkdtemp(prefix="pop3e2e."))
        os.chmod(self.dir, 0o755)
        self.port = port or free_port()
        (self.dir / "run").mkdir()
        (self.dir / "state").mkdir()
        (self.dir / "passwd").write_text("".join(f"{u}:{{PLAIN}}{PASSWORD}::::::\n" for u in users))
        for u in users:
            self.maildir(u)
        conf = f"""
base_dir = {self.dir}/run
state_dir = {self.dir}/state
log_path = {self.dir}/dovecot.log
protocols = pop3
listen = {address}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = {NOBODY}
mail_location = maildir:{self.dir}/mail/%u/Maildir
pop3_uidl_format = %f
default_internal_user = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {self.dir}/passwd
}}
userdb {{
  driver = static
  args = uid={NOBODY} gid={NOBODY} home={self.dir}/mail/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {address}
    port = {self.port}
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
}}
"""
        (self.dir / "dovecot.conf").write_text(conf)
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", str(self.dir / "dovecot.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        wait_port(self.port, host=address)
        self.serial = 0

    def maildir(self, user):
        d = self.dir / "mail" / user / "Maildir"
        for sub in ("cur", "new", "tmp"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        for p in [self.dir / "mail", self.dir / "mail" / user, d] + [d / s for s in ("cur", "new", "tmp")]:
            os.chown(p, NOBODY, NOBODY)
        return d

    def deliver(self, user, data):
        """deliver - put one message (bytes, LF line ends) into a maildir;
        its path."""
        self.serial += 1
        path = self.maildir(user) / "new" / f"1700000000.M{self.serial}P1.test"
        path.write_bytes(data)
        os.chown(path, NOBODY, NOBODY)
        return path

    def clear(self, user):
        d = self.maildir(user)
        for sub in ("cur", "new"):
            for f in (d / sub).iterdir():
                f.unlink()

    def close(self):
        stop(self.proc, group=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class Pop3Relay:
    """Pop3Relay - pop3relay on a private tree with BASE_TABLE plus lines."""

    def __init__(self, root, lines=(), scan=True, ports=1, debug=True, base=True):
        self.root = Path(root)
        etc = self.root / "usr" / "local" / "etc"
        etc.mkdir(parents=True, exist_ok=True)
        if not (etc / "dat").exists():
            shutil.copytree(DAT, etc / "dat")
        (self.root / "tmp").mkdir(exist_ok=True)
        self.ports = [free_port() for _ in range(ports)]
        self.port = self.ports[0]
        if callable(lines):  # lines that name the chosen ports
            lines = lines(self.ports)
        table = [f"pop3relay: bind-port {' '.join(map(str, self.ports))}"] + list(lines)
        table += (BASE_TABLE if base else []) + (SCAN_TABLE if scan else [])
        (etc / "zazazed-table").write_text("\n".join(table) + "\n")
        self.env = proxy_env(self.root)
        self.log = open(self.root / "pop3relay.err", "w+")
        args = [str(POP3RELAY)] + (["-debug", "1"] if debug else [])
        self.proc = subprocess.Popen(args, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        if debug:
            wait_port(self.port)

    def reader(self, timeout=60):
        """reader - a poplib client connected through the proxy from 10.9.0.2."""
        return poplib.POP3(CLIENT, self.port, timeout=timeout)

    def close(self):
        stop_proxy(self.proc, self.log)


def retr_bytes(conn, n):
    """retr_bytes - message n as poplib returns it, joined with LF line
    ends (as the maildir file holds it)."""
    _, lines, _ = conn.retr(n)
    return b"".join(line + b"\n" for line in lines)
