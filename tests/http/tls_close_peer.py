#!/usr/bin/python3
"""A TLS server for one HTTP exchange whose body has no length and ends with the connection.

Usage: tls_close_peer.py CERT KEY notify|abrupt
Listens on an ephemeral loopback port, prints "ready PORT", answers one request with a 200 without
Content-Length, then ends the connection: "notify" sends close_notify first, "abrupt" closes the
TCP connection without it (a truncation an attacker could also cause).
"""
import socket
import ssl
import sys


def main():
    cert, key, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print("ready %d" % srv.getsockname()[1], flush=True)
    raw, _ = srv.accept()
    conn = ctx.wrap_socket(raw, server_side=True)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nthe body ends with the connection")
    if mode == "notify":
        conn.unwrap().close()
    else:
        conn.close()  # without SSL_shutdown: no close_notify


if __name__ == "__main__":
    main()
