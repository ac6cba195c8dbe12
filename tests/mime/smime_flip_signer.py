#!/usr/bin/python3
"""Flips one bit of one signer's signature in an S/MIME message of the openssl tool (the signature
part of a multipart/signed, or the body of an opaque application/pkcs7-mime), found with asn1crypto
and changed in place, so that every other byte of the message stays as it was.

Usage: smime_flip_signer.py IN OUT INDEX   (INDEX: the signer, from 0, in message order)"""
import base64
import re
import sys

from asn1crypto import cms

src, dst, index = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(src, "rb").read()
# The header of the CMS entity, its blank line, then its Base64 lines.
m = re.search(rb"Content-Type: application/(?:x-)?pkcs7-(?:signature|mime)[^\n]*\n(?:[^\n]+\n)*?\r?\n"
              rb"((?:[A-Za-z0-9+/=]+\r?\n)+)", text)
block = m.group(1)
der = bytearray(base64.b64decode(block))
signature = cms.ContentInfo.load(bytes(der))["content"]["signer_infos"][index]["signature"].native
at = bytes(der).find(signature)
assert at > 0 and bytes(der).find(signature, at + 1) < 0
der[at + 10] ^= 0x01
eol = b"\r\n" if block.endswith(b"\r\n") else b"\n"
encoded = base64.b64encode(bytes(der))
lines = eol.join(encoded[i:i + 64] for i in range(0, len(encoded), 64)) + eol
with open(dst, "wb") as f:
    f.write(text[:m.start(1)] + lines + text[m.end(1):])
