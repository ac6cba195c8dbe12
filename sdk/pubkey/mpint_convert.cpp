// mp_int conversions: unsigned big-endian bytes, text in radix 2 to 64, Base64 and base64url,
// random values and the body of an SSH mpint (RFC 4251 section 5).
#include "sdk/pubkey/mpint.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/randomgen.h"

#include <cstring>

namespace sarvik {

namespace {

const char kRadixAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

// The digit value of c in the radix, or -1. Below radix 36 lower-case letters read as upper case.
int radixDigit(char c, int radix) {
    int v = 64;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'A' && c <= 'Z')
        v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'z')
        v = c - 'a' + (radix < 36 ? 10 : 36);
    else if (c == '+')
        v = 62;
    else if (c == '/')
        v = 63;
    return v < radix ? v : -1;
}

int floorLog2(uint32_t v) {
    int n = -1;
    while (v) {
        v >>= 1;
        ++n;
    }
    return n;
}

// The largest power of the radix that fits in a digit, and its exponent.
uint32_t radixChunk(int radix, int *count) {
    uint32_t power = 1;
    *count = 0;
    while (static_cast<uint64_t>(power) * radix <= mp_int::kDigitMask) {
        power *= radix;
        ++*count;
    }
    return power;
}

// Digit i by its place in the array rather than by the used count: every digit from used up is
// zero, and reading to the allocation takes one path whatever the value.
uint32_t digitByPlace(const mp_int *a, int i) {
    return i < a->alloc ? a->digits[i] : 0;
}

// Byte i (from the least significant) of a's magnitude.
uint8_t byteAt(const mp_int *a, int i) {
    const int bit = 8 * i, d = bit / mp_int::kDigitBits, s = bit % mp_int::kDigitBits;
    uint32_t v = digitByPlace(a, d) >> s;
    if (s > mp_int::kDigitBits - 8) v |= digitByPlace(a, d + 1) << (mp_int::kDigitBits - s);
    return static_cast<uint8_t>(v);
}

// The n big-endian bytes into a's digits, which are zero and reach one digit past the bytes.
void placeBytes(mp_int *a, const uint8_t *bytes, int n) {
    for (int i = 0; i < n; ++i) {
        const uint32_t b = bytes[n - 1 - i];
        const int bit = 8 * i, d = bit / mp_int::kDigitBits, s = bit % mp_int::kDigitBits;
        a->digits[d] |= (b << s) & mp_int::kDigitMask;
        if (s > mp_int::kDigitBits - 8) a->digits[d + 1] |= b >> (mp_int::kDigitBits - s);
    }
}

} // namespace

int mp_int::byteCount(const mp_int *a) {
    return (bitCount(a) + 7) / 8;
}

bool mp_int::loadBigEndian(mp_int *a, const uint8_t *bytes, int64_t n) {
    setZero(a);
    if (!a->digits) return false;
    while (n > 0 && *bytes == 0) {
        ++bytes;
        --n;
    }
    if (n <= 0) return true;
    const int64_t bits = 8 * (n - 1) + (floorLog2(bytes[0]) + 1);
    if (bits > kMaxLoadBits) return false;
    const int need = static_cast<int>((bits + kDigitBits - 1) / kDigitBits);
    if (!growDigits(a, need + 1)) return false;
    placeBytes(a, bytes, static_cast<int>(n));
    a->used = need;
    trimUsed(a);
    return true;
}

bool mp_int::loadFixedBigEndian(mp_int *a, const uint8_t *bytes, int n) {
    setZero(a);
    if (!a->digits || n < 0 || 8 * static_cast<int64_t>(n) > kMaxLoadBits) return false;
    const int need = (8 * n + kDigitBits - 1) / kDigitBits;
    if (!growDigits(a, need + 1)) return false;
    placeBytes(a, bytes, n);
    // One past the highest digit that is not zero, by masks.
    uint32_t used = 0;
    for (int d = 0; d < need; ++d) {
        const uint32_t nonZero = valueBarrier(0u - ((a->digits[d] | (0u - a->digits[d])) >> 31));
        used = (used & ~nonZero) | (static_cast<uint32_t>(d + 1) & nonZero);
    }
    a->used = static_cast<int>(used);
    return true;
}

bool mp_int::toFixedBigEndian(const mp_int *a, uint8_t *out, int n) {
    if (!a->digits || n < 0) return false;
    // The digits pass once through a bit buffer, which holds at least a byte after each refill.
    uint64_t window = 0;
    int bits = 0, next = 0;
    for (int i = 0; i < n; ++i) {
        if (bits < 8) {
            window |= static_cast<uint64_t>(digitByPlace(a, next++)) << bits;
            bits += kDigitBits;
        }
        out[n - 1 - i] = static_cast<uint8_t>(window);
        window >>= 8;
        bits -= 8;
    }
    // Whatever lies from bit 8 n up must be zero.
    const int top = 8 * n, first = top / kDigitBits;
    uint32_t above = static_cast<uint32_t>(a->sign);
    for (int d = first; d < a->alloc; ++d)
        above |= d == first ? a->digits[d] >> (top % kDigitBits) : a->digits[d];
    return above == 0;
}

int mp_int::toBigEndian(const mp_int *a, uint8_t *out) {
    if (!a->digits) return kErrMem;
    const int n = byteCount(a);
    for (int i = 0; i < n; ++i)
        out[n - 1 - i] = byteAt(a, i);
    return kOk;
}

bool mp_int::appendBigEndian(const mp_int *a, DataBuffer &db) {
    if (!a->digits) return false;
    uint8_t chunk[256];
    int fill = 0;
    bool ok = true;
    for (int i = byteCount(a) - 1; i >= 0 && ok; --i) {
        chunk[fill++] = byteAt(a, i);
        if (fill == static_cast<int>(sizeof(chunk)) || i == 0) {
            ok = db.append(chunk, static_cast<size_t>(fill));
            fill = 0;
        }
    }
    secureWipe(chunk, sizeof(chunk));
    return ok;
}

bool mp_int::loadRadix(mp_int *a, const char *text, int radix) {
    setZero(a);
    if (!a->digits || radix < 2 || radix > 64 || !text) return false;
    const bool negative = *text == '-';
    if (negative) ++text;
    // Bound the size before any arithmetic: leading zeros are free, every further digit adds at
    // least floor(log2(radix)) bits.
    while (*text == '0')
        ++text;
    int64_t count = 0;
    while (radixDigit(text[count], radix) >= 0)
        ++count;
    if (count > 0 && (count - 1) * floorLog2(static_cast<uint32_t>(radix)) >= kMaxLoadBits) return false;

    int perChunk = 0;
    radixChunk(radix, &perChunk);
    for (int64_t i = 0; i < count;) {
        uint32_t value = 0, scale = 1;
        for (int k = 0; k < perChunk && i < count; ++k, ++i) {
            value = value * radix + static_cast<uint32_t>(radixDigit(text[i], radix));
            scale *= radix;
        }
        if (mulDigit(a, scale, a) != kOk || addDigit(a, value, a) != kOk) {
            setZero(a);
            return false;
        }
    }
    if (bitCount(a) > kMaxLoadBits) {
        setZero(a);
        return false;
    }
    a->sign = negative && a->used ? 1 : 0;
    return true;
}

int mp_int::appendRadix(const mp_int *a, StringBuffer &sb, int radix) {
    if (radix < 2 || radix > 64) return kErrVal;
    if (!a->digits) return kErrMem;
    if (a->used == 0) return sb.appendChar('0') ? kOk : kErrMem;
    mp_int t(*a);
    if (!t.digits) return kErrMem;
    t.sign = 0;
    // Digits are written from the end of a buffer sized for radix 2, a chunk per digit division.
    const int64_t size = bitCount(a) + 2;
    uint8_t *text = newByteArray(static_cast<size_t>(size));
    if (!text) return kErrMem;
    int perChunk = 0;
    const uint32_t chunk = radixChunk(radix, &perChunk);
    int64_t pos = size;
    int rc = kOk;
    while (rc == kOk && t.used) {
        uint32_t rem = 0;
        rc = divDigit(&t, chunk, &t, &rem);
        for (int k = 0; rc == kOk && k < perChunk && (t.used || rem); ++k) {
            text[--pos] = static_cast<uint8_t>(kRadixAlphabet[rem % radix]);
            rem /= radix;
        }
    }
    if (rc == kOk && a->sign) text[--pos] = '-';
    if (rc == kOk && !sb.appendN(text + pos, static_cast<size_t>(size - pos))) rc = kErrMem;
    secureWipe(text, static_cast<size_t>(size));
    deleteArray(text);
    return rc;
}

bool mp_int::loadBase64(mp_int *a, const char *text) {
    setZero(a);
    if (!text || !*text) return false;
    DataBuffer bytes;
    bytes.setSecure(true);
    if (!decodeBase64(text, static_cast<uint32_t>(strlen(text)), bytes) || bytes.getSize() == 0) return false;
    return loadBigEndian(a, bytes.getData(), bytes.getSize());
}

bool mp_int::loadBase64Url(mp_int *a, const char *text) {
    setZero(a);
    if (!text) return false;
    StringBuffer sb;
    sb.setSecure(true);
    if (!sb.append(text)) return false;
    sb.trimWhitespace();
    if (sb.getSize() == 0) return false;
    sb.replaceChar('-', '+');
    sb.replaceChar('_', '/');
    const uint32_t tail = sb.getSize() % 4;
    if ((tail == 2 && !sb.append("==")) || (tail == 3 && !sb.append("="))) return false;
    return loadBase64(a, sb.getString());
}

bool mp_int::appendBase64(const mp_int *a, StringBuffer &sb) {
    DataBuffer bytes;
    bytes.setSecure(true);
    if (!appendBigEndian(a, bytes) || bytes.getSize() == 0) return false;
    return encodeBase64(bytes.getData(), bytes.getSize(), sb);
}

bool mp_int::loadRandom(mp_int *a, int n) {
    setZero(a);
    if (n <= 0) return a->digits != nullptr;
    if (static_cast<int64_t>(n) * 8 > kMaxLoadBits) return false;
    DataBuffer bytes;
    bytes.setSecure(true);
    if (!genRandomBytesDb(static_cast<unsigned>(n), bytes)) return false;
    return loadBigEndian(a, bytes.getData(), bytes.getSize());
}

bool mp_int::appendSshMpintBody(const mp_int *a, DataBuffer &db) {
    DataBuffer bytes;
    bytes.setSecure(true);
    if (!appendBigEndian(a, bytes)) return false;
    if (bytes.getSize() == 0) return true;
    if (bytes.getData()[0] >= 0x80 && !db.appendByte(0)) return false;
    return db.appendDb(bytes);
}

void mp_int::reverseBytes(uint8_t *bytes, int n) {
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

} // namespace sarvik
