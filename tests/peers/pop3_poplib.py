#!/usr/bin/python3
"""What Python's poplib reads from a POP3 mailbox, to compare the POP3 client against.

Usage: pop3_poplib.py PORT plain|ssl USER PASSWORD TOPMSG TOPLINES
Prints one line each: "stat COUNT SIZE", "list N SIZE" and "uidl N UID" per message, "top" and the
TOP reply's lines dot-stuffed again and joined with CRLF, as hex, then "retr N SHA256" per message
over its bytes after poplib's dot-unstuffing (lines joined with CRLF, a CRLF after the last). The
certificate is not checked: the test server signs its own.
"""
import hashlib
import poplib
import ssl
import sys

port, mode, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
top_msg, top_lines = int(sys.argv[5]), int(sys.argv[6])
poplib._MAXLINE = 65536
if mode == "ssl":
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    box = poplib.POP3_SSL("127.0.0.1", port, context=context, timeout=60)
else:
    box = poplib.POP3("127.0.0.1", port, timeout=60)
box.user(user)
box.pass_(password)
count, size = box.stat()
print("stat", count, size)
for entry in box.list()[1]:
    print("list", entry.decode())
for entry in box.uidl()[1]:
    print("uidl", entry.decode())
lines = box.top(top_msg, top_lines)[1]
stuffed = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"
print("top", stuffed.hex())
for n in range(1, count + 1):
    body = box.retr(n)[1]
    print("retr", n, hashlib.sha256(b"\r\n".join(body) + (b"\r\n" if body else b"")).hexdigest())
box.quit()
