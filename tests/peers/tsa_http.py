#!/usr/bin/python3
"""A time-stamp authority over HTTP (RFC 3161 §3.4): listens on an ephemeral loopback port, prints
"ready PORT", and answers each POSTed application/timestamp-query with the reply of
`openssl ts -reply -config CONFIG`. A query openssl refuses gets status 500 with its message. The
last query is left in WORKDIR/query.tsq.

Usage: tsa_http.py CONFIG WORKDIR [--basic USER:PASSWORD] [--canned FILE]
  --basic   a query without that Basic Authorization gets 401 with a challenge
  --canned  every accepted query gets FILE's bytes as the reply (crafted replies), openssl unused
"""
import base64
import os
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

MAX_QUERY = 65536


class Tsa(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length < 0 or length > MAX_QUERY:
            self.answer(413, "text/plain", b"query too large")
            return
        query = self.rfile.read(length)
        qpath = os.path.join(WORKDIR, "query.tsq")
        rpath = os.path.join(WORKDIR, "reply.tsr")
        with open(qpath, "wb") as f:
            f.write(query)
        if EXPECTED_AUTH and self.headers.get("Authorization") != EXPECTED_AUTH:
            self.answer(401, "text/plain", b"credentials required", [("WWW-Authenticate", 'Basic realm="tsa"')])
            return
        if self.headers.get("Content-Type") != "application/timestamp-query":
            status, kind, body = 500, "text/plain", b"wrong content type"
        elif CANNED is not None:
            status, kind, body = 200, "application/timestamp-reply", CANNED
        else:
            done = subprocess.run(["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", qpath, "-out", rpath],
                                  capture_output=True, timeout=30)
            ok = done.returncode == 0
            status, kind = (200, "application/timestamp-reply") if ok else (500, "text/plain")
            body = open(rpath, "rb").read() if ok else done.stderr
        self.answer(status, kind, body)

    def answer(self, status, kind, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def option(name):
    if name not in sys.argv:
        return None
    return sys.argv[sys.argv.index(name) + 1]


CONFIG, WORKDIR = sys.argv[1], sys.argv[2]
basic = option("--basic")
EXPECTED_AUTH = "Basic " + base64.b64encode(basic.encode()).decode() if basic else None
canned = option("--canned")
CANNED = open(canned, "rb").read() if canned else None
server = HTTPServer(("127.0.0.1", 0), Tsa)
print("ready %d" % server.server_address[1], flush=True)
server.serve_forever()
