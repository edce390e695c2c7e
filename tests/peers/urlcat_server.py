#!/usr/bin/python3
"""urlcat_server - a test URL-category server.

Speaks the HTTP proxy's URL-category exchange: the proxy sends the category
mask in decimal, a NUL byte, the URL and a NUL byte; the server answers
with 2 bytes, "0" NUL when the URL is allowed and "1" NUL when it falls
into one of the mask's categories.  Categories come from a JSON fixture:

    {"categories": {"casino": 1, "news.example": 4}}   # fragment -> bit mask

A URL is in a category when the fragment occurs in it (case ignored).
"--answer HEX" sends those bytes instead of a verdict (bad answers);
"--split" sends the answer one byte at a time.  Every request is appended
as a JSON line {"mask": n, "url": text} to the --record file.

    urlcat_server.py [--fixture F] [--record R] [--host H] [--port P]

The port defaults to 8999; port 0 picks a free one.  Prints "PORT <n>"
once listening."""
import argparse
import json
import socketserver
import sys
import threading
import time


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        data = b""
        while data.count(b"\0") < 2 and len(data) <= 8192:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            data += chunk
        if data.count(b"\0") < 2:
            return
        mask_text, url, _ = data.split(b"\0", 2)
        srv = self.server
        try:
            mask = int(mask_text.decode())
        except ValueError:
            mask = -1
        text = url.decode("latin-1")
        with srv.lock:
            if srv.record:
                with open(srv.record, "a") as f:
                    f.write(json.dumps({"mask": mask, "url": text}) + "\n")
        if srv.answer is not None:
            reply = srv.answer
        else:
            hit = 0
            for fragment, bits in srv.categories.items():
                if fragment.lower() in text.lower():
                    hit |= bits
            reply = b"1\0" if mask > 0 and (mask & hit) else b"0\0"
        if srv.split:
            for b in reply:
                self.request.sendall(bytes([b]))
                time.sleep(0.05)
        else:
            self.request.sendall(reply)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixture")
    parser.add_argument("--record")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8999)
    parser.add_argument("--answer", help="hex bytes sent instead of a verdict")
    parser.add_argument("--split", action="store_true")
    args = parser.parse_args()
    server = Server((args.host, args.port), Handler)
    server.lock = threading.Lock()
    server.record = args.record
    server.split = args.split
    server.answer = bytes.fromhex(args.answer) if args.answer is not None else None
    server.categories = {}
    if args.fixture:
        with open(args.fixture) as f:
            server.categories = json.load(f).get("categories", {})
    print("PORT", server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
