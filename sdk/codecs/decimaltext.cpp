#include "sdk/codecs/decimaltext.h"

#include <memory>

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// A base conversion is quadratic in its length; like Base58, longer input is refused rather than
// left to cost minutes. The digits of any 64 KiB value (at most 157,827) decode.
constexpr uint32_t kMaxBytes = 64 * 1024;
constexpr uint32_t kMaxDigits = 160 * 1024;

// The conversion moves nine digits at a time: 10^9 is the largest power of ten below 2^32.
constexpr uint32_t kChunkDigits = 9;
constexpr uint32_t kPow10[kChunkDigits + 1] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
constexpr uint32_t kChunkBase = kPow10[kChunkDigits];

using Limbs = std::unique_ptr<uint32_t, void (*)(void *)>;

Limbs newLimbs(uint64_t n) {
    return Limbs(n < (uint64_t(1) << 30) ? newUint32Array(static_cast<int64_t>(n)) : nullptr, deleteArray);
}

// The m bytes as n big-endian limbs, the first holding what is left over from whole limbs.
void loadLimbs(const uint8_t *p, uint32_t m, uint32_t *limbs, uint32_t n) {
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t take = j == 0 && m % 4 ? m % 4 : 4;
        uint32_t v = 0;
        for (uint32_t t = 0; t < take; ++t)
            v = v << 8 | *p++;
        limbs[j] = v;
    }
}

// Divides the big-endian limbs [top, n) by 10^9 in place; returns the remainder.
uint32_t divideByChunk(uint32_t *limbs, uint32_t top, uint32_t n) {
    uint64_t rem = 0;
    for (uint32_t j = top; j < n; ++j) {
        const uint64_t cur = rem << 32 | limbs[j];
        limbs[j] = static_cast<uint32_t>(cur / kChunkBase);
        rem = cur % kChunkBase;
    }
    return static_cast<uint32_t>(rem);
}

// v as exactly width digits, zero-padded.
void putDigits(uint32_t v, uint32_t width, char *w) {
    for (uint32_t k = width; k-- > 0; v /= 10)
        w[k] = static_cast<char>('0' + v % 10);
}

// The chunks (least significant first, k >= 1): the top one without leading zeros, the others
// nine digits each.
bool writeChunks(const uint32_t *chunks, uint32_t k, StringBuffer &out) {
    const uint32_t head = chunks[k - 1];
    uint32_t headDigits = 1;
    while (headDigits < kChunkDigits && head >= kPow10[headDigits])
        ++headDigits;
    const uint64_t length = headDigits + uint64_t(kChunkDigits) * (k - 1);
    char *w = out.appendSpace(static_cast<size_t>(length));
    if (!w) return false;
    putDigits(head, headDigits, w);
    w += headDigits;
    for (uint32_t c = k - 1; c-- > 0; w += kChunkDigits)
        putDigits(chunks[c], kChunkDigits, w);
    out.appendWritten(static_cast<size_t>(length));
    return true;
}

uint32_t chunkValue(const char *s, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < n; ++k)
        v = v * 10 + static_cast<uint32_t>(s[k] - '0');
    return v;
}

// Little-endian limbs [0, *used) times mul plus add; a carry out becomes a new top limb.
void multiplyAdd(uint32_t *limbs, uint32_t *used, uint32_t mul, uint32_t add) {
    uint64_t carry = add;
    for (uint32_t j = 0; j < *used; ++j) {
        const uint64_t t = uint64_t(limbs[j]) * mul + carry;
        limbs[j] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    if (carry) limbs[(*used)++] = static_cast<uint32_t>(carry);
}

// The little-endian limbs [0, used) (used >= 1, the top one not zero) as minimal big-endian bytes.
bool writeLimbs(const uint32_t *limbs, uint32_t used, DataBuffer &out) {
    const uint32_t top = limbs[used - 1];
    uint32_t topBytes = 4;
    while ((top >> (8 * (topBytes - 1))) == 0)
        --topBytes;
    const uint64_t length = topBytes + uint64_t(4) * (used - 1);
    uint8_t *w = out.getAppendPtr(static_cast<size_t>(length));
    if (!w) return false;
    for (uint32_t b = topBytes; b-- > 0;)
        *w++ = static_cast<uint8_t>(top >> (8 * b));
    for (uint32_t j = used - 1; j-- > 0; w += 4)
        byteorder::store32be(w, limbs[j]);
    out.addToSize(static_cast<uint32_t>(length));
    return true;
}

} // namespace

bool encodeDecimalInteger(const void *bytes, uint32_t count, StringBuffer &out, LogBase &log) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (!p) count = 0;
    if (count > kMaxBytes) {
        log.logError("decimal encode: input too long");
        log.logDataUint("numBytes", count);
        return false;
    }
    uint32_t zeros = 0;
    while (zeros < count && p[zeros] == 0)
        ++zeros;
    if (zeros == count) return out.appendChar('0');
    const uint32_t m = count - zeros;
    const uint32_t n = (m + 3) / 4;
    // log10(256) < 2.41: the digits the value can have, in chunks of nine.
    const uint64_t maxChunks = (uint64_t(m) * 241 / 100 + 1) / kChunkDigits + 1;
    Limbs limbs = newLimbs(n);
    Limbs chunks = newLimbs(maxChunks);
    if (!limbs || !chunks) {
        log.logError("decimal encode: out of memory");
        return false;
    }
    uint32_t *limb = limbs.get();
    loadLimbs(p + zeros, m, limb, n);
    // Repeated division by 10^9, dropping top limbs as they become zero. The first limb is not
    // zero, so there is at least one chunk, and the last is not zero either.
    uint32_t k = 0;
    for (uint32_t top = 0; top < n;) {
        chunks.get()[k++] = divideByChunk(limb, top, n);
        while (top < n && limb[top] == 0)
            ++top;
    }
    return writeChunks(chunks.get(), k, out);
}

bool decodeDecimalInteger(const char *text, uint32_t n, DataBuffer &out, LogBase &log) {
    if (!text) return true;
    const uint32_t start = n && text[0] == '-' ? 1 : 0;
    uint32_t end = start;
    while (end < n && isAsciiDigit(text[end]))
        ++end;
    if (end - start > kMaxDigits) {
        log.logError("decimal decode: input too long");
        log.logDataUint("numDigits", end - start);
        return false;
    }
    uint32_t first = start;
    while (first < end && text[first] == '0')
        ++first;
    const uint32_t digits = end - first;
    if (digits == 0) return true;
    // log(10) / log(256) < 0.416, and every partial value (of a prefix of the digits) is at most the
    // whole one, so the limbs never outgrow this.
    const uint64_t maxBytes = uint64_t(digits) * 416 / 1000 + 1;
    Limbs limbs = newLimbs((maxBytes + 3) / 4);
    if (!limbs) {
        log.logError("decimal decode: out of memory");
        return false;
    }
    uint32_t used = 0;
    uint32_t run = digits % kChunkDigits ? digits % kChunkDigits : kChunkDigits;
    for (uint32_t pos = first; pos < end; pos += run, run = kChunkDigits)
        multiplyAdd(limbs.get(), &used, kPow10[run], chunkValue(text + pos, run));
    return writeLimbs(limbs.get(), used, out);
}

} // namespace sarvik
