#!/usr/bin/python3
r"""A scripted peer for protocol tests: line protocols (SMTP, POP3, ...) and raw bytes alike.

Usage: linescript.py SCRIPT OUTDIR [--cert CERT --key KEY] [--ipv6] [--quit REPLY]
Listens on an ephemeral loopback port (127.0.0.1, or ::1 with --ipv6), prints "ready PORT", serves
the connections of the script one after another, then exits. Every byte connection N receives
(after TLS, once it is on) is appended to OUTDIR/connN as it arrives, so a test can compare the
client's exact bytes. OUTDIR/events gets a line "connN WHAT" for what the script did not foresee
(a line that was not the expected one, the end of the stream in the middle of a read, a socket or
TLS error; WHAT names the step) and for what !recv-all saw at the end ("eof" or "reset").

The script is text, one step a line; a line "=" starts the next connection, empty lines are
skipped. TEXT below is decoded with Python escapes (\r \n \t \xNN \\) and gets CRLF, unless it ends
in \c; HEX is bytes in hexadecimal (spaces allowed).

Lines
  >TEXT             send TEXT (several lines in one write: >250-a\r\n250 b)
  >data             send the script lines that follow, up to a line ".", as a data block: each is
                    a TEXT, dot-stuffed, then "." CRLF ends the block, all in one write. (The
                    text "data" as a line is >dat\x61.)
  <                 read one line (up to LF); <N reads N lines
  <=TEXT            read one line; it must be exactly TEXT (with its CRLF)
  <~REGEX           read one line; it must end in CRLF and the rest must match REGEX whole
  <data             read a data block: up to and including CRLF "." CRLF
A line that is not the expected one ends the connection, with the mismatch in OUTDIR/events.

Bytes
  !send HEX         send the bytes
  !drip MS HEX      send the bytes one at a time, MS milliseconds apart
  !recv N           read exactly N bytes (and no more)
  !recv-until HEX   read until the bytes have arrived
  !recv-all         read until the client ends the stream; records "eof" or "reset"
  !sleep MS         pause

Connection
  !tls              start TLS as the server (--cert and --key): as the first step it is implicit
                    TLS, after a STARTTLS or STLS exchange the in-band upgrade (bytes that came
                    in clear after the command are a mismatch)
  !shutdown         half close: send FIN, the client may still send
  !reset [HEX]      send the bytes, then reset the connection (RST); ends the connection
  !close            close the connection
  !silent           create OUTDIR/silent, then read without answering until the client closes

SMTP replies that are too large
  !longline N       send "250-", N bytes 'x' and CRLF
  !manylines N      send N lines "250-x" and one line "250 x"

After the last step the connection is closed; with --quit, the peer first keeps reading lines and
answers a line QUIT with REPLY (a TEXT), which ends the connection, as does the end of the stream.
"""
import argparse
import codecs
import os
import re
import socket
import ssl
import struct
import time


class Mismatch(Exception):
    """A line that was not the expected one."""


class End(Exception):
    """Raised by the steps that end the connection."""


class Conn:
    def __init__(self, sock, record, outdir, tls_ctx):
        self.sock = sock
        self.buf = b""
        self.record = record
        self.outdir = outdir
        self.tls_ctx = tls_ctx
        self.events = []

    def fill(self, most=65536):
        data = self.sock.recv(most)
        if not data:
            raise EOFError
        self.record.write(data)
        self.record.flush()
        self.buf += data

    def take(self, n):
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_until(self, marker):
        while marker not in self.buf:
            self.fill()
        return self.take(self.buf.index(marker) + len(marker))

    def read_exactly(self, n):
        while len(self.buf) < n:
            self.fill(n - len(self.buf))
        return self.take(n)

    def read_to_end(self):
        try:
            while True:
                self.fill()
        except EOFError:
            return "eof"
        except ConnectionResetError:
            return "reset"

    def send(self, data):
        self.sock.sendall(data)


def decode(text):
    crlf = True
    if text.endswith("\\c"):
        text, crlf = text[:-2], False
    data = codecs.decode(text, "unicode_escape").encode("latin-1")
    return data + (b"\r\n" if crlf else b"")


def sender(data):
    return lambda conn: conn.send(data)


def data_block(lines):
    out = b""
    for line in lines:
        data = decode(line)
        out += (b"." if data.startswith(b".") else b"") + data
    return out + b".\r\n"


def expect_line(check):
    def step(conn):
        line = conn.read_until(b"\n")
        if not check(line):
            raise Mismatch("got %r" % line)

    return step


def matches(pattern):
    regex = re.compile(pattern)
    return lambda line: line.endswith(b"\r\n") and regex.fullmatch(line[:-2].decode("latin-1")) is not None


def read_lines(n):
    def step(conn):
        for _ in range(n):
            conn.read_until(b"\n")

    return step


def send_sleeping(data, ms):
    def step(conn):
        for b in data:
            conn.send(bytes([b]))
            time.sleep(ms / 1000.0)

    return step


def recv_all(conn):
    conn.events.append(conn.read_to_end())
    raise End


def reset(data):
    def step(conn):
        conn.send(data)
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raise End

    return step


def silent(conn):
    open(os.path.join(conn.outdir, "silent"), "w").close()
    conn.read_to_end()
    raise End


def close(conn):
    raise End


def start_tls(conn):
    if conn.buf:
        raise Mismatch("bytes in clear ahead of TLS: %r" % conn.buf)
    conn.sock = conn.tls_ctx.wrap_socket(conn.sock, server_side=True)


def shutdown(conn):
    conn.sock.shutdown(socket.SHUT_WR)


WITHOUT_ARGUMENT = {
    "tls": start_tls,
    "shutdown": shutdown,
    "recv-all": recv_all,
    "close": close,
    "silent": silent,
}


def bang_step(name, arg, tls_ctx):
    """The action of a step "!name arg"."""
    if name in WITHOUT_ARGUMENT and not arg:
        if name == "tls" and tls_ctx is None:
            raise ValueError("!tls needs --cert and --key")
        return WITHOUT_ARGUMENT[name]
    if name == "send":
        return sender(bytes.fromhex(arg))
    if name == "drip":
        ms, hexdata = arg.split(None, 1)
        return send_sleeping(bytes.fromhex(hexdata), int(ms))
    if name == "recv":
        n = int(arg)
        return lambda conn: conn.read_exactly(n)
    if name == "recv-until":
        marker = bytes.fromhex(arg)
        return lambda conn: conn.read_until(marker)
    if name == "sleep":
        ms = int(arg)
        return lambda conn: time.sleep(ms / 1000.0)
    if name == "reset":
        return reset(bytes.fromhex(arg))
    if name == "longline":
        return sender(b"250-" + b"x" * int(arg) + b"\r\n")
    if name == "manylines":
        return sender(b"250-x\r\n" * int(arg) + b"250 x\r\n")
    raise ValueError("unknown step !%s %s" % (name, arg))


def step_action(line, tls_ctx):
    if line.startswith("<="):
        expected = decode(line[2:])
        return expect_line(lambda got: got == expected)
    if line.startswith("<~"):
        return expect_line(matches(line[2:]))
    if line == "<data":
        return lambda conn: conn.read_until(b"\r\n.\r\n")
    if line.startswith("<"):
        return read_lines(int(line[1:] or "1"))
    if line.startswith(">"):
        return sender(decode(line[1:]))
    if line.startswith("!"):
        name, _, arg = line[1:].partition(" ")
        return bang_step(name, arg, tls_ctx)
    raise ValueError("unknown step " + line)


def block_lines(lines):
    """The lines of a >data block, taken from the iterator up to its closing "."."""
    block = []
    for line in lines:
        if line == ".":
            return block
        block.append(line)
    raise ValueError('>data without its closing line "."')


def parse(text, tls_ctx):
    """The connections of the script: lists of (step text, action)."""
    connections = [[]]
    lines = iter(text.split("\n"))
    for line in lines:
        if line == "=":
            connections.append([])
        elif line == ">data":
            connections[-1].append((line, sender(data_block(block_lines(lines)))))
        elif line:
            connections[-1].append((line, step_action(line, tls_ctx)))
    return connections


def serve_quit(conn, reply):
    try:
        while conn.read_until(b"\n").strip().upper() != b"QUIT":
            pass
    except EOFError:
        return
    except OSError as e:  # a TLS alert from the client, among others
        conn.events.append("quit: %s %s" % (type(e).__name__, e))
        return
    conn.send(reply)


def serve(conn, steps, quit_reply):
    """Runs the steps; what went wrong goes to conn.events with the step it happened in."""
    for text, action in steps:
        try:
            action(conn)
        except End:
            return
        except Mismatch as e:
            conn.events.append("%s: %s" % (text, e))
            return
        except EOFError:
            conn.events.append("%s: eof" % text)
            return
        except OSError as e:
            conn.events.append("%s: %s %s" % (text, type(e).__name__, e))
            return
    if quit_reply is not None:
        serve_quit(conn, quit_reply)


def arguments():
    p = argparse.ArgumentParser(description="A scripted line-protocol peer.")
    p.add_argument("script")
    p.add_argument("outdir")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ipv6", action="store_true")
    p.add_argument("--quit", dest="quit_reply")
    return p.parse_args()


def main():
    args = arguments()
    tls_ctx = None
    if args.cert:
        tls_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_ctx.load_cert_chain(args.cert, args.key)
    with open(args.script, encoding="utf-8") as f:
        connections = parse(f.read(), tls_ctx)
    quit_reply = decode(args.quit_reply) if args.quit_reply is not None else None
    family, host = (socket.AF_INET6, "::1") if args.ipv6 else (socket.AF_INET, "127.0.0.1")
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.bind((host, 0))
    srv.listen(4)
    print("ready %d" % srv.getsockname()[1], flush=True)
    for n, steps in enumerate(connections, 1):
        sock, _ = srv.accept()
        sock.settimeout(30)
        with open(os.path.join(args.outdir, "conn%d" % n), "wb") as record:
            conn = Conn(sock, record, args.outdir, tls_ctx)
            serve(conn, steps, quit_reply)
        with open(os.path.join(args.outdir, "events"), "a") as ev:
            ev.writelines("conn%d %s\n" % (n, e) for e in conn.events)
        conn.sock.close()


if __name__ == "__main__":
    main()
