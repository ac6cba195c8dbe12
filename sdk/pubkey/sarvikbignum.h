// SarvikBignum: a non-negative integer as a counted array of 32-bit words, least significant first.
// It carries Diffie-Hellman values, SSH DSA signature halves and the integers SSH and TLS read and
// write; all modular arithmetic is done in mp_int, to and from which it converts.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class mp_int;

class SarvikBignum {
public:
    // The largest word count a value may have (2,048,000 bits).
    static constexpr uint32_t kMaxWords = 64000;

    SarvikBignum();
    virtual ~SarvikBignum();
    SarvikBignum(const SarvikBignum &) = delete;
    SarvikBignum &operator=(const SarvikBignum &) = delete;

    // Wipes and releases the words; the value becomes empty (reads as 0).
    void clear();
    // Clears, then c zero words; false for c = 0, c above kMaxWords or no memory.
    bool allocWords(uint32_t c);
    // Unsigned big-endian bytes; zero words dropped from the top while more than one is left. False
    // for no bytes or no memory.
    bool loadBigEndian(const uint8_t *bytes, uint32_t n);
    bool setUint32(uint32_t value);      // false for 0
    bool fromMpInt(const mp_int &value); // false for 0 or a negative value
    bool toMpInt(mp_int &out) const;     // false when the value has no words

    // Clears, then copies the other's words (an empty other: empty, true).
    bool copyFrom(const SarvikBignum &other);

    // Position of the highest set bit plus one; 1 for zero and the empty value, 0 without words.
    uint32_t bitLength() const;
    // The size of the MPI form of a value of that many bits: a 2-byte bit count and the bytes.
    static uint32_t mpiByteLength(uint32_t bits) { return (bits + 7) / 8 + 2; }
    // Byte i of the value, 0 the least significant; 0 past the last word.
    uint8_t byteAt(uint32_t i) const;
    uint32_t wordCount() const { return m_words ? m_words[0] : 0; }
    bool hasWords() const { return m_words != nullptr; }

    // Sets or clears one bit inside the allocated words; false at or beyond 32 * word count.
    bool setBit(uint32_t bit, int value);
    // Bit b alone set, in b / 32 + 1 words.
    bool setPowerOfTwo(uint32_t b);

    // -1, 0 or 1 by magnitude, missing high words counting as zero; 0 when either has no words.
    static int compare(const SarvikBignum &a, const SarvikBignum &b);

    // out = value >> n for n in 1..31; false when the bit length is below n.
    bool shiftRight(SarvikBignum &out, uint32_t n) const;
    // The all-ones value of the other's bit length (a copy of the other when it is zero).
    bool setAllOnesMaskOf(const SarvikBignum &other);

    // ceil(bit length / 8) bytes, most significant first (zero: one 0x00 byte); false without words.
    bool appendBigEndian(DataBuffer &out) const;
    // The shortest two's-complement form: 0x00 in front of a first byte of 0x80 or more.
    bool appendSignedBigEndian(DataBuffer &out) const;
    // The MPI form: a 2-byte big-endian bit count, then the bytes; false above 65,535 bits.
    bool appendMpi(DataBuffer &out, LogBase &log) const;
    // Reads the MPI form: 2 bytes and then 2 + ceil(bits / 8) bytes in all.
    bool loadMpi(const uint8_t *bytes, uint32_t n);

private:
    void releaseWords();
    const uint32_t *valueWords() const { return m_words + 1; }

    uint32_t m_zero;   // the word count of the empty value
    uint32_t *m_words; // [count, words...]; &m_zero when empty; null after a failed allocation
};

// The next 20 bytes as an unsigned big-endian value; the cursor and the remaining count move past
// them. False, with nothing moved, when fewer than 20 remain.
bool loadBignum20(const uint8_t *&cursor, uint32_t &remaining, SarvikBignum &out);

} // namespace sarvik
