#!/usr/bin/python3
"""An HTTP CONNECT proxy that asks for NTLM or Negotiate (RFC 4559) proxy authentication, then
relays the tunnel to the requested target.

Usage: connect_proxy.py ntlm OUTDIR --user NAME:PASSWORD [--refuse 407|403]
       connect_proxy.py negotiate OUTDIR
Listens on an ephemeral loopback port and prints "ready PORT". Every request head it receives is
appended to OUTDIR/requests, and every verdict to OUTDIR/verdicts as a line "ok USER DOMAIN
WORKSTATION" (ntlm), "ok PRINCIPAL" (negotiate) or "refused REASON".

ntlm: a CONNECT without credentials gets a 407 offering NTLM. A NEGOTIATE message gets a 407
whose CHALLENGE carries a random server challenge and target information (NetBIOS and DNS names
and a time stamp); the AUTHENTICATE message on the same connection is checked as NTLMv2 (the
NTProofStr over the client's blob and the LMv2 response, with python3-ntlm-auth's NTOWFv2;
OPENSSL_CONF must give Python MD4) for the configured password. A failed check gets the --refuse
status (407 by default) and the connection closes.

negotiate: the token is accepted with python3-gssapi (the keytab of KRB5_KTNAME); a complete
context gets the tunnel, with the acceptor's last token in a Proxy-Authenticate field when there
is one; a failure gets a 407 and the connection closes.
"""
import argparse
import base64
import hashlib
import hmac
import os
import re
import selectors
import socket
import socketserver
import struct
import sys
import time

NTLM_FLAGS = 0x00898205  # UNICODE, REQUEST_TARGET, NTLM, ALWAYS_SIGN, TARGET_TYPE_DOMAIN, ESS, TARGET_INFO


def av_pairs():
    names = [(2, "TESTDOM"), (1, "PROXY"), (4, "test.local"), (3, "proxy.test.local")]
    out = b"".join(struct.pack("<HH", i, len(v) * 2) + v.encode("utf-16-le") for i, v in names)
    stamp = (int(time.time()) + 11644473600) * 10000000
    return out + struct.pack("<HHQ", 7, 8, stamp) + struct.pack("<HH", 0, 0)


def challenge_message(server_challenge, target_info):
    name = "TESTDOM".encode("utf-16-le")
    offset = 48
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(name), len(name), offset) +
            struct.pack("<I", NTLM_FLAGS) + server_challenge + b"\0" * 8 +
            struct.pack("<HHI", len(target_info), len(target_info), offset + len(name)) + name + target_info)


def field(msg, at):
    length, _, offset = struct.unpack_from("<HHI", msg, at)
    if offset + length > len(msg):
        raise ValueError("security buffer at %d points outside the message" % at)
    return msg[offset:offset + length]


def check_authenticate(msg, server_challenge, users):
    """The user, domain and workstation of a valid NTLMv2 AUTHENTICATE message; ValueError otherwise."""
    if msg[:8] != b"NTLMSSP\0" or struct.unpack_from("<I", msg, 8)[0] != 3:
        raise ValueError("not an AUTHENTICATE message")
    flags = struct.unpack_from("<I", msg, 60)[0]
    text = (lambda b: b.decode("utf-16-le")) if flags & 1 else (lambda b: b.decode("cp850"))
    lm, nt = field(msg, 12), field(msg, 20)
    domain, user, workstation = text(field(msg, 28)), text(field(msg, 36)), text(field(msg, 44))
    password = users.get(user.lower())
    if password is None:
        raise ValueError("unknown user " + user)
    from ntlm_auth import compute_hash
    key = compute_hash._ntowfv2(user, password, domain)
    blob = nt[16:]
    if len(nt) < 48 or blob[:2] != b"\x01\x01":
        raise ValueError("not an NTLMv2 response")
    if not hmac.compare_digest(nt[:16], hmac.new(key, server_challenge + blob, hashlib.md5).digest()):
        raise ValueError("wrong NTProofStr")
    # A client may leave the LMv2 response out (zeros) since the target information has a time stamp.
    lm_ok = lm == b"\0" * 24 or hmac.compare_digest(lm[:16], hmac.new(key, server_challenge + lm[16:], hashlib.md5).digest())
    if len(lm) != 24 or not lm_ok:
        raise ValueError("wrong LMv2 response")
    return user, domain, workstation


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.buf = b""
        self.request.settimeout(10)

    def record(self, name, data):
        with open(os.path.join(self.server.outdir, name), "ab") as f:
            f.write(data)

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.request.recv(65536)
            if not data:
                return None
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.record("requests", head + b"\r\n\r\n")
        return head.decode("latin-1")

    def reply(self, status, fields=(), body=b""):
        text = "HTTP/1.1 %s\r\n" % status + "".join("%s\r\n" % f for f in fields)
        self.request.sendall(text.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def refuse(self, why, status="407 Proxy Authentication Required"):
        self.record("verdicts", ("refused %s\n" % why).encode())
        self.reply(status, ["Connection: close"], b"refused\n")

    def handle(self):
        head = self.read_head()
        while head is not None:
            target = re.match(r"CONNECT (\S+):(\d+) HTTP/1\.[01]\r\n", head)
            token = re.search(r"\r\nProxy-Authorization: (\S+) (\S+)", head)
            if not target:
                return self.refuse("no CONNECT target", "400 Bad Request")
            if not token or token.group(1) != self.server.scheme:
                self.reply("407 Proxy Authentication Required", ["Proxy-Authenticate: " + self.server.scheme])
                head = self.read_head()
                continue
            if self.server.authenticate(self, base64.b64decode(token.group(2))):
                self.tunnel(target.group(1).strip("[]"), int(target.group(2)))
            return

    def tunnel(self, host, port):
        try:
            upstream = socket.create_connection((host, port), timeout=10)
        except OSError as e:
            return self.reply("502 Bad Gateway", ["Connection: close"], str(e).encode())
        fields = "".join("%s\r\n" % f for f in self.granted_fields)
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n" + fields.encode() + b"\r\n")
        if self.buf:
            upstream.sendall(self.buf)
        sel = selectors.DefaultSelector()
        sel.register(self.request, selectors.EVENT_READ, upstream)
        sel.register(upstream, selectors.EVENT_READ, self.request)
        self.request.settimeout(None)
        upstream.settimeout(None)
        while True:
            for key, _ in sel.select(timeout=30):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    upstream.close()
                    return
                key.data.sendall(data)

    granted_fields = ()


class NtlmProxy(socketserver.ThreadingTCPServer):
    scheme = "NTLM"

    def authenticate(self, handler, message):
        """Runs the rest of the handshake on the connection; True when the tunnel is granted."""
        if message[:8] != b"NTLMSSP\0" or struct.unpack_from("<I", message, 8)[0] != 1:
            handler.refuse("the first message is not a NEGOTIATE message")
            return False
        server_challenge, target_info = os.urandom(8), av_pairs()
        type2 = base64.b64encode(challenge_message(server_challenge, target_info)).decode()
        handler.reply("407 Proxy Authentication Required", ["Proxy-Authenticate: NTLM " + type2], b"challenge\n")
        head = handler.read_head()
        token = re.search(r"\r\nProxy-Authorization: NTLM (\S+)", head or "")
        if not token:
            handler.refuse("no AUTHENTICATE message on the connection")
            return False
        try:
            user, domain, workstation = check_authenticate(base64.b64decode(token.group(1)), server_challenge,
                                                           self.users)
        except (ValueError, struct.error) as e:
            handler.refuse(str(e).replace(" ", "_"), self.refusal)
            return False
        handler.record("verdicts", ("ok %s %s %s\n" % (user, domain or "-", workstation or "-")).encode())
        return True


class NegotiateProxy(socketserver.ThreadingTCPServer):
    scheme = "Negotiate"

    def authenticate(self, handler, token):
        import gssapi
        try:
            ctx = gssapi.SecurityContext(usage="accept")
            out = ctx.step(token)
        except gssapi.exceptions.GSSError as e:
            handler.refuse(type(e).__name__)
            return False
        if not ctx.complete:
            handler.refuse("incomplete")
            return False
        handler.record("verdicts", ("ok %s\n" % ctx.initiator_name).encode())
        if out:  # mutual authentication: the acceptor's token rides on the 200
            handler.granted_fields = ["Proxy-Authenticate: Negotiate " + base64.b64encode(out).decode()]
        return True


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("mode", choices=["ntlm", "negotiate"])
    p.add_argument("outdir")
    p.add_argument("--user", action="append", default=[])
    p.add_argument("--refuse", default="407")
    args = p.parse_args()
    server_class = NtlmProxy if args.mode == "ntlm" else NegotiateProxy
    server_class.daemon_threads = True
    server_class.allow_reuse_address = True
    server = server_class(("127.0.0.1", 0), Handler)
    server.outdir = args.outdir
    server.users = {u.split(":", 1)[0].lower(): u.split(":", 1)[1] for u in args.user}
    server.refusal = {"407": "407 Proxy Authentication Required", "403": "403 Forbidden"}[args.refuse]
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
