#!/usr/bin/python3
"""A recording TCP relay: listens on an ephemeral loopback port, prints "ready PORT", and for
each connection it accepts, connects to TARGET_HOST:TARGET_PORT and copies bytes both ways.
Everything the client sent is appended to PREFIX.c2s, everything the server sent to PREFIX.s2c.

Usage: relay.py TARGET_HOST TARGET_PORT PREFIX [INJECT_HEX]
With INJECT_HEX, those bytes reach the client first, before anything the server sends (a forged
record an on-path attacker slips in).
"""
import selectors
import socket
import sys


def pump(client, server, c2s, s2c):
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, (server, c2s))
    sel.register(server, selectors.EVENT_READ, (client, s2c))
    open_ends = 2
    while open_ends:
        for key, _ in sel.select():
            dest, record = key.data
            try:
                data = key.fileobj.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                open_ends -= 1
                try:
                    dest.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                continue
            record.write(data)
            record.flush()
            dest.sendall(data)
    client.close()
    server.close()


def main():
    host, port, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    inject = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else b""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("ready %d" % srv.getsockname()[1], flush=True)
    with open(prefix + ".c2s", "ab") as c2s, open(prefix + ".s2c", "ab") as s2c:
        while True:
            client, _ = srv.accept()
            server = socket.create_connection((host, port))
            if inject:
                client.sendall(inject)
            pump(client, server, c2s, s2c)


if __name__ == "__main__":
    main()
