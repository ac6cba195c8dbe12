#!/usr/bin/python3
"""An HTTP peer that answers every request with one gzip-encoded body it makes itself.

Usage: gzip_body_peer.py KIND SIZE [CONNECTIONS]
KIND "zeros" is SIZE zero bytes (a decompression bomb: about 1,000 times smaller on the wire);
KIND "text" is SIZE bytes of ticket-log lines with pseudo-random numbers, which compress about as
real text does. The body is compressed once, in pieces (the plain data is never held whole), and
sent with a Content-Length to each of CONNECTIONS connections (default 1), one after another, once
the request (and its body) has been read. Prints "plain SIZE SHA256 packed BYTES" and then
"ready PORT" once it listens on 127.0.0.1; it exits after the last connection, or after 60 s
without one.
"""
import hashlib
import random
import re
import socket
import sys
import zlib

PIECE = 1 << 20


def zero_pieces(size):
    zeros = bytes(PIECE)
    while size > 0:
        yield zeros[: min(size, PIECE)]
        size -= PIECE


def text_pieces(size):
    rng = random.Random(7)
    while size > 0:
        lines = []
        length = 0
        while length < PIECE:
            line = "%08d ticket %06d row %02d seat %02d paid %7.2f EUR ref %016x\n" % (
                rng.randrange(10**8), rng.randrange(10**6), rng.randrange(40), rng.randrange(30),
                rng.randrange(100000) / 100.0, rng.getrandbits(64))
            lines.append(line)
            length += len(line)
        piece = "".join(lines).encode("ascii")[: min(size, PIECE)]
        yield piece
        size -= len(piece)


def read_request(conn):
    """The head and the body its Content-Length announces (at most 1 MiB), read and dropped."""
    request = b""
    while b"\r\n\r\n" not in request and len(request) < 65536:
        data = conn.recv(4096)
        if not data:
            return
        request += data
    head, _, body = request.partition(b"\r\n\r\n")
    match = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    left = min(int(match.group(1)), PIECE) - len(body) if match else 0
    while left > 0:
        data = conn.recv(min(left, 65536))
        if not data:
            return
        left -= len(data)


def main():
    kind, size = sys.argv[1], int(sys.argv[2])
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    pieces = zero_pieces(size) if kind == "zeros" else text_pieces(size)
    # The bomb at the format's best ratio; the text at the usual level, as a server sends it.
    packer = zlib.compressobj(9 if kind == "zeros" else 6, zlib.DEFLATED, 31)
    digest = hashlib.sha256()
    packed = []
    for piece in pieces:
        digest.update(piece)
        packed.append(packer.compress(piece))
    packed.append(packer.flush())
    body = b"".join(packed)
    head = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Encoding: gzip\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)).encode("ascii")
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(60)
    print("plain %d %s packed %d" % (size, digest.hexdigest(), len(body)), flush=True)
    print("ready %d" % srv.getsockname()[1], flush=True)
    for _ in range(connections):
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            return
        conn.settimeout(30)
        try:
            read_request(conn)
            conn.sendall(head + body)
        except OSError:
            pass  # the client may give up on the body before it has all arrived
        finally:
            conn.close()


if __name__ == "__main__":
    main()
