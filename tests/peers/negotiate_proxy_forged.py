#!/usr/bin/python3
"""connect_proxy.py's Negotiate proxy, accepting the client's token as it does, but granting the
tunnel with a final token that is not the acceptor's own.

Usage: negotiate_proxy_forged.py MODE OUTDIR
  MODE flip     the acceptor's token with its last byte changed
       replay   the acceptor's token of the connection before (the first connection gets its own)
       canned   a NegTokenResp that says "accept-completed" for Kerberos and carries no Kerberos reply
       reject   a NegTokenResp whose state is "reject" (RFC 4178)
       junk     bytes that are no token at all
       none     no final token
Prints "ready PORT"; records requests and verdicts in OUTDIR as connect_proxy.py does. A request
head is read up to 64 KiB and waited for at most 10 s; the proxy stops by itself after 60 s.
"""
import base64
import sys
import threading

import connect_proxy

MAX_HEAD = 65536


CANNED = bytes.fromhex("a1143012a0030a0100a10b06092a864886f712010202")
MODES = ("flip", "replay", "canned", "reject", "junk", "none")


def forged(server, token):
    mode = server.mode
    if mode == "flip":
        return token[:-1] + bytes([token[-1] ^ 1])
    if mode == "replay":
        previous, server.previous = server.previous, token
        return previous or token
    if mode == "canned":
        return CANNED
    if mode == "reject":
        return bytes.fromhex("a1073005a0030a0102")
    if mode == "junk":
        return b"not a token"
    return None


class Handler(connect_proxy.Handler):
    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.request.recv(65536) if len(self.buf) < MAX_HEAD else b""
            if not data:
                return None
            self.buf += data
        return super().read_head()


class ForgedProxy(connect_proxy.NegotiateProxy):
    def authenticate(self, handler, token):
        if not super().authenticate(handler, token):
            return False
        fields = [f for f in handler.granted_fields if not f.startswith("Proxy-Authenticate:")]
        granted = handler.granted_fields[0].split(" ", 2)[2] if handler.granted_fields else ""
        replaced = forged(self, base64.b64decode(granted) if granted else b"\0")
        if replaced is not None:
            fields.append("Proxy-Authenticate: Negotiate " + base64.b64encode(replaced).decode())
        handler.granted_fields = fields
        return True


def main():
    mode, outdir = sys.argv[1], sys.argv[2]
    if mode not in MODES:
        sys.exit("unknown mode " + mode)
    ForgedProxy.daemon_threads = True
    server = ForgedProxy(("127.0.0.1", 0), Handler)
    server.outdir = outdir
    server.mode = mode
    server.previous = None
    stop = threading.Timer(60, server.shutdown)
    stop.daemon = True
    stop.start()
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
