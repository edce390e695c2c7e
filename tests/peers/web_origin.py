"""web_origin - a small origin web server for the HTTP proxy's tests.

Serves files of a directory like python3 -m http.server (with
If-Modified-Since and HEAD), and three paths of its own:
  POST/PUT /echo      answers 200 with the request body, byte for byte
  GET /headers        answers 200 with the request's header block as text
  GET /slow?n=N&ms=M&head=FILE&tail=FILE&nolength=1
                      answers 200 with a Content-Length (none with nolength,
                      and then closes after the body), then sends the head
                      file's bytes, N blocks of 64 bytes M milliseconds
                      apart, and the tail file's bytes

usage: web_origin.py PORT DIRECTORY"""
import os
import sys
import time
import urllib.parse
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


class Handler(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _reply(self, body, ctype="application/octet-stream"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _echo(self):
        n = int(self.headers.get("Content-Length", "0"))
        self._reply(self.rfile.read(n))

    do_POST = _echo
    do_PUT = _echo

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/headers":
            self._reply(str(self.headers).encode("latin-1"), "text/plain")
            return
        if url.path == "/slow":
            q = urllib.parse.parse_qs(url.query)
            n = int(q.get("n", ["10"])[0])
            ms = int(q.get("ms", ["100"])[0])
            def part(name):
                if name not in q:
                    return b""
                with open(os.path.join(self.directory, os.path.basename(q[name][0])), "rb") as f:
                    return f.read()
            head, tail = part("head"), part("tail")
            block = b"s" * 63 + b"\n"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if "nolength" in q:
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(n * len(block) + len(head) + len(tail)))
            self.end_headers()
            self.wfile.write(head)
            self.wfile.flush()
            for _ in range(n):
                self.wfile.write(block)
                self.wfile.flush()
                time.sleep(ms / 1000.0)
            self.wfile.write(tail)
            return
        super().do_GET()


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]

    def make(*a, **k):
        return Handler(*a, directory=directory, **k)

    server = ThreadingHTTPServer(("127.0.0.1", port), make)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
