#!/usr/bin/python3
r"""A relay that drops its first connection at a given client line: listens on an ephemeral loopback
port, prints "ready PORT", and for each connection it accepts, connects to 127.0.0.1:TARGET_PORT and
copies bytes both ways. On the first connection, the client line LINE (CRLF added) is never
forwarded: the relay closes both ends when it sees it, as a network that fails in the middle of a
session would. Later connections are copied whole.

Usage: cut_relay.py TARGET_PORT LINE
Bounded: at most 4 connections, 64 MiB each way per connection, and 60 seconds in all; then it
exits by itself.
"""
import selectors
import socket
import sys
import time

MAX_CONNECTIONS = 4
MAX_BYTES = 64 * 1024 * 1024
DEADLINE = time.monotonic() + 60


def left():
    return max(0.0, DEADLINE - time.monotonic())


def pump(client, server, cut):
    """Copies both ways until either end closes, the cut line arrives or a bound is reached."""
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, server)
    sel.register(server, selectors.EVENT_READ, client)
    pending = b""  # client bytes held back until a whole line is seen (only while a cut is armed)
    moved = 0
    while left() > 0 and moved < 2 * MAX_BYTES:
        for key, _ in sel.select(timeout=left()):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            moved += len(data)
            if key.fileobj is client and cut is not None:
                pending += data
                lines = pending.split(b"\n")
                pending = lines.pop()
                for line in lines:
                    if line + b"\n" == cut:
                        return
                    server.sendall(line + b"\n")
                continue
            key.data.sendall(data)


def main():
    target = int(sys.argv[1])
    cut = sys.argv[2].encode("latin-1") + b"\r\n"
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("ready %d" % srv.getsockname()[1], flush=True)
    for n in range(MAX_CONNECTIONS):
        srv.settimeout(left())
        try:
            client, _ = srv.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", target), timeout=left())
        server.settimeout(None)
        pump(client, server, cut if n == 0 else None)
        client.close()
        server.close()


if __name__ == "__main__":
    main()
