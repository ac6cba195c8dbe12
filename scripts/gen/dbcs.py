"""The double-byte code pages of scripts/gen/codepages.py: how a codec is read over its whole byte
space and the whole BMP, how a table's records are ordered so that the loader rebuilds exactly that
codec, and the delta that turns the 932 table into Mac Japanese (10001).

A codec is read as three things:
  decoded  {code: unit}  every single byte and every two-byte sequence (first byte one that does not
                         decode alone) that reads as one BMP character; a pair is lead << 8 | trail
  multi    {code}        codes that read as something a one-unit table cannot hold (several
                         characters, or one beyond the BMP)
  encoded  {unit: bytes} every BMP unit the codec writes as one or two bytes (one-way best-fit
                         mappings included)
"""

import ctypes
import ctypes.util
import struct
import subprocess

# Each page's mapping as Microsoft defines it for Windows. Perl's Encode cp932/cp936/cp949/cp950 are
# Microsoft's published tables with their best-fit mappings and private-use (user-defined) rows;
# Python's cp950 follows the ETEN extension in C6A1-C8FE and Python's gbk/cp949 leave the
# user-defined rows out, so they serve as cross-checks. Python's johab is the one Johab codec here
# that maps all of ASCII; Python's euc_jp and Perl's euc-kr give the two-byte parts of EUC (the
# three-byte JIS X 0212 form has no place in a two-byte table; Python reads the Hangul filler A4D4
# only as the start of an eight-byte syllable, Perl reads it alone).
SOURCES = {
    932: "perl:cp932", 936: "perl:cp936", 949: "perl:cp949", 950: "perl:cp950",
    1361: "py:johab", 51932: "py:euc_jp", 51949: "perl:euc-kr",
}

# 10001 (Mac Japanese) is the 932 table plus a delta toward this mapping (Apple's, in Perl's Encode).
MAC_JAPANESE = "perl:MacJapanese"
MAC_BASE = 932

class MissingSource(Exception):
    pass


PERL_DUMP = r'''
use Encode;
binmode STDOUT;
my $e = find_encoding($ARGV[0]) or exit 3;
my $check = Encode::FB_CROAK | Encode::LEAVE_SRC;
sub show {
    my ($code, $bytes) = @_;
    my $u = eval { $e->decode($bytes, $check) };
    return 0 unless defined $u && length($u);  # a lone first byte reads as nothing
    if (length($u) == 1 && ord($u) <= 0xFFFF) { printf("d %x %x\n", $code, ord($u)); }
    else { printf("m %x\n", $code); }
    return 1;
}
my @lead;
for my $b (1..255) { push @lead, $b if !show($b, chr($b)) && $b >= 0x80; }
for my $l (@lead) { show($l << 8 | $_, chr($l) . chr($_)) for 0..255; }
for my $u (1..0xFFFF) {
    next if $u >= 0xD800 && $u <= 0xDFFF;
    my $b = eval { $e->encode(chr($u), $check) };
    printf("e %x %s\n", $u, unpack("H*", $b)) if defined $b && length($b) >= 1 && length($b) <= 2;
}
'''


def parse_dump(lines):
    decoded, multi, encoded = {}, set(), {}
    for line in lines:
        w = line.split()
        if w[0] == "d":
            decoded[int(w[1], 16)] = int(w[2], 16)
        elif w[0] == "m":
            multi.add(int(w[1], 16))
        elif w[0] == "e":
            encoded[int(w[1], 16)] = bytes.fromhex(w[2])
    return decoded, multi, encoded


def read_perl(name):
    try:
        r = subprocess.run(["perl", "-e", PERL_DUMP, name], capture_output=True, text=True)
    except FileNotFoundError:
        raise MissingSource("perl is not installed")
    if r.returncode != 0:
        raise MissingSource("perl Encode has no converter " + name)
    return parse_dump(r.stdout.splitlines())


def sweep(decode, encode):
    """The three maps of a codec given as decode(bytes) -> str|None and encode(str) -> bytes|None."""
    decoded, multi, encoded = {}, set(), {}

    def show(code, data):
        text = decode(data)
        if text is None:
            return False
        if len(text) == 1 and ord(text) <= 0xFFFF:
            decoded[code] = ord(text)
        else:
            multi.add(code)
        return True

    leads = [b for b in range(1, 256) if not show(b, bytes([b])) and b >= 0x80]
    for lead in leads:
        for trail in range(256):
            show(lead << 8 | trail, bytes([lead, trail]))
    for u in range(1, 0x10000):
        if 0xD800 <= u <= 0xDFFF:
            continue
        data = encode(chr(u))
        if data is not None and 1 <= len(data) <= 2:
            encoded[u] = data
    return decoded, multi, encoded


def read_python(name):
    import codecs
    try:
        codecs.lookup(name)
    except LookupError:
        raise MissingSource("python has no codec " + name)

    def decode(data):
        try:
            return data.decode(name)
        except UnicodeDecodeError:
            return None

    def encode(text):
        try:
            return text.encode(name)
        except UnicodeEncodeError:
            return None
    return sweep(decode, encode)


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
    outbuf = ctypes.create_string_buffer(16)

    def convert(data):
        libc.iconv(cd, None, None, None, None)
        inbuf = ctypes.create_string_buffer(data, len(data))
        inp, inleft = ctypes.c_char_p(ctypes.addressof(inbuf)), ctypes.c_size_t(len(data))
        outp, outleft = ctypes.c_char_p(ctypes.addressof(outbuf)), ctypes.c_size_t(16)
        r = libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp), ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value or inleft.value != 0:
            return None
        return outbuf.raw[:16 - outleft.value]
    return convert


def read_iconv(name):
    to_utf16 = iconv_converter("UTF-16LE", name)
    from_utf16 = iconv_converter(name, "UTF-16LE")

    def decode(data):
        out = to_utf16(data)
        return None if out is None else out.decode("utf-16-le")

    return sweep(decode, lambda text: from_utf16(text.encode("utf-16-le")))


READERS = {"perl": read_perl, "py": read_python, "iconv": read_iconv}

PERL_ENCODE = 'use Encode; binmode STDOUT; print encode($ARGV[0], decode("UTF-8", pack("H*", $ARGV[1])), Encode::FB_CROAK)'


def encode_text(source, text):
    """A text as the codec writes it (None when it cannot)."""
    kind, name = source.split(":", 1)
    if kind == "py":
        try:
            return text.encode(name)
        except UnicodeEncodeError:
            return None
    r = subprocess.run(["perl", "-e", PERL_ENCODE, name, text.encode("utf-8").hex()], capture_output=True)
    return r.stdout if r.returncode == 0 else None


def read_codec(source):
    kind, name = source.split(":", 1)
    return READERS[kind](name)


def has_ascii_identity(decoded, encoded):
    return all(decoded.get(b) == b and encoded.get(b) == bytes([b]) for b in range(1, 0x80))


def separate(records, filler):
    """The records with filler(code) put between two neighbours for the same code (a step of a
    table cannot be 0); a filler must leave both directions as they are."""
    out = []
    for r in records:
        if out and out[-1][0] == r[0]:
            out.append(filler(r[0]))
        out.append(r)
    return out


def table_records(decoded, encoded):
    """(ascii identity, single-byte records [(byte, unit)], pair records [(pair, unit)]) that load as
    exactly the codec: from Unicode the first entry of a unit counts, so what the codec writes comes
    first; to Unicode the last single-byte record of a byte counts (unit 0: none) and the first pair
    record of a pair, so the codec's reading comes last and first respectively."""
    ascii = has_ascii_identity(decoded, encoded)
    assert ascii, "every double-byte page keeps ASCII"

    written = [(data[0], u) for u, data in sorted(encoded.items(), key=lambda e: (e[1], e[0]))
               if len(data) == 1 and u >= 0x80]
    read = [(b, decoded.get(b, 0)) for b in range(0x80, 0x100)
            if b in decoded or any(w[0] == b for w in written)]
    # ASCII reads and writes itself before any table is asked, so (c, c) of an ASCII c changes nothing.
    singles = separate(written + read, lambda b: (0x21, 0x21) if b != 0x21 else (0x22, 0x22))

    pairs_read = sorted((c, u) for c, u in decoded.items() if c > 0xFF)
    preferred = [(c, u) for c, u in pairs_read if encoded.get(u) == struct.pack(">H", c)]
    others = [(c, u) for c, u in pairs_read if encoded.get(u) != struct.pack(">H", c)]
    one_way = sorted((struct.unpack(">H", data)[0], u) for u, data in encoded.items()
                     if len(data) == 2 and decoded.get(struct.unpack(">H", data)[0]) != u)
    # A preferred record again changes nothing: its unit and its pair already have their entries.
    pairs = separate(preferred + others + one_way, lambda c: preferred[0] if preferred[0][0] != c else preferred[1])
    return ascii, singles, pairs


def simulate(ascii, singles, pairs):
    """What the loader makes of the records: (from-Unicode {unit: bytes}, to-Unicode {code: unit})."""
    frm, to = {}, {}
    for b, u in singles:
        if u and u not in frm:
            frm[u] = bytes([b])
        to[b] = u
    for c, u in pairs:
        if u not in frm:
            frm[u] = struct.pack(">H", c)
        to.setdefault(c, u)
    if ascii:
        frm = {u: v for u, v in frm.items() if u >= 0x80}
        frm.update({b: bytes([b]) for b in range(1, 0x80)})
        to = {c: u for c, u in to.items() if c >= 0x80}
        to.update({b: b for b in range(1, 0x80)})
    return frm, {c: u for c, u in to.items() if u}


def unpacked_full_table(ascii, singles, pairs):
    out = bytearray(b"a" if ascii else b"x")
    out += b"u"
    prev_b = prev_u = 0
    for b, u in singles:
        step = (b - prev_b) % 256
        assert step != 0
        out += struct.pack("<BH", step, (u - prev_u) % 65536)
        prev_b, prev_u = b, u
    out += b"\x00"
    prev_c = prev_u = 0
    for c, u in pairs:
        step = (c - prev_c) % 65536
        assert step != 0
        out += struct.pack("<HH", step, (u - prev_u) % 65536)
        prev_c, prev_u = c, u
    out += b"\x00\x00"
    return bytes(out)


def full_table(decoded, encoded):
    """The unpacked table of a page, checked against the codec it was made from."""
    ascii, singles, pairs = table_records(decoded, encoded)
    frm, to = simulate(ascii, singles, pairs)
    want_to = {c: u for c, u in decoded.items()}
    assert frm == encoded, sorted(set(frm.items()) ^ set(encoded.items()))[:10]
    assert to == want_to, sorted(set(to.items()) ^ set(want_to.items()))[:10]
    return unpacked_full_table(ascii, singles, pairs), singles + pairs


def code_bytes(c):
    return bytes([c]) if c < 0x100 else struct.pack(">H", c)


def mac_japanese_delta(base_records, base_decoded, mac):
    """The delta that turns the 932 from-Unicode table into Mac Japanese, as far as a one-unit table
    can follow it: (removed units, single-byte records, pair records).

    The 10001 to-Unicode table is the inversion of the from-Unicode one, so after the delta every
    byte from 0x80 up and every pair is written for one unit only, the one it is read as:
    Mac Japanese's character where it has one, none where Mac Japanese gives the code a meaning a
    one-unit table cannot hold (several characters, or an ASCII character), and 932's own reading
    where Mac Japanese leaves the code unassigned."""
    mac_decoded, mac_multi, mac_encoded = mac
    entries = [(u, c) for c, u in base_records if u]  # (unit, code) in insertion order

    def wanted_reading(c):
        if c in mac_decoded:
            u = mac_decoded[c]
            return u if u >= 0x80 else None
        if c in mac_multi:
            return None
        return base_decoded.get(c)

    def counts(c):
        return c >= 0x80

    codes_of = {}
    for u, c in entries:
        codes_of.setdefault(u, []).append(c)
    dirty = {u for u, c in entries if counts(c) and wanted_reading(c) != u}
    # Mac Japanese's characters that the 932 table writes elsewhere or not at all.
    records = {}
    for c, u in sorted(mac_decoded.items()):
        if counts(c) and u >= 0x80 and mac_encoded.get(u) == code_bytes(c) and set(codes_of.get(u, [])) != {c}:
            dirty.add(u)
            records[u] = c
    # A dirty unit that keeps a code it may stay on: its first code that is read as itself.
    for u in sorted(dirty):
        kept = [c for c in codes_of.get(u, []) if not counts(c) or wanted_reading(c) == u]
        if u not in records and kept:
            records[u] = kept[0]
    # A remove takes a unit's slot entry, or else all its chain records: twice takes everything.
    removed = [u for u in sorted(dirty) for _ in range(min(len(codes_of.get(u, [])), 2))]
    single = sorted((c, u) for u, c in records.items() if c < 0x100)
    double = sorted((c, u) for u, c in records.items() if c > 0xFF)
    return removed, single, double


def apply_delta(base_records, delta):
    """The entries (unit, code) of the 932 table after the delta, in insertion order."""
    removed, single, double = delta
    gone = set(removed) | {u for _, u in single} | {u for _, u in double}
    entries = [(u, c) for c, u in base_records if u and u not in gone]
    return entries + [(u, c) for c, u in single] + [(u, c) for c, u in double]


def invert(entries):
    """The to-Unicode table of an inverted from-Unicode table, checked to be independent of the
    order in which the entries are visited."""
    to = {}
    for u, c in entries:
        if c >= 0x80:
            assert to.get(c, u) == u, "code %x is written for %x and %x" % (c, to[c], u)
            to[c] = u
    to.update({b: b for b in range(1, 0x80)})
    return to


def unpacked_delta(delta):
    removed, single, double = delta
    out = bytearray(b"ad")  # the 932 table keeps its ASCII identity
    for u in removed:
        out += struct.pack("<H", u)
    out += b"\x00\x00"
    for c, u in single:
        out += struct.pack("<BH", c, u)
    out += b"\x00"
    for c, u in double:
        out += struct.pack("<BBH", c >> 8, c & 0xFF, u)
    out += b"\x00\x00"
    return bytes(out)
