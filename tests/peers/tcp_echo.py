#!/usr/bin/python3
"""A TCP echo on an ephemeral loopback port: prints "ready PORT" and sends every connection back
what it sends, in order, until it closes.

Each connection's echo holds at most 256 KiB not yet sent back; past that it stops reading until
the client reads again, so a client that sends faster than it reads meets TCP's own flow control.
Nothing here blocks: an echo that wrote into a buffer it must also drain itself (socat's PIPE does)
would stop for good once both directions are full.

Usage: tcp_echo.py
"""
import selectors
import socket

HELD_MAX = 256 * 1024
READ_SIZE = 64 * 1024


class Echo:
    def __init__(self, conn):
        self.conn = conn
        self.held = bytearray()
        self.eof = False

    def events(self):
        wanted = selectors.EVENT_WRITE if self.held else 0
        if not self.eof and len(self.held) < HELD_MAX:
            wanted |= selectors.EVENT_READ
        return wanted


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    print("ready", listener.getsockname()[1], flush=True)

    def drop(echo):
        sel.unregister(echo.conn)
        echo.conn.close()

    while True:
        for key, mask in sel.select():
            if key.data is None:
                conn, _ = listener.accept()
                conn.setblocking(False)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                echo = Echo(conn)
                sel.register(conn, echo.events(), echo)
                continue
            echo = key.data
            try:
                if mask & selectors.EVENT_READ:
                    data = echo.conn.recv(READ_SIZE)
                    if data:
                        echo.held += data
                    else:
                        echo.eof = True
                if mask & selectors.EVENT_WRITE and echo.held:
                    sent = echo.conn.send(echo.held)
                    del echo.held[:sent]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                drop(echo)
                continue
            if echo.eof and not echo.held:
                drop(echo)
                continue
            wanted = echo.events()
            if wanted != key.events:
                sel.modify(echo.conn, wanted, echo)


if __name__ == "__main__":
    main()
