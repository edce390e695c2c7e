#!/usr/bin/python3
"""auth_server - a test authentication server and single-sign-on daemon.

Speaks the proxies' authentication line protocol: on connect it sends
"Authsrv ready", then answers every request line with one reply line.
Users, passwords, challenges, answers, permissions and canned replies come
from a JSON fixture file:

    {"users": {"alice": {"password": "pw", "challenge": "c1", "answer": "a1",
                         "permissions": [["ftprelay", "RETR"]],
                         "reply": "display hello",     # canned reply to authorize
                         "raw": "bytes sent as-is"}},  # no line feed added
     "sso": {"10.1.1.5": "alice"}}                     # sourceaddr -> user

Request words are separated by blanks; a word may be quoted with ' or ",
and a backslash inside quotes takes the next character literally.  Every
raw request line is appended, hex-encoded, to the --record file so tests
can check the exact bytes on the wire.

    auth_server.py --fixture F --record R [--port P] [--sso] [--greeting TEXT]

Prints "PORT <n>" once listening (port 0 picks a free one)."""
import argparse
import json
import socketserver
import sys
import threading


def split_words(line):
    """split_words - the request's words; None for unbalanced quoting."""
    words, cur, quote, have, i = [], [], None, False, 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\" and i + 1 < len(line):
                cur.append(line[i + 1])
                i += 2
                continue
            if c == quote:
                quote = None
            else:
                cur.append(c)
        elif c in " \t":
            if have:
                words.append("".join(cur))
                cur, have = [], False
        elif c in "'\"":
            quote, have = c, True
        else:
            cur.append(c)
            have = True
        i += 1
    if quote:
        return None
    if have:
        words.append("".join(cur))
    return words


class Session:
    """Session - the state of one client connection."""

    def __init__(self, server):
        self.server = server
        self.user = None          # user that authorize named
        self.challenged = False
        self.attributes = {}

    def users(self):
        return self.server.fixture.get("users", {})

    def answer(self, words):
        """answer - the reply to one request (text without line feed, or bytes)."""
        if words is None or not words:
            return "error bad request"
        cmd, args = words[0], words[1:]
        if cmd == "authorize" and not args and self.server.sso:
            src = self.attributes.get("sourceaddr")
            user = self.server.fixture.get("sso", {}).get(src)
            return f"ok {user}" if user else "Permission Denied"
        if cmd == "authorize" and len(args) == 3 and args[0] == "user":
            info = self.users().get(args[1])
            if info and info.get("password") == args[2]:
                self.user = args[1]
                return f"ok welcome {args[1]}"
            return "Permission Denied"
        if cmd == "authorize" and len(args) == 2:
            info = self.users().get(args[0])
            if info is None:
                return "Permission Denied"
            self.user = args[0]
            if "raw" in info:
                return info["raw"].encode("latin-1")
            if "reply" in info:
                return info["reply"]
            if "challenge" in info:
                self.challenged = True
                return f"challenge {info['challenge']}"
            return "password"
        if cmd == "response" and len(args) == 1:
            info = self.users().get(self.user or "", {})
            if self.challenged and args[0] == info.get("answer"):
                self.challenged = False
                return "ok"
            if not self.challenged and args[0] == info.get("password"):
                return "ok"
            return "Permission Denied"
        if cmd == "operation" and len(args) >= 4 and args[0] == "user":
            info = self.users().get(args[1])
            if info and [args[2], args[3]] in info.get("permissions", []):
                return "ok " + " ".join(args[4:]) if args[4:] else "ok"
            return "Permission Denied"
        if cmd == "password" and len(args) == 2:
            info = self.users().get(self.user or "")
            if info and info.get("password") == args[0]:
                info["password"] = args[1]
                return "ok"
            return "Permission Denied"
        if cmd == "attribute" and len(args) == 2:
            self.attributes[args[0]] = args[1]
            return "ok"
        return "error unknown request"


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        session = Session(self.server)
        self.wfile.write(self.server.greeting.encode("latin-1") + b"\n")
        self.wfile.flush()
        while True:
            line = self.rfile.readline(4096)
            if not line:
                return
            with self.server.record_lock:
                with open(self.server.record, "a") as rec:
                    rec.write(line.hex() + "\n")
            text = line.decode("latin-1")
            if text.endswith("\n"):
                text = text[:-1]
            with self.server.state_lock:
                reply = session.answer(split_words(text))
            if isinstance(reply, bytes):
                self.wfile.write(reply)
            else:
                self.wfile.write(reply.encode("latin-1") + b"\n")
            self.wfile.flush()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--sso", action="store_true", help="single-sign-on daemon (same protocol)")
    parser.add_argument("--greeting", default="Authsrv ready", help="first line sent")
    opts = parser.parse_args()
    with open(opts.fixture) as f:
        fixture = json.load(f)
    server = Server((opts.host, opts.port), Handler)
    server.fixture = fixture
    server.record = opts.record
    server.greeting = opts.greeting
    server.sso = opts.sso
    server.record_lock = threading.Lock()
    server.state_lock = threading.Lock()
    open(opts.record, "a").close()
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
