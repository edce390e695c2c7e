"""ftp_server - pyftpdlib on a directory, scripted for the HTTP proxy's
FTP tests.

Anonymous logins (and the user of --user) may read ROOT.  Every command
line received is appended to LOG (Python repr, one a line).  Options:
  --user NAME:PASS   a further account, with its password
  --syst TEXT        the text of the SYST answer ("215 TEXT")
  --classify         "NLST -LF" lists names as "ls -F" does ("/" after a
                     directory, "*" after an executable, "@" after a link);
                     without it pyftpdlib takes "-LF" for a path and refuses
  --refuse-nlst      a plain NLST is refused with 550
  --login-msg TEXT   the text after a login (a long one is sent as a
                     multi-line 230 reply)

usage: ftp_server.py PORT ROOT LOG [options]"""
import argparse
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

import pyftpd  # noqa: F401  (pyftpdlib with its active-mode connector mended)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("root")
    ap.add_argument("log")
    ap.add_argument("--user")
    ap.add_argument("--syst")
    ap.add_argument("--classify", action="store_true")
    ap.add_argument("--refuse-nlst", action="store_true")
    ap.add_argument("--login-msg", default="Login successful.")
    opts = ap.parse_args()

    class Handler(FTPHandler):
        classify_next = False

        def pre_process_command(self, line, cmd, arg):
            with open(opts.log, "a") as f:
                f.write(repr(line) + "\n")
            if cmd == "NLST" and arg and arg.startswith("-") and opts.classify:
                self.classify_next = True
                arg = None
            elif cmd == "NLST" and not arg and opts.refuse_nlst:
                self.respond("550 NLST refused.")
                return
            return super().pre_process_command(line, cmd, arg)

        def ftp_SYST(self, line):
            if opts.syst:
                self.respond("215 " + opts.syst)
            else:
                super().ftp_SYST(line)

        def ftp_NLST(self, path):
            if not self.classify_next:
                return super().ftp_NLST(path)
            self.classify_next = False
            names = []
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                if os.path.islink(full):
                    name += "@"
                elif os.path.isdir(full):
                    name += "/"
                elif os.access(full, os.X_OK):
                    name += "*"
                names.append(name)
            self.push_dtp_data(("".join(n + "\r\n" for n in names)).encode("utf8"), cmd="NLST")
            return path

    auth = DummyAuthorizer()
    auth.add_anonymous(opts.root, msg_login=opts.login_msg)
    if opts.user:
        name, password = opts.user.split(":", 1)
        auth.add_user(name, password, opts.root, perm="elr", msg_login=opts.login_msg)
    Handler.authorizer = auth
    Handler.banner = "test server ready."
    server = FTPServer(("127.0.0.1", opts.port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
