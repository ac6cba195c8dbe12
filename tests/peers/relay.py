#!/usr/bin/python3
"""A recording TCP relay: listens on an ephemeral loopback port, prints "ready PORT", and for
each connection it accepts, connects to TARGET_HOST:TARGET_PORT and copies bytes both ways.
Everything the client sent is appended to PREFIX.c2s, everything the server sent to PREFIX.s2c.

Usage: relay.py TARGET_HOST TARGET_PORT PREFIX [INJECT_HEX [AFTER_LINES [AFTER_SSH_PACKETS]]]
With INJECT_HEX, those bytes reach the client first, before anything the server sends (a forged
record an on-path attacker slips in); with AFTER_LINES N, they reach it right after the server's
Nth line (LF) instead, ahead of the rest (after a protocol's identification or greeting line);
with AFTER_SSH_PACKETS M as well, after the M plaintext SSH packets that follow those lines (the
server's KEXINIT, its key-exchange reply, ...). The injected bytes are not recorded.
"""
import selectors
import socket
import sys


class Injector:
    """Slips the bytes into what the server sends, after its first `lines` lines."""

    def __init__(self, data, lines, packets=0):
        self.data = data
        self.lines = lines
        self.packets = packets
        self.held = b""

    def pass_packets(self, data, dest):
        """Forwards whole plaintext SSH packets (uint32 length, then that many bytes) until the
        count is reached; a partial packet is held back for the next read."""
        data = self.held + data
        self.held = b""
        while self.packets and len(data) >= 4:
            end = 4 + int.from_bytes(data[:4], "big")
            if len(data) < end:
                break
            dest.sendall(data[:end])
            data = data[end:]
            self.packets -= 1
        if self.packets:
            self.held = data
            return b""
        return data

    def relay(self, data, dest):
        while self.data and self.lines and b"\n" in data:
            end = data.index(b"\n") + 1
            dest.sendall(data[:end])
            data = data[end:]
            self.lines -= 1
        if self.data and not self.lines and self.packets:
            data = self.pass_packets(data, dest)
        if self.data and not self.lines and not self.packets:
            dest.sendall(self.data)
            self.data = b""
        dest.sendall(data)


def pump(client, server, c2s, s2c, injector):
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, (server, c2s, server.sendall))
    sel.register(server, selectors.EVENT_READ, (client, s2c, lambda data: injector.relay(data, client)))
    open_ends = 2
    while open_ends:
        for key, _ in sel.select():
            dest, record, forward = key.data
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
            forward(data)
    client.close()
    server.close()


def main():
    host, port, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    inject = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else b""
    after_lines = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    after_packets = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    # The records exist before "ready": a test may read them before the first connection.
    with open(prefix + ".c2s", "ab") as c2s, open(prefix + ".s2c", "ab") as s2c:
        print("ready %d" % srv.getsockname()[1], flush=True)
        while True:
            client, _ = srv.accept()
            server = socket.create_connection((host, port))
            injector = Injector(inject, after_lines, after_packets)
            injector.relay(b"", client)
            pump(client, server, c2s, s2c, injector)


if __name__ == "__main__":
    main()
