#!/usr/bin/python3
"""A hostile HTTP server that floods its client with cookies.

Usage: cookie_flood.py OUTFILE [--responses N] [--cookies C] [--seconds S]
Listens on an ephemeral 127.0.0.1 port, prints "ready PORT", and answers N requests (default 16),
on one connection or on several, each with C "Set-Cookie" fields (default 900) whose names are new
in every response ("r<response>c<index>"), then a Content-Length of 2 and "ok". For each request it
appends one line to OUTFILE: the value of its Cookie field, empty without one.

Bounded: a request head larger than 4 MiB ends its connection, a read waits at most 120 s, and the
peer stops answering after N responses or S seconds (default 900), whichever comes first.
"""
import argparse
import select
import socket
import time

MAX_HEAD = 4 << 20


def arguments():
    p = argparse.ArgumentParser(description="An HTTP server that floods its client with cookies.")
    p.add_argument("outfile")
    p.add_argument("--responses", type=int, default=16)
    p.add_argument("--cookies", type=int, default=900)
    p.add_argument("--seconds", type=int, default=900)
    return p.parse_args()


def read_head(conn):
    """The request head, or None when the client closed or sent too much."""
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            return None
        more = conn.recv(65536)
        if not more:
            return None
        data += more
    return data.split(b"\r\n\r\n", 1)[0]


def cookie_value(head):
    values = []
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"cookie":
            values.append(value.strip())
    return b"; ".join(values)


def response(number, cookies):
    fields = b"".join(b"Set-Cookie: r%dc%d=v%d; Path=/\r\n" % (number, i, i) for i in range(cookies))
    return b"HTTP/1.1 200 OK\r\n" + fields + b"Content-Length: 2\r\n\r\nok"


def serve(conn, args, answered, out, deadline):
    """Answers requests on one connection; the number answered so far."""
    while answered < args.responses and time.monotonic() < deadline:
        conn.settimeout(max(1.0, min(120.0, deadline - time.monotonic())))
        try:
            head = read_head(conn)
        except OSError:
            return answered
        if head is None:
            return answered
        out.write(cookie_value(head) + b"\n")
        out.flush()
        answered += 1
        conn.sendall(response(answered, args.cookies))
    return answered


def main():
    args = arguments()
    deadline = time.monotonic() + args.seconds
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("ready %d" % srv.getsockname()[1], flush=True)
    answered = 0
    with open(args.outfile, "wb") as out:
        while answered < args.responses:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([srv], [], [], left)[0]:
                break
            conn, _ = srv.accept()
            with conn:
                answered = serve(conn, args, answered, out, deadline)


if __name__ == "__main__":
    main()
