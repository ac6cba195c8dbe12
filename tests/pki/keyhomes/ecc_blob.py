#!/usr/bin/python3
"""Writes the card-module ECC public key blob (BCRYPT_ECCKEY_BLOB: magic, coordinate size, X, Y) of
a PEM private key from the key's public numbers, and the X9.62 uncompressed point the library
encodes for the same key.

usage: ecc_blob.py KEY.pem sig|kex
prints: blob<TAB>hex and point<TAB>hex
"""
import struct
import sys

from cryptography.hazmat.primitives import serialization

SIZES = {"secp256r1": (b"1", 32), "secp384r1": (b"3", 48), "secp521r1": (b"5", 66)}


def main():
    path, use = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    pub = key.public_key()
    digit, size = SIZES[pub.curve.name]
    magic = b"EC" + (b"S" if use == "sig" else b"K") + digit
    nums = pub.public_numbers()
    blob = magic + struct.pack("<I", size) + nums.x.to_bytes(size, "big") + nums.y.to_bytes(size, "big")
    point = pub.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    print("blob\t" + blob.hex())
    print("point\t" + point.hex())


if __name__ == "__main__":
    main()
