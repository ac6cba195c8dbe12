#!/usr/bin/python3
"""Prints, for every x509/PKITS_data/smime/NAME.eml of python3-cryptography-vectors (or the NAMEs
given), NAME, a tab, and the signed part's decoded payload as Python's email reads it, with
backslash, CR and LF written as \\\\, \\r and \\n.

Usage: pkits_payloads.py [NAME...]"""
import email
import os
import sys

import cryptography_vectors

SMIME = os.path.join(os.path.dirname(cryptography_vectors.__file__), "x509", "PKITS_data", "smime")
names = sys.argv[1:] or sorted(f[:-4] for f in os.listdir(SMIME) if f.endswith(".eml"))
for name in names:
    with open(os.path.join(SMIME, name + ".eml"), "rb") as f:
        msg = email.message_from_binary_file(f)
    payload = msg.get_payload()[0].get_payload(decode=True).decode("latin-1")
    print("%s\t%s" % (name, payload.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")))
