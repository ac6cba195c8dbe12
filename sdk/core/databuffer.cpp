/*
 * Holds the bytes of one buffer in a block that is either owned or borrowed, and changes them
 * through a few shared steps. Appends first ask smallGrow or roomForBulk for room; these reach
 * growTo, which sets the new capacity and turns borrowed memory into an owned copy. Size, capacity
 * and the written mark must stay in step, because releaseBlock wipes a secure block only up to
 * that mark. Larger rewrites build a second buffer and hand it over with takeFrom, so a failure
 * leaves the old content in place. Pointers into the block become stale once it grows, is released
 * or is handed over.
 */
#include "sdk/core/databuffer.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/numutil.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

constexpr uint64_t kMaxSize = 0xFFFFFFFFull; // sizes stay 32-bit

// Extra room for a bulk append of n bytes onto size bytes. An empty buffer gets exactly what is
// asked: most buffers are written once (a number, a name, a record). After that, small buffers
// double and large ones grow in big steps, so that they are copied only every few megabytes.
uint64_t bulkExtra(uint64_t size, uint64_t n) {
    // Sorted downwards, so the first match is the largest step that the content has reached and
    // that exceeds n. With size 150000 and n 10 the extra is 100000; with n 150000 no step fits
    // and the doubling below decides.
    static const uint64_t steps[] = {12000000, 8000000, 4000000, 3000000, 2000000, 1000000, 100000, 50000};
    for (uint64_t step : steps) {
        if (n < step && size >= step) return step;
    }
    if (size == 0) return n;
    const uint64_t doubled = size < 64 ? 64 : size;
    // Size 40 and n 10 give 64 extra bytes, size 40000 and n 100 give 40000. An n above the
    // doubled amount is granted exactly.
    return n < doubled ? doubled : n;
}

// A secure block is never grown in place (its old copy must be wiped), so it grows by half its
// size at least: copying at every fixed step would make long appends cost quadratic time.
uint64_t appendTarget(bool secure, uint32_t size, uint64_t want) {
    if (!secure) return want;
    // At size 40000000 a small append wants 52000000 in all; a secure buffer gets 60000000
    // instead. At 20000000 the wanted 32000000 already exceeds the 30000000 computed here and
    // stands.
    const uint64_t geometric = static_cast<uint64_t>(size) + size / 2;
    if (want >= geometric) return want;
    return geometric < kMaxSize ? geometric : kMaxSize;
}

} // namespace

DataBuffer::DataBuffer()
    : m_size(0), m_capacity(0), m_written(0), m_data(nullptr), m_validity(kValidity), m_borrowed(false),
      m_secure(false) {}

DataBuffer::~DataBuffer() {
    // releaseBlock doesn't test validity, so it still frees the block after the mark is gone.
    m_validity = 0;
    releaseBlock();
}

// Returns null when memory runs out instead of throwing.
DataBuffer *DataBuffer::createNewObject() {
    return new (std::nothrow) DataBuffer();
}

// Borrowed memory is neither wiped nor freed, only dropped. The secure flag survives, so a buffer
// that is filled again keeps its wiping behaviour.
void DataBuffer::releaseBlock() {
    if (m_data && !m_borrowed) {
        // Up to the mark: bytes cut off by shorten, clear or removeChunk still lie beyond the size.
        if (m_secure) secureWipe(m_data, writtenExtent());
        deleteArray(m_data);
    }
    m_data = nullptr;
    m_size = m_capacity = m_written = 0;
    m_borrowed = false;
}

// An owned block is kept for reuse, with its old bytes still covered by the mark. Borrowed memory
// is let go, so that later appends go to a block of our own rather than into the caller's memory.
void DataBuffer::clear() {
    if (m_borrowed) {
        m_data = nullptr;
        m_capacity = 0;
        m_borrowed = false;
        m_size = 0;
        return;
    }
    setSizeTo(0);
}

void DataBuffer::clearAndFree() {
    releaseBlock();
}

void DataBuffer::secureClear() {
    // Wipes whether or not the buffer is marked secure, and reaches into borrowed memory too.
    // There only the current size is wiped, since the mark describes owned blocks.
    if (m_data) secureWipe(m_data, m_borrowed ? m_size : writtenExtent());
    m_size = m_written = 0;
}

void DataBuffer::secureClearAndFree() {
    secureClear();
    releaseBlock();
}

// The caller's memory must outlive the borrowing. Capacity equals n, so an append to the full
// content finds no room and growTo first copies everything into an owned block.
void DataBuffer::borrowData(const void *p, uint32_t n) {
    releaseBlock();
    if (!p) return;
    m_data = static_cast<uint8_t *>(const_cast<void *>(p));
    m_size = m_capacity = n;
    m_borrowed = true;
}

void DataBuffer::takeData(uint8_t *block, uint32_t n) {
    takeDataWithCapacity(block, n, n);
}

// The block must suit deleteArray, which later frees it. A null block leaves the buffer empty, and
// a size above the capacity is cut to it.
void DataBuffer::takeDataWithCapacity(uint8_t *block, uint32_t size, uint32_t capacity) {
    releaseBlock();
    if (!block) return;
    m_data = block;
    m_capacity = m_written = capacity; // what lies beyond the size is not known
    m_size = size <= capacity ? size : capacity;
}

void DataBuffer::takeFrom(DataBuffer &other) {
    if (&other == this) return;
    // An empty source gives nothing away: it keeps its block, and this buffer keeps its own for
    // reuse.
    if (other.m_size == 0) {
        clear();
        return;
    }
    releaseBlock();
    m_data = other.m_data;
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    m_written = other.m_written;
    m_borrowed = other.m_borrowed;
    other.m_data = nullptr;
    other.m_size = other.m_capacity = other.m_written = 0;
    other.m_borrowed = false;
}

// Swaps storage so that the other buffer can reuse our block: it ends up empty but with our
// capacity. If we only borrowed, there is no block to pass on.
void DataBuffer::exchangeData(DataBuffer &other) {
    if (&other == this) return;
    uint8_t *oldBlock = m_borrowed ? nullptr : m_data;
    uint32_t oldCapacity = m_borrowed ? 0 : m_capacity;
    // The block goes over wiped, or with its content's extent when not secret.
    const uint32_t oldExtent = m_secure ? 0 : writtenExtent();
    if (oldBlock && m_secure) secureWipe(oldBlock, writtenExtent());
    m_data = nullptr; // handed to the other buffer below, not released
    m_size = m_capacity = m_written = 0;
    m_borrowed = false;
    takeFrom(other);
    if (oldBlock) {
        // takeFrom leaves an empty source its block, which must be freed before our old one takes
        // its place, or it would leak.
        other.releaseBlock();
        other.m_data = oldBlock;
        other.m_capacity = oldCapacity;
        other.m_size = 0;
        other.m_written = oldExtent;
    }
}

// Leaves the buffer empty but usable. If the copy of borrowed memory can't be allocated, the
// result is null and the borrowing stays as it was.
uint8_t *DataBuffer::releaseData() {
    if (!isValid()) return nullptr;
    uint8_t *block = m_data;
    if (m_borrowed && block) {
        // The caller must own what it gets: hand over a copy of borrowed memory.
        block = newByteArray(m_size);
        if (!block) return nullptr;
        std::memcpy(block, m_data, m_size);
    }
    m_data = nullptr;
    m_size = m_capacity = m_written = 0;
    m_borrowed = false;
    return block;
}

// Neither frees nor wipes: whoever holds the address of an owned block has to release it.
void DataBuffer::forgetData() {
    m_data = nullptr;
    m_size = m_capacity = m_written = 0;
    m_borrowed = false;
}

bool DataBuffer::takeSb(StringBuffer &sb) {
    if (!isValid()) return false;
    uint32_t length = 0, blockSize = 0;
    char *block = sb.detachStringWithCapacity(&length, &blockSize);
    // Checked before our own block is released, so a string buffer that yields no block leaves the
    // content here untouched.
    if (!block) return false;
    takeDataWithCapacity(reinterpret_cast<uint8_t *>(block), length, blockSize);
    return true;
}

bool DataBuffer::growTo(uint64_t capacity) {
    // Capacity may shrink, but not below the content; zero is refused. On every failure the old
    // block and size remain.
    if (!isValid() || capacity == 0 || capacity > kMaxSize || capacity < m_size) return false;
    uint8_t *block;
    if (m_data && !m_borrowed && !m_secure) {
        // Let the allocator grow in place; large blocks are remapped rather than copied.
        block = resizeByteArray(m_data, static_cast<size_t>(capacity));
        if (!block) return false;
        // Shrinking cuts the block, and a mark beyond its end would make a later wipe run past it.
        if (m_written > capacity) m_written = static_cast<uint32_t>(capacity);
    } else {
        block = newByteArray(static_cast<size_t>(capacity));
        if (!block) return false;
        if (m_size) std::memcpy(block, m_data, m_size);
        // Saved because releaseBlock resets the size to zero; only the content was copied, so the
        // new mark starts there too.
        uint32_t size = m_size;
        releaseBlock(); // wipes the old copy of a secret
        m_size = m_written = size;
    }
    m_data = block;
    m_capacity = static_cast<uint32_t>(capacity);
    m_borrowed = false;
    return true;
}

// A capacity asked for explicitly is about to be written through getData: the mark covers it.
bool DataBuffer::reallocate(uint32_t n) {
    // Fails for zero and for anything below the current size.
    if (!growTo(n)) return false;
    noteWritten(n);
    return true;
}

bool DataBuffer::ensureCapacity(size_t n) {
    // Zero succeeds without a block, so getData may still be null afterwards.
    if (n == 0) return true;
    if (n > m_capacity && !growTo(n)) return false;
    noteWritten(n);
    return true;
}

void DataBuffer::shrinkToFit() {
    // Size 100 in a block of 1000 ends with capacity 104. The 4 spare bytes are part of the test,
    // so a second call does nothing. A failed reallocation just keeps the larger block.
    if (!m_borrowed && m_capacity > static_cast<uint64_t>(m_size) + 4) growTo(static_cast<uint64_t>(m_size) + 4);
}

bool DataBuffer::expandForAppend(size_t n) {
    if (!isValid()) return false;
    uint64_t extra = bulkExtra(m_size, n);
    if (m_size + extra > kMaxSize) {
        // The generous extra may pass the 32-bit limit while the request itself still fits; then
        // growth stops exactly at the limit.
        if (m_size + static_cast<uint64_t>(n) > kMaxSize) return false;
        extra = kMaxSize - m_size;
    }
    if (growTo(appendTarget(m_secure, m_size, m_size + extra))) return true;
    // When the generous block can't be had, a modest one is tried: at size 1000000 with n 10,
    // after 2000000 bytes fail, 1000410 are asked for.
    if (static_cast<uint64_t>(n) + 400 < extra) return growTo(m_size + static_cast<uint64_t>(n) + 400);
    return false;
}

uint8_t *DataBuffer::getAppendPtr(size_t n) {
    if (!isValid()) return nullptr;
    // The additional byte leaves room for a terminator behind the n bytes.
    uint64_t needed = static_cast<uint64_t>(m_size) + n + 1;
    if (needed > m_capacity && !expandForAppend(n + 1)) return nullptr;
    // The caller writes through the raw pointer, unseen by this class, so the mark has to cover
    // the whole range in advance. The size changes only with addToSize.
    noteWritten(needed);
    return m_data + m_size;
}

void DataBuffer::addToSize(uint32_t n) {
    // A count that would pass the capacity is ignored whole, not cut down.
    if (static_cast<uint64_t>(m_size) + n <= m_capacity) m_size += n;
}

uint32_t DataBuffer::setSize(uint32_t n) {
    // Can raise the size as well as lower it; bytes that come into view this way are not filled.
    // The result is the capacity, not the new size, which lets the caller notice that n was cut.
    setSizeTo(n < m_capacity ? n : m_capacity);
    return m_capacity;
}

uint8_t *DataBuffer::getSpareAt(uint32_t i) {
    // The index counts from the start of the block, not from the end of the content.
    if (i >= m_capacity) return nullptr;
    noteWritten(m_capacity); // the caller may write anywhere from there on
    return m_data + i;
}

bool DataBuffer::roomForBulk(size_t n) {
    uint64_t needed = static_cast<uint64_t>(m_size) + n;
    if (needed > kMaxSize) return false;
    return needed <= m_capacity || expandForAppend(n);
}

bool DataBuffer::append(const void *bytes, size_t n) {
    if (!isValid()) return false;
    if (!bytes || n == 0) return true;
    // The source may lie in our own block: find it again after growth moved the content.
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    bool own = m_data && src >= m_data && src < m_data + m_capacity;
    size_t offset = own ? static_cast<size_t>(src - m_data) : 0;
    if (!roomForBulk(n)) return false;
    if (own) src = m_data + offset;
    // memmove, because a source in our own block may overlap the space behind the content.
    std::memmove(m_data + m_size, src, n);
    m_size += static_cast<uint32_t>(n);
    return true;
}

bool DataBuffer::smallGrow(size_t n) {
    if (!isValid()) return false;
    if (static_cast<uint64_t>(m_size) + n <= m_capacity) return true;
    // Filled byte by byte, an ordinary buffer goes through the capacities 64, 320, 1344 and 11344,
    // and then gains 10000 at a time.
    uint64_t step = m_size < 64 ? 64 : m_size < 256 ? 256 : m_size < 1024 ? 1024 : 10000;
    return growTo(appendTarget(m_secure, m_size, static_cast<uint64_t>(m_size) + step));
}

bool DataBuffer::appendByte(uint8_t b) {
    if (!smallGrow(1)) return false;
    m_data[m_size++] = b;
    return true;
}

bool DataBuffer::appendTwoBytes(uint8_t b1, uint8_t b2) {
    // Room for both bytes is secured first, so a failure can't leave just one of them.
    if (!smallGrow(2)) return false;
    m_data[m_size++] = b1;
    m_data[m_size++] = b2;
    return true;
}

bool DataBuffer::appendByteN(uint8_t value, size_t n) {
    if (!isValid()) return false;
    if (n == 0) return true;
    if (!roomForBulk(n)) return false;
    std::memset(m_data + m_size, value, n);
    m_size += static_cast<uint32_t>(n);
    return true;
}

bool DataBuffer::appendSkipNuls(const void *bytes, size_t n) {
    if (!isValid()) return false;
    if (!bytes || n == 0) return true;
    // Reserves for all n source bytes, since the zeros among them are only found while copying.
    if (!roomForBulk(n)) return false;
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < n; ++i) {
        if (src[i]) m_data[m_size++] = src[i];
    }
    return true;
}

bool DataBuffer::appendSb(const StringBuffer &sb) {
    return append(sb.getString(), sb.getSize());
}

bool DataBuffer::appendDb(const DataBuffer &other) {
    // Works for a buffer appended to itself, as append finds the source again after growth.
    return append(other.m_data, other.m_size);
}

bool DataBuffer::appendStr(const char *s) {
    return s ? append(s, std::strlen(s)) : isValid();
}

bool DataBuffer::appendRange(const DataBuffer &other, uint32_t offset, uint32_t n) {
    // An offset at the end fails even for n 0, whereas a count that runs past the end is cut to
    // what is there.
    if (offset >= other.m_size) return false;
    uint32_t avail = other.m_size - offset;
    return append(other.m_data + offset, n < avail ? n : avail);
}

bool DataBuffer::appendUtf16z(const char16_t *s) {
    size_t units = 0;
    if (s)
        while (s[units])
            ++units;
    // Reserving text and terminator together keeps the terminator from failing after the text is
    // in. A null text counts as empty and adds just the two zero bytes.
    if (!ensureCapacity(static_cast<uint64_t>(m_size) + (units + 1) * 2)) return false;
    return append(s, units * 2) && appendTwoBytes(0, 0);
}

bool DataBuffer::appendUInt16Host(uint16_t v) {
    return append(&v, 2);
}

bool DataBuffer::appendUInt16BE(uint16_t v) {
    uint8_t b[2];
    packUint16(false, v, b);
    return append(b, 2);
}

bool DataBuffer::appendUInt32Host(uint32_t v) {
    return append(&v, 4);
}

bool DataBuffer::appendUInt32BE(uint32_t v) {
    uint8_t b[4];
    packUint32(false, v, b);
    return append(b, 4);
}

bool DataBuffer::appendDouble(double v) {
    return append(&v, sizeof v);
}

bool DataBuffer::prepend(const void *bytes, size_t n) {
    if (!isValid()) return false;
    if (!bytes || n == 0) return true;
    uint64_t total = static_cast<uint64_t>(m_size) + n;
    if (total > kMaxSize) return false;
    const uint8_t *src = static_cast<const uint8_t *>(bytes);
    if (m_data && src >= m_data && src < m_data + m_capacity) {
        DataBuffer copy; // our own bytes: copy them before they move
        return copy.append(src, n) && prepend(copy.m_data, n);
    }
    if (!ensureCapacity(static_cast<size_t>(total))) return false;
    // The content moves up before the new bytes go in at the front; the two ranges usually
    // overlap, hence memmove.
    std::memmove(m_data + n, m_data, m_size);
    std::memcpy(m_data, src, n);
    m_size = static_cast<uint32_t>(total);
    return true;
}

bool DataBuffer::setXor(const DataBuffer &a, const DataBuffer &b) {
    if (a.m_size != b.m_size) return false;
    if (a.m_size == 0) {
        clear();
        return true;
    }
    // The result is built apart, so either operand may be this buffer itself. It takes over the
    // secure flag before any byte is written.
    DataBuffer result;
    result.setSecure(m_secure);
    uint8_t *out = result.getAppendPtr(a.m_size);
    if (!out) return false;
    for (uint32_t i = 0; i < a.m_size; ++i)
        out[i] = a.m_data[i] ^ b.m_data[i];
    result.addToSize(a.m_size);
    takeFrom(result);
    return true;
}

bool DataBuffer::ensureNulTerminated() {
    if (m_size == 0) return appendByte(0);
    if (!m_data) return false;
    if (m_data[m_size - 1] != 0) return appendByte(0);
    uint32_t n = m_size;
    // For content 'a', 'b', 0, 0, 0, n falls from 5 to 3 and one zero remains. Stopping at 1 keeps
    // a single zero when the content is nothing else.
    while (n > 1 && m_data[n - 2] == 0)
        --n;
    setSizeTo(n);
    return true;
}

bool DataBuffer::getBytesAt(bool asStored, uint32_t offset, uint32_t n, void *out) const {
    // Reads at most 40 bytes and refuses a range that isn't fully inside the content. With
    // asStored false the bytes come out in reverse order.
    if (n > 40 || !out || static_cast<uint64_t>(offset) + n > m_size) return false;
    uint8_t *dst = static_cast<uint8_t *>(out);
    for (uint32_t i = 0; i < n; ++i)
        dst[i] = m_data[offset + (asStored ? i : n - 1 - i)];
    return true;
}

bool DataBuffer::readUInt16(uint32_t *pos, bool hostOrder, uint16_t *out) const {
    *out = 0;
    // On failure the position stays put and the output is 0, so check the result: a stored 0 looks
    // the same.
    if (!pos || static_cast<uint64_t>(*pos) + 2 > m_size) return false;
    bool littleEndian = hostOrder ? kHostLittleEndian : !kHostLittleEndian;
    *out = unpackUint16(littleEndian, m_data + *pos);
    *pos += 2;
    return true;
}

bool DataBuffer::equals(const DataBuffer &other) const {
    // The size test comes first because an empty buffer may have a null block, which must not
    // reach memcmp.
    return m_size == other.m_size && (m_size == 0 || std::memcmp(m_data, other.m_data, m_size) == 0);
}

bool DataBuffer::equalsBytes(const void *bytes, size_t n) const {
    if (n != m_size) return false;
    return n == 0 || (bytes && std::memcmp(m_data, bytes, n) == 0);
}

bool DataBuffer::beginsWith(const void *bytes, size_t n) const {
    if (n > m_size) return false;
    return n == 0 || (bytes && std::memcmp(m_data, bytes, n) == 0);
}

bool DataBuffer::endsWithStr(const char *s) const {
    if (!s) return false;
    size_t n = std::strlen(s);
    return n <= m_size && (n == 0 || std::memcmp(m_data + m_size - n, s, n) == 0);
}

bool DataBuffer::containsByte(uint8_t b) const {
    return isValid() && m_size && std::memchr(m_data, b, m_size) != nullptr;
}

bool DataBuffer::is7bit(uint32_t n) const {
    if (!isValid()) return false;
    // Zero, or a count beyond the content, means all of it.
    if (n == 0 || n > m_size) n = m_size;
    return isSevenBit(m_data, n);
}

bool DataBuffer::hasBareLineEnd() const {
    for (uint32_t i = 0; i < m_size; ++i) {
        // A CR as the last byte counts as bare, as does an LF as the first one, so data cut
        // between CR and LF is reported.
        if (m_data[i] == '\r' && (i + 1 >= m_size || m_data[i + 1] != '\n')) return true;
        if (m_data[i] == '\n' && (i == 0 || m_data[i - 1] != '\r')) return true;
    }
    return false;
}

const uint8_t *DataBuffer::findBytesIn(const uint8_t *mem, size_t length, const void *pattern, size_t n) {
    // An empty pattern is never found, which also makes findStr fail for an empty string.
    if (!mem || !pattern || n == 0 || n > length) return nullptr;
    return static_cast<const uint8_t *>(memmem(mem, length, pattern, n));
}

const uint8_t *DataBuffer::findBytes(const void *pattern, size_t n) const {
    return findBytesIn(m_data, m_size, pattern, n);
}

bool DataBuffer::findStr(const char *s, uint32_t start, uint32_t maxLen, uint32_t *pos) const {
    if (!s || start >= m_size) return false;
    uint32_t range = m_size - start;
    // The match must lie wholly within the range: in "xxab" with start 1 and maxLen 2, "ab" is not
    // found; with maxLen 3 it is. A maxLen of 0 searches to the end.
    if (maxLen != 0 && maxLen < range) range = maxLen;
    size_t n = std::strlen(s);
    if (n > range) return false;
    const uint8_t *p = findBytesIn(m_data + start, range, s, n);
    if (!p) return false;
    // The position counts from the start of the buffer, not from start; in that example it is 2.
    if (pos) *pos = static_cast<uint32_t>(p - m_data);
    return true;
}

bool DataBuffer::containsStr(const char *s, uint32_t n) const {
    return findStr(s, 0, n, nullptr);
}

void DataBuffer::shorten(uint32_t n) {
    setSizeTo(n >= m_size ? 0 : m_size - n);
}

void DataBuffer::removeFirst(uint32_t n) {
    if (!isValid() || n == 0) return;
    if (n >= m_size) {
        clear();
        return;
    }
    std::memmove(m_data, m_data + n, m_size - n);
    // The old tail still lies behind the new size; setSizeTo records the old size first, so a
    // later wipe reaches it.
    setSizeTo(m_size - n);
}

bool DataBuffer::removeChunk(int64_t offset, int64_t n) {
    if (offset < 0) return false;
    // Nothing to remove counts as success; only a negative offset fails.
    if (n <= 0 || offset >= m_size) return true;
    if (offset + n >= m_size) {
        setSizeTo(static_cast<uint32_t>(offset));
        return true;
    }
    // With size 10, offset 3 and n 4, bytes 7 to 9 move to 3 and the size becomes 6.
    std::memmove(m_data + offset, m_data + offset + n, static_cast<size_t>(m_size - offset - n));
    setSizeTo(m_size - static_cast<uint32_t>(n));
    return true;
}

void DataBuffer::keepLast(uint32_t n) {
    // Zero leaves the content whole rather than emptying it.
    if (n == 0 || n >= m_size) return;
    std::memmove(m_data, m_data + m_size - n, n);
    setSizeTo(n);
}

void DataBuffer::reverseBytes() {
    // j is one past the right-hand byte, so an empty buffer never computes 0 - 1. Of 5 bytes, the
    // pairs 0/4 and 1/3 are exchanged and the middle one stays.
    for (uint32_t i = 0, j = m_size; i + 1 < j; ++i, --j) {
        uint8_t t = m_data[i];
        m_data[i] = m_data[j - 1];
        m_data[j - 1] = t;
    }
}

void DataBuffer::byteSwap16() {
    // An odd last byte stays where it is.
    for (uint32_t i = 0; i + 1 < m_size; i += 2) {
        uint8_t t = m_data[i];
        m_data[i] = m_data[i + 1];
        m_data[i + 1] = t;
    }
}

void DataBuffer::byteSwap32() {
    uint32_t i = 0;
    for (; i + 3 < m_size; i += 4) {
        uint8_t a = m_data[i], b = m_data[i + 1];
        m_data[i] = m_data[i + 3];
        m_data[i + 1] = m_data[i + 2];
        m_data[i + 2] = b;
        m_data[i + 3] = a;
    }
    // Up to 3 bytes are left over: of 6 bytes, the last two are swapped with each other, and a
    // single leftover byte stays.
    uint32_t tail = m_size - i;
    if (tail >= 2) { // 2 bytes: swapped; 3 bytes: first and third exchanged
        uint8_t t = m_data[i];
        m_data[i] = m_data[i + tail - 1];
        m_data[i + tail - 1] = t;
    }
}

void DataBuffer::replaceByte(uint8_t from, uint8_t to) {
    // The byte to replace is a 7-bit value; a high byte, sign-extended, matches nothing.
    if (!isValid() || static_cast<int8_t>(from) < 0) return;
    for (uint32_t i = 0; i < m_size; ++i) {
        if (m_data[i] == from) m_data[i] = to;
    }
}

void DataBuffer::removeNonAscii() {
    if (!isValid()) return;
    uint32_t out = 0;
    for (uint32_t i = 0; i < m_size; ++i) {
        // Zero bytes are dropped too. The write index never passes the read index, so compacting
        // in place loses nothing.
        if (m_data[i] != 0 && m_data[i] < 0x80) m_data[out++] = m_data[i];
    }
    setSizeTo(out);
}

uint32_t DataBuffer::replaceAllBytes(const void *pattern, size_t n, const void *replacement, size_t m) {
    if (m_size == 0 || !pattern || n == 0) return 0;
    const uint8_t *p = findBytes(pattern, n);
    if (!p) return 0;
    DataBuffer result;
    result.setSecure(m_secure);
    // Allocates the present size up front, so a replacement no longer than the pattern needs no
    // further growth.
    if (!result.growTo(m_size)) return 0;
    uint32_t count = 0;
    const uint8_t *cur = m_data;
    const uint8_t *end = m_data + m_size;
    // Matches are taken left to right without overlap, and inserted text is not searched again:
    // replacing "aa" by "b" in "aaa" gives "ba" and a count of 1.
    for (; p; p = findBytesIn(cur, static_cast<size_t>(end - cur), pattern, n)) {
        if (!result.append(cur, static_cast<size_t>(p - cur)) || (m && !result.append(replacement, m))) return 0;
        cur = p + n;
        ++count;
    }
    if (!result.append(cur, static_cast<size_t>(end - cur))) return 0;
    // Our content changes only here. A return of 0 can thus mean no match or no memory, with the
    // old bytes intact either way.
    takeFrom(result);
    return count;
}

void DataBuffer::removeUtf16Unit(uint16_t unit) {
    if (unit == 0 || m_size < 2) return;
    uint32_t units = m_size / 2, out = 0;
    for (uint32_t i = 0; i < units; ++i) {
        uint16_t u;
        // Copied out by memcpy because the block may be borrowed at an odd address; the unit is
        // compared in host order.
        std::memcpy(&u, m_data + 2 * i, 2);
        if (u != unit) std::memcpy(m_data + 2 * out++, &u, 2);
    }
    std::memmove(m_data + 2 * out, m_data + 2 * units, m_size - 2 * units); // an odd last byte stays
    // With 7 bytes and one of the 3 units removed, the odd byte moves from 6 to 4 and the size
    // becomes 5.
    setSizeTo(2 * out + (m_size - 2 * units));
}

void DataBuffer::replaceUtf16Unit(uint16_t from, uint16_t to) {
    if (from == 0 || m_size < 2) return;
    for (uint32_t i = 0; i + 1 < m_size; i += 2) {
        uint16_t u;
        std::memcpy(&u, m_data + i, 2);
        if (u == from) std::memcpy(m_data + i, &to, 2);
    }
}

void DataBuffer::truncateAtUtf16Unit(uint16_t unit) {
    if (unit == 0 || m_size < 2) return;
    for (uint32_t i = 0; i + 1 < m_size; i += 2) {
        uint16_t u;
        std::memcpy(&u, m_data + i, 2);
        if (u == unit) {
            // The found unit becomes a zero unit that stays in the content: a match at byte 4
            // leaves 6 bytes. Without a match nothing is cut and no terminator is added.
            m_data[i] = m_data[i + 1] = 0;
            setSizeTo(i + 2);
            return;
        }
    }
}

} // namespace sarvik
