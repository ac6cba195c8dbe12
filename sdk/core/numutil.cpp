/*
 * Packs integers into bytes in either order, parses numbers from C strings and renders them into
 * caller buffers. Parsing has two cores: readDecimal takes decimal text and wraps modulo 2^32,
 * while strtol32 takes base 8 and 16 and clamps to the signed 32-bit range. renderUnsigned and
 * hexMin write digits from the low end and then turn them round with reverseBytes. The atomic
 * counter in nextUniqueSerial is the one piece of state kept between calls.
 */
#include "sdk/core/numutil.h"

#include <atomic>
#include <cstring>

#include "sdk/core/cstrutil.h"

namespace sarvik {

namespace {

// The index is the digit's value; its 36 entries are why int64ToStrRadix refuses a larger radix.
const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// A hex digit too big for the base is refused as well, so '8' ends an octal number.
int digitValue(char c, int base) {
    int v = hexValue(c);
    return (v >= 0 && v < base) ? v : -1;
}

bool isCSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// strtol as on a platform whose long is 32 bits: out-of-range results clamp to the signed
// 32-bit range. consumed is 0 when no digit was read.
int strtol32(const char *s, size_t limit, int base, unsigned *consumed) {
    size_t i = 0;
    while (i < limit && isCSpace(s[i]))
        ++i;
    bool negative = false;
    if (i < limit && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // The prefix is skipped when a hex digit follows it. In "0xg" it stays, so the 0 is read as
    // the number and consumed is 1.
    if (base == 16 && i + 2 < limit && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
        digitValue(s[i + 2], 16) >= 0)
        i += 2;
    size_t firstDigit = i;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (int d; i < limit && (d = digitValue(s[i], base)) >= 0; ++i) {
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Capping at 2^31 keeps the next product within 64 bits however long the text is. The loop
        // goes on after the cap so that consumed covers the remaining digits.
        if (magnitude > 0x80000000ull) {
            overflow = true;
            magnitude = 0x80000000ull;
        }
    }
    if (i == firstDigit) {
        if (consumed) *consumed = 0;
        return 0;
    }
    if (consumed) *consumed = static_cast<unsigned>(i);
    // Negated, the cap is exactly the lowest int32, so negative overflow needs no test. Positive
    // hex 80000000 is one too many and clamps to 0x7FFFFFFF.
    if (negative) return static_cast<int>(-static_cast<int64_t>(magnitude));
    if (overflow || magnitude > 0x7FFFFFFFull) return 0x7FFFFFFF;
    return static_cast<int>(magnitude);
}

// Digits of an unsigned value in the given radix, most significant first; returns the count.
unsigned renderUnsigned(uint64_t v, unsigned radix, char *buf) {
    // Low digits come out first: 305 in radix 10 is stored as "503", then reversed. The do loop
    // runs once for 0, giving "0".
    unsigned n = 0;
    do {
        buf[n++] = kDigits[v % radix];
        v /= radix;
    } while (v);
    buf[n] = 0;
    reverseBytes(buf, n);
    return n;
}

// Fills exactly `digits` places from the right and drops higher bits, so 0x1234 with 2 digits
// gives "34". More than 8 digits would shift by the full width of value.
void hexFixed(uint32_t value, unsigned digits, bool upper, char *buf) {
    if (!buf) return;
    const char *table = upper ? kHexUpper : kDigits;
    for (unsigned i = 0; i < digits; ++i)
        buf[digits - 1 - i] = table[(value >> (4 * i)) & 15];
    buf[digits] = 0;
}

void hexMin(uint32_t value, bool upper, char *buf) {
    if (!buf) return;
    const char *table = upper ? kHexUpper : kDigits;
    unsigned n = 0;
    do {
        buf[n++] = table[value & 15];
        value >>= 4;
    } while (value);
    buf[n] = 0;
    reverseBytes(buf, n);
}

} // namespace

void packUint16(bool littleEndian, uint16_t value, uint8_t *out) {
    if (!out) return;
    out[littleEndian ? 0 : 1] = static_cast<uint8_t>(value);
    out[littleEndian ? 1 : 0] = static_cast<uint8_t>(value >> 8);
}

void packUint32(bool littleEndian, uint32_t value, uint8_t *out) {
    if (!out) return;
    for (int i = 0; i < 4; ++i)
        out[littleEndian ? i : 3 - i] = static_cast<uint8_t>(value >> (8 * i));
}

// Joining the halves first lets one loop serve both orders; in big endian the lowest byte of low32
// lands in out[7].
uint8_t *packUint64(bool littleEndian, uint32_t low32, uint32_t high32, uint8_t *out) {
    if (!out) return nullptr;
    uint64_t v = (static_cast<uint64_t>(high32) << 32) | low32;
    for (int i = 0; i < 8; ++i)
        out[littleEndian ? i : 7 - i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

uint16_t unpackUint16(bool littleEndian, const uint8_t *in) {
    if (!in) return 0;
    return littleEndian ? static_cast<uint16_t>(in[0] | in[1] << 8) : static_cast<uint16_t>(in[1] | in[0] << 8);
}

uint32_t unpackUint32(bool littleEndian, const uint8_t *in) {
    if (!in) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(in[littleEndian ? i : 3 - i]) << (8 * i);
    return v;
}

uint64_t unpackUint64(bool littleEndian, const uint8_t *in) {
    if (!in) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(in[littleEndian ? i : 7 - i]) << (8 * i);
    return v;
}

namespace {

// Reads zeros and digits from s[i], at most `budget` characters; returns the new index.
size_t readDigitRun(const char *s, size_t i, unsigned budget, uint32_t *value) {
    // Unsigned arithmetic wraps, so 4294967297 gives 1. The scan depends on the terminating NUL to
    // stop it when the budget is large.
    uint32_t v = 0;
    for (unsigned used = 0; used < budget && isAsciiDigit(s[i]); ++used, ++i)
        v = v * 10u + static_cast<uint32_t>(s[i] - '0');
    *value = v;
    return i;
}

void setConsumed(unsigned *consumed, size_t n) {
    if (consumed) *consumed = static_cast<unsigned>(n);
}

} // namespace

namespace {

enum class Sign { None, PlusOnly, Either };

// The one decimal reader behind the four parsers: blanks, an optional sign, then at most
// `budget` zeros and digits. A budget of 0 reads nothing at all.
int64_t readDecimal(const char *s, Sign sign, unsigned budget, unsigned *consumed) {
    if (!s || budget == 0) {
        setConsumed(consumed, 0);
        return 0;
    }
    // The budget counts digits, not blanks or the sign: " -12345" with a budget of 3 gives -123
    // and consumes 5. Without digits the value is 0, but consumed still covers the blanks and
    // sign.
    size_t i = static_cast<size_t>(skipBlanks(s) - s);
    bool negative = false;
    if ((sign == Sign::Either && (s[i] == '-' || s[i] == '+')) || (sign == Sign::PlusOnly && s[i] == '+'))
        negative = s[i++] == '-';
    uint32_t v;
    i = readDigitRun(s, i, budget, &v);
    setConsumed(consumed, i);
    // Unsigned negation wraps without undefined behaviour: for "-5", 0u - 5 is 0xFFFFFFFB, which
    // reads back as -5. The int64_t carries signed and unsigned results alike, and each caller
    // narrows it to 32 bits.
    return negative ? static_cast<int32_t>(0u - v) : static_cast<int64_t>(v);
}

} // namespace

unsigned parseUnsignedDec(const char *s, unsigned *consumed) {
    return static_cast<unsigned>(readDecimal(s, Sign::PlusOnly, ~0u, consumed));
}

int parseSignedDec(const char *s, unsigned *consumed) {
    return static_cast<int>(readDecimal(s, Sign::Either, ~0u, consumed));
}

unsigned parseUnsignedDecN(const char *s, unsigned n, unsigned *consumed) {
    return static_cast<unsigned>(readDecimal(s, Sign::None, n, consumed));
}

int parseSignedDecN(const char *s, unsigned n, unsigned *consumed) {
    return static_cast<int>(readDecimal(s, Sign::Either, n, consumed));
}

unsigned parseUnsignedInt(const char *s) {
    return parseUnsignedDec(s, nullptr);
}

int parseDecimalInt(const char *s) {
    return parseSignedDec(s, nullptr);
}

int parseHexInt(const char *s) {
    return s ? strtol32(s, std::strlen(s), 16, nullptr) : 0;
}

int parseHexCounted(const char *s, unsigned *consumed) {
    if (!s) {
        setConsumed(consumed, 0);
        return 0;
    }
    return strtol32(s, std::strlen(s), 16, consumed);
}

int parseOctalCounted(const char *s, unsigned *consumed) {
    if (!s) {
        setConsumed(consumed, 0);
        return 0;
    }
    return strtol32(s, std::strlen(s), 8, consumed);
}

// Parses a window of at most n characters, and no more than 8, that starts after the blanks. A
// sign or "0x" uses up part of the window.
int parseHexN(const char *s, unsigned n, unsigned *consumed) {
    if (!s) {
        setConsumed(consumed, 0);
        return 0;
    }
    size_t start = static_cast<size_t>(skipBlanks(s) - s);
    size_t take = 0;
    size_t limit = n < 8 ? n : 8;
    while (take < limit && s[start + take])
        ++take;
    // This is the window's end, whether or not its characters were digits: "  1Fzz" with n 4 gives
    // 0x1F and consumes 6.
    setConsumed(consumed, start + take);
    return strtol32(s + start, take, 16, nullptr);
}

int parseHexNInt(const char *s, unsigned n) {
    return parseHexN(s, n, nullptr);
}

void reverseBytes(char *buf, size_t n) {
    if (!buf) return;
    // j is one past the right end, so an n of 0 stops at once instead of indexing below zero.
    for (size_t i = 0, j = n; i + 1 < j; ++i, --j) {
        char t = buf[i];
        buf[i] = buf[j - 1];
        buf[j - 1] = t;
    }
}

unsigned intToDecimalStr(int32_t value, char *buf) {
    if (!buf) return 0;
    if (value >= 0) return renderUnsigned(static_cast<uint32_t>(value), 10, buf);
    buf[0] = '-';
    // Negating in unsigned handles -2147483648, whose magnitude does not fit int32_t. The length
    // returned includes the minus.
    return 1 + renderUnsigned(0u - static_cast<uint32_t>(value), 10, buf + 1);
}

unsigned uintToDecimalStr(uint32_t value, char *buf) {
    return buf ? renderUnsigned(value, 10, buf) : 0;
}

void uintToOctalStr(uint32_t value, unsigned minDigits, char *buf) {
    if (!buf) return;
    char digits[11];
    // The first of the eleven octal digits holds the top 2 bits, the other ten 3 bits each.
    digits[0] = static_cast<char>('0' + (value >> 30));
    for (int i = 1; i < 11; ++i)
        digits[i] = static_cast<char>('0' + ((value >> (3 * (10 - i))) & 7));
    unsigned significant = 11;
    while (significant > 1 && digits[11 - significant] == '0')
        --significant;
    // minDigits pads but does not cut: 8 with minDigits 4 gives "0010". The limit of 11 keeps the
    // copy inside digits, so buf needs at most 12 bytes.
    unsigned take = significant > minDigits ? significant : (minDigits > 11 ? 11 : minDigits);
    std::memcpy(buf, digits + 11 - take, take);
    buf[take] = 0;
}

void hex2Lower(uint32_t value, char *buf) {
    hexFixed(value, 2, false, buf);
}
void hex2Upper(uint32_t value, char *buf) {
    hexFixed(value, 2, true, buf);
}
void hex4Lower(uint32_t value, char *buf) {
    hexFixed(value, 4, false, buf);
}
void hex4Upper(uint32_t value, char *buf) {
    hexFixed(value, 4, true, buf);
}
void hex8Lower(uint32_t value, char *buf) {
    hexFixed(value, 8, false, buf);
}
void hex8Upper(uint32_t value, char *buf) {
    hexFixed(value, 8, true, buf);
}
void hexMinLower(uint32_t value, char *buf) {
    hexMin(value, false, buf);
}
void hexMinUpper(uint32_t value, char *buf) {
    hexMin(value, true, buf);
}

// `negative` is not checked against value: -1 in radix 16 gives "-1" with it and
// "ffffffffffffffff" without. An unsupported radix leaves buf untouched.
void int64ToStrRadix(int64_t value, char *buf, unsigned radix, bool negative) {
    if (!buf || radix < 2 || radix > 36) return;
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (negative) {
        *buf++ = '-';
        magnitude = 0 - magnitude; // also right for the minimum value
    }
    renderUnsigned(magnitude, radix, buf);
}

char *int64ToStr(int64_t value, char *buf, unsigned radix) {
    int64ToStrRadix(value, buf, radix, radix == 10 && value < 0);
    return buf;
}

void int64ToDecimalStr(int64_t value, char *buf) {
    if (buf) int64ToStr(value, buf, 10);
}

int nextUniqueSerial() {
    static std::atomic<uint32_t> serial{0};
    // fetch_add returns the old count, hence the + 1. From call 2^31 on the int is negative, so
    // callers can count on nonzero but not on positive.
    uint32_t v = serial.fetch_add(1) + 1;
    if (v == 0) v = serial.fetch_add(1) + 1;
    return static_cast<int>(v);
}

} // namespace sarvik
