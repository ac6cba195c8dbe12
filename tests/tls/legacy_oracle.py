#!/usr/bin/python3
"""Known answers for SSL 3.0 and TLS 1.0 with the legacy ciphers, computed from the RFCs with
hashlib, hmac and pycryptodome: the master secret, both Finished messages and the first records
the client sends (MAC, padding and encryption with the key block's keys and chained IV).

Reads one JSON object from argv[1] and prints one JSON object.
"""
import hashlib
import hmac
import json
import sys

from Cryptodome.Cipher import ARC4, DES, DES3


def ssl3_expand(secret, seed, n):
    out = b""
    i = 1
    while len(out) < n:
        inner = hashlib.sha1(bytes([0x40 + i]) * i + secret + seed).digest()
        out += hashlib.md5(secret + inner).digest()
        i += 1
    return out[:n]


def p_hash(name, secret, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, name).digest()
        out += hmac.new(secret, a + seed, name).digest()
    return out[:n]


def prf10(secret, label, seed, n):
    half = (len(secret) + 1) // 2
    md5 = p_hash("md5", secret[:half], label + seed, n)
    sha = p_hash("sha1", secret[-half:], label + seed, n)
    return bytes(x ^ y for x, y in zip(md5, sha))


def ssl3_finished(transcript, sender, master):
    out = b""
    for h, padlen in ((hashlib.md5, 48), (hashlib.sha1, 40)):
        inner = h(transcript + sender + master + b"\x36" * padlen).digest()
        out += h(master + b"\x5c" * padlen + inner).digest()
    return out


SUITES = {
    # id: (mac hash, mac length, key length, iv length, cipher)
    0x0004: ("md5", 16, 16, 0, "rc4"),
    0x0009: ("sha1", 20, 8, 8, "des"),
    0x000A: ("sha1", 20, 24, 8, "3des"),
}


def main():
    a = json.loads(sys.argv[1])
    minor = a["minor"]
    pre, cr, sr = (bytes.fromhex(a[k]) for k in ("premaster", "client_random", "server_random"))
    transcript = bytes.fromhex(a["transcript"])
    mac_hash, mac_len, key_len, iv_len, cipher = SUITES[a["suite"]]
    if minor == 0:
        master = ssl3_expand(pre, cr + sr, 48)
        block = ssl3_expand(master, sr + cr, 256)
        client_fin = ssl3_finished(transcript, b"CLNT", master)
        server_fin = ssl3_finished(transcript, b"SRVR", master)
    else:
        master = prf10(pre, b"master secret", cr + sr, 48)
        block = prf10(master, b"key expansion", sr + cr, 256)
        digest = hashlib.md5(transcript).digest() + hashlib.sha1(transcript).digest()
        client_fin = prf10(master, b"client finished", digest, 12)
        server_fin = prf10(master, b"server finished", digest, 12)
    mac_secret = block[:mac_len]
    key = block[2 * mac_len:2 * mac_len + key_len]
    iv = block[2 * mac_len + 2 * key_len:2 * mac_len + 2 * key_len + iv_len]
    if cipher == "rc4":
        enc = ARC4.new(key)
    elif cipher == "des":
        enc = DES.new(key, DES.MODE_CBC, iv)
    else:
        enc = DES3.new(key, DES3.MODE_CBC, iv)
    records = []
    for seq, text in enumerate(bytes.fromhex(p) for p in a["plaintexts"]):
        head = seq.to_bytes(8, "big") + bytes([23])
        if minor == 0:
            h = getattr(hashlib, mac_hash)
            pad = 48 if mac_hash == "md5" else 40
            inner = h(mac_secret + b"\x36" * pad + head + len(text).to_bytes(2, "big") + text).digest()
            mac = h(mac_secret + b"\x5c" * pad + inner).digest()
        else:
            mac = hmac.new(mac_secret, head + bytes([3, minor]) + len(text).to_bytes(2, "big") + text,
                           mac_hash).digest()
        body = text + mac
        if iv_len:
            p = iv_len - (len(body) + 1) % iv_len
            p = 0 if p == iv_len else p
            body += bytes([p]) * (p + 1)
        body = enc.encrypt(body)
        records.append((bytes([23, 3, minor]) + len(body).to_bytes(2, "big") + body).hex())
    print(json.dumps({"master": master.hex(), "client_finished": client_fin.hex(),
                      "server_finished": server_fin.hex(), "records": records}))


if __name__ == "__main__":
    main()
