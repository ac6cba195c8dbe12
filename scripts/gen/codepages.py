#!/usr/bin/python3
"""Builds the code-page tables of sdk/codecs/codepage_data_sbcs.cpp (single-byte pages) and
sdk/codecs/codepage_data_dbcs.cpp (double-byte pages).

Every table is read from a published mapping that this machine carries, never typed in by hand:
  py:NAME       Python's own codec (its cp*, iso8859_* and mac_* codecs are generated from the
                vendors' published mapping files)
  iconv:NAME    glibc's iconv converter NAME
  charmap:NAME  glibc's charmap file /usr/share/i18n/charmaps/NAME.gz (single-byte lines only)
  perl:NAME     Perl's Encode converter NAME (the Mac scripts glibc lacks)
  icu:NAME      ICU's converter NAME through uconv
  latin9ebcdic:NAME  glibc's iconv converter NAME (an EBCDIC Latin-1 layout) with the eight ISO 8859-1
                characters that ISO 8859-15 replaces swapped for their replacements: IBM 924 is IBM
                1047's layout with ISO 8859-15's repertoire, and no codec here carries 924 itself
The double-byte pages and their sources are in dbcs.py beside this file.

Usage:
  codepages.py generate         write both C++ sources
  codepages.py check            exit 0 when the committed files are what generate writes, 1 when not,
                                77 when a source is missing on this machine
  codepages.py dump             print each single-byte page's source mapping as "page byte unit" lines (hex);
                                a page whose source is missing prints "page missing reason"
  codepages.py dbcs PAGE [CODEC]
                                print what a double-byte page's source (or CODEC, e.g. py:gbk) reads
                                and writes: "d code unit" for every single byte and pair read as one
                                BMP character, "m code" for one read as more, "e unit bytes" for every
                                BMP unit written as one or two bytes (hex); for 10001 the source is
                                Mac Japanese
  codepages.py encode PAGE HEX  print the UTF-8 text HEX as the double-byte page's source writes it (hex)
"""

import base64
import bz2
import ctypes
import ctypes.util
import gzip
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbcs  # noqa: E402
from dbcs import MissingSource  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OUTPUT = os.path.join(ROOT, "sdk", "codecs", "codepage_data_sbcs.cpp")
OUTPUT_DBCS = os.path.join(ROOT, "sdk", "codecs", "codepage_data_dbcs.cpp")
PACKED_MAGIC = 0xB394A7E1

# Where each code page's mapping comes from.
SOURCES = {
    37: "py:cp037", 437: "py:cp437", 500: "py:cp500",
    708: "iconv:ASMO-708",  # ASMO 708 is registered as ISO 8859-6
    720: "py:cp720", 737: "py:cp737", 775: "py:cp775", 850: "py:cp850", 852: "py:cp852",
    855: "py:cp855", 857: "py:cp857", 858: "py:cp858", 860: "py:cp860", 861: "py:cp861",
    862: "py:cp862", 863: "py:cp863", 864: "py:cp864", 865: "py:cp865", 866: "py:cp866",
    869: "py:cp869", 870: "iconv:IBM870", 874: "py:cp874", 875: "py:cp875", 1026: "py:cp1026",
    1047: "iconv:IBM1047", 1140: "py:cp1140", 1141: "iconv:IBM1141", 1142: "iconv:IBM1142",
    1143: "iconv:IBM1143", 1144: "iconv:IBM1144", 1145: "iconv:IBM1145", 1146: "iconv:IBM1146",
    1147: "iconv:IBM1147", 1148: "iconv:IBM1148", 1149: "iconv:IBM1149",
    1250: "py:cp1250", 1251: "py:cp1251", 1252: "py:cp1252", 1253: "py:cp1253", 1254: "py:cp1254",
    1255: "py:cp1255", 1256: "py:cp1256", 1257: "py:cp1257", 1258: "py:cp1258",
    10000: "py:mac_roman", 10004: "py:mac_arabic", 10005: "perl:MacHebrew", 10006: "py:mac_greek",
    10007: "py:mac_cyrillic", 10010: "py:mac_romanian", 10017: "iconv:MAC-UK", 10021: "perl:MacThai",
    10029: "py:mac_latin2", 10079: "py:mac_iceland", 10081: "py:mac_turkish", 10082: "py:mac_croatian",
    20105: "charmap:ISO_646.IRV",  # IA5 IRV is ISO 646 IRV:1983
    20106: "iconv:ISO646-DE", 20107: "iconv:ISO646-SE", 20108: "iconv:ISO646-NO",
    20261: "iconv:T.61-8BIT", 20269: "iconv:ISO_6937",  # single bytes only: no diacritic pairs
    20273: "py:cp273", 20277: "iconv:IBM277", 20278: "iconv:IBM278", 20280: "iconv:IBM280",
    20284: "iconv:IBM284", 20285: "iconv:IBM285", 20290: "iconv:IBM290", 20297: "iconv:IBM297",
    20420: "iconv:IBM420", 20423: "iconv:IBM423", 20424: "py:cp424", 20838: "icu:ibm-838",
    20866: "py:koi8_r", 20871: "iconv:IBM871", 20880: "iconv:IBM880", 20905: "iconv:IBM905",
    21025: "iconv:IBM1025", 21866: "py:koi8_u",
    28591: "py:cp1252",  # deliberately the Windows-1252 table: 0x80-0x9F carry its characters
    28592: "py:iso8859_2", 28593: "py:iso8859_3", 28594: "py:iso8859_4", 28595: "py:iso8859_5",
    28596: "py:iso8859_6", 28597: "py:iso8859_7", 28598: "py:iso8859_8", 28599: "py:iso8859_9",
    28603: "py:iso8859_13", 28605: "py:iso8859_15", 38598: "py:iso8859_8",
    20924: "latin9ebcdic:IBM1047",  # IBM 924 is IBM 1047's layout with the ISO 8859-15 characters
}

# These ISO pages also take the euro sign at 0x80.
EURO_AT_0X80 = (28592, 28593, 28594, 28595, 28596, 28598, 28599)

# us-ascii: ASCII itself, U+00A0 written as a space, nothing above 0x7F.
ASCII_BLOB = "x" + base64.b64encode(b"au\x20\xa0\x00\x00\x00\x00").decode()


def unit_of(text):
    """The UTF-16 unit of a one-character BMP text, else None."""
    if len(text) != 1 or ord(text) > 0xFFFF:
        return None
    return ord(text)


def read_python(name):
    import codecs
    try:
        codecs.lookup(name)
    except LookupError:
        raise MissingSource("python has no codec " + name)
    out = {}
    for b in range(1, 256):
        try:
            u = unit_of(bytes([b]).decode(name))
        except UnicodeDecodeError:
            continue
        if u is not None:
            out[b] = u
    return out


def read_iconv(name):
    convert = dbcs.iconv_converter("UTF-16LE", name)
    out = {}
    for b in range(1, 256):
        unit = convert(bytes([b]))
        if unit is not None and len(unit) == 2:
            out[b] = struct.unpack("<H", unit)[0]
    return out


def read_charmap(name):
    path = "/usr/share/i18n/charmaps/%s.gz" % name
    if not os.path.exists(path):
        raise MissingSource("no charmap " + path)
    out = {}
    inside = False
    with gzip.open(path, "rt", encoding="ascii", errors="replace") as f:
        for line in f:
            words = line.split()
            if words[:1] == ["CHARMAP"]:
                inside = True
            elif words[:2] == ["END", "CHARMAP"]:
                break
            elif inside and len(words) >= 2 and words[0].startswith("<U") and len(words[1]) == 4:
                u, b = int(words[0][2:-1], 16), int(words[1][2:], 16)
                if b and u <= 0xFFFF and words[1].startswith("/x"):
                    out.setdefault(b, u)
    return out


PERL_DUMP = r'''
use Encode;
my $enc = find_encoding($ARGV[0]) or exit 3;
for my $b (1..255) {
    my $s = chr($b);
    my $u = eval { $enc->decode($s, Encode::FB_CROAK) };
    printf("%02x %04x\n", $b, ord($u)) if defined $u && length($u) == 1 && ord($u) <= 0xFFFF;
}
'''


def read_perl(name):
    try:
        r = subprocess.run(["perl", "-e", PERL_DUMP, name], capture_output=True, text=True)
    except FileNotFoundError:
        raise MissingSource("perl is not installed")
    if r.returncode != 0:
        raise MissingSource("perl Encode has no converter " + name)
    return {int(b, 16): int(u, 16) for b, u in (line.split() for line in r.stdout.splitlines())}


def read_icu(name):
    out = {}
    for b in range(1, 256):
        try:
            r = subprocess.run(["uconv", "--callback", "stop", "-f", name, "-t", "UTF-16LE"],
                               input=bytes([b]), capture_output=True)
        except FileNotFoundError:
            raise MissingSource("uconv (ICU) is not installed")
        if r.returncode == 0 and len(r.stdout) == 2:
            out[b] = struct.unpack("<H", r.stdout)[0]
        elif b == 0x41 and r.returncode != 0:
            raise MissingSource("ICU has no converter " + name)
    return out


def read_latin9_ebcdic(name):
    """An EBCDIC Latin-1 layout with each ISO 8859-1 character that ISO 8859-15 replaces swapped for
    its replacement."""
    latin9 = {ord(bytes([b]).decode("iso8859_1")): ord(bytes([b]).decode("iso8859_15")) for b in range(0xA0, 0x100)}
    return {b: latin9.get(u, u) for b, u in read_iconv(name).items()}


READERS = {"py": read_python, "iconv": read_iconv, "charmap": read_charmap, "perl": read_perl, "icu": read_icu,
           "latin9ebcdic": read_latin9_ebcdic}


def source_mapping(page):
    kind, name = SOURCES[page].split(":", 1)
    return READERS[kind](name)


def table_records(page, mapping):
    """(ascii identity, [(byte, unit)]) in load order."""
    ascii_identity = all(mapping.get(b) == b for b in range(1, 0x80))
    records = [(b, u) for b, u in sorted(mapping.items()) if not (ascii_identity and b < 0x80)]
    if page in EURO_AT_0X80:
        records.append((0x80, 0x20AC))  # a later record for a byte wins in the to-Unicode direction
    return ascii_identity, records


def unpacked_table(ascii_identity, records):
    out = bytearray(b"a" if ascii_identity else b"x")
    out += b"u"
    prev_b, prev_u = 0, 0
    for b, u in records:
        step = (b - prev_b) % 256
        assert step != 0, "two consecutive records for one byte"
        out += struct.pack("<BH", step, (u - prev_u) % 65536)
        prev_b, prev_u = b, u
    out += b"\x00"      # end of the single-byte section
    out += b"\x00\x00"  # an empty double-byte section
    return bytes(out)


def double_byte_blobs():
    """(page, comment, blob) of each double-byte page, and of 10001's delta onto 932."""
    out, base = [], None
    for page, source in sorted(dbcs.SOURCES.items()):
        decoded, _, encoded = dbcs.read_codec(source)
        table, records = dbcs.full_table(decoded, encoded)
        out.append((page, source, packed_blob(table)))
        if page == dbcs.MAC_BASE:
            base = (records, decoded)
    delta = dbcs.mac_japanese_delta(base[0], base[1], dbcs.read_codec(dbcs.MAC_JAPANESE))
    dbcs.invert(dbcs.apply_delta(base[0], delta))
    out.append((10001, "%d plus a delta toward %s" % (dbcs.MAC_BASE, dbcs.MAC_JAPANESE),
                packed_blob(dbcs.unpacked_delta(delta))))
    return sorted(out)


def packed_blob(table):
    packed = struct.pack("<II", PACKED_MAGIC, len(table)) + bz2.compress(table, 9)
    return "c" + base64.b64encode(packed).decode()


def blob_for(page):
    return packed_blob(unpacked_table(*table_records(page, source_mapping(page))))


def render_blobs(array, count, entries):
    """A C++ source defining the blob array and its count; entries are (page, comment, blob)."""
    lines = [
        "// Generated by scripts/gen/codepages.py from the published mappings named there; do not edit.",
        '#include "sdk/codecs/codepage_blobs.h"',
        "",
        "namespace sarvik {",
        "",
        "const CodePageBlob %s[] = {" % array,
    ]
    for page, comment, blob in entries:
        lines.append("    {%d, // %s" % (page, comment))
        for i in range(0, len(blob), 100):
            lines.append('     "%s"' % blob[i:i + 100])
        lines[-1] += "},"
    lines += [
        "};",
        "",
        "const unsigned %s = sizeof(%s) / sizeof(%s[0]);" % (count, array, array),
        "",
        "} // namespace sarvik",
        "",
    ]
    return "\n".join(lines)


def render_source():
    entries = [(page, "fixed us-ascii table", ASCII_BLOB) if page == 20127 else (page, SOURCES[page], blob_for(page))
               for page in sorted(list(SOURCES) + [20127])]
    return render_blobs("kSingleByteBlobs", "kSingleByteBlobCount", entries)


def render_dbcs_source():
    return render_blobs("kDoubleByteBlobs", "kDoubleByteBlobCount", double_byte_blobs())


OUTPUTS = ((OUTPUT, render_source), (OUTPUT_DBCS, render_dbcs_source))


def main(argv):
    cmd = argv[1] if len(argv) > 1 else "generate"
    try:
        if cmd == "generate":
            rendered = [(path, render()) for path, render in OUTPUTS]
            for path, text in rendered:
                with open(path, "w") as f:
                    f.write(text)
            return 0
        if cmd == "check":
            stale = []
            for path, render in OUTPUTS:
                with open(path) as f:
                    if f.read() != render():
                        stale.append(path)
            for path in stale:
                print("%s is stale: run %s generate" % (path, argv[0]))
            if not stale:
                print("code-page tables are current")
            return 1 if stale else 0
    except MissingSource as e:
        print("cannot regenerate: " + str(e))
        return 77
    if cmd == "dump":
        for page in sorted(SOURCES):
            try:
                mapping = source_mapping(page)
            except MissingSource as e:
                print("%d missing %s" % (page, e))
                continue
            for b, u in sorted(mapping.items()):
                print("%d %02x %04x" % (page, b, u))
        return 0
    if cmd == "dbcs" and len(argv) in (3, 4):
        page = int(argv[2])
        source = argv[3] if len(argv) == 4 else dbcs.MAC_JAPANESE if page == 10001 else dbcs.SOURCES[page]
        try:
            decoded, multi, encoded = dbcs.read_codec(source)
        except MissingSource as e:
            print("missing " + str(e))
            return 77
        lines = ["d %x %x" % cu for cu in sorted(decoded.items())] + ["m %x" % c for c in sorted(multi)]
        lines += ["e %x %s" % (u, b.hex()) for u, b in sorted(encoded.items())]
        print("\n".join(lines))
        return 0
    if cmd == "encode" and len(argv) == 4:
        page = int(argv[2])
        data = dbcs.encode_text(dbcs.MAC_JAPANESE if page == 10001 else dbcs.SOURCES[page],
                                bytes.fromhex(argv[3]).decode("utf-8"))
        print("-" if data is None else data.hex())
        return 0 if data is not None else 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
