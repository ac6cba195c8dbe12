#!/usr/bin/python3
"""A hostile server over implicit TLS that never stops talking, or stalls, for the dispatcher's tests.

Usage: endless_peer.py MODE CERT KEY [TARGET]
Listens on an ephemeral 127.0.0.1 port, prints "ready PORT", and serves every connection in a thread
until the client goes away (or SIGTERM). Each HTTP request line is printed as "request LINE".
  chunked   HTTP 200 with a chunked body that never ends
  head      HTTP 200 status line, then header lines that never end
  length    HTTP 200 with "Content-Length: 4294967296" and a body that keeps coming
  trickle   HTTP 200 with a 100000-byte PDF body, one byte a second
  redirect  HTTP 302 to TARGET
  smtp      an SMTP greeting of "220-" continuation lines that never ends
"""
import signal
import socket
import ssl
import sys
import threading
import time

mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
target = sys.argv[4] if len(sys.argv) > 4 else ""
BLOCK = 64 * 1024


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(4096)
        if not more:
            raise ConnectionError("closed before the request ended")
        data += more
    print("request " + data.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)


def forever(conn, block):
    while True:
        conn.sendall(block)


def serve(conn):
    if mode == "smtp":
        forever(conn, b"220-still greeting you\r\n" * (BLOCK // 24))
    read_head(conn)
    if mode == "chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n\r\n")
        forever(conn, (b"%x\r\n" % BLOCK) + b"%" * BLOCK + b"\r\n")
    elif mode == "head":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        forever(conn, b"X-Filler: " + b"y" * 60 + b"\r\n")
    elif mode == "length":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 4294967296\r\n\r\n%PDF-")
        forever(conn, b"x" * BLOCK)
    elif mode == "trickle":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 100000\r\n\r\n")
        for byte in (b"%PDF-" + b"x" * 99995):
            conn.sendall(bytes([byte]))
            time.sleep(1)
    elif mode == "redirect":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % target.encode())
        time.sleep(5)


def handle(raw, ctx):
    try:
        with ctx.wrap_socket(raw, server_side=True) as conn:
            serve(conn)
    except (OSError, ConnectionError, ssl.SSLError):
        pass


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("ready %d" % listener.getsockname()[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=handle, args=(raw, ctx), daemon=True).start()


main()
