#!/usr/bin/env python3
"""What Python's codecs and iconv make of charset names.

Reads names, one a line, on stdin. For each writes one line: the name, then "python" when
codecs.lookup knows it (followed by the 256 UTF-16 units that the single bytes 00-FF decode to, in
hex, "-" for a byte that does not decode alone), "iconv" when only `iconv -l` lists it, or "none".
"""
import codecs
import re
import subprocess
import sys

try:
    listing = subprocess.run(["iconv", "-l"], capture_output=True, text=True).stdout
except OSError:
    listing = ""
iconv_names = {tok.rstrip("/").lower() for tok in re.split(r"[\s,]+", listing) if tok}

for line in sys.stdin:
    name = line.strip()
    if not name:
        continue
    try:
        codec = codecs.lookup(name)
    except LookupError:
        print(name, "iconv" if name.lower() in iconv_names else "none")
        continue
    units = []
    for b in range(256):
        try:
            text = codec.decode(bytes([b]))[0]
            units.append(f"{ord(text):04x}" if len(text) == 1 and ord(text) < 0x10000 else "-")
        except (UnicodeDecodeError, ValueError):
            units.append("-")
    print(name, "python", " ".join(units))
