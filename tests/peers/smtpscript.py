#!/usr/bin/python3
r"""A scripted SMTP server for transcript tests.

Usage: smtpscript.py SCRIPT OUTDIR [CERT KEY]
Listens on an ephemeral loopback port, prints "ready PORT", serves the connections of the script one
after another, then exits. Everything connection N receives is appended to OUTDIR/connN as it
arrives.

The script is text with one step a line; a line "=" starts the next connection.
  >TEXT         send TEXT and CRLF; Python escapes (\r \n \xNN \\) are decoded, a final \c drops the CRLF
  <             read one line (up to LF)
  <N            read N lines
  <data         read up to and including CRLF "." CRLF
  !tls          wrap the connection in TLS (CERT and KEY; as the first step it is implicit TLS)
  !silent       create OUTDIR/silent, then read without answering until the client closes
  !close        close the connection
  !longline N   send "250-", N bytes 'x' and CRLF
  !manylines N  send N lines "250-x" and one line "250 x"
After the last step the peer keeps reading: a QUIT line is answered "221 bye" and ends the
connection, and so does the end of the client's stream.
"""
import codecs
import os
import socket
import ssl
import sys


class Conn:
    def __init__(self, sock, record):
        self.sock = sock
        self.buf = b""
        self.record = record

    def more(self):
        data = self.sock.recv(65536)
        if data:
            self.record.write(data)
            self.record.flush()
        return data

    def read_until(self, marker):
        while marker not in self.buf:
            data = self.more()
            if not data:
                raise EOFError
            self.buf += data
        end = self.buf.index(marker) + len(marker)
        line, self.buf = self.buf[:end], self.buf[end:]
        return line

    def send(self, data):
        self.sock.sendall(data)


def decode(text):
    crlf = True
    if text.endswith("\\c"):
        text, crlf = text[:-2], False
    data = codecs.decode(text, "unicode_escape").encode("latin-1")
    return data + (b"\r\n" if crlf else b"")


def serve(conn, steps, outdir, tls_ctx):
    for step in steps:
        if step.startswith(">"):
            conn.send(decode(step[1:]))
        elif step == "<data":
            conn.read_until(b"\r\n.\r\n")
        elif step.startswith("<"):
            for _ in range(int(step[1:] or "1")):
                conn.read_until(b"\n")
        elif step == "!tls":
            conn.sock = tls_ctx.wrap_socket(conn.sock, server_side=True)
        elif step == "!silent":
            open(os.path.join(outdir, "silent"), "w").close()
            while conn.more():
                pass
            return
        elif step == "!close":
            return
        elif step.startswith("!longline "):
            conn.send(b"250-" + b"x" * int(step.split()[1]) + b"\r\n")
        elif step.startswith("!manylines "):
            conn.send(b"250-x\r\n" * int(step.split()[1]) + b"250 x\r\n")
        else:
            raise ValueError("unknown step " + step)
    while True:
        line = conn.read_until(b"\n")
        if line.strip().upper() == b"QUIT":
            conn.send(b"221 bye\r\n")
            return


def main():
    script, outdir = sys.argv[1], sys.argv[2]
    tls_ctx = None
    if len(sys.argv) > 4:
        tls_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    connections = [[]]
    for line in open(script, encoding="utf-8").read().split("\n"):
        if line == "=":
            connections.append([])
        elif line:
            connections[-1].append(line)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("ready %d" % srv.getsockname()[1], flush=True)
    for n, steps in enumerate(connections, 1):
        sock, _ = srv.accept()
        sock.settimeout(30)
        with open(os.path.join(outdir, "conn%d" % n), "wb") as record:
            try:
                serve(Conn(sock, record), steps, outdir, tls_ctx)
            except (EOFError, OSError, ssl.SSLError) as e:
                record.flush()
                with open(os.path.join(outdir, "events"), "a") as ev:
                    ev.write("conn%d %s\n" % (n, type(e).__name__))
        sock.close()


if __name__ == "__main__":
    main()
