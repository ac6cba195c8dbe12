#!/usr/bin/python3
"""A time-stamp authority over HTTP (RFC 3161 §3.4): listens on an ephemeral loopback port, prints
"ready PORT", and answers each POSTed application/timestamp-query with the reply of
`openssl ts -reply -config CONFIG`. A query openssl refuses gets status 500 with its message.

Usage: tsa_http.py CONFIG WORKDIR
"""
import os
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


class Tsa(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        qpath = os.path.join(WORKDIR, "query.tsq")
        rpath = os.path.join(WORKDIR, "reply.tsr")
        with open(qpath, "wb") as f:
            f.write(query)
        if self.headers.get("Content-Type") != "application/timestamp-query":
            status, kind, body = 500, "text/plain", b"wrong content type"
        else:
            done = subprocess.run(["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", qpath, "-out", rpath],
                                  capture_output=True)
            ok = done.returncode == 0
            status, kind = (200, "application/timestamp-reply") if ok else (500, "text/plain")
            body = open(rpath, "rb").read() if ok else done.stderr
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


CONFIG, WORKDIR = sys.argv[1], sys.argv[2]
server = HTTPServer(("127.0.0.1", 0), Tsa)
print("ready %d" % server.server_address[1], flush=True)
server.serve_forever()
