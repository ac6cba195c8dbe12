#!/usr/bin/python3
"""A GSSAPI acceptor for the Negotiate and Kerberos client tests.

Usage: gss_acceptor.py
Listens on an ephemeral port of 127.0.0.1, prints "ready PORT", and serves connections one after
another until it is stopped. Each connection is one security context on the acceptor side, with
the service keys of the keytab that KRB5_KTNAME names. Tokens travel in hexadecimal, "-" for none.
The client sends lines:
  TOKEN HEX   a token of the initiator; the answer is "CONTINUE HEX", "COMPLETE HEX NAME" (NAME:
              the initiator's principal) or "ERROR TEXT"
  STATUS      "COMPLETE - NAME" once the context is established, else "OPEN"
"""
import socket

import gssapi


def token_text(token):
    return token.hex() if token else "-"


def answer(ctx, line):
    words = line.split()
    if words == ["STATUS"]:
        return "COMPLETE - %s" % ctx.initiator_name if ctx.complete else "OPEN"
    if len(words) != 2 or words[0] != "TOKEN":
        return "ERROR unknown request"
    try:
        out = ctx.step(b"" if words[1] == "-" else bytes.fromhex(words[1]))
    except (gssapi.exceptions.GSSError, ValueError) as e:
        return "ERROR %s" % str(e).replace("\n", " ")
    if ctx.complete:
        return "COMPLETE %s %s" % (token_text(out), ctx.initiator_name)
    return "CONTINUE %s" % token_text(out)


def serve(conn):
    creds = gssapi.Credentials(usage="accept")
    ctx = gssapi.SecurityContext(usage="accept", creds=creds)
    with conn, conn.makefile("rw", encoding="ascii", newline="\n") as f:
        for line in f:
            f.write(answer(ctx, line) + "\n")
            f.flush()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("ready %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        serve(conn)


if __name__ == "__main__":
    main()
