#!/usr/bin/python3
"""A source of numbered bytes: listens on an ephemeral loopback port, prints "ready PORT", and sends
every connection SIZE bytes of 32-bit big-endian counters (0, 1, 2, ...), so that a reader can tell
from any byte where in the stream it stands; then half-closes and reads until the client closes.
Each connection is served in a thread of its own, until the peer is stopped.

Usage: count_source.py SIZE
"""
import array
import socket
import sys
import threading


def stream(size):
    words = array.array("I", range((size + 3) // 4))
    if sys.byteorder == "little":
        words.byteswap()
    return words.tobytes()[:size]


def serve(conn, data):
    try:
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    data = stream(int(sys.argv[1]))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("ready %d" % listener.getsockname()[1], flush=True)
    while True:
        conn = listener.accept()[0]
        threading.Thread(target=serve, args=(conn, data), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
