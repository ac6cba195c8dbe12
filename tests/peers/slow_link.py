#!/usr/bin/python3
"""A relay to 127.0.0.1:TARGET that behaves as a slow link, for time-out tests against real servers:
listens on an ephemeral loopback port, prints "ready PORT", and copies each connection's bytes both
ways, as the options say:

  --delay MS        every byte reaches the other side MS milliseconds after the relay took it, in
                    both directions (a round trip of twice MS)
  --stalls MIN-MAX  stops reading from its clients for random spells of MIN to MAX milliseconds,
                    and reads for spells as long in between: an uplink that now and then takes
                    nothing (what the target sends still goes through)
  --seed N          the spells' random sequence (default 1)
  --rcvbuf N        the listening socket's receive buffer (inherited by each connection), so that
                    little backs up inside the relay

Each direction holds at most 1 MiB not yet passed on; past that the relay stops reading that side.
Bounded: 300 seconds in all.

Usage: slow_link.py TARGET [options]
"""
import argparse
import collections
import random
import select
import socket
import sys
import time

DEADLINE = time.monotonic() + 300
HELD_MAX = 1 << 20


class Direction:
    """Bytes on their way from one socket to another, each piece with the time it may leave."""

    def __init__(self, src, dst):
        self.src, self.dst = src, dst
        self.pieces = collections.deque()
        self.held = 0
        self.eof = False

    def take(self, data, due):
        self.pieces.append((due, data))
        self.held += len(data)

    def due(self, now):
        return bool(self.pieces) and self.pieces[0][0] <= now

    def send_due(self, now):
        while self.due(now):
            due, data = self.pieces.popleft()
            try:
                n = self.dst.send(data)
            except BlockingIOError:
                n = 0
            self.held -= n
            if n < len(data):
                self.pieces.appendleft((due, data[n:]))
                return
        if self.eof and not self.pieces:
            try:
                self.dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target", type=int)
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--stalls", default="")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rcvbuf", type=int, default=0)
    args = parser.parse_args()
    delay = args.delay / 1000.0
    spells = [int(x) / 1000.0 for x in args.stalls.split("-")] if args.stalls else None
    rng = random.Random(args.seed)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.rcvbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("ready %d" % listener.getsockname()[1], flush=True)

    links = []  # per connection: [client to target, target to client]
    holding, switch_at = False, time.monotonic()
    while time.monotonic() < DEADLINE:
        now = time.monotonic()
        if spells and now >= switch_at:
            holding = not holding
            switch_at = now + rng.uniform(*spells)
        readers, writers, waits = [listener], [], [0.05]
        for up, down in links:
            for d in (up, down):
                if not d.eof and d.held < HELD_MAX and not (holding and d is up):
                    readers.append(d.src)
                if d.due(now):
                    writers.append(d.dst)
                elif d.pieces:
                    waits.append(d.pieces[0][0] - now)
        if spells:
            waits.append(switch_at - now)
        select.select(readers, writers, [], max(0.0, min(waits)))
        now = time.monotonic()
        if select.select([listener], [], [], 0)[0]:
            client = listener.accept()[0]
            target = socket.create_connection(("127.0.0.1", args.target))
            for sock in (client, target):
                sock.setblocking(False)
            links.append([Direction(client, target), Direction(target, client)])
        for up, down in links:
            for d in (up, down):
                if d is up and holding:
                    continue
                if not d.eof and d.held < HELD_MAX:
                    try:
                        data = d.src.recv(65536)
                    except BlockingIOError:
                        data = None
                    except OSError:
                        data = b""
                    if data:
                        d.take(data, now + delay)
                    elif data is not None:
                        d.eof = True
                try:
                    d.send_due(now)
                except OSError:
                    d.pieces.clear()
                    d.held, d.eof = 0, True
        for link in [l for l in links if all(d.eof and not d.pieces for d in l)]:
            link[0].src.close()
            link[0].dst.close()
            links.remove(link)
    return 0


if __name__ == "__main__":
    sys.exit(main())
