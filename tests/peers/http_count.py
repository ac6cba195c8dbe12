#!/usr/bin/python3
"""An HTTP/1.1 keep-alive server that counts the requests it received whole, by the id that starts
their path (/ID/...), for the tests of what a client sends again: listens on an ephemeral loopback
port (over TLS with CERT and KEY), prints "ready PORT", and for each request whose head and
Content-Length body arrived whole prints "executed ID N" (N: its count so far) and answers 200
with the body "N".

The query may ask for more: "delay=MS" answers MS milliseconds after counting, as a slow
application would; "drop" closes the connection the first time the id comes, after reading the
request and without counting it (printing "dropped ID"), as a server that closed an idle
keep-alive connection just as the request came. GET /count/ID answers the count without counting.

Usage: http_count.py [CERT KEY]
Bounded: 120 seconds in all, bodies of at most 1 MiB.
"""
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEADLINE = time.monotonic() + 120
MAX_BODY = 1 << 20
counts = {}
dropped = set()
lock = threading.Lock()


class Counter(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def setup(self):
        super().setup()
        # The handshake in the connection's own thread: a client that says nothing holds up no other.
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def answer(self, text):
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        parts = url.path.strip("/").split("/")
        length = int(self.headers.get("Content-Length", "0"))
        if length > MAX_BODY:
            self.close_connection = True
            return
        body = self.rfile.read(length) if length else b""
        if len(body) < length:  # the client went first: no whole request
            self.close_connection = True
            return
        if parts[0] == "count" and len(parts) > 1:
            with lock:
                n = counts.get(parts[1], 0)
            self.answer(str(n))
            return
        ident = parts[0]
        with lock:
            drop = "drop" in query and ident not in dropped
            if drop:
                dropped.add(ident)
            else:
                counts[ident] = counts.get(ident, 0) + 1
                n = counts[ident]
        if drop:
            print("dropped %s" % ident, flush=True)
            self.close_connection = True
            return
        print("executed %s %d" % (ident, n), flush=True)
        if "delay" in query:
            time.sleep(int(query["delay"][0]) / 1000)
        try:
            self.answer(str(n))
        except OSError:
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = serve

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Counter)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("ready %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    while time.monotonic() < DEADLINE:
        time.sleep(1)
    server.shutdown()


if __name__ == "__main__":
    main()
