#!/usr/bin/python3
"""Hostile SSH servers for the transport's limits. Each listens on an ephemeral loopback port,
prints "ready PORT", prints "connection N" as it accepts connection N, and stops by itself: after
its last connection, or when no client came for 30 seconds.

Usage: ssh_hostile.py silent STAGE
       ssh_hostile.py preamble
       ssh_hostile.py flood KIND BYTES
       ssh_hostile.py swapkey
       ssh_hostile.py chatter STAGE

silent    answers the identification and KEXINIT (plain packets), then goes silent at STAGE: "init"
          after the client's KEXDH/ECDH init, "gexgroup" after its group-exchange request,
          "gexreply" after its group-exchange init (the group was sent). It serves up to three
          connections and stays silent until each client closes (20 seconds at most).
preamble  sends 900 short text lines and two lines of 30,000 control bytes before its
          identification, then closes (one connection).
flood     a paramiko server (password "pw" for any user) that sends KIND messages of about BYTES
          in all: "banner" (USERAUTH_BANNER texts of 30,000 bytes) during the login, "global"
          (GLOBAL_REQUEST names of 30,000 bytes), "debug" and "ignore" (small messages, 40 bytes
          each) once the client sends a GLOBAL_REQUEST after its login. Then a SERVICE_ACCEPT "done"
          marker (one connection). The last banner ends in "last-banner".
swapkey   a paramiko server with an RSA host key that, once the first key exchange is done, takes
          another RSA key and starts a key exchange of its own, then sends a SERVICE_ACCEPT marker.
          Prints "first MD5 HEX" for the first key before "ready" (one connection).
chatter   sends IGNORE messages instead of the key exchange, up to CHATTER_MAX of them: at STAGE
          "kexinit" in place of its KEXINIT, at "reply" in place of its reply to the client's init.
          Then it waits for the client to close (20 seconds at most; one connection).
"""
import socket
import struct
import sys
import threading
import time

from ssh_serving import raw

IDLE_LIMIT = 30
CHATTER_MAX = 5000
CHUNK = 30000
SMALL = 40

# RFC 3526 group 14: a group the group-exchange stage can send.
GROUP14_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


def listener():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(IDLE_LIMIT)
    print("ready %d" % srv.getsockname()[1], flush=True)
    return srv


def connections(srv, count):
    """Accepts up to count connections, announcing each; stops early when none comes."""
    for n in range(1, count + 1):
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            return
        print("connection %d" % n, flush=True)
        yield conn


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            raise EOFError("closed")
        data += more
    return data


def read_line(conn):
    line = b""
    while not line.endswith(b"\n") and len(line) < 1024:
        line += read_exact(conn, 1)
    return line


def ssh_string(b):
    return struct.pack(">I", len(b)) + b


def mpint(v):
    b = v.to_bytes((v.bit_length() + 8) // 8, "big")
    return ssh_string(b)


def send_plain(conn, payload):
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    conn.sendall(struct.pack(">IB", len(payload) + pad + 1, pad) + payload + bytes(pad))


def read_plain(conn):
    length, pad = struct.unpack(">IB", read_exact(conn, 5))
    body = read_exact(conn, length - 1)
    return body[:len(body) - pad]


def server_kexinit():
    lists = ["curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256", "ssh-ed25519,rsa-sha2-256",
             "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""]
    return bytes([20]) + bytes(16) + b"".join(ssh_string(x.encode()) for x in lists) + b"\0" + bytes(4)


def serve_silent(stage):
    srv = listener()
    for conn in connections(srv, 3):
        try:
            conn.settimeout(20)
            conn.sendall(b"SSH-2.0-Silent_1.0\r\n")
            read_line(conn)
            read_plain(conn)  # the client's KEXINIT
            send_plain(conn, server_kexinit())
            read_plain(conn)  # the client's init, or its group-exchange request
            if stage == "gexreply":
                send_plain(conn, bytes([31]) + mpint(GROUP14_P) + mpint(2))
                read_plain(conn)
            # Silent until the client gives up and closes.
            while conn.recv(4096):
                pass
        except (OSError, EOFError, struct.error):
            pass
        conn.close()


def serve_chatter(stage):
    srv = listener()
    for conn in connections(srv, 1):
        try:
            conn.settimeout(20)
            conn.sendall(b"SSH-2.0-Chatter_1.0\r\n")
            read_line(conn)
            read_plain(conn)  # the client's KEXINIT
            if stage == "reply":
                send_plain(conn, server_kexinit())
                read_plain(conn)  # the client's init
            for _ in range(CHATTER_MAX):
                send_plain(conn, bytes([2]) + ssh_string(b"chatter"))
            while conn.recv(4096):
                pass
        except (OSError, EOFError, struct.error):
            pass
        conn.close()


def serve_preamble():
    srv = listener()
    for conn in connections(srv, 1):
        try:
            conn.sendall(b"x\r\n" * 900 + (b"\x01" * 30000 + b"\r\n") * 2 + b"SSH-2.0-Preamble_1.0\r\n")
        except OSError:
            pass
        conn.close()


def paramiko_server(conn, key, check_none=lambda t: None):
    import paramiko

    class Server(paramiko.ServerInterface):
        def get_allowed_auths(self, username):
            return "password"

        def check_auth_none(self, username):
            check_none(t)
            return paramiko.AUTH_FAILED

        def check_auth_password(self, username, password):
            return paramiko.AUTH_SUCCESSFUL if password == "pw" else paramiko.AUTH_FAILED

    t = paramiko.Transport(conn)
    t.add_server_key(key)
    t.get_security_options().kex = ("curve25519-sha256@libssh.org",)
    t.get_security_options().ciphers = ("aes128-ctr",)
    t.get_security_options().digests = ("hmac-sha2-256",)
    return t, Server()


def send_flood(t, kind, total):
    sent = 0
    while sent < total:
        if kind == "banner":
            sent += CHUNK
            raw(t, 53, "b" * (CHUNK - 11) + ("last-banner" if sent >= total else "-" * 11), "en")
        elif kind == "global":
            raw(t, 80, "g" * CHUNK, False)
            sent += CHUNK
        elif kind == "debug":
            raw(t, 4, True, "d" * SMALL, "en")
            sent += SMALL
        else:
            raw(t, 2, "i" * SMALL)
            sent += SMALL


def serve_flood(kind, total):
    import paramiko

    key = paramiko.RSAKey.generate(2048)
    srv = listener()
    for conn in connections(srv, 1):
        done = threading.Event()
        t, server = paramiko_server(conn, key, lambda tr: send_flood(tr, kind, total) if kind == "banner" else None)

        def on_request(tr, m):
            # The client's global request after its login asks for the rest.
            if kind != "banner":
                send_flood(tr, kind, total)
            raw(tr, 6, "done")
            done.set()

        t._handler_table = dict(t._handler_table)
        t._handler_table[80] = on_request
        try:
            t.start_server(server=server)
            done.wait(120)
            # Until the client has read the marker and closes.
            deadline = time.time() + 20
            while t.is_active() and time.time() < deadline:
                time.sleep(0.05)
        except Exception:
            pass
        finally:
            t.close()


def serve_swapkey():
    import paramiko

    first, second = paramiko.RSAKey.generate(2048), paramiko.RSAKey.generate(2048)
    print("first MD5 " + ":".join("%02x" % b for b in first.get_fingerprint()), flush=True)
    srv = listener()
    for conn in connections(srv, 1):
        t, server = paramiko_server(conn, first)
        try:
            t.start_server(server=server)
            t.add_server_key(second)
            try:
                t.renegotiate_keys()
                raw(t, 6, "rekeyed")
                print("rekeyed", flush=True)
            except Exception as exc:
                print("rekey refused: %r" % exc, flush=True)
            deadline = time.time() + 20
            while t.is_active() and time.time() < deadline:
                time.sleep(0.05)
        except Exception:
            pass
        finally:
            t.close()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "silent":
        serve_silent(sys.argv[2])
    elif mode == "preamble":
        serve_preamble()
    elif mode == "flood":
        serve_flood(sys.argv[2], int(sys.argv[3]))
    elif mode == "swapkey":
        serve_swapkey()
    elif mode == "chatter":
        serve_chatter(sys.argv[2])
    else:
        sys.exit("unknown mode " + mode)
