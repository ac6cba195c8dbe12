#!/usr/bin/python3
"""Python's poplib fetching from the same Dovecot as the POP3 benchmarks, for comparison.

Usage: poplib_fetch.py PORT plain|ssl one N | all
"one N": RETR of message N, in a session opened beforehand; "all": connect, log in, RETR of every
message under 1 MB and QUIT, all timed, as the benchmark of ours times its session from the connection
to the end of the session. Prints the seconds the timed part took. The certificate is not checked, as the
benchmark's server signs its own.
"""
import poplib
import ssl
import sys
import time

port, mode, what = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def login():
    box = poplib.POP3_SSL("127.0.0.1", port, context=context) if mode == "ssl" else poplib.POP3("127.0.0.1", port)
    box.user("ticket")
    box.pass_("s3cret-P@ss")
    return box


if what == "one":
    box = login()
    start = time.perf_counter()
    box.retr(int(sys.argv[4]))
    elapsed = time.perf_counter() - start
    box.quit()
else:
    start = time.perf_counter()
    box = login()
    for entry in box.list()[1]:
        n, size = map(int, entry.split())
        if size < 1 << 20:
            box.retr(n)
    box.quit()
    elapsed = time.perf_counter() - start
print(elapsed)
