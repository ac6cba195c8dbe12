#!/usr/bin/python3
"""A TLS server for one HTTP exchange that ends the connection after its answer.

Usage: tls_close_peer.py CERT KEY notify|abrupt|length|chunked|redirect
Listens on an ephemeral loopback port, prints "ready PORT" and answers one request with a 200, then
ends the connection. "notify" and "abrupt" answer without a length, so the close ends the body:
"notify" sends close_notify first, "abrupt" closes the TCP connection without it (a truncation an
attacker could also cause). "length" and "chunked" frame their body by Content-Length or chunks and
then close abruptly too. "redirect" first answers a 302 to /landed without a length and closes
abruptly, then answers the next connection's request with a 200 that names the path it was asked.
"""
import socket
import ssl
import sys


def accept_request(ctx, srv):
    """The next connection, over TLS, and its request head; no connection when it ends first."""
    raw, _ = srv.accept()
    conn = ctx.wrap_socket(raw, server_side=True)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, data
        data += chunk
    return conn, data


def main():
    cert, key, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print("ready %d" % srv.getsockname()[1], flush=True)
    conn, _ = accept_request(ctx, srv)
    if conn is None:
        return
    body = b"the body ends with the connection"
    head = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
    if mode == "redirect":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /landed\r\n\r\nmoved, until the close")
        conn.close()  # without SSL_shutdown: no close_notify
        conn, request = accept_request(ctx, srv)
        if conn is None:
            return
        path = request.split(b" ")[1]
        conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(path) + path)
        conn.unwrap().close()
        return
    if mode == "length":
        conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif mode == "chunked":
        conn.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    else:
        conn.sendall(head + b"\r\n" + body)
    if mode == "notify":
        conn.unwrap().close()
    else:
        conn.close()  # without SSL_shutdown: no close_notify


if __name__ == "__main__":
    main()
