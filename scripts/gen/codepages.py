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

Usage:
  codepages.py generate         write both C++ sources
  codepages.py check            exit 0 when the committed files are what generate writes, 1 when not,
                                77 when a source is missing on this machine
  codepages.py dump             print each single-byte page's source mapping as "page byte unit" lines (hex);
                                a page whose source is missing prints "page missing reason"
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
}

# Double-byte pages: the mapping is Python's codec (generated from Microsoft's published CP932 and
# CP949 mapping files); where several sequences carry one character, the one glibc's iconv writes
# is the one the from-Unicode direction keeps (for 932 the IBM extension rows FA-FC over their
# NEC-selected copies in rows ED-EE, as Windows does). The Windows best-fit entries (U+00A5 to
# 0x5C and the like) are in neither source, so the tables have none.
DOUBLE_BYTE_SOURCES = {932: "py:cp932+iconv:CP932", 949: "py:cp949+iconv:CP949"}

# No source on this machine carries IBM 924 (EBCDIC Latin-9): the page stays without a table.
UNAVAILABLE = {20924: "no local source has IBM 924"}

# These ISO pages also take the euro sign at 0x80.
EURO_AT_0X80 = (28592, 28593, 28594, 28595, 28596, 28598, 28599)

# us-ascii: ASCII itself, U+00A0 written as a space, nothing above 0x7F.
ASCII_BLOB = "x" + base64.b64encode(b"au\x20\xa0\x00\x00\x00\x00").decode()


class MissingSource(Exception):
    pass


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


def iconv_converter(tocode, fromcode):
    """A function that converts one piece of text with glibc's iconv (None when it cannot)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.iconv_open.restype = ctypes.c_void_p
    libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.iconv.restype = ctypes.c_size_t
    libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
    cd = libc.iconv_open(tocode.encode(), fromcode.encode())
    if cd is None or cd == ctypes.c_void_p(-1).value:
        raise MissingSource("iconv cannot convert %s to %s" % (fromcode, tocode))

    def convert(data):
        libc.iconv(cd, None, None, None, None)
        inbuf = ctypes.create_string_buffer(data, len(data))
        outbuf = ctypes.create_string_buffer(16)
        inp, inleft = ctypes.c_char_p(ctypes.addressof(inbuf)), ctypes.c_size_t(len(data))
        outp, outleft = ctypes.c_char_p(ctypes.addressof(outbuf)), ctypes.c_size_t(16)
        r = libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp), ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value or inleft.value != 0:
            return None
        return outbuf.raw[:16 - outleft.value]
    return convert


def read_iconv(name):
    convert = iconv_converter("UTF-16LE", name)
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


def iconv_encoder(name):
    """A function from a character to its bytes in iconv's converter NAME (None when unmapped)."""
    convert = iconv_converter(name, "UTF-16LE")
    return lambda ch: convert(ch.encode("utf-16-le"))


def read_python_dbcs(name, preferred_by):
    """(single bytes {byte: unit}, pairs {sequence: unit}, preferred {unit: bytes}) of a codec."""
    import codecs
    try:
        codecs.lookup(name)
    except LookupError:
        raise MissingSource("python has no codec " + name)
    singles = read_python(name)
    pairs = {}
    for lead in range(0x81, 0xFF):
        if lead in singles:
            continue
        for trail in range(0x40, 0xFF):
            try:
                u = unit_of(bytes([lead, trail]).decode(name))
            except UnicodeDecodeError:
                continue
            if u is not None:
                pairs[lead << 8 | trail] = u
    preferred = {}
    for u in set(singles.values()) | set(pairs.values()):
        written = preferred_by(chr(u))
        if written:
            preferred[u] = written
    return singles, pairs, preferred


READERS = {"py": read_python, "iconv": read_iconv, "charmap": read_charmap, "perl": read_perl, "icu": read_icu}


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


def double_byte_table(singles, pairs, preferred):
    """The unpacked table of a double-byte page. The from-Unicode direction keeps the first entry
    of a unit, so the sequence the codec itself writes for a unit comes first; the sequence steps
    wrap modulo 65536, which lets the records leave ascending order."""
    ascii_identity = all(singles.get(b) == b for b in range(1, 0x80))
    records = [(b, u) for b, u in sorted(singles.items()) if not (ascii_identity and b < 0x80)]
    out = bytearray(unpacked_table(ascii_identity, records)[:-2])  # without the empty pair section
    first = [(q, u) for q, u in sorted(pairs.items()) if preferred.get(u) == bytes([q >> 8, q & 0xFF])]
    rest = [(q, u) for q, u in sorted(pairs.items()) if preferred.get(u) != bytes([q >> 8, q & 0xFF])]
    prev_q, prev_u = 0, 0
    for q, u in first + rest:
        step = (q - prev_q) % 65536
        assert step != 0
        out += struct.pack("<HH", step, (u - prev_u) % 65536)
        prev_q, prev_u = q, u
    out += b"\x00\x00"
    return bytes(out)


def double_byte_blob(page):
    mapping, preference = DOUBLE_BYTE_SOURCES[page].split("+")
    assert mapping.startswith("py:") and preference.startswith("iconv:")
    singles, pairs, preferred = read_python_dbcs(mapping[3:], iconv_encoder(preference[6:]))
    return packed_blob(double_byte_table(singles, pairs, preferred))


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
    entries = [(page, DOUBLE_BYTE_SOURCES[page], double_byte_blob(page)) for page in sorted(DOUBLE_BYTE_SOURCES)]
    return render_blobs("kDoubleByteBlobs", "kDoubleByteBlobCount", entries)


OUTPUTS = ((OUTPUT, render_source), (OUTPUT_DBCS, render_dbcs_source))


def main(argv):
    cmd = argv[1] if len(argv) > 1 else "generate"
    try:
        if cmd == "generate":
            for path, render in OUTPUTS:
                with open(path, "w") as f:
                    f.write(render())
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
        for page, why in UNAVAILABLE.items():
            print("%d missing %s" % (page, why))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
