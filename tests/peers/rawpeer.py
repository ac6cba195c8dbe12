#!/usr/bin/python3
"""A scripted raw TCP peer for transcript tests.

Usage: rawpeer.py SCRIPT.json TRANSCRIPT [--ipv6]
Listens on an ephemeral loopback port, prints "ready PORT", accepts one connection and runs the
script's steps in order, then exits. Every byte received is appended to TRANSCRIPT; a line
"#event ..." in TRANSCRIPT.events records what happened (eof, reset, step errors).

Steps (a JSON list of objects):
  {"send": HEX}                      send the bytes at once
  {"drip": HEX, "every_ms": N}       send one byte at a time, N ms apart
  {"recv": N}                        read exactly N bytes
  {"recv_until": HEX}                read until the bytes have arrived
  {"recv_all": true}                 read until end of stream (records eof or reset)
  {"reset_after": HEX}               send the bytes, then reset the connection (RST)
  {"shutdown_wr": true}              half close: send FIN, keep reading possible
  {"sleep_ms": N}                    pause
  {"close": true}                    close normally
"""
import json
import socket
import struct
import sys
import time


def main():
    script = json.load(open(sys.argv[1]))
    transcript = open(sys.argv[2], "wb")
    events = open(sys.argv[2] + ".events", "w")
    family = socket.AF_INET6 if "--ipv6" in sys.argv else socket.AF_INET
    host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.bind((host, 0))
    srv.listen(1)
    print("ready %d" % srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    got = b""

    def take(n):
        nonlocal got
        data = conn.recv(n)
        transcript.write(data)
        transcript.flush()
        got += data
        return data

    try:
        for step in script:
            if "send" in step:
                conn.sendall(bytes.fromhex(step["send"]))
            elif "drip" in step:
                for b in bytes.fromhex(step["drip"]):
                    conn.sendall(bytes([b]))
                    time.sleep(step.get("every_ms", 10) / 1000.0)
            elif "recv" in step:
                want = len(got) + step["recv"]
                while len(got) < want:
                    if not take(want - len(got)):
                        events.write("#event eof\n")
                        break
            elif "recv_until" in step:
                marker = bytes.fromhex(step["recv_until"])
                while marker not in got:
                    if not take(65536):
                        events.write("#event eof\n")
                        break
            elif "recv_all" in step:
                try:
                    while take(65536):
                        pass
                    events.write("#event eof\n")
                except ConnectionResetError:
                    events.write("#event reset\n")
            elif "reset_after" in step:
                conn.sendall(bytes.fromhex(step["reset_after"]))
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                events.write("#event sent-reset\n")
                break
            elif "shutdown_wr" in step:
                conn.shutdown(socket.SHUT_WR)
            elif "sleep_ms" in step:
                time.sleep(step["sleep_ms"] / 1000.0)
            elif "close" in step:
                conn.close()
                break
    except OSError as e:
        events.write("#event error %s\n" % e)
    events.close()
    transcript.close()


if __name__ == "__main__":
    main()
