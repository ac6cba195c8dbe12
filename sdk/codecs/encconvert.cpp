// The converter's entry and routing: byte-order marks, the special sources and targets (PDF data,
// Mac Arabic, UTF-32, UTF-16BE, GSM 03.38, us-ascii) and the route through the UTF-16 pivot.
#include "sdk/codecs/encconvert.h"

#include <algorithm>
#include <cstring>

#include "platform/os/codepage.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/gsm7.h"
#include "sdk/codecs/iso2022.h"
#include "sdk/codecs/unicode.h"
#include "sdk/codecs/utf7.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

// The two alternative UTF-32 numbers work exactly like the main pair: isUtf32 accepts them,
// convert_a folds them into kCodePageUtf32LE or kCodePageUtf32BE for a source, and toUtf32 tests
// both big-endian numbers for a target.
constexpr int kCodePageUtf32LEAlt = 65005;
constexpr int kCodePageUtf32BEAlt = 65006;
constexpr int kCodePageIso2022Kr = 50225;
constexpr int kCodePageShiftJis = 932;
constexpr int kCodePageKorean = 949;

// Numbers below 100 are encoding ids, not code pages; 37 (EBCDIC US) is the one exception.
bool isNotCodePage(int codePage) {
    // Zero and negative numbers fall under this limit too, so EncConvert has to settle what 0
    // means before it asks.
    return codePage < 100 && codePage != 37;
}
bool isUtf32(int codePage) {
    return codePage == kCodePageUtf32LE || codePage == kCodePageUtf32BE || codePage == kCodePageUtf32LEAlt ||
           codePage == kCodePageUtf32BEAlt;
}
// All three numbers share one path through code page 932; nothing here tells them apart.
bool isIso2022Jp(int codePage) {
    return codePage >= 50220 && codePage <= 50222;
}

// PDF documents pass through every conversion untouched.
bool isPdf(const uint8_t *data, uint32_t n) {
    // The length test wants at least one byte after the mark, so six bytes of "%PDF-1" alone are
    // converted like other text.
    return n > 6 && std::memcmp(data, "%PDF-1", 6) == 0;
}

// The mark's length is passed in because the UTF-32 marks contain zero bytes, at which a string
// length would stop.
bool startsWith(const uint8_t *data, uint32_t n, const char *mark, uint32_t markLen) {
    return n >= markLen && std::memcmp(data, mark, markLen) == 0;
}

// Appends the whole units of n bytes with each unit's bytes in reverse order.
bool appendSwapped(const uint8_t *data, uint32_t n, uint32_t unitSize, DataBuffer &out) {
    // A cut-off unit at the end is dropped: 7 bytes with a unit size of 4 give 4 bytes of output.
    const uint32_t whole = n - n % unitSize;
    uint8_t *dst = out.getAppendPtr(whole);
    if (!dst) return false;
    for (uint32_t i = 0; i < whole; i += unitSize)
        for (uint32_t k = 0; k < unitSize; ++k)
            dst[i + k] = data[i + unitSize - 1 - k];
    out.addToSize(whole);
    return true;
}

// Input bytes per pivot block: small enough that the UTF-16 of a block stays in the cache.
constexpr uint32_t kPivotBlock = 16384;

// A block ends before a UTF-8 lead byte; the double-byte pages, whose character boundaries only a
// reader from the start knows, are not split.
uint32_t pivotBlockLength(int fromCodePage, const uint8_t *data, uint32_t left) {
    // Past this test more than kPivotBlock bytes are left, so data[len] below is a readable byte.
    if (left <= kPivotBlock || isDoubleByteCodePage(fromCodePage)) return left;
    uint32_t len = kPivotBlock;
    // A 4-byte character that starts at 16382 has continuation bytes at 16384 and 16383, so len
    // steps back to 16382 and the character opens the next block. Three steps are enough for the
    // longest UTF-8 form, and the limit keeps a long run of stray continuation bytes from
    // shrinking the block to nothing.
    if (fromCodePage == kCodePageUtf8) {
        for (int k = 0; k < 3 && (data[len] & 0xC0) == 0x80; ++k)
            --len;
    }
    return len;
}

// Room for what a step is expected to write, made once so that its appends do not reallocate.
void reserveOutput(DataBuffer &out, uint64_t extra) {
    (void)out.ensureCapacity(static_cast<uint64_t>(out.getSize()) + extra); // a hint: each append checks itself
}

// Mac Arabic bytes written right to left in the data.
bool isMacArabicRtl(uint8_t b) {
    // The gaps matter: 0xA5, 0xAC, 0xBB and 0xBF lie between the ranges but are not right-to-left
    // here, so they end a run.
    return b == 0x81 || b == 0x8C || b == 0x93 || b == 0x98 || b == 0x9B || (b >= 0xA0 && b <= 0xA4) ||
           (b >= 0xA6 && b <= 0xAB) || (b >= 0xAD && b <= 0xBA) || (b >= 0xBC && b <= 0xBE) || b == 0xC0 ||
           (b >= 0xDB && b <= 0xDF) || (b >= 0xFB && b <= 0xFD);
}

// Subtracting 0x80 gives the ASCII twin, as 0xB5 becomes 0x35, the digit 5. Bytes such as 0x8C and
// 0xC0 take part in runs but keep their value, since the code page's table converts them later.
uint8_t macArabicRewrite(uint8_t b) {
    if (b >= 0xB0 && b <= 0xB9) return static_cast<uint8_t>(b - 0x80);
    if ((b >= 0xA0 && b <= 0xA4) || (b >= 0xA6 && b <= 0xAB) || (b >= 0xAD && b <= 0xAF) || b == 0xBA ||
        (b >= 0xBC && b <= 0xBE) || (b >= 0xDB && b <= 0xDF) || (b >= 0xFB && b <= 0xFD))
        return static_cast<uint8_t>(b - 0x80);
    // This must be applied just once per byte: a second pass would take the 0xA0 written here for
    // a source byte and turn it into 0x20.
    if (b == 0x81) return 0xA0;
    return b;
}

// Puts runs of right-to-left bytes into logical order and maps the Arabic digits and the
// punctuation that has an ASCII twin to ASCII, ahead of the table conversion.
void macArabicPrePass(uint8_t *p, uint32_t n) {
    bool inRun = false;
    uint32_t runStart = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The direction is read from the original byte, before the rewrite below. Once 0xB5 has
        // become 0x35 it would no longer count as part of a run.
        const bool rtl = isMacArabicRtl(p[i]);
        if (rtl && !inRun) {
            inRun = true;
            runStart = i;
        } else if (!rtl && inRun) {
            inRun = false;
            // The run [runStart, i) is already rewritten and p[i] is not, so each byte is still
            // rewritten once. With 41 B1 B2 42 the digits become 31 32, and the byte 42 ends the
            // run and turns them into 32 31.
            std::reverse(p + runStart, p + i);
        }
        p[i] = macArabicRewrite(p[i]);
    }
    // A run that reaches the end of the data has no following byte to close it, so it is reversed
    // here.
    if (inRun) std::reverse(p + runStart, p + n);
}

} // namespace

// The order of the tests is part of the behaviour. Plain copies come first and leave a byte-order
// mark in place, because only convert_a removes marks. Then come the sources that need a pass of
// their own, then the targets that convert_a does not write itself, and the rest goes to
// convert_a.
bool EncodingConvert::EncConvert(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                                 LogBase &log) {
    m_hadErrors = false;
    if (!data || n == 0) return true;
    // This stands ahead of the code-page tests, so a PDF is copied even for a pair of numbers that
    // would be refused below.
    if (isPdf(data, n)) return out.append(data, n);
    const bool verbose = log.isVerbose();
    LogContextExitor ctx(log, "EncConvert", verbose);
    if (verbose) {
        log.logDataLong("fromCodePage", fromCodePage);
        log.logDataLong("toCodePage", toCodePage);
    }
    // A target of 0 means the source's page, and a source of 0 means unknown; both end in a plain
    // copy. This has to come before isNotCodePage, which would reject 0.
    if (toCodePage == 0) toCodePage = fromCodePage;
    if (fromCodePage == 0 || fromCodePage == toCodePage) return out.append(data, n);
    if (isNotCodePage(fromCodePage) || isNotCodePage(toCodePage)) return false;

    // Declared outside the branch because data may point into it until the function returns.
    DataBuffer macArabic;

    // The temporary DataBuffers in these methods take over m_secure before the first append, so
    // that no text enters one without the setting. A new buffer should do the same.
    macArabic.setSecure(m_secure);
    if (fromCodePage == kCodePageMacArabic) {
        // The pre-pass works in place, so it needs a copy of the caller's const bytes. It replaces
        // byte for byte, which is why n stays valid.
        if (!macArabic.append(data, n)) return false;
        macArabicPrePass(macArabic.getData(), n);
        data = macArabic.getData();
    }
    if (isIso2022Jp(fromCodePage) || fromCodePage == kCodePageIso2022Kr)
        return fromIso2022(fromCodePage, toCodePage, data, n, out, log);

    m_readMarkers = false;
    m_fromCodePage = fromCodePage;
    m_toCodePage = toCodePage;
    if (toCodePage == kCodePageUtf7) return toUtf7(fromCodePage, data, n, out, log);
    if (isIso2022Jp(toCodePage) || toCodePage == kCodePageIso2022Kr)
        return toIso2022(fromCodePage, toCodePage, data, n, out, log);
    if (isUtf32(toCodePage)) return toUtf32(fromCodePage, toCodePage, data, n, out, log);
    if (toCodePage == kCodePageUtf16BE) return toUtf16BE(fromCodePage, data, n, out, log);
    return convert_a(fromCodePage, toCodePage, data, n, out, log);
}

// ISO-2022 text becomes bytes of its code page (932 or 949), which the tables convert further.
bool EncodingConvert::fromIso2022(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                                  LogBase &log) {
    // Holds Shift-JIS (932) or Korean (949) bytes, depending on which ISO-2022 form is read.
    DataBuffer bytes;
    bytes.setSecure(m_secure);
    int codePage = kCodePageKorean;
    if (isIso2022Jp(fromCodePage)) {
        if (log.isVerbose()) log.logInfo("Converting from iso-2022-*");
        Japanese().iso2022ToShiftJis(data, n, bytes, log);
        codePage = kCodePageShiftJis;
    } else {
        Korean().iso2022ToKsc(data, n, bytes);
    }
    // Input that yields no characters is not an error; there is just nothing left to convert.
    if (bytes.isEmpty()) return true;
    if (toCodePage == codePage) return out.append(bytes.getData(), bytes.getSize());
    // Going back to the entry gives the text the full choice of targets, another ISO-2022 form
    // included. It recurses only once, since the source is now 932 or 949.
    return EncConvert(codePage, toCodePage, bytes.getData(), bytes.getSize(), out, log);
}

// The text goes to its code page (932 or 949) first; a character the ISO-2022 form cannot carry
// makes the result false as an unconvertible character does.
bool EncodingConvert::toIso2022(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                                LogBase &log) {
    const bool japanese = isIso2022Jp(toCodePage);
    DataBuffer bytes;
    bytes.setSecure(m_secure);
    // A false result does not end the work: what was converted is still encoded below, and ok
    // carries the failure to the end.
    bool ok = convert_a(fromCodePage, japanese ? kCodePageShiftJis : kCodePageKorean, data, n, bytes, log);
    if (!bytes.isEmpty()) {
        // Evaluated in a statement of its own so that the encoder runs even when ok is already
        // false; written as ok && ... it would be skipped and the output lost.
        const bool complete = japanese ? Japanese().shiftJisToIso2022(bytes.getData(), bytes.getSize(), out, log)
                                       : Korean().kscToIso2022(bytes.getData(), bytes.getSize(), out);
        ok = ok && complete;
    }
    if (!ok) m_hadErrors = true;
    return ok;
}

bool EncodingConvert::toUtf7(int fromCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log) {
    DataBuffer utf16;
    utf16.setSecure(m_secure);
    // The UTF-16 goes to a temporary buffer, so a failure here leaves out untouched, unlike in
    // toIso2022 and toUtf16BE, which still append what they have.
    if (!convert_a(fromCodePage, kCodePageUtf16LE, data, n, utf16, log)) {
        m_hadErrors = true;
        return false;
    }
    return utf16ToUtf7(utf16.getData(), utf16.getSize(), out);
}

bool EncodingConvert::ansiToCodePage(int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log) {
    return EncConvert(platform::getAnsiCodePage(), toCodePage, data, n, out, log);
}

bool EncodingConvert::codePageToAnsi(int fromCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log) {
    return EncConvert(fromCodePage, platform::getAnsiCodePage(), data, n, out, log);
}

// The code page of a charset name, UTF-8 for a name that is not known.
int EncodingConvert::codePageOfName(const StringBuffer &name, bool logUnknown, LogBase &log) {
    StringBuffer normalised;
    // A copy that fails is treated like an unknown name and ends as UTF-8.
    const int codePage = normalised.setSb(name) ? charsetNameToCodePage(normalised) : 0;
    if (codePage != 0) return codePage;
    if (logUnknown) {
        log.logError("Unrecognized fromCharset");
        log.logDataSb("charsetName", name);
    }
    return kCodePageUtf8;
}

// An unknown charset does not fail the call: it is logged and the data is read as UTF-8.
bool EncodingConvert::convertFromCharset(const StringBuffer &fromCharset, int toCodePage, const uint8_t *data,
                                         uint32_t n, DataBuffer &out, LogBase &log) {
    m_hadErrors = false;
    m_readMarkers = false;
    return EncConvert(codePageOfName(fromCharset, true, log), toCodePage, data, n, out, log);
}

bool EncodingConvert::convertFromCharsetName(const char *fromCharset, int toCodePage, const uint8_t *data, uint32_t n,
                                             DataBuffer &out, LogBase &log) {
    const StringBuffer name(fromCharset);
    return convertFromCharset(name, toCodePage, data, n, out, log);
}

// An unknown target name silently becomes UTF-8, with no log line, so a caller that needs to know
// must check the name beforehand.
bool EncodingConvert::convertToCharset(int fromCodePage, const StringBuffer &toCharset, const uint8_t *data, uint32_t n,
                                       DataBuffer &out, LogBase &log) {
    m_hadErrors = false;
    m_readMarkers = false;
    return EncConvert(fromCodePage, codePageOfName(toCharset, false, log), data, n, out, log);
}

// The mark is written before the conversion, so it stays in out when the input is empty or the
// conversion fails. Targets other than UTF-8 and the two UTF-16 orders get no mark, UTF-32
// included.
bool EncodingConvert::convertWithPreamble(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n,
                                          DataBuffer &out, LogBase &log) {
    m_hadErrors = false;
    // Settled here as well as in EncConvert, because the choice of mark needs the real target
    // page.
    if (toCodePage == 0) toCodePage = fromCodePage;
    bool ok = true;
    if (toCodePage == kCodePageUtf8)
        ok = out.append("\xEF\xBB\xBF", 3);
    else if (toCodePage == kCodePageUtf16BE)
        ok = out.appendTwoBytes(0xFE, 0xFF);
    else if (toCodePage == kCodePageUtf16LE)
        ok = out.appendTwoBytes(0xFF, 0xFE);
    return ok && EncConvert(fromCodePage, toCodePage, data, n, out, log);
}

bool EncodingConvert::convertToCharsetWithPreamble(int fromCodePage, const StringBuffer &toCharset, const uint8_t *data,
                                                   uint32_t n, DataBuffer &out, LogBase &log) {
    m_hadErrors = false;
    m_readMarkers = false;
    return convertWithPreamble(fromCodePage, codePageOfName(toCharset, false, log), data, n, out, log);
}

bool EncodingConvert::toUtf32(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                              LogBase &log) {
    DataBuffer utf8;
    utf8.setSecure(m_secure);
    // UTF-8 input is read where it lies; any other source passes through the temporary buffer, and
    // its failure leaves out untouched.
    if (fromCodePage != kCodePageUtf8) {
        if (!convert_a(fromCodePage, kCodePageUtf8, data, n, utf8, log)) {
            m_hadErrors = true;
            return false;
        }
        data = utf8.getData();
        n = utf8.getSize();
    }
    const bool bigEndian = toCodePage == kCodePageUtf32BE || toCodePage == kCodePageUtf32BEAlt;
    if (utf8ToUtf32(bigEndian, data, n, out)) return true;
    m_hadErrors = true;
    return false;
}

// A failed conversion underneath is reported as a failure, after its output has been appended.
bool EncodingConvert::toUtf16BE(int fromCodePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log) {
    // convert_a is asked for little-endian text, so the member is changed to the page that is
    // really being written; the swap below makes it big-endian.
    m_toCodePage = kCodePageUtf16LE;
    DataBuffer utf16;
    utf16.setSecure(m_secure);
    const bool converted = convert_a(fromCodePage, kCodePageUtf16LE, data, n, utf16, log);
    if (!converted) m_hadErrors = true;
    // The swap stands first in the expression so that it runs even when converted is false.
    return appendSwapped(utf16.getData(), utf16.getSize(), 2, out) && converted;
}

// Unlike EncConvert this does not reset m_hadErrors, so errors noted by nested calls add up.
bool EncodingConvert::convert_a(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                                LogBase &log) {
    if (!data || n == 0) return true;
    LogContextExitor ctx(log, "convert_a", log.isVerbose());

    // A byte-order mark decides the byte order over the code page's default and is removed.
    if (fromCodePage == kCodePageUtf16LE || fromCodePage == kCodePageUtf16BE) {
        // The page number is only the default: FE FF 00 41 given as UTF-16LE is read as
        // big-endian, leaving 00 41 to convert.
        bool bigEndian = fromCodePage == kCodePageUtf16BE;
        if (startsWith(data, n, "\xFE\xFF", 2) || startsWith(data, n, "\xFF\xFE", 2)) {
            bigEndian = data[0] == 0xFE;
            data += 2;
            n -= 2;
        }
        fromCodePage = bigEndian ? kCodePageUtf16BE : kCodePageUtf16LE;
    } else if (isUtf32(fromCodePage)) {
        bool bigEndian = fromCodePage == kCodePageUtf32BE || fromCodePage == kCodePageUtf32BEAlt;
        // FF FE 00 00 starts with the UTF-16 little-endian mark, so the marks are tested only
        // within the family that the code page names.
        if (startsWith(data, n, "\x00\x00\xFE\xFF", 4) || startsWith(data, n, "\xFF\xFE\x00\x00", 4)) {
            bigEndian = data[0] == 0x00;
            data += 4;
            n -= 4;
        }
        fromCodePage = bigEndian ? kCodePageUtf32BE : kCodePageUtf32LE;
    } else if (fromCodePage == kCodePageUtf8 && startsWith(data, n, "\xEF\xBB\xBF", 3)) {
        data += 3;
        n -= 3;
    }
    if (n == 0) return true;
    // Compared after the mark has had its say: FF FE 41 00 given as UTF-16BE counts as UTF-16LE
    // here and is copied for that target.
    if (fromCodePage == toCodePage) return out.append(data, n);

    // Comes before the us-ascii shortcuts, so us-ascii to GSM goes through convertGsm, which calls
    // back for the UTF-8 step.
    if (fromCodePage == kCodePageGsm7 || toCodePage == kCodePageGsm7)
        return convertGsm(fromCodePage, toCodePage, data, n, out, log);

    // us-ascii text is often 8-bit text of the ANSI pages in disguise: taken as it is for them.
    if (fromCodePage == kCodePageUsAscii) {
        if ((toCodePage >= 1250 && toCodePage <= 1258) || (toCodePage >= 28591 && toCodePage <= 28605))
            return out.append(data, n);
        if (toCodePage == kCodePageUtf8) {
            uint8_t *dst = out.getAppendPtr(n);
            if (!dst) return false;
            uint32_t kept = 0;
            for (uint32_t i = 0; i < n; ++i) {
                // High bytes are dropped and recorded in m_hadErrors, though the result stays
                // true; zero bytes vanish without a record. 41 00 E9 42 gives 41 42 with the flag
                // set.
                if (data[i] >= 0x80) m_hadErrors = true;
                if (data[i] != 0 && data[i] < 0x80) dst[kept++] = data[i];
            }
            out.addToSize(kept);
            return true;
        }
    }

    // Normalise the source to UTF-16LE or UTF-8.
    DataBuffer normalised;
    // Must live until route returns, since data may point into it.
    normalised.setSecure(m_secure);
    if (fromCodePage == kCodePageUtf32LE || fromCodePage == kCodePageUtf32BE) {
        if (n < 4) return true;
        DataBuffer swapped;
        swapped.setSecure(m_secure);
        if (fromCodePage == kCodePageUtf32BE) {
            if (!appendSwapped(data, n, 4, swapped)) return false;
            // n is left as it was although the swapped copy may be shorter: 10 bytes give 8
            // swapped ones, and n / 4 still counts 2 units.
            data = swapped.getData();
        }
        if (!utf32LeToUtf8(data, n / 4, normalised)) return false;
        fromCodePage = kCodePageUtf8;
        data = normalised.getData();
        n = normalised.getSize();
        if (n == 0) return true;
    } else if (fromCodePage == kCodePageUtf7) {
        // A text that breaks a rule of UTF-7 is still converted in full; only lost output fails.
        bool stored = true;
        (void)utf7ToUtf16(data, n, normalised, &stored);
        if (!stored) return false;
        fromCodePage = kCodePageUtf16LE;
        data = normalised.getData();
        n = normalised.getSize();
        if (n == 0) return true;
    } else if (fromCodePage == kCodePageUtf16BE) {
        if (n < 2) return true;
        if (!appendSwapped(data, n, 2, normalised)) return false;
        fromCodePage = kCodePageUtf16LE;
        data = normalised.getData();
        n = normalised.getSize();
    }
    // UTF-32, UTF-7 and UTF-16BE sources have become UTF-8 or UTF-16LE by now, so route needs no
    // cases for them.
    return route(fromCodePage, toCodePage, data, n, out, log);
}

bool EncodingConvert::route(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                            LogBase &log) {
    const bool verbose = log.isVerbose();
    if (fromCodePage == kCodePageUtf16LE) {
        // Reached by UTF-7 and UTF-16BE sources, which became UTF-16LE only after convert_a had
        // compared the pages.
        if (toCodePage == kCodePageUtf16LE) return out.append(data, n);
        if (toCodePage == kCodePageUtf8) {
            if (verbose) log.logInfo("converting from utf-16 to utf-8");
            // A 2-byte unit needs at most 3 bytes of UTF-8, hence half as much again: 100 bytes of
            // input reserve 154.
            reserveOutput(out, n + n / 2 + 4);
            return convertFromUnicode(data, n, out, log);
        }
        // Markers pass only between the two halves of viaPivot; a direct conversion runs with both
        // flags off.
        m_writeMarkers = m_readMarkers = false;
        reserveOutput(out, n / 2 + 4);
        return convertFromUnicodeHC(toCodePage, data, n, out, log);
    }
    if (toCodePage == kCodePageUtf16LE) {
        m_writeMarkers = m_readMarkers = false;
        reserveOutput(out, 2ull * n);
        if (fromCodePage != kCodePageUtf8) return convertToUnicodeHC(fromCodePage, data, n, out, log);
        if (verbose) log.logInfo("converting from utf-8 to utf-16");
        return cv_utf8_to_utf16(data, n, out, log);
    }
    // Text that arrived as UTF-32 and was normalised to UTF-8 ends here.
    if (fromCodePage == kCodePageUtf8 && toCodePage == kCodePageUtf8) return out.append(data, n);
    // A false result is not reported as a failure; it sends the text through the pivot instead.
    if (directSingleByte(fromCodePage, toCodePage, data, n, out, log)) return true;
    return viaPivot(fromCodePage, toCodePage, data, n, out, log);
}

// First half: source to UTF-16 with pass-through markers written; second half: UTF-16 to the
// target, reading them. The pivot is filled and emptied a block at a time so that it stays small;
// a block ends on a whole character of the source.
bool EncodingConvert::viaPivot(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                               LogBase &log) {
    const bool verbose = log.isVerbose();
    const bool toUtf8 = toCodePage == kCodePageUtf8;
    if (verbose) {
        log.logInfo(fromCodePage == kCodePageUtf8 ? "Converting from utf-8 using utf-16 as a pivot table..."
                    : toUtf8                      ? "Converting to utf-8 using utf-16 as a pivot table..."
                                                  : "Converting by using utf-16 as a pivot table...");
    }
    reserveOutput(out, (toUtf8 ? 2ull * n : n) + 4);
    DataBuffer pivot;
    pivot.setSecure(m_secure);
    (void)pivot.ensureCapacity(2ull * std::min(n, kPivotBlock) + 16); // a hint, as above
    uint64_t pivotBytes = 0;
    bool ok = true;
    for (uint32_t done = 0; done < n;) {
        const uint32_t len = pivotBlockLength(fromCodePage, data + done, n - done);
        if (m_secure)
            pivot.secureClear();
        else
            pivot.clear();
        // The flags change sides twice per block: writing for the first half, reading for the
        // second. Setting them once before the loop would leave the second block's first half in
        // reading mode.
        m_writeMarkers = true;
        m_readMarkers = false;
        m_markersWritten = false;
        if (fromCodePage == kCodePageUtf8) {
            cv_utf8_to_utf16(data + done, len, pivot, log);
        } else if (!convertToUnicodeHC(fromCodePage, data + done, len, pivot, log)) {
            if (verbose && toUtf8) log.logError("convertToUnicodeHC failed.");
            ok = false;
            // A failed first half ends the loop, while a failed second half only clears ok, so the
            // later blocks are still converted.
            break;
        }
        pivotBytes += pivot.getSize();
        m_writeMarkers = false;
        m_readMarkers = true;
        if (toUtf8) {
            if (!convertFromUnicode(pivot.getData(), pivot.getSize(), out, log)) {
                if (verbose) log.logError("convertFromUnicode failed.");
                ok = false;
            }
        } else if (!convertFromUnicodeHC(toCodePage, pivot.getData(), pivot.getSize(), out, log)) {
            ok = false;
        }
        done += len;
    }
    // Cleared on the way out, after a break as well, so that marker mode does not carry over into
    // the object's next conversion.
    m_writeMarkers = false;
    m_readMarkers = false;
    m_markersWritten = false;
    if (verbose && toUtf8) {
        log.logDataUint("szUtf16_inBytes", static_cast<uint32_t>(pivotBytes));
        log.logDataUint("szResult_inBytes", out.getSize());
    }
    return ok;
}

bool EncodingConvert::convertGsm(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                                 LogBase &log) {
    DataBuffer utf8;
    utf8.setSecure(m_secure);
    if (fromCodePage == kCodePageGsm7) {
        if (toCodePage == kCodePageUtf8) return gsm7ToUtf8(data, n, out, log);
        if (!gsm7ToUtf8(data, n, utf8, log)) return false;
        // The nested call cannot come back here: the source is now UTF-8, and a GSM target was
        // already handled as a plain copy by convert_a.
        return convert_a(kCodePageUtf8, toCodePage, utf8.getData(), utf8.getSize(), out, log);
    }
    if (fromCodePage != kCodePageUtf8) {
        if (!convert_a(fromCodePage, kCodePageUtf8, data, n, utf8, log)) return false;
        data = utf8.getData();
        n = utf8.getSize();
    }
    return utf8ToGsm7(data, n, out);
}

} // namespace sarvik
