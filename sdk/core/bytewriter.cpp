/*
 * Serialises numbers and nested blocks onto the end of a DataBuffer, with put as the single way to
 * append. Open blocks form a stack of offsets: openLengthPrefix appends zero bytes as a
 * placeholder, and closeLengthPrefix works out the length from how far the buffer has grown and
 * overwrites them. Closes must therefore match opens, innermost first.
 */
#include "sdk/core/bytewriter.h"

#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

using namespace byteorder;

bool ByteWriter::put(const void *bytes, size_t n) {
    if (!m_ok) return false;
    if (n == 0) return true;
    return m_out.append(bytes, n) || fail();
}

bool ByteWriter::addU8(uint8_t v) {
    return put(&v, 1);
}

bool ByteWriter::addU16BE(uint16_t v) {
    uint8_t b[2];
    store16be(b, v);
    return put(b, 2);
}

bool ByteWriter::addU16LE(uint16_t v) {
    uint8_t b[2];
    store16le(b, v);
    return put(b, 2);
}

bool ByteWriter::addU24BE(uint32_t v) {
    if (v > 0xFFFFFFu) return fail();
    uint8_t b[3];
    store24be(b, v);
    return put(b, 3);
}

bool ByteWriter::addU32BE(uint32_t v) {
    uint8_t b[4];
    store32be(b, v);
    return put(b, 4);
}

bool ByteWriter::addU32LE(uint32_t v) {
    uint8_t b[4];
    store32le(b, v);
    return put(b, 4);
}

bool ByteWriter::addU64BE(uint64_t v) {
    uint8_t b[8];
    store64be(b, v);
    return put(b, 8);
}

bool ByteWriter::addU64LE(uint64_t v) {
    uint8_t b[8];
    store64le(b, v);
    return put(b, 8);
}

bool ByteWriter::addBytes(const void *bytes, size_t n) {
    return put(bytes, n);
}

bool ByteWriter::openLengthPrefix(unsigned width) {
    if (!m_ok) return false;
    if (width < 1 || width > 4 || m_depth == kMaxDepth) return fail();
    const uint8_t zeros[4] = {};
    // Kept as an offset, not a pointer, since later appends may move the buffer's memory.
    const uint32_t offset = m_out.getSize();
    if (!put(zeros, width)) return false;
    m_open[m_depth++] = {offset, width};
    return true;
}

bool ByteWriter::closeLengthPrefix() {
    if (!m_ok) return false;
    if (m_depth == 0) return fail();
    const Open open = m_open[--m_depth];
    // The prefix does not count itself: with offset 10, width 2 and size 317 the length is 305,
    // stored as 01 31.
    const uint64_t length = uint64_t(m_out.getSize()) - open.offset - open.width;
    // One byte holds up to 255; a length of 256 shifted right by 8 leaves 1 and fails.
    if (open.width < 4 && length >> (8 * open.width)) return fail();
    uint8_t *p = m_out.getData() + open.offset;
    for (unsigned i = 0; i < open.width; ++i)
        p[i] = static_cast<uint8_t>(length >> (8 * (open.width - 1 - i)));
    return true;
}

} // namespace sarvik
