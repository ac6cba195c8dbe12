#!/usr/bin/python3
"""An HTTP/1.1 server on loopback that asks for NTLM, Negotiate or Kerberos authentication.

Usage: http_auth_peer.py MODE PORT DIR [OFFER...]
  MODE ntlm       401 "NTLM"; the CHALLENGE for the client's NEGOTIATE, then the NTLMv2 answer is
                  checked with python3-ntlm-auth (user "ticket", password "s3cret-P@ss"; run with
                  OPENSSL_CONF=tests/peers/openssl-legacy.cnf)
  MODE negotiate  401 "Negotiate"; the tokens are stepped through a GSSAPI acceptor (KRB5_KTNAME)
  MODE kerberos   the same under the scheme word "Kerberos" (raw krb5 tokens)
  OFFER           further schemes offered in the first 401 (e.g. NTLM beside Negotiate)
Every request is appended to DIR/requests.log as "CONN METHOD PATH AUTHSCHEME BODYLENGTH"; a
request that authenticated gets 200 with the body "hello USER BODY". Serves until SIGTERM.
"""
import base64
import binascii
import itertools
import os
import socketserver
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

from ntlm_check import example_target_info, ntlm_challenge, ntlmv2_ok

MODE, PORT, DIR = sys.argv[1], int(sys.argv[2]), sys.argv[3]
OFFERS = sys.argv[4:]
SCHEME = {"ntlm": "NTLM", "negotiate": "Negotiate", "kerberos": "Kerberos"}[MODE]
USERS = {b"ticket": b"s3cret-P@ss"}
connection_ids = itertools.count(1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.conn_id = next(connection_ids)
        self.ntlm_state = None
        self.gss = None

    def log_message(self, *args):
        pass

    def reply(self, status, fields, body=b""):
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def challenge(self, token=None, offers=()):
        fields = [("WWW-Authenticate", SCHEME + (" " + base64.b64encode(token).decode() if token else ""))]
        fields += [("WWW-Authenticate", o) for o in offers]
        self.reply(401, fields, b"denied")

    def answer(self, method):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        words = self.headers.get("Authorization", "").split()
        with open(os.path.join(DIR, "requests.log"), "a") as f:
            f.write("%d %s %s %s %d\n" % (self.conn_id, method, self.path, words[0] if words else "-", length))
        if len(words) != 2 or words[0] != SCHEME:
            return self.challenge(offers=OFFERS)
        try:
            token = base64.b64decode(words[1], validate=True)
        except (binascii.Error, ValueError):
            return self.reply(400, [])
        user = self.step_ntlm(token) if MODE == "ntlm" else self.step_gss(token)
        if user is None:
            return
        self.reply(200, [("Content-Type", "text/plain")], b"hello " + user.encode() + b" " + body)

    def step_ntlm(self, token):
        if token[:12] == b"NTLMSSP\0\x01\0\0\0":
            self.ntlm_state = (os.urandom(8), example_target_info())
            self.challenge(ntlm_challenge(*self.ntlm_state))
            return None
        try:
            ok = self.ntlm_state is not None and ntlmv2_ok(token, *self.ntlm_state, USERS,
                                                             os.path.join(DIR, "ntlm.log"))
        except (ValueError, UnicodeDecodeError):
            ok = False
        if not ok:
            self.reply(403, [], b"bad NTLM answer")
            return None
        return "ticket"

    def step_gss(self, token):
        import gssapi
        if self.gss is None:
            self.gss = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
        try:
            out = self.gss.step(token)
        except gssapi.exceptions.GSSError:
            self.reply(403, [], b"bad token")
            return None
        if not self.gss.complete:
            self.challenge(out)
            return None
        return str(self.gss.initiator_name)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


Server(("127.0.0.1", PORT), Handler).serve_forever()
