#!/usr/bin/python3
"""The server end of SSH binary packets with fixed keys, through another implementation's packet
code: paramiko's Packetizer or asyncssh's packet encryption. Listens on an ephemeral loopback port,
prints "ready PORT" and serves one connection per SPEC, in order.

Usage: ssh_packets.py LIB KEYS SPEC...
  LIB   paramiko | asyncssh
  KEYS  A,B,C,D,E,F in hex (RFC 4253 section 7.2: the client sends with C, A, E)
  SPEC  CIPHER:MAC:COMPRESSION:MODE:ARG[:SEQ]
        CIPHER, MAC  SSH names ("none" for the MAC of chacha20-poly1305@openssh.com)
        COMPRESSION  none | zlib (paramiko only)
        MODE:ARG     echo:N reads N packets and sends each payload back, both sequence numbers
                       starting at SEQ (asyncssh only; default 0), then waits for the client to close;
                     hostile:KIND sends one damaged packet (asyncssh): padding3, blocks, mac, tag,
                       big, bomb
Errors go to stderr and make the exit status 1.
"""
import socket
import struct
import sys
import warnings
import zlib

warnings.simplefilter("ignore")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            raise EOFError("connection closed")
        data += more
    return data


class ParamikoPeer:
    """Packets through paramiko's Packetizer."""

    CIPHERS = {"aes128-ctr": (16, "ctr"), "aes192-ctr": (24, "ctr"), "aes256-ctr": (32, "ctr"),
               "aes128-cbc": (16, "cbc"), "aes192-cbc": (24, "cbc"), "aes256-cbc": (32, "cbc"),
               "3des-cbc": (24, "cbc")}

    def __init__(self, sock, cipher, mac, compression, keys):
        from cryptography.hazmat.backends import default_backend
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        from hashlib import md5, sha1, sha256, sha512
        import paramiko.compress
        import paramiko.packet
        key_len, mode = self.CIPHERS[cipher]
        alg = algorithms.TripleDES if cipher == "3des-cbc" else algorithms.AES
        block = 8 if cipher == "3des-cbc" else 16
        macs = {"hmac-sha1": (sha1, 20), "hmac-sha1-96": (sha1, 12), "hmac-md5": (md5, 16),
                "hmac-sha2-256": (sha256, 32), "hmac-sha2-512": (sha512, 64)}
        etm = mac.endswith("-etm@openssh.com")
        digest, mac_len = macs[mac.replace("-etm@openssh.com", "")]

        def engine(key, iv, encrypt):
            m = modes.CTR(iv[:block]) if mode == "ctr" else modes.CBC(iv[:block])
            c = Cipher(alg(key[:key_len]), m, backend=default_backend())
            return c.encryptor() if encrypt else c.decryptor()

        a, b, c, d, e, f = keys
        self.p = paramiko.packet.Packetizer(sock)
        # This end is the server: it reads with the client's keys and sends with its own.
        self.p.set_inbound_cipher(engine(c, a, False), block, digest, mac_len, e[:digest().digest_size], etm=etm)
        self.p.set_outbound_cipher(engine(d, b, True), block, digest, mac_len, f[:digest().digest_size],
                                   sdctr=mode == "ctr", etm=etm)
        if compression == "zlib":
            self.p.set_inbound_compressor(paramiko.compress.ZlibDecompressor())
            self.p.set_outbound_compressor(paramiko.compress.ZlibCompressor())

    def read(self):
        cmd, msg = self.p.read_message()
        return bytes([cmd]) + msg.asbytes()

    def send(self, payload):
        self.p.send_message(payload)


class AsyncsshPeer:
    """Packets through asyncssh's packet encryption, framed as its connection frames them."""

    def __init__(self, sock, cipher, mac, keys, seq):
        from asyncssh.encryption import get_encryption, get_encryption_params
        self.sock = sock
        enc = cipher.encode()
        mac_alg = b"" if mac == "none" else mac.encode()
        key_size, iv_size, block, mac_key_size, self.mac_len, etm = get_encryption_params(enc, mac_alg)
        a, b, c, d, e, f = keys
        self.recv = get_encryption(enc, c[:key_size], a[:iv_size], mac_alg, e[:mac_key_size], etm)
        self.send_enc = get_encryption(enc, d[:key_size], b[:iv_size], mac_alg, f[:mac_key_size], etm)
        self.block = max(8, block)
        self.hdr_len = 1 if etm else 5
        self.recv_seq = self.send_seq = seq

    def read(self):
        first = read_exact(self.sock, self.block)
        first, length = self.recv.decrypt_header(self.recv_seq, first, 4)
        pktlen = int.from_bytes(length, "big")
        rest = read_exact(self.sock, 4 + pktlen + self.mac_len - self.block)
        body, mac = rest[:len(rest) - self.mac_len], rest[len(rest) - self.mac_len:]
        packet = self.recv.decrypt_packet(self.recv_seq, first, body, 4, mac)
        if packet is None:
            raise ValueError("MAC verification failed")
        self.recv_seq = (self.recv_seq + 1) & 0xFFFFFFFF
        return packet[1:len(packet) - packet[0]]

    def frame(self, payload, padlen=None, pktlen=None):
        if padlen is None:
            padlen = -(self.hdr_len + len(payload)) % self.block
            if padlen < 4:
                padlen += self.block
        body = bytes([padlen]) + payload + bytes(padlen)
        hdr = struct.pack(">I", len(body) if pktlen is None else pktlen)
        packet, mac = self.send_enc.encrypt_packet(self.send_seq, hdr, body)
        self.send_seq = (self.send_seq + 1) & 0xFFFFFFFF
        return packet + mac

    def send(self, payload):
        self.sock.sendall(self.frame(payload))


def hostile(peer, kind):
    """One packet that a careful reader must refuse."""
    if kind == "padding3":
        # 1 + 24 + 3 = 28 bytes after the length: 32 in all, whole blocks.
        return peer.frame(b"\x05" * 24, padlen=3)
    if kind == "blocks":
        return peer.frame(b"\x05" * 16, padlen=4)  # 4 + 1 + 16 + 4 = 25 bytes
    if kind in ("mac", "tag"):
        data = bytearray(peer.frame(b"\x05" * 30))
        data[-1] ^= 1
        return bytes(data)
    if kind == "big":
        return peer.frame(b"\x05" * 36851, padlen=13)  # packet_length 36,865
    if kind == "bomb":
        z = zlib.compressobj()
        payload = z.compress(bytes(300000)) + z.flush(zlib.Z_FULL_FLUSH)
        return peer.frame(payload)
    raise ValueError("unknown kind " + kind)


def serve(sock, lib, keys, spec):
    cipher, mac, compression, mode, arg, seq = (spec.split(":") + ["0"])[:6]
    if lib == "paramiko":
        peer = ParamikoPeer(sock, cipher, mac, compression, keys)
    else:
        peer = AsyncsshPeer(sock, cipher, mac, keys, int(seq))
    if mode == "echo":
        for _ in range(int(arg)):
            peer.send(peer.read())
    else:
        try:
            sock.sendall(hostile(peer, arg))
        except OSError:
            pass  # the client may close as soon as it has refused the packet
    # Until the client has read everything and closes.
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def main():
    lib, keys_hex = sys.argv[1:3]
    keys = [bytes.fromhex(k) for k in keys_hex.split(",")]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print("ready %d" % listener.getsockname()[1], flush=True)
    for spec in sys.argv[3:]:
        sock, _ = listener.accept()
        sock.settimeout(30)
        try:
            serve(sock, lib, keys, spec)
        finally:
            sock.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as exc:  # the test reads the reason from the output
        print("error:", repr(exc), file=sys.stderr, flush=True)
        sys.exit(1)
