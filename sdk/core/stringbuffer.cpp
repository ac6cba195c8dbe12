/*
 * Manages the storage of a growable 8-bit string and the appends, prepends and replacements built
 * on it. A capacity of 0 says that the text is inline, and the code picks between inline buffer
 * and heap block by that value. Appending goes through ensureRoom, which leaves space for the
 * closing NUL; the writer then copies its bytes, raises the length and sets the NUL again.
 * Hand-over calls pass a heap block on by pointer and reset the giver, so that a block has one
 * owner.
 */
#include "sdk/core/stringbuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/numutil.h"

namespace sarvik {

namespace {

constexpr uint64_t kMaxBlock = 0xFFFFFFFFull; // sizes stay 32-bit
constexpr uint32_t kMaxGrowBy = 500000;

} // namespace

StringBuffer::StringBuffer()
    : m_length(0), m_str(m_inline), m_capacity(0), m_growBy(kDefaultGrowBy), m_magic(kMagic), m_secure(false),
      m_stepChosen(false) {
    m_inline[0] = 0;
}

StringBuffer::StringBuffer(const char *s) : StringBuffer() {
    (void)append(s); // a constructor cannot report: texts that may not fit are appended instead
}

StringBuffer::~StringBuffer() {
    if (m_secure) secureWipe(m_inline, kInlineSize);
    // The block must go while m_str and m_capacity still describe it; once they are zeroed,
    // nothing could find or free it.
    releaseHeap(m_secure);
    m_magic = 0;
    m_length = 0;
    m_capacity = 0;
    m_growBy = 0;
    m_str = nullptr;
}

StringBuffer *StringBuffer::createNewObject() {
    return new (std::nothrow) StringBuffer();
}

StringBuffer *StringBuffer::createNewObjectFromStr(const char *s) {
    StringBuffer *sb = createNewObject();
    if (sb && !sb->append(s)) {
        delete sb;
        return nullptr;
    }
    return sb;
}

StringBuffer *StringBuffer::createNewObjectFromBytes(const void *bytes, size_t n) {
    StringBuffer *sb = createNewObject();
    if (!sb) return nullptr;
    sb->m_growBy = 0; // reserve exactly n + 1
    bool ok = sb->ensureRoom(n);
    sb->m_growBy = kDefaultGrowBy;
    if (!ok || !sb->appendN(bytes, n)) {
        delete sb;
        return nullptr;
    }
    return sb;
}

StringBuffer *StringBuffer::createNewObjectFromSb(const StringBuffer &other) {
    StringBuffer *sb = createNewObject();
    if (!sb) return nullptr;
    sb->m_growBy = 0; // a heap copy takes exactly length + 1 bytes
    // Uses appendBytes rather than appendN, so NUL bytes at the end of the source text are kept in
    // the copy.
    bool ok = sb->appendBytes(other.m_str, other.m_length);
    sb->m_growBy = kDefaultGrowBy;
    if (!ok) {
        delete sb;
        return nullptr;
    }
    return sb;
}

StringBuffer *StringBuffer::createNewObjectGrowBy(uint32_t growBy) {
    StringBuffer *sb = createNewObject();
    if (sb) {
        sb->m_growBy = growBy;
        // Marks the step as the caller's, so ensureRoom adds it whole to the first block too: with
        // a step of 1000, a first text of 100 bytes gets 1101 bytes rather than 126.
        sb->m_stepChosen = true;
    }
    return sb;
}

void StringBuffer::deleteSb(StringBuffer *sb) {
    SarvikObject::deleteObject(sb);
}

// Tests against the whole storage, so a pointer past the text but still inside the block counts as
// own.
bool StringBuffer::ownsPointer(const char *p) const {
    size_t size = m_capacity ? m_capacity : kInlineSize;
    return p >= m_str && p < m_str + size;
}

// The whole storage, not only the text: bytes cut off by shorten, removeChunk or clearKeepMemory
// still lie beyond the length.
void StringBuffer::wipeStorage() {
    secureWipe(m_inline, kInlineSize);
    if (m_capacity) secureWipe(m_str, m_capacity);
}

// Leaves m_length and the inline bytes alone: a caller that goes on using the object must have put
// the text inline already, reset it, or set m_str to a new block afterwards.
void StringBuffer::releaseHeap(bool wipe) {
    char *block = heapBlock();
    if (!block) return;
    if (wipe) secureWipe(block, m_capacity);
    deleteArray(block);
    m_str = m_inline;
    m_capacity = 0;
}

void StringBuffer::resetToInline() {
    m_str = m_inline;
    m_inline[0] = 0;
    m_length = 0;
    m_growBy = kDefaultGrowBy;
    m_stepChosen = false;
}

bool StringBuffer::ensureRoom(size_t n) {
    if (m_magic != kMagic) return false;
    uint64_t needed = static_cast<uint64_t>(m_length) + n;
    const bool wasHeap = m_capacity != 0;
    // The comparison is strict so that the NUL fits too: 12 bytes stay inline, a 13th moves the
    // text to the heap.
    if (wasHeap ? needed < m_capacity : needed < kInlineSize) return true;
    if (needed + 1 > kMaxBlock) return false;
    // The first block of a default step adds at most a quarter of the text: most texts leaving the
    // inline buffer are short and stay so.
    const uint64_t step = wasHeap || m_stepChosen || m_growBy < needed / 4 ? m_growBy : needed / 4;
    // With the default step, a first block for 100 bytes takes 100 + 25 + 1 = 126. For 2000 bytes
    // the step of 202 is below a quarter of the text, so it is used: 2000 + 202 + 1 = 2203.
    uint64_t newCap = needed + step + 1;
    // A secure block is never grown in place (its old copy must be wiped), so it grows by half its
    // size at least: copying at every fixed step would make long appends cost quadratic time.
    if (m_secure && wasHeap && newCap < needed + needed / 2 + 1) newCap = needed + needed / 2 + 1;
    if (newCap > kMaxBlock) newCap = kMaxBlock;
    char *block;
    if (wasHeap && !m_secure) {
        // Grow in place where the allocator can: large blocks are remapped rather than copied.
        block = reinterpret_cast<char *>(resizeByteArray(m_str, static_cast<size_t>(newCap)));
        if (!block) return false;
    } else {
        block = reinterpret_cast<char *>(newByteArray(static_cast<size_t>(newCap)));
        if (!block) return false;
        // Copies the NUL along with the text, and must come before the old place is wiped.
        std::memcpy(block, m_str, m_length + 1);
        if (wasHeap)
            releaseHeap(true);
        else if (m_secure)
            secureWipe(m_inline, kInlineSize);
    }
    // Adapt the step: each reallocation grows the block by about half its size.
    if (wasHeap && m_growBy < newCap && m_growBy < kMaxGrowBy) {
        // For example, a block of 126 holding 100 bytes that must take 50 more becomes 150 + 202 +
        // 1 = 353, and the next step is 176. The step stops rising at kMaxGrowBy.
        uint64_t half = newCap / 2;
        m_growBy = static_cast<uint32_t>(half < kMaxGrowBy ? half : kMaxGrowBy);
    }
    m_str = block;
    m_capacity = static_cast<uint32_t>(newCap);
    return true;
}

void StringBuffer::shrinkToFit() {
    if (!m_capacity) return;
    if (m_length < kInlineSize) {
        std::memcpy(m_inline, m_str, m_length + 1);
        releaseHeap(m_secure);
        return;
    }
    // Up to 256 bytes of slack are not worth a copy: with a text of 1000 bytes a capacity of 1256
    // stays, while 1257 is cut to 1001.
    if (static_cast<uint64_t>(m_capacity) <= static_cast<uint64_t>(m_length) + 256) return;
    char *block = reinterpret_cast<char *>(newByteArray(m_length + 1));
    // Without a smaller block the text simply stays in the larger one.
    if (!block) return;
    std::memcpy(block, m_str, m_length + 1);
    releaseHeap(m_secure);
    m_str = block;
    m_capacity = m_length + 1;
}

void StringBuffer::clear() {
    if (m_secure) wipeStorage();
    // No wipe is asked for here because wipeStorage has already zeroed a secure block; it has to
    // run first, while the capacity is still known.
    releaseHeap(false);
    resetToInline();
}

void StringBuffer::secureClear() {
    wipeStorage();
    releaseHeap(false);
    resetToInline();
}

// Keeps the block and its capacity for the next text, which setString and setSb rely on, but goes
// back to the default step.
void StringBuffer::clearKeepMemory() {
    m_str[0] = 0;
    m_length = 0;
    m_growBy = kDefaultGrowBy;
    m_stepChosen = false;
}

void StringBuffer::takeSb(StringBuffer &other) {
    if (&other == this) return;
    clear();
    if (other.m_capacity) {
        m_str = other.m_str;
        m_capacity = other.m_capacity;
        other.m_str = other.m_inline;
        // Zero capacity marks the giver as inline, so its later release leaves the block to the
        // new owner.
        other.m_capacity = 0;
    } else {
        std::memcpy(m_inline, other.m_inline, other.m_length + 1);
        if (other.m_secure) secureWipe(other.m_inline, kInlineSize);
    }
    m_length = other.m_length;
    m_growBy = other.m_growBy;
    m_stepChosen = other.m_stepChosen;
    other.resetToInline();
}

char *StringBuffer::detachStringWithCapacity(uint32_t *length, uint32_t *blockSize) {
    char *block;
    uint32_t size;
    if (m_capacity) {
        block = m_str;
        size = m_capacity;
        m_capacity = 0;
    } else {
        // The inline buffer is part of the object and cannot be given away, so its text is copied;
        // if that fails the buffer is unchanged. The reported size is then length + 1, whereas a
        // heap block reports its full capacity.
        block = copyToNewByteArray();
        if (!block) return nullptr;
        size = m_length + 1;
        if (m_secure) secureWipe(m_inline, kInlineSize);
    }
    if (length) *length = m_length;
    if (blockSize) *blockSize = size;
    resetToInline();
    return block;
}

char *StringBuffer::detachString(uint32_t *length) {
    return detachStringWithCapacity(length, nullptr);
}

char *StringBuffer::copyToNewByteArray() const {
    char *block = reinterpret_cast<char *>(newByteArray(static_cast<size_t>(m_length) + 1));
    if (block) std::memcpy(block, m_str, m_length + 1);
    return block;
}

bool StringBuffer::takeDataBuffer(DataBuffer &db) {
    clear();
    if (!db.ensureNulTerminated()) return false;
    // The size now counts the terminator, so 1 means no text at all; a size of 5 gives a length of
    // 4.
    if (db.getSize() == 1) return true;
    if (db.isBorrowed()) // borrowed memory is not ours to adopt: copy it
        return appendBytes(reinterpret_cast<const char *>(db.getData()), db.getSize() - 1);
    m_length = db.getSize() - 1;
    m_capacity = db.getCapacity();
    m_str = reinterpret_cast<char *>(db.getData());
    // The block belongs to this object from here on, so db has to let go of it.
    db.forgetData();
    return true;
}

bool StringBuffer::appendDataBuffer(const DataBuffer &db) {
    return appendN(db.getData(), db.getSize());
}

bool StringBuffer::appendBytesGrowing(const char *p, size_t n) {
    if (!p || n == 0) return true;
    // The source may lie in our own text: find it again after growth moved the text.
    bool own = ownsPointer(p);
    size_t offset = own ? static_cast<size_t>(p - m_str) : 0;
    if (!ensureRoom(n)) return false;
    if (own) p = m_str + offset;
    std::memmove(m_str + m_length, p, n);
    m_length += static_cast<uint32_t>(n);
    m_str[m_length] = 0;
    return true;
}

bool StringBuffer::appendN(const void *bytes, size_t n) {
    if (!appendBytes(static_cast<const char *>(bytes), n)) return false;
    // The loop looks at the whole text, so NULs that ended it before this append can go as well.
    // Appending 'c', 0, 0 to "ab" gives length 3; a NUL with other bytes after it stays.
    while (m_length > 0 && m_str[m_length - 1] == 0)
        --m_length;
    return true;
}

bool StringBuffer::appendSb(const StringBuffer &other) {
    if (&other == this || !other.isAlive()) return false;
    if (other.m_length == 0) return true;
    if (m_length == 0 && !ensureRoom(other.m_length)) return false;
    return appendN(other.m_str, other.m_length);
}

bool StringBuffer::appendCharN(char c, uint32_t n) {
    if ((n & 0x8000000u) || n > 0xC00000u || n == 0) return true; // absurd counts are ignored
    if (!ensureRoom(n)) return false;
    std::memset(m_str + m_length, c, n);
    m_length += n;
    m_str[m_length] = 0;
    return true;
}

// Nothing is rolled back: when the second append fails, the first string remains in the text.
bool StringBuffer::append2(const char *a, const char *b) {
    return append(a) && append(b);
}

bool StringBuffer::append3(const char *a, const char *b, const char *c) {
    return append(a) && append(b) && append(c);
}

bool StringBuffer::appendInt(int32_t v) {
    // The longest result, "-2147483648", takes 11 characters and the NUL.
    char buf[12];
    intToDecimalStr(v, buf);
    return append(buf);
}

bool StringBuffer::appendUint(uint32_t v) {
    char buf[12];
    uintToDecimalStr(v, buf);
    return append(buf);
}

bool StringBuffer::appendInt64(int64_t v) {
    return appendInt64Decimal(v, *this);
}

bool StringBuffer::appendHex(uint32_t value, bool lowercase, int width) {
    char buf[12];
    switch (width) {
    case 8:
        lowercase ? hex8Lower(value, buf) : hex8Upper(value, buf);
        break;
    case 4:
        lowercase ? hex4Lower(value, buf) : hex4Upper(value, buf);
        break;
    case 2:
        lowercase ? hex2Lower(value, buf) : hex2Upper(value, buf);
        break;
    default:
        lowercase ? hexMinLower(value, buf) : hexMinUpper(value, buf);
        break;
    }
    return append(buf);
}

bool StringBuffer::appendNameEqualsInt(const char *name, int32_t v) {
    return append(name) && appendChar('=') && appendInt(v);
}

bool StringBuffer::prepend(const char *s) {
    if (!s || !*s) return true;
    if (m_length == 0) return append(s);
    size_t n = std::strlen(s);
    if (ownsPointer(s)) {
        StringBuffer copy(s);
        return prepend(copy.m_str);
    }
    if (!ensureRoom(n)) return false;
    // Shifts the text and its NUL up by n; the ranges may overlap, hence memmove. Putting "ab"
    // before "cde" moves 4 bytes to index 2 and then fills indexes 0 and 1.
    std::memmove(m_str + n, m_str, m_length + 1);
    std::memcpy(m_str, s, n);
    m_length += static_cast<uint32_t>(n);
    return true;
}

bool StringBuffer::prependZeroIfOddLength() {
    // "ABC" becomes "0ABC"; a text of even length, the empty one included, is left as it is.
    return (m_length & 1) ? prepend("0") : true;
}

bool StringBuffer::setString(const char *s) {
    // Clearing would overwrite a source that lies in this buffer, so it is copied out first, under
    // the same secure setting. With "dir/file" and a pointer to index 4, the result is "file".
    if (s && *s && ownsPointer(s)) {
        StringBuffer copy;
        copy.setSecure(m_secure);
        if (!copy.append(s)) return false;
        return setString(copy.m_str);
    }
    clearKeepMemory();
    return append(s);
}

bool StringBuffer::setSb(const StringBuffer &other) {
    if (&other == this) return true;
    // The old text is gone before the append, so a failure leaves the buffer empty. The self test
    // above keeps this from erasing the source.
    clearKeepMemory();
    return appendBytes(other.m_str, other.m_length);
}

bool appendInt64Decimal(int64_t value, StringBuffer &sb) {
    // The longest value has 20 characters with its sign, so 24 bytes leave room for the NUL.
    char buf[24];
    int64ToDecimalStr(value, buf);
    return sb.append(buf);
}

bool getEnvVar(const char *name, StringBuffer &sb) {
    if (!name) return false;
    const char *value = std::getenv(name);
    // An unset variable is no error: the result is true and sb is unchanged, so a caller cannot
    // tell it from an empty value.
    if (!value) return true;
    return sb.appendN(value, std::strlen(value));
}

} // namespace sarvik
