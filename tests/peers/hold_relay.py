#!/usr/bin/python3
"""A recording relay that can stop reading from its clients, as a stalled network or a stuck
receiver would: listens on an ephemeral loopback port, prints "ready PORT", and copies each
connection's bytes both ways to 127.0.0.1:TARGET_PORT. Everything it took from its clients is
appended to RECORD. With TARGET_PORT 0 it is a sink: it only records.

While the file HOLD exists it reads nothing from its clients (what the target sends still goes
through), so their sends back up; it prints "holding" when it stops reading and "reading" when it
goes on. It prints "closed" when a connection ends.

Usage: hold_relay.py TARGET_PORT RECORD HOLD [RCVBUF]
RCVBUF sets the listening socket's receive buffer (inherited by each connection), so little backs
up inside the relay. Bounded: 120 seconds in all, 256 MiB from each client.
"""
import os
import select
import socket
import sys
import time

DEADLINE = time.monotonic() + 120
MAX_BYTES = 256 * 1024 * 1024


class Connection:
    def __init__(self, client, target):
        self.client = client
        self.server = socket.create_connection(("127.0.0.1", target)) if target else None
        self.taken = 0

    def close(self):
        self.client.close()
        if self.server:
            self.server.close()
        print("closed", flush=True)


def main():
    target, record_path, hold = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if len(sys.argv) > 4:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(sys.argv[4]))
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    connections = []
    holding = None
    with open(record_path, "ab") as record:
        print("ready %d" % listener.getsockname()[1], flush=True)
        while time.monotonic() < DEADLINE:
            now_holding = os.path.exists(hold)
            if now_holding != holding:
                holding = now_holding
                print("holding" if holding else "reading", flush=True)
            readers = [listener]
            for c in connections:
                if not holding:
                    readers.append(c.client)
                if c.server:
                    readers.append(c.server)
            for sock in select.select(readers, [], [], 0.02)[0]:
                if sock is listener:
                    connections.append(Connection(listener.accept()[0], target))
                    continue
                c = next((c for c in connections if sock in (c.client, c.server)), None)
                if c is None:  # its other end closed it in this round
                    continue
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if not data or c.taken > MAX_BYTES:
                    connections.remove(c)
                    c.close()
                elif sock is c.client:
                    c.taken += len(data)
                    record.write(data)
                    record.flush()
                    if c.server:
                        c.server.sendall(data)
                else:
                    c.client.sendall(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
