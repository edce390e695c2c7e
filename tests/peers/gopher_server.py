"""gopher_server - a small Gopher server for the HTTP proxy's tests.

Reads one selector line per connection, appends it (as Python repr, one a
line) to the log file, answers and closes.  Selectors:
  ""                 the root menu (every kind of item, and display strings,
                     selectors and a host that carry markup)
  "dir with space"   a sub-menu
  "about"            a text document holding markup
  "page"             an HTML document with a script
  "eicar"            the EICAR test file (binary item)
  "search<TAB>Q"     a menu of one line that names the query Q
  "short"            a menu whose second line lacks the port field
  "dotlf"            a menu ended by "." and a bare LF
  anything else      "3" error line, as Gopher servers answer

usage: gopher_server.py PORT LOGFILE"""
import socketserver
import sys

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def menu(port, lines):
    out = b""
    for kind, display, selector, host in lines:
        out += f"{kind}{display}\t{selector}\t{host}\t{port}\r\n".encode("latin-1")
    return out + b".\r\n"


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(4096)
        with open(self.server.log, "a") as f:
            f.write(repr(line) + "\n")
        sel = line[:-2] if line.endswith(b"\r\n") else line
        port = self.server.server_address[1]
        host = "127.0.0.1"
        if sel == b"":
            body = menu(port, [
                ("0", "About <b>this</b> server", "about", host),
                ("1", "A directory", "dir with space", host),
                ("7", "Search the index", "search", host),
                ("9", "A binary file", "eicar", host),
                ("h", "A page", "page", host),
                ("0", "<script>alert('display')</script>", 'x"><script>alert(1)</script>', host),
                ("1", "Elsewhere", "else", 'evil"><script>alert(2)</script>'),
            ])
        elif sel == b"dir with space":
            body = menu(port, [("0", "Inside", "about", host)])
        elif sel == b"about":
            body = b"plain text with <script>alert(3)</script> in it\r\n"
        elif sel == b"page":
            body = b"<html><body><p>page</p><script>alert(4)</script></body></html>\r\n"
        elif sel == b"eicar":
            body = EICAR
        elif sel.startswith(b"search\t"):
            query = sel.split(b"\t", 1)[1].decode("latin-1")
            body = menu(port, [("0", f"Result for {query}", "about", host)])
        elif sel == b"short":
            body = (f"0First\tabout\t{host}\t{port}\r\n".encode() + f"0Second\tabout\t{host}\r\n".encode() +
                    f"0Third\tabout\t{host}\t{port}\r\n".encode() + b".\r\n")
        elif sel == b"dotlf":
            body = f"0First\tabout\t{host}\t{port}\r\n".encode() + b".\n"
        else:
            body = b"3Not found\t\terror.host\t1\r\n.\r\n"
        self.wfile.write(body)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    port, log = int(sys.argv[1]), sys.argv[2]
    with Server(("127.0.0.1", port), Handler) as srv:
        srv.log = log
        srv.serve_forever()


if __name__ == "__main__":
    main()
