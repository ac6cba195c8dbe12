#!/usr/bin/python3
"""Splits the PKITS S/MIME messages of python3-cryptography-vectors into what a detached CMS
verification takes, and gives openssl's verdict on each signature alone.

Usage: pkits_smime.py OUTDIR [NAME...]

For every x509/PKITS_data/smime/NAME.eml (all of them when no NAME is given) it writes
OUTDIR/NAME.p7s (the DER signature) and OUTDIR/NAME.txt (the signed first part, as its bytes stand
between the boundaries, with CRLF line ends), and prints NAME, a tab, and "pass" or "fail": the
verdict of `openssl smime -verify -noverify` (signatures only, no chain)."""
import email
import os
import re
import subprocess
import sys

import cryptography_vectors

SMIME = os.path.join(os.path.dirname(cryptography_vectors.__file__), "x509", "PKITS_data", "smime")
out = sys.argv[1]
names = sys.argv[2:] or sorted(f[:-4] for f in os.listdir(SMIME) if f.endswith(".eml"))
os.makedirs(out, exist_ok=True)

for name in names:
    raw = open(os.path.join(SMIME, name + ".eml"), "rb").read()
    msg = email.message_from_bytes(raw)
    boundary = msg.get_boundary().encode()
    signature = msg.get_payload()[1].get_payload(decode=True)
    # The signed part: what stands between the first delimiter line and the CRLF before the next.
    lines = re.split(rb"\r?\n", raw)
    delim = b"--" + boundary
    first = lines.index(delim)
    second = lines.index(delim, first + 1)
    content = b"\r\n".join(lines[first + 1:second])
    with open(os.path.join(out, name + ".p7s"), "wb") as f:
        f.write(signature)
    with open(os.path.join(out, name + ".txt"), "wb") as f:
        f.write(content)
    done = subprocess.run(["openssl", "smime", "-verify", "-noverify", "-in", os.path.join(SMIME, name + ".eml"),
                           "-out", os.devnull], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    print("%s\t%s" % (name, "pass" if done.returncode == 0 else "fail"))
