#!/usr/bin/python3
r"""A relay that drops its first connection at a given client line: listens on an ephemeral loopback
port, prints "ready PORT", and for each connection it accepts, connects to 127.0.0.1:TARGET_PORT and
copies bytes both ways. On the first connection, the client line LINE (CRLF added) is never
forwarded: the relay closes both ends when it sees it, as a network that fails in the middle of a
session would. Later connections are copied whole.

Usage: cut_relay.py TARGET_PORT LINE [--unknown COMMAND] [--between LINE...]
  --unknown COMMAND  on every connection, a client line COMMAND goes to the server as "X" COMMAND,
                     which it does not know: the server then answers as one without that command.
  --between LINE...  after the cut, before it accepts the next connection, the relay is another
                     client of the server: it reads the greeting, then sends each line and reads
                     its one-line reply, as someone changing the mailbox between two connections.
                     A reply that is not "+OK" ends the relay with status 1.
Bounded: at most 4 connections, 64 MiB each way per connection, and 60 seconds in all; then it
exits by itself.
"""
import argparse
import selectors
import socket
import sys
import time

MAX_CONNECTIONS = 4
MAX_BYTES = 64 * 1024 * 1024
MAX_REPLY = 4096
DEADLINE = time.monotonic() + 60


def left():
    return max(0.0, DEADLINE - time.monotonic())


def pump(client, server, cut, unknown):
    """Copies both ways until either end closes, the cut line arrives or a bound is reached. Client
    lines are held until whole while a cut or a rewrite is armed."""
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, server)
    sel.register(server, selectors.EVENT_READ, client)
    pending = b""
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
            if key.fileobj is client and (cut is not None or unknown is not None):
                pending += data
                lines = pending.split(b"\n")
                pending = lines.pop()
                for line in lines:
                    line += b"\n"
                    if line == cut:
                        return
                    server.sendall(b"X" + line if line == unknown else line)
                continue
            key.data.sendall(data)


def reply_line(sock):
    """One reply line, within MAX_REPLY bytes."""
    line = b""
    while not line.endswith(b"\n") and len(line) < MAX_REPLY:
        byte = sock.recv(1)
        if not byte:
            break
        line += byte
    return line


def other_client(target, lines):
    """Another client's session on the server; False when a reply is not +OK."""
    with socket.create_connection(("127.0.0.1", target), timeout=left()) as sock:
        if not reply_line(sock).startswith(b"+OK"):
            return False
        for line in lines:
            sock.sendall(line.encode("latin-1") + b"\r\n")
            if not reply_line(sock).startswith(b"+OK"):
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target", type=int)
    parser.add_argument("line")
    parser.add_argument("--unknown")
    parser.add_argument("--between", nargs="*", default=[])
    args = parser.parse_args()
    cut = args.line.encode("latin-1") + b"\r\n"
    unknown = args.unknown.encode("latin-1") + b"\r\n" if args.unknown else None
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("ready %d" % srv.getsockname()[1], flush=True)
    for n in range(MAX_CONNECTIONS):
        srv.settimeout(left())
        try:
            client, _ = srv.accept()
        except OSError:
            return 0
        server = socket.create_connection(("127.0.0.1", args.target), timeout=left())
        server.settimeout(None)
        pump(client, server, cut if n == 0 else None, unknown)
        client.close()
        server.close()
        if n == 0 and args.between and not other_client(args.target, args.between):
            print("the other client's session failed", flush=True)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
