#!/usr/bin/python3
"""An HTTP/1.1 echo server for side-by-side tests: listens on an ephemeral loopback port, prints
"ready PORT", and answers every request with a text/plain summary of what it received, one item a
line, so that two clients' requests can be compared:

  method, target, content-type (without parameters), accept (when sent), body length and SHA-256,
  and the body as the server's own parsers read it: "form" pairs for
  application/x-www-form-urlencoded, canonical "json", or one "part" line per part of a
  multipart/form-data body (Python's email parser: name, file name, content and type).

A request with "Expect: 100-continue" gets its 100 first (http.server's default).
"""
import email.parser
import email.policy
import hashlib
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parts_of(content_type, body):
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    lines = []
    for part in msg.iter_parts():
        lines.append("part: name=%r filename=%r content=%r type=%s" % (
            part.get_param("name", header="content-disposition"),
            part.get_filename(), part.get_payload(decode=True),
            part.get_content_type()))
    return lines


class Echo(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def summary(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        full_type = self.headers.get("Content-Type", "")
        main_type = full_type.split(";")[0].strip().lower()
        lines = ["method: " + self.command, "target: " + self.path, "content-type: " + main_type]
        if "Accept" in self.headers and main_type == "application/json":
            lines.append("accept: " + self.headers["Accept"])
        lines.append("body: %d %s" % (len(body), hashlib.sha256(body).hexdigest()))
        if main_type == "application/x-www-form-urlencoded":
            lines.append("form: %r" % urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                                             encoding="latin-1"))
        elif main_type == "application/json":
            lines.append("json: " + json.dumps(json.loads(body), sort_keys=True))
        elif main_type == "multipart/form-data":
            lines.extend(parts_of(full_type, body))
        return ("\n".join(lines) + "\n").encode("utf-8")

    def answer(self):
        out = self.summary()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
