/*
 * Percent-encodes and decodes bytes and produces Punycode from code points. The URL encoders
 * differ only in the punctuation they hand to encodeKeeping, which escapes everything else but
 * ASCII letters and digits. They and urlDecodeAppend append to their output, while punycodeEncode
 * clears its own first. punycodeEncodeString converts UTF-8 to UTF-32LE for punycodeEncode, which
 * calls punycodeAdapt after each inserted code point.
 */
#include "sdk/codecs/urlcoding.h"

#include <cstring>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

bool encodeKeeping(const void *bytes, size_t count, const char *keep, StringBuffer &out) {
    if (!bytes || count == 0) return true;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    ChunkWriter<StringBuffer, 50> w(out);
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = p[i];
        bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
        // Zero is excluded first because strchr would find the terminator of keep and let the byte
        // through. No keep list contains '%', so encoding twice escapes twice: %41 becomes %2541.
        if (alnum || (b != 0 && b < 0x80 && std::strchr(keep, b))) {
            w.put(b);
        } else {
            w.put('%');
            w.put(static_cast<uint8_t>(kHexUpper[b >> 4]));
            w.put(static_cast<uint8_t>(kHexUpper[b & 15]));
        }
    }
    return w.flush();
}

// A hex digit as the decoder reads it: no validation, both cases accepted.
int lenientHexValue(uint8_t c) {
    // Masking with 0x4F folds lower case onto upper: 'a' is 0x61, becomes 0x41 = 65, and less 55
    // is 10. Other characters give values outside 0-15, which the caller cuts to a byte: %G1 is 16
    // * 16 + 1 = 257, stored as 1.
    return c < 'A' ? c - '0' : (c & 0x4F) - 55;
}

} // namespace

bool urlEncode(const void *bytes, size_t count, StringBuffer &out) {
    return encodeKeeping(bytes, count, "-.,_~", out);
}

bool urlEncodeRfc1738(const void *bytes, size_t count, StringBuffer &out) {
    return encodeKeeping(bytes, count, "$-_.+!*'(),", out);
}

bool urlEncodeRfc2396(const void *bytes, size_t count, StringBuffer &out) {
    return encodeKeeping(bytes, count, "-_.!~*'()", out);
}

bool urlEncodeUnreserved(const void *bytes, size_t count, StringBuffer &out) {
    return encodeKeeping(bytes, count, "-._~", out);
}

bool urlEncodeDb(const DataBuffer &bytes, StringBuffer &out) {
    return urlEncode(bytes.getData(), bytes.getSize(), out);
}

bool urlEncodeSbInPlace(StringBuffer &sb) {
    uint32_t length = 0;
    // The text is detached because urlEncode appends to sb while reading its source, and the two
    // must not share storage. The detached array belongs to this function and is freed below
    // whether or not encoding succeeded.
    char *raw = sb.detachString(&length);
    if (!raw) return false;
    bool ok = urlEncode(raw, length, sb);
    deleteArray(raw);
    return ok;
}

bool urlDecodeAppend(const char *text, DataBuffer &out) {
    if (!text) return true;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    ChunkWriter<DataBuffer, 50> w(out);
    while (*p) {
        uint8_t c = *p++;
        if (c == '+') {
            w.put(' ');
        } else if (c == '%') {
            // A cut escape ends decoding without an error: "ab%4" gives "ab". p[0] is tested first
            // so that p[1] is not read beyond the terminator.
            if (p[0] == 0 || p[1] == 0) break;
            int value = 16 * lenientHexValue(p[0]) + lenientHexValue(p[1]);
            w.put(static_cast<uint8_t>(value & 0xFF));
            p += 2;
        } else {
            w.put(c);
        }
    }
    return w.flush();
}

bool urlDecodeSb(StringBuffer &sb) {
    // Decoding goes to a separate buffer, so a failure there leaves sb as it was.
    DataBuffer decoded;
    if (!urlDecodeAppend(sb.getString(), decoded)) return false;
    return sb.takeDataBuffer(decoded);
}

// ---- Punycode (RFC 3492) ----

namespace {
constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;

uint8_t punycodeDigit(uint32_t d) {
    return static_cast<uint8_t>(d < 26 ? 'a' + d : '0' + (d - 26));
}
} // namespace

// Computes the bias for the next delta. The first delta is damped by 700 because it usually
// carries the large jump from ASCII to the script in use; later ones are halved. The loop divides
// by 35 until delta is at most 35 * 26 / 2 = 455. A delta of 745 with 6 points, first time,
// becomes 1 and gives bias 36 / 39 = 0.
uint32_t punycodeAdapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta / 2;
    if (numPoints) delta += delta / numPoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

bool punycodeEncode(const DataBuffer &codePoints, DataBuffer &out) {
    out.clear();
    uint32_t count = codePoints.getSize() / 4;
    if (count == 0) return true;
    const uint8_t *raw = codePoints.getData();
    auto at = [raw](uint32_t i) { return byteorder::load32le(raw + 4 * static_cast<size_t>(i)); };

    ChunkWriter<DataBuffer, 64> w(out);
    uint32_t h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (at(i) < 0x80) {
            w.put(static_cast<uint8_t>(at(i)));
            ++h;
        }
    }
    const uint32_t b = h;
    // The delimiter follows even when all input is ASCII, so "abc" becomes "abc-". Without any
    // ASCII there is none.
    if (b > 0) w.put('-');

    uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (h < count) {
        uint32_t m = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < count; ++i)
            if (at(i) >= n && at(i) < m) m = at(i);
        // Tests by division whether delta + (m - n) * (h + 1) would pass 32 bits, since the
        // product itself could wrap. On failure out may already hold part of the result.
        if ((0xFFFFFFFFu - delta) / (h + 1) < m - n) {
            w.flush();
            return false;
        }
        delta += (m - n) * (h + 1);
        n = m;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t c = at(i);
            // Each smaller code point is a position the decoder steps over, so it adds one to
            // delta; reaching 0 means the counter wrapped.
            if (c < n && ++delta == 0) {
                w.flush();
                return false;
            }
            if (c != n) continue;
            // Writes delta in base 36 with a threshold t per digit; a digit below its t ends the
            // number. For "bücher", delta is 124 * 6 + 1 = 745 and bias 72: the digits 10, 21 and
            // 0 give "kva", hence "bcher-kva".
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
                if (q < t) break;
                w.put(punycodeDigit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            w.put(punycodeDigit(q));
            bias = punycodeAdapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    return w.flush();
}

// UTF-32 little-endian without a byte-order mark is what punycodeEncode reads.
bool punycodeEncodeString(XString &text, XString &out, LogBase &log) {
    const StringBuffer &utf8 = text.getUtf8Sb();
    DataBuffer codePoints;
    EncodingConvert conv;
    conv.EncConvert(kCodePageUtf8, kCodePageUtf32LE, reinterpret_cast<const uint8_t *>(utf8.getString()),
                    utf8.getSize(), codePoints, log);
    DataBuffer encoded;
    if (!punycodeEncode(codePoints, encoded)) return false;
    // Punycode is plain ASCII and can be appended as UTF-8. No "xn--" is added and dots are copied
    // like other ASCII, so a domain name has to be split into labels beforehand.
    return out.appendUtf8N(reinterpret_cast<const char *>(encoded.getData()), encoded.getSize());
}

} // namespace sarvik
