#!/usr/bin/python3
"""An independent model of the SDK's Fortuna generator, for the random tests.

Reads operations from stdin, one per line:  reset | add <hex> | reseed | gen <n>
and prints, for every "gen", the hex of the bytes produced or FAIL when the generator refuses.
Pools: 32 SHA-256 hashers fed [source 0, length] + at most 32 bytes per event, round robin.
Reseed number k hashes the key and the digests of pools 0..i while 2^i divides k; a pool then
continues from its own digest. Output: AES-256 of a little-endian 128-bit counter, then two more
blocks become the new key. A request reseeds first when it is the tenth since the last reseed or
pool 0 holds 64 bytes; before the first reseed nothing is produced.
"""
import hashlib
import sys

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    sys.exit(77)  # the caller skips: python3-cryptography is not installed


class Fortuna:
    def reset(self):
        self.pools = [None] * 32
        self.next_pool = 0
        self.pool0_bytes = 0
        self.requests = 0
        self.reseeds = 0
        self.key = bytes(32)
        self.counter = 0

    def aes(self, block):
        enc = Cipher(algorithms.AES(self.key), modes.ECB()).encryptor()
        return enc.update(block) + enc.finalize()

    def add(self, data):
        data = data[:32]
        if self.pools[self.next_pool] is None:
            self.pools[self.next_pool] = hashlib.sha256()
        self.pools[self.next_pool].update(bytes([0, len(data)]) + data)
        if self.next_pool == 0:
            self.pool0_bytes += len(data)
        self.next_pool = (self.next_pool + 1) % 32

    def reseed(self):
        self.reseeds += 1
        h = hashlib.sha256(self.key)
        for i in range(32):
            if self.reseeds % (1 << i) != 0:
                break
            if self.pools[i] is not None:
                d = self.pools[i].digest()
                h.update(d)
                self.pools[i] = hashlib.sha256(d)
        self.key = h.digest()
        self.counter = (self.counter + 1) % (1 << 128)
        self.pool0_bytes = 0
        self.requests = 0

    def block(self):
        out = self.aes(self.counter.to_bytes(16, "little"))
        self.counter = (self.counter + 1) % (1 << 128)
        return out

    def gen(self, n):
        if n == 0:
            return b""
        self.requests += 1
        if self.requests >= 10 or self.pool0_bytes >= 64:
            self.reseed()
        if self.reseeds == 0:
            return None
        out = b"".join(self.block() for _ in range((n + 15) // 16))[:n]
        self.key = self.block() + self.block()
        return out


f = Fortuna()
f.reset()
for line in sys.stdin:
    op = line.split()
    if not op:
        continue
    if op[0] == "reset":
        f.reset()
    elif op[0] == "add":
        f.add(bytes.fromhex(op[1]))
    elif op[0] == "reseed":
        f.reseed()
    elif op[0] == "gen":
        r = f.gen(int(op[1]))
        print("FAIL" if r is None else r.hex())
