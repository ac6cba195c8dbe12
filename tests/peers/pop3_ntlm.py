#!/usr/bin/python3
"""A POP3 server on loopback for AUTH NTLM: it sends a CHALLENGE and checks the NTLMv2 answer with
python3-ntlm-auth (user "ticket", password "s3cret-P@ss"; user, domain and workstation go to
DIR/ntlm.log), then answers QUIT. Any other command gets "-ERR".

Usage: OPENSSL_CONF=tests/peers/openssl-legacy.cnf pop3_ntlm.py DIR; prints "ready PORT" when
listening and serves connections one after another until SIGTERM.
"""
import base64
import binascii
import os
import socket
import sys

from ntlm_check import example_target_info, ntlm_challenge, ntlmv2_ok

USERS = {b"ticket": b"s3cret-P@ss"}
log_path = os.path.join(sys.argv[1], "ntlm.log")


def b64_line(f):
    line = f.readline()
    try:
        return base64.b64decode(line.strip(), validate=True)
    except (binascii.Error, ValueError):
        return b""


def auth_ntlm(conn, f):
    conn.sendall(b"+ \r\n")
    type1 = b64_line(f)
    if type1[:12] != b"NTLMSSP\0\x01\0\0\0":
        conn.sendall(b"-ERR not a NEGOTIATE message\r\n")
        return
    server_challenge = os.urandom(8)
    target_info = example_target_info()
    conn.sendall(b"+ " + base64.b64encode(ntlm_challenge(server_challenge, target_info)) + b"\r\n")
    try:
        ok = ntlmv2_ok(b64_line(f), server_challenge, target_info, USERS, log_path)
    except (ValueError, UnicodeDecodeError):
        ok = False
    conn.sendall(b"+OK logged in\r\n" if ok else b"-ERR authentication failed\r\n")


def serve(conn):
    f = conn.makefile("rb")
    conn.sendall(b"+OK ready\r\n")
    for line in f:
        command = line.strip().upper()
        if command == b"AUTH NTLM":
            auth_ntlm(conn, f)
        elif command == b"QUIT":
            conn.sendall(b"+OK bye\r\n")
            return
        else:
            conn.sendall(b"-ERR unknown command\r\n")


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print("ready %d" % listener.getsockname()[1], flush=True)
while True:
    c, _ = listener.accept()
    with c:
        try:
            serve(c)
        except OSError:
            pass
