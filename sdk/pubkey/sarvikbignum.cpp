/*
 * Stores an unsigned integer in one block, the word count first, and converts it to and from byte
 * strings, the MPI form and mp_int. m_words is in one of three states: it points at m_zero for the
 * empty value, at an allocated block, or is null after a failed allocation. The loaders empty the
 * object before they build the new block through allocWords, so a failed load also loses the old
 * value. The writers rely on bitLength and byteAt, which ignore zero words at the top.
 */
#include "sdk/pubkey/sarvikbignum.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

SarvikBignum::SarvikBignum() : m_zero(0), m_words(&m_zero) {}

SarvikBignum::~SarvikBignum() {
    releaseWords();
}

// Every block is wiped before it is released, whatever its size: these words hold private
// exponents and shared secrets.
void SarvikBignum::releaseWords() {
    if (m_words && m_words != &m_zero) {
        // loadBigEndian may have lowered the count, but the words it dropped were zero, so this
        // length still covers the words that hold the value.
        secureWipe(m_words, (static_cast<size_t>(m_words[0]) + 1) * sizeof(uint32_t));
        deleteArray(m_words);
    }
    m_words = &m_zero;
}

void SarvikBignum::clear() {
    releaseWords();
}

bool SarvikBignum::allocWords(uint32_t c) {
    releaseWords();
    // A refused count leaves the empty value, while a failed allocation below leaves null, which
    // hasWords reports.
    if (c == 0 || c > kMaxWords) return false;
    uint32_t *block = newUint32Array(static_cast<int64_t>(c) + 1);
    if (!block) {
        m_words = nullptr;
        return false;
    }
    for (uint32_t i = 0; i <= c; ++i)
        block[i] = 0;
    block[0] = c;
    m_words = block;
    return true;
}

bool SarvikBignum::loadBigEndian(const uint8_t *bytes, uint32_t n) {
    releaseWords();
    if (!bytes || n == 0) return false;
    // The sum is taken in 64 bits so that an n near 2^32 cannot wrap; 5 bytes give (5 + 3) / 4 = 2
    // words.
    if (!allocWords(static_cast<uint32_t>((static_cast<uint64_t>(n) + 3) / 4))) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pos = n - 1 - i; // byte i counted from the least significant end
        m_words[1 + i / 4] |= static_cast<uint32_t>(bytes[pos]) << (8 * (i % 4));
    }
    // One word is kept even when it is zero, so zero bytes load as a one-word zero and not as the
    // empty value.
    while (m_words[0] > 1 && m_words[m_words[0]] == 0)
        --m_words[0];
    return true;
}

bool SarvikBignum::setUint32(uint32_t value) {
    if (value == 0) {
        releaseWords();
        return false;
    }
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return loadBigEndian(bytes, 4);
}

bool SarvikBignum::fromMpInt(const mp_int &value) {
    releaseWords();
    if (value.sign != 0) return false;
    DataBuffer bytes;
    bytes.setSecure(true);
    if (!mp_int::appendBigEndian(&value, bytes) || bytes.getSize() == 0) return false;
    return loadBigEndian(bytes.getData(), bytes.getSize());
}

bool SarvikBignum::toMpInt(mp_int &out) const {
    if (!m_words) return false;
    DataBuffer bytes;
    bytes.setSecure(true);
    return appendBigEndian(bytes) && mp_int::loadBigEndian(&out, bytes.getData(), bytes.getSize());
}

bool SarvikBignum::copyFrom(const SarvikBignum &other) {
    // Releasing first would wipe the source when both are the same object.
    if (&other == this) return true;
    releaseWords();
    if (!other.m_words) return false;
    const uint32_t c = other.m_words[0];
    if (c == 0) return true;
    if (!allocWords(c)) return false;
    for (uint32_t i = 1; i <= c; ++i)
        m_words[i] = other.m_words[i];
    return true;
}

uint32_t SarvikBignum::bitLength() const {
    if (!m_words) return 0;
    // Zero words at the top are skipped: the words 5, 0 (lowest first) give 0 + 3 = 3 bits, and 0,
    // 1 give 32 + 1 = 33.
    for (uint32_t i = m_words[0]; i > 0; --i) {
        uint32_t w = m_words[i];
        if (w == 0) continue;
        uint32_t bits = 0;
        while (w) {
            ++bits;
            w >>= 1;
        }
        return 32 * (i - 1) + bits;
    }
    return 1;
}

uint8_t SarvikBignum::byteAt(uint32_t i) const {
    if (!m_words || i / 4 >= m_words[0]) return 0;
    return static_cast<uint8_t>(valueWords()[i / 4] >> (8 * (i % 4)));
}

bool SarvikBignum::setBit(uint32_t bit, int value) {
    if (!m_words || bit / 32 >= m_words[0]) return false;
    const uint32_t mask = 1u << (bit % 32);
    if (value)
        m_words[1 + bit / 32] |= mask;
    else
        m_words[1 + bit / 32] &= ~mask;
    return true;
}

bool SarvikBignum::setPowerOfTwo(uint32_t b) {
    return allocWords(b / 32 + 1) && setBit(b, 1);
}

int SarvikBignum::compare(const SarvikBignum &a, const SarvikBignum &b) {
    if (!a.m_words || !b.m_words) return 0;
    const uint32_t ca = a.m_words[0], cb = b.m_words[0];
    for (uint32_t i = (ca > cb ? ca : cb); i > 0; --i) {
        const uint32_t wa = i <= ca ? a.m_words[i] : 0;
        const uint32_t wb = i <= cb ? b.m_words[i] : 0;
        if (wa != wb) return wa > wb ? 1 : -1;
    }
    return 0;
}

bool SarvikBignum::shiftRight(SarvikBignum &out, uint32_t n) const {
    const uint32_t bits = bitLength();
    // With n = 0 the shift by 32 - n below would be undefined. out must be another object because
    // allocWords releases its words before this value is read.
    if (n < 1 || n > 31 || bits < n || &out == this) return false;
    // 33 bits shifted by 1 need (33 - 1 + 31) / 32 = 1 word; a bit length equal to n gives 0,
    // raised to one zero word.
    const uint32_t words = (bits - n + 31) / 32;
    if (!out.allocWords(words ? words : 1)) return false;
    const uint32_t c = m_words[0];
    for (uint32_t i = 0; i < out.m_words[0]; ++i) {
        const uint32_t low = i < c ? valueWords()[i] >> n : 0;
        const uint32_t high = i + 1 < c ? valueWords()[i + 1] << (32 - n) : 0;
        out.m_words[1 + i] = low | high;
    }
    return true;
}

bool SarvikBignum::setAllOnesMaskOf(const SarvikBignum &other) {
    if (!copyFrom(other)) return false;
    for (uint32_t i = wordCount(); i > 0; --i) {
        if (m_words[i] == 0) continue;
        uint32_t ones = 1;
        // A top word of 5 takes ones through 1, 3 and 7; the loop ends at 0xFFFFFFFF at the
        // latest, so it cannot overflow.
        while (ones < m_words[i])
            ones = 2 * ones + 1;
        m_words[i] = ones;
        for (uint32_t j = 1; j < i; ++j)
            m_words[j] = 0xFFFFFFFFu;
        break;
    }
    return true;
}

bool SarvikBignum::appendBigEndian(DataBuffer &out) const {
    if (!m_words) return false;
    const uint32_t n = (bitLength() + 7) / 8;
    for (uint32_t i = n; i > 0; --i)
        if (!out.appendByte(byteAt(i - 1))) return false;
    return true;
}

bool SarvikBignum::appendSignedBigEndian(DataBuffer &out) const {
    if (!m_words) return false;
    const uint32_t n = (bitLength() + 7) / 8;
    // bitLength is at least 1 here, so n - 1 does not wrap.
    if ((byteAt(n - 1) & 0x80) && !out.appendByte(0)) return false;
    return appendBigEndian(out);
}

bool SarvikBignum::appendMpi(DataBuffer &out, LogBase &) const {
    if (!m_words) return false;
    const uint32_t bits = bitLength();
    if (bits > 0xFFFF) return false;
    return out.appendUInt16BE(static_cast<uint16_t>(bits)) && appendBigEndian(out);
}

bool SarvikBignum::loadMpi(const uint8_t *bytes, uint32_t n) {
    releaseWords();
    if (!bytes || n < 2) return false;
    const uint32_t bits = (static_cast<uint32_t>(bytes[0]) << 8) | bytes[1];
    const uint32_t len = (bits + 7) / 8;
    // A bit count of 9 asks for 2 bytes after the count. Bytes beyond them are ignored, and a
    // count of 0 fails with the value left empty.
    if (len == 0 || static_cast<uint64_t>(n) < 2u + len) return false;
    return loadBigEndian(bytes + 2, len);
}

bool loadBignum20(const uint8_t *&cursor, uint32_t &remaining, SarvikBignum &out) {
    if (!cursor || remaining < 20) return false;
    if (!out.loadBigEndian(cursor, 20)) return false;
    // Moved only after the load has succeeded, so a failed allocation leaves the caller's position
    // unchanged too.
    cursor += 20;
    remaining -= 20;
    return true;
}

} // namespace sarvik
