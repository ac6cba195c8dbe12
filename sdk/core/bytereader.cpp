/*
 * Decodes numbers and byte runs from borrowed memory by moving a pointer and a remaining count
 * together. The fixed-width gets call take, which checks the bounds and hands back the old
 * position, and then decode from there with a byteorder load. Length-prefixed reads work on a copy
 * of the cursor and commit it only once both the length and its content are present. Readers
 * handed out point into the same memory, which must outlive them.
 */
#include "sdk/core/bytereader.h"

#include <cstring>

#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

using namespace byteorder;

// Pointer and size are read once, so the reader does not follow db if it later grows, shrinks or
// moves its bytes.
ByteReader::ByteReader(const DataBuffer &db) : m_data(db.getData()), m_length(db.getSize()) {}

// Every move goes through here: n is compared with what remains in 64 bits, so no length from
// outside can wrap the comparison.
bool ByteReader::take(uint64_t n, const uint8_t *&at) {
    if (n > m_length) return false;
    at = m_data;
    m_data += n;
    // The check above proves n fits in size_t, so the cast loses nothing and the subtraction
    // cannot wrap.
    m_length -= static_cast<size_t>(n);
    return true;
}

bool ByteReader::skip(uint64_t n) {
    const uint8_t *at = nullptr;
    return take(n, at);
}

bool ByteReader::peekU8(uint8_t &out) const {
    if (m_length == 0) return false;
    out = m_data[0];
    return true;
}

bool ByteReader::getU8(uint8_t &out) {
    const uint8_t *p = nullptr;
    if (!take(1, p)) return false;
    out = p[0];
    return true;
}

bool ByteReader::getU16BE(uint16_t &out) {
    const uint8_t *p = nullptr;
    if (!take(2, p)) return false;
    out = load16be(p);
    return true;
}

bool ByteReader::getU16LE(uint16_t &out) {
    const uint8_t *p = nullptr;
    if (!take(2, p)) return false;
    out = load16le(p);
    return true;
}

bool ByteReader::getU24BE(uint32_t &out) {
    const uint8_t *p = nullptr;
    if (!take(3, p)) return false;
    out = load24be(p);
    return true;
}

bool ByteReader::getU32BE(uint32_t &out) {
    const uint8_t *p = nullptr;
    if (!take(4, p)) return false;
    out = load32be(p);
    return true;
}

bool ByteReader::getU32LE(uint32_t &out) {
    const uint8_t *p = nullptr;
    if (!take(4, p)) return false;
    out = load32le(p);
    return true;
}

bool ByteReader::getU64BE(uint64_t &out) {
    const uint8_t *p = nullptr;
    if (!take(8, p)) return false;
    out = load64be(p);
    return true;
}

bool ByteReader::getU64LE(uint64_t &out) {
    const uint8_t *p = nullptr;
    if (!take(8, p)) return false;
    out = load64le(p);
    return true;
}

// Nothing is copied: out views the same memory. For n = 0 it succeeds with an empty reader.
bool ByteReader::getBytes(uint64_t n, ByteReader &out) {
    const uint8_t *p = nullptr;
    if (!take(n, p)) return false;
    out = ByteReader(p, static_cast<size_t>(n));
    return true;
}

bool ByteReader::copyBytes(void *out, uint64_t n) {
    const uint8_t *p = nullptr;
    if (!take(n, p)) return false;
    // A default-constructed reader holds a null pointer, which memcpy does not accept even for
    // zero bytes.
    if (n) std::memcpy(out, p, static_cast<size_t>(n));
    return true;
}

// Checks the bound itself instead of calling take, because the cursor may move only after the
// append has succeeded.
bool ByteReader::appendBytes(uint64_t n, DataBuffer &out) {
    if (n > m_length) return false;
    if (n && !out.append(m_data, static_cast<size_t>(n))) return false;
    return skip(n);
}

// The length is read first; when its bytes are not all there the cursor goes back before it.
bool ByteReader::getLengthPrefixed(unsigned width, ByteReader &out) {
    ByteReader probe = *this;
    uint64_t length = 0;
    for (unsigned i = 0; i < width; ++i) {
        uint8_t b = 0;
        if (!probe.getU8(b)) return false;
        // Big-endian accumulation: the bytes 01 02 give 0x01, then 0x0102 = 258. Four bytes at
        // most go in, so 64 bits cannot overflow.
        length = (length << 8) | b;
    }
    // getBytes sets out only on success, so a length larger than what remains leaves out unchanged
    // too.
    if (!probe.getBytes(length, out)) return false;
    *this = probe;
    return true;
}

bool ByteReader::getU8LengthPrefixed(ByteReader &out) {
    return getLengthPrefixed(1, out);
}
bool ByteReader::getU16LengthPrefixed(ByteReader &out) {
    return getLengthPrefixed(2, out);
}
bool ByteReader::getU24LengthPrefixed(ByteReader &out) {
    return getLengthPrefixed(3, out);
}
bool ByteReader::getU32LengthPrefixed(ByteReader &out) {
    return getLengthPrefixed(4, out);
}

} // namespace sarvik
