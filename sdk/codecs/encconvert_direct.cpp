// Single-byte code pages straight to and from UTF-8, without the UTF-16 pivot, and with runs of
// ASCII copied eight bytes at a time. Only text that converts cleanly goes this way: at the first
// byte or character that would need the error action, the output is cut back and the whole text
// takes the pivot, so the results are always the pivot's.
#include "sdk/codecs/codepagetables.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/unicode.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

#include <cstring>

namespace sarvik {

namespace {

// Input is converted in blocks, so that the output is grown a block's worth at a time.
constexpr uint32_t kDirectBlock = 65536;

// Whether the 8 bytes at p are all below 0x80 (and, with noZero, none is 0).
bool asciiWord(const uint8_t *p, bool noZero) {
    const uint64_t high = 0x8080808080808080ull, ones = 0x0101010101010101ull;
    uint64_t w;
    std::memcpy(&w, p, 8);
    return ((w & high) | (noZero ? (w - ones) & ~w & high : 0)) == 0;
}

// The pages whose conversion from UTF-16 has rules of its own (digits, decomposed letters).
bool plainFromUnicode(int codePage) {
    return codePage != 1256 && codePage != 28596 && codePage != 1258;
}

// Single-byte text to UTF-8: the pivot's table step then its UTF-8 step, which drops U+0000.
// False at the first byte without a unit, with *ok false when out could not grow.
bool singleByteToUtf8(const SingleByteToUtf8 &t, const uint8_t *data, uint32_t n, DataBuffer &out, bool *ok) {
    for (uint32_t done = 0; done < n;) {
        const uint32_t len = n - done < kDirectBlock ? n - done : kDirectBlock;
        uint8_t *dst = out.getAppendPtr(3 * static_cast<size_t>(len) + 4);
        if (!dst) return *ok = false;
        uint8_t *d = dst;
        const uint8_t *p = data + done, *end = p + len;
        while (p < end) {
            if (t.asciiIdentity && end - p >= 8 && asciiWord(p, true)) {
                std::memcpy(d, p, 8);
                d += 8;
                p += 8;
                continue;
            }
            // Each byte's form is stored whole; only its length counts.
            const uint8_t length = t.length[*p];
            if (length == SingleByteToUtf8::kNoUnit) return false;
            std::memcpy(d, t.form[*p++], 4);
            d += length;
        }
        out.addToSize(static_cast<uint32_t>(d - dst));
        done += len;
    }
    return true;
}

// UTF-8 to single-byte text: the pivot's UTF-8 step then its table step, which keeps U+0000 as a
// zero byte. False at the first sequence that is not legal, not of the BMP or not in the table.
bool utf8ToSingleByte(const Utf8ToSingleByte &t, const uint8_t *data, uint32_t n, DataBuffer &out, bool *ok) {
    const bool ascii = t.fromUnicode->hasAsciiIdentity();
    uint8_t *dst = out.getAppendPtr(n);
    if (!dst) return *ok = false;
    uint8_t *d = dst;
    const uint8_t *p = data, *end = data + n;
    while (p < end) {
        if (ascii && end - p >= 8 && asciiWord(p, false)) {
            std::memcpy(d, p, 8);
            d += 8;
            p += 8;
            continue;
        }
        uint32_t unit = *p;
        if (unit < 0x80) {
            ++p;
        } else if (unit >= 0xC2 && unit < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            unit = (unit & 0x1F) << 6 | (p[1] & 0x3F);
            p += 2;
        } else {
            const uint32_t left = static_cast<uint32_t>(end - p);
            const int seq = utf8SequenceLength(p, static_cast<int>(left < 8 ? left : 8));
            if (seq != 3 || seq != utf8TrailingBytes[*p] + 1) return false;
            uint32_t pos = 0;
            unit = decodeUtf8Char(reinterpret_cast<const char *>(p), &pos) & 0xFFFF;
            p += 3;
        }
        if (unit < 0x800) {
            const uint16_t b = t.byteOf[unit];
            if (b == Utf8ToSingleByte::kNoByte) return false;
            *d++ = static_cast<uint8_t>(b);
            continue;
        }
        uint8_t value[2];
        if (t.fromUnicode->lookup(static_cast<uint16_t>(unit), value) != 1) return false;
        *d++ = value[0];
    }
    out.addToSize(static_cast<uint32_t>(d - dst));
    return true;
}

} // namespace

bool EncodingConvert::directSingleByte(int fromCodePage, int toCodePage, const uint8_t *data, uint32_t n,
                                       DataBuffer &out, LogBase &log) {
    // The pivot logs its steps on a verbose log; the direct route would not.
    if (m_pivotOnly || log.isVerbose()) return false;
    const bool toUtf8 = toCodePage == kCodePageUtf8;
    const int page = toUtf8 ? fromCodePage : toCodePage;
    if ((!toUtf8 && fromCodePage != kCodePageUtf8) || isDoubleByteCodePage(page) || !plainFromUnicode(page))
        return false;
    const uint32_t start = out.getSize();
    bool ok = true, clean;
    if (toUtf8) {
        const SingleByteToUtf8 *table = singleByteToUtf8Table(page, log);
        if (!table) return false;
        clean = singleByteToUtf8(*table, data, n, out, &ok);
    } else {
        const Utf8ToSingleByte *table = utf8ToSingleByteTable(page, log);
        if (!table) return false;
        clean = utf8ToSingleByte(*table, data, n, out, &ok);
    }
    if (clean && ok) {
        m_writeMarkers = m_readMarkers = m_markersWritten = false;
        return true;
    }
    if (m_secure && out.getSize() > start) secureWipe(out.getData() + start, out.getSize() - start);
    out.shorten(out.getSize() - start);
    return false;
}

} // namespace sarvik
