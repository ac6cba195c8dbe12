#!/usr/bin/python3
"""Python's poplib fetching from the same Dovecot as the POP3 benchmarks, for comparison.

Usage: poplib_fetch.py PORT plain|ssl retr N COUNT | sessions GAP_MS COUNT
"retr N COUNT": COUNT RETRs of message N in one session opened beforehand, as the benchmark of ours
does its RETRs; "sessions GAP_MS COUNT": COUNT sessions one after the other, each after an untimed
pause of GAP_MS milliseconds (in which Dovecot ends the last session's processes, as between ours):
connect, log in, RETR of every message under 1 MB and QUIT, all timed, as the benchmark of ours
times its session from the connection to the end of the session. Prints one line per timed part,
the seconds it took. The certificate is not checked, as the benchmark's server signs its own.
"""
import poplib
import ssl
import sys
import time

port, mode, what, arg, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE


def login():
    box = poplib.POP3_SSL("127.0.0.1", port, context=context) if mode == "ssl" else poplib.POP3("127.0.0.1", port)
    box.user("ticket")
    box.pass_("s3cret-P@ss")
    return box


if what == "retr":
    box = login()
    for _ in range(count):
        start = time.perf_counter()
        box.retr(arg)
        print(time.perf_counter() - start, flush=True)
    box.quit()
else:
    for _ in range(count):
        time.sleep(arg / 1000)
        start = time.perf_counter()
        box = login()
        for entry in box.list()[1]:
            n, size = map(int, entry.split())
            if size < 1 << 20:
                box.retr(n)
        box.quit()
        print(time.perf_counter() - start, flush=True)
