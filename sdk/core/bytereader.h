// ByteReader: a bounds-checked cursor over bytes that someone else owns. Every wire and file format
// is read through it so that a parser reads top-down like the structure it parses, and a length from
// outside can never move it past the end. Each get returns false and leaves the cursor where it was
// when the bytes are not all there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class DataBuffer;

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const void *data, size_t length) : m_data(static_cast<const uint8_t *>(data)), m_length(length) {}
    explicit ByteReader(const DataBuffer &db);

    const uint8_t *data() const { return m_data; }
    size_t remaining() const { return m_length; }
    bool empty() const { return m_length == 0; }

    [[nodiscard]] bool skip(uint64_t n);
    [[nodiscard]] bool peekU8(uint8_t &out) const;
    [[nodiscard]] bool getU8(uint8_t &out);
    [[nodiscard]] bool getU16BE(uint16_t &out);
    [[nodiscard]] bool getU16LE(uint16_t &out);
    [[nodiscard]] bool getU24BE(uint32_t &out);
    [[nodiscard]] bool getU32BE(uint32_t &out);
    [[nodiscard]] bool getU32LE(uint32_t &out);
    [[nodiscard]] bool getU64BE(uint64_t &out);
    [[nodiscard]] bool getU64LE(uint64_t &out);

    // The next n bytes as a reader of their own; this one moves past them.
    [[nodiscard]] bool getBytes(uint64_t n, ByteReader &out);
    // The next n bytes copied out.
    [[nodiscard]] bool copyBytes(void *out, uint64_t n);
    // The next n bytes appended to a buffer; false (and no move) when the buffer cannot grow.
    [[nodiscard]] bool appendBytes(uint64_t n, DataBuffer &out);
    // A length of 1, 2, 3 or 4 big-endian bytes, then that many bytes as a reader.
    [[nodiscard]] bool getU8LengthPrefixed(ByteReader &out);
    [[nodiscard]] bool getU16LengthPrefixed(ByteReader &out);
    [[nodiscard]] bool getU24LengthPrefixed(ByteReader &out);
    [[nodiscard]] bool getU32LengthPrefixed(ByteReader &out);

private:
    [[nodiscard]] bool take(uint64_t n, const uint8_t *&at);
    [[nodiscard]] bool getLengthPrefixed(unsigned width, ByteReader &out);

    const uint8_t *m_data = nullptr;
    size_t m_length = 0;
};

} // namespace sarvik
