#!/usr/bin/python3
"""Random texts for the converter's differential tests, written by codecs that are not ours.

Usage:
  convert_oracle.py pages SEED LENGTH [PAGE]
      one line per single-byte code page whose published source is a Python codec or an iconv,
      Perl Encode or ICU converter: "page tool utf8hex utf16lehex pagehex", a random text of the
      characters the page maps one-to-one, encoded by that same codec
  convert_oracle.py utf SEED LENGTH
      one line "utf8hex utf16lehex utf16behex utf32lehex utf32behex" of a random text over the
      whole of Unicode (supplementary planes included, surrogates excluded), encoded by Python
"""

import importlib.util
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "gen", "codepages.py"))


def load_generator():
    spec = importlib.util.spec_from_file_location("codepages", GEN)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def one_to_one_units(gen, page, mapping):
    seen = {}
    for b, u in mapping.items():
        seen.setdefault(u, []).append(b)
    units = [u for u, bs in seen.items() if len(bs) == 1]
    if page in gen.EURO_AT_0X80:
        units = [u for u in units if u != 0x80]  # byte 0x80 reads as the euro sign here
    return sorted(units)


PERL_ENCODE = 'use Encode; binmode STDIN; binmode STDOUT; local $/; print encode($ARGV[0], decode("UTF-8", <STDIN>))'
ENCODERS = {
    "iconv": lambda name: ["iconv", "-f", "UTF-8", "-t", name],
    "perl": lambda name: ["perl", "-e", PERL_ENCODE, name],
    "icu": lambda name: ["uconv", "-f", "UTF-8", "-t", name],
}


def encode(kind, name, text):
    if kind == "py":
        return text.encode(name)
    r = subprocess.run(ENCODERS[kind](name), input=text.encode("utf-8"), capture_output=True, check=True)
    return r.stdout


def pages(seed, length, only=None):
    gen = load_generator()
    rng = random.Random(seed)
    for page, source in sorted(gen.SOURCES.items()):
        if only is not None and page != only:
            continue
        kind, name = source.split(":", 1)
        if kind not in ("py",) + tuple(ENCODERS):
            continue
        try:
            mapping = gen.source_mapping(page)
        except gen.MissingSource:
            continue
        if kind != "py" and not shutil.which(ENCODERS[kind]("")[0]):
            continue
        chars = [chr(u) for u in one_to_one_units(gen, page, mapping)]
        text = "".join(rng.choice(chars) for _ in range(length))
        print(page, kind, text.encode("utf-8").hex(), text.encode("utf-16-le").hex(), encode(kind, name, text).hex())


def utf(seed, length):
    rng = random.Random(seed)
    chars = []
    while len(chars) < length:
        r = rng.random()
        cp = rng.randrange(0x80) if r < 0.3 else rng.randrange(0x800) if r < 0.5 else \
            rng.randrange(0x10000) if r < 0.8 else rng.randrange(0x10000, 0x110000)
        if cp != 0 and not 0xD800 <= cp <= 0xDFFF:
            chars.append(chr(cp))
    text = "".join(chars)
    print(" ".join(text.encode(e).hex() for e in ("utf-8", "utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be")))


if __name__ == "__main__":
    {"pages": pages, "utf": utf}[sys.argv[1]](*(int(a) for a in sys.argv[2:]))
