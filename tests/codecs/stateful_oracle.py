#!/usr/bin/python3
"""Texts for the tests of the stateful converters and the double-byte tables, written by Python's
codecs and glibc's iconv (never by our code).

Usage:
  stateful_oracle.py utf7 SEED COUNT
      COUNT lines "utf16lehex pyutf7hex": random texts (ASCII with the UTF-7 specials, BMP and
      supplementary characters) and Python's UTF-7 encoding of each
  stateful_oracle.py utf7decode FILE
      for each line of hex UTF-7 in FILE, the UTF-16LE hex of Python's decoding ("-" when it refuses)
  stateful_oracle.py iso2022 CODEC SEED COUNT
      COUNT lines "utf8hex pyhex iconvhex" of random texts over ASCII, line ends and the double-byte
      characters CODEC (iso2022_jp or iso2022_kr) can carry (less the six JIS positions Windows
      reads otherwise), encoded by Python and by iconv
  stateful_oracle.py kana
      one line "byte next sjishex consumed" per half-width katakana byte alone and before each voicing
      mark: the Shift_JIS of the NFKC form (the lone marks as the spacing U+309B and U+309C)
  stateful_oracle.py dbcs CODEC ICONVNAME
      three lines: every double-byte sequence the Python codec decodes to one character, the UTF-16LE
      of those characters, and iconv's encoding of that text
"""

import random
import subprocess
import sys
import unicodedata


def random_text(rng, length, pool):
    return "".join(rng.choice(pool) for _ in range(length))


def utf7(seed, count):
    rng = random.Random(seed)
    ascii_pool = [chr(c) for c in range(0x20, 0x7F)] + ["\r", "\n", "\t", "+", "-", "+-", "~", "\\"]
    for _ in range(count):
        parts = []
        for _ in range(rng.randrange(1, 30)):
            r = rng.random()
            if r < 0.5:
                parts.append(rng.choice(ascii_pool))
            elif r < 0.8:
                cp = rng.randrange(0x80, 0x10000)
                parts.append(chr(cp) if not 0xD800 <= cp <= 0xDFFF else "x")
            else:
                parts.append(chr(rng.randrange(0x10000, 0x110000)))
        text = "".join(parts)
        print(text.encode("utf-16-le").hex(), text.encode("utf-7").hex())


def utf7decode(path):
    for line in open(path):
        try:
            print(bytes.fromhex(line.strip()).decode("utf-7").encode("utf-16-le").hex())
        except UnicodeDecodeError:
            print("-")


# JIS X 0208 positions that code page 932 (and so Windows' ISO-2022-JP) reads as other characters
# than the JIS mapping that Python and iconv follow: WAVE DASH, DOUBLE VERTICAL LINE, MINUS SIGN,
# CENT, POUND and NOT SIGN.
JIS_VS_WINDOWS = set("\u301c\u2016\u2212\u00a2\u00a3\u00ac")


def double_byte_chars(codec, euc):
    """The characters of the 94x94 set of an ISO-2022 codec, found through its EUC form."""
    chars = []
    for a in range(0xA1, 0xFF):
        for b in range(0xA1, 0xFF):
            try:
                ch = bytes([a, b]).decode(euc)
                ch.encode(codec)
            except (UnicodeDecodeError, UnicodeEncodeError):
                continue
            if len(ch) == 1 and ch not in JIS_VS_WINDOWS:
                chars.append(ch)
    return chars


def iso2022(codec, seed, count):
    rng = random.Random(seed)
    wide = double_byte_chars(codec, "euc_jp" if codec == "iso2022_jp" else "euc_kr")
    iconv_name = "ISO-2022-JP" if codec == "iso2022_jp" else "ISO-2022-KR"
    ascii_pool = [chr(c) for c in range(0x20, 0x7F)] + ["\n", "\r\n"]
    for _ in range(count):
        text = "".join(rng.choice(wide) if rng.random() < 0.6 else rng.choice(ascii_pool)
                       for _ in range(rng.randrange(1, 40)))
        r = subprocess.run(["iconv", "-f", "UTF-8", "-t", iconv_name], input=text.encode(), capture_output=True)
        print(text.encode().hex(), text.encode(codec).hex(), r.stdout.hex() if r.returncode == 0 else "-")


def kana():
    for b in range(0xA1, 0xE0):
        alone = unicodedata.normalize("NFKC", bytes([b]).decode("cp932"))
        alone = {"\u3099": "\u309b", "\u309a": "\u309c"}.get(alone, alone)
        print("%02x - %s 0" % (b, alone.encode("cp932").hex()))
        for mark in (0xDE, 0xDF):
            both = unicodedata.normalize("NFKC", bytes([b, mark]).decode("cp932"))
            try:
                composed = len(both) == 1 and both.encode("cp932")
            except UnicodeEncodeError:
                composed = None
            if composed:
                print("%02x %02x %s 1" % (b, mark, composed.hex()))
            else:
                print("%02x %02x %s 0" % (b, mark, alone.encode("cp932").hex()))


def dbcs(codec, iconv_name):
    seqs, text = bytearray(), []
    for lead in range(0x81, 0xFF):
        for trail in range(0x40, 0xFF):
            try:
                ch = bytes([lead, trail]).decode(codec)
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                seqs += bytes([lead, trail])
                text.append(ch)
    text = "".join(text)
    r = subprocess.run(["iconv", "-f", "UTF-8", "-t", iconv_name], input=text.encode(), capture_output=True, check=True)
    print(seqs.hex())
    print(text.encode("utf-16-le").hex())
    print(r.stdout.hex())


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "utf7":
        utf7(int(args[0]), int(args[1]))
    elif cmd == "utf7decode":
        utf7decode(args[0])
    elif cmd == "iso2022":
        iso2022(args[0], int(args[1]), int(args[2]))
    elif cmd == "kana":
        kana()
    elif cmd == "dbcs":
        dbcs(args[0], args[1])
