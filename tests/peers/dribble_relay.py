#!/usr/bin/python3
"""A relay that hands on what its server sends a byte at a time, as a slow link would: listens on
an ephemeral loopback port, prints "ready PORT", and for each connection it accepts (one after the
other) connects to 127.0.0.1:TARGET_PORT and copies bytes both ways. While the file SWITCH exists,
what the server sends reaches the client one byte every GAP_MS milliseconds (it prints "dribbling"
when it starts); otherwise, and whatever the client sends, goes on at once.

Usage: dribble_relay.py TARGET_PORT SWITCH GAP_MS
Bounded: at most 4 connections, 16 MiB each way per connection, and 60 seconds in all.
"""
import os
import select
import socket
import sys
import time

MAX_CONNECTIONS = 4
MAX_BYTES = 16 * 1024 * 1024
DEADLINE = time.monotonic() + 60


def pump(client, server, switch, gap):
    """Copies both ways until the client closes, the server closed and all it sent went on, or a
    bound is reached."""
    towards_client = b""
    taken = {client: 0, server: 0}
    open_ends = [client, server]
    dribbling = False
    next_byte = 0.0
    while time.monotonic() < DEADLINE and (server in open_ends or towards_client):
        if not dribbling and os.path.exists(switch):
            dribbling = True
            print("dribbling", flush=True)
        wait = max(0.0, next_byte - time.monotonic()) if towards_client else 0.05
        readable, _, _ = select.select(open_ends, [], [], min(wait, 0.05))
        for sock in readable:
            data = sock.recv(65536)
            taken[sock] += len(data)
            if sock is client and not data or taken[sock] > MAX_BYTES:
                return
            if not data:
                open_ends.remove(server)
            elif sock is client:
                server.sendall(data)
            else:
                towards_client += data
        if towards_client and time.monotonic() >= next_byte:
            n = 1 if dribbling else len(towards_client)
            client.sendall(towards_client[:n])
            towards_client = towards_client[n:]
            next_byte = time.monotonic() + (gap if dribbling else 0)


def main():
    target, switch, gap = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) / 1000.0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("ready %d" % listener.getsockname()[1], flush=True)
    for _ in range(MAX_CONNECTIONS):
        listener.settimeout(max(0.1, DEADLINE - time.monotonic()))
        try:
            client, _ = listener.accept()
        except socket.timeout:
            return
        server = socket.create_connection(("127.0.0.1", target))
        for sock in (client, server):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            pump(client, server, switch, gap)
        except OSError:
            pass
        client.close()
        server.close()
        print("closed", flush=True)


if __name__ == "__main__":
    main()
