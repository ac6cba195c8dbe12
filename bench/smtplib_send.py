#!/usr/bin/python3
"""Python's smtplib sending the same message to the same aiosmtpd as the mail benchmarks, for
comparison.

Usage: smtplib_send.py PORT EML COUNT session|fresh [tls]; prints the seconds the sends took.
"session" sends COUNT messages in one authenticated session; "fresh" opens, authenticates and
closes a connection for every message; "tls" connects with implicit TLS (the certificate is not
checked, as the benchmark's server signs its own).
"""
import smtplib
import ssl
import sys
import time

port, path, count, mode = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
tls = len(sys.argv) > 5 and sys.argv[5] == "tls"
message = open(path, "rb").read()
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def session():
    s = smtplib.SMTP_SSL("127.0.0.1", port, context=context) if tls else smtplib.SMTP("127.0.0.1", port)
    s.ehlo("client.test")
    s.user, s.password = "ticket@example.test", "s3cret-P@ss"
    s.auth("LOGIN", s.auth_login)
    return s


start = time.perf_counter()
if mode == "session":
    s = session()
    for _ in range(count):
        s.sendmail("a@x.test", ["b@y.test"], message)
    s.quit()
else:
    for _ in range(count):
        s = session()
        s.sendmail("a@x.test", ["b@y.test"], message)
        s.quit()
print(time.perf_counter() - start)
