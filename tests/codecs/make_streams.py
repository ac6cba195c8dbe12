#!/usr/bin/python3
"""Writes the inflate test corpus: deterministic inputs and their compressed forms as made by
Python's zlib at every level and strategy, raw and with the zlib wrapper.

usage: make_streams.py OUTDIR
Each input is OUTDIR/NAME.in; each stream OUTDIR/NAME.FRAMING.lLEVEL.sSTRATEGY.wWBITS.z, where
FRAMING is raw or zlib.
"""
import os
import random
import sys
import zlib

WORDS = ("ticket venue mail reservation seat show date price category customer paid the of and to "
         "a in is for on with as by at from spectacle billet salle").split()


def inputs():
    rnd = random.Random(1951)
    text = " ".join(rnd.choice(WORDS) for _ in range(40000)).encode()
    binary = bytes(rnd.getrandbits(8) for _ in range(70000))
    runs = b"".join(bytes([rnd.getrandbits(8)]) * rnd.randint(1, 700) for _ in range(600))
    # Text, noise and repeats that reach back close to the 32 KB limit, so matches cross the
    # window's wrap point many times.
    parts = []
    for i in range(40):
        parts.append(text[i * 3000:i * 3000 + rnd.randint(500, 9000)])
        parts.append(binary[i * 1500:i * 1500 + rnd.randint(10, 3000)])
        blob = b"".join(parts)
        if len(blob) > 33000:
            start = len(blob) - rnd.randint(20000, 32768)
            parts.append(blob[start:start + rnd.randint(3, 600)])
    mixed = b"".join(parts)
    return {"empty": b"", "byte": b"A", "text": text, "binary": binary, "runs": runs, "mixed": mixed}


STRATEGIES = {
    "default": zlib.Z_DEFAULT_STRATEGY,
    "filtered": zlib.Z_FILTERED,
    "huffman": zlib.Z_HUFFMAN_ONLY,
    "rle": zlib.Z_RLE,
    "fixed": zlib.Z_FIXED,
}


def compress(data, level, strategy, wbits):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 9 if level == 9 else 8, strategy)
    return c.compress(data) + c.flush()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in inputs().items():
        with open(os.path.join(out, name + ".in"), "wb") as f:
            f.write(data)
        combos = [(level, "default", 15) for level in range(10)]
        combos += [(level, s, 15) for s in STRATEGIES if s != "default" for level in (1, 6, 9)]
        combos += [(6, "default", 9), (9, "default", 12)]  # smaller windows are valid streams too
        for level, strategy, wbits in combos:
            for framing, sign in (("raw", -1), ("zlib", 1)):
                z = compress(data, level, STRATEGIES[strategy], sign * wbits)
                fname = "%s.%s.l%d.s%s.w%d.z" % (name, framing, level, strategy, wbits)
                with open(os.path.join(out, fname), "wb") as f:
                    f.write(z)


if __name__ == "__main__":
    main()
