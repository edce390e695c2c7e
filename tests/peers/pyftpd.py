"""pyftpd - pyftpdlib's own command-line server ("python3 -m pyftpdlib",
same options), less one fault of its active-mode data connector: once
connected it hands its socket to the data channel but keeps the
descriptor's number, and closing it later (at the session's end or its next
PORT) takes that number out of the event loop.  By then the number may
belong to a control connection accepted meanwhile, which would never hear
its commands again.

usage: pyftpd.py [pyftpdlib options]"""
import runpy
import sys

from pyftpdlib import handlers

_connected = handlers.ActiveDTP.handle_connect


def _handle_connect(self):
    _connected(self)
    self._fileno = None


handlers.ActiveDTP.handle_connect = _handle_connect

if __name__ == "__main__":
    sys.argv[0] = "pyftpdlib"
    runpy.run_module("pyftpdlib", run_name="__main__", alter_sys=True)
