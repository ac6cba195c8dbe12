// ByteWriter: appends fixed-width numbers and length-prefixed blocks to a DataBuffer. A prefix is
// opened before its content and back-patched when it closes, so a writer reads like the structure it
// writes. The first failure (no memory, a length that does not fit its prefix, unbalanced prefixes)
// sticks: every later call returns false and finish() reports it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class DataBuffer;

class ByteWriter {
public:
    explicit ByteWriter(DataBuffer &out) : m_out(out) {}
    ByteWriter(const ByteWriter &) = delete;
    ByteWriter &operator=(const ByteWriter &) = delete;

    bool ok() const { return m_ok; }

    [[nodiscard]] bool addU8(uint8_t v);
    [[nodiscard]] bool addU16BE(uint16_t v);
    [[nodiscard]] bool addU16LE(uint16_t v);
    [[nodiscard]] bool addU24BE(uint32_t v); // false when v needs more than 24 bits
    [[nodiscard]] bool addU32BE(uint32_t v);
    [[nodiscard]] bool addU32LE(uint32_t v);
    [[nodiscard]] bool addU64BE(uint64_t v);
    [[nodiscard]] bool addU64LE(uint64_t v);
    [[nodiscard]] bool addBytes(const void *bytes, size_t n);

    // Opens a block whose length (1 to 4 big-endian bytes) is written in front of it when it closes.
    // Blocks nest up to kMaxDepth.
    [[nodiscard]] bool openLengthPrefix(unsigned width);
    // Closes the innermost open block; false when none is open or its length does not fit its width.
    [[nodiscard]] bool closeLengthPrefix();
    // True when nothing failed and every opened block was closed.
    [[nodiscard]] bool finish() const { return m_ok && m_depth == 0; }

    static constexpr unsigned kMaxDepth = 16;

private:
    [[nodiscard]] bool put(const void *bytes, size_t n);
    bool fail() {
        m_ok = false;
        return false;
    }

    DataBuffer &m_out;
    bool m_ok = true;
    unsigned m_depth = 0;
    struct Open {
        uint32_t offset; // where the length bytes start
        unsigned width;
    } m_open[kMaxDepth] = {};
};

} // namespace sarvik
