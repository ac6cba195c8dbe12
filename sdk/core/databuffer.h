// DataBuffer: the SDK's growable byte array. It owns a heap block or borrows caller memory,
// grows by size-dependent steps so that both many small appends and a few huge ones stay cheap,
// and zeroes secret content before its memory goes away.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBufferView;
class StringBuffer;
class XString;

class DataBuffer : public SarvikObject {
public:
    DataBuffer();
    ~DataBuffer() override;
    DataBuffer(const DataBuffer &) = delete;
    DataBuffer &operator=(const DataBuffer &) = delete;

    static DataBuffer *createNewObject();

    bool isValid() const { return m_validity == kValidity; }
    uint32_t getSize() const { return m_size; }
    uint32_t getCapacity() const { return m_capacity; }
    const uint8_t *getData() const { return m_data; }
    uint8_t *getData() { return m_data; }
    bool isEmpty() const { return m_size == 0; }
    bool isBorrowed() const { return m_borrowed; }
    void setSecure(bool secure) { m_secure = secure; }
    bool isSecure() const { return m_secure; }
    uint32_t heapSize() const override { return getHeapBytes(); }
    uint32_t getHeapBytes() const { return m_borrowed ? 0 : m_capacity; }

    // Lifecycle, ownership and hand-over.
    void clear();
    void clearAndFree();
    void secureClear();
    void secureClearAndFree();
    void borrowData(const void *p, uint32_t n); // in-place edits then act on the caller's memory
    void borrowDataFwd(const void *p, uint32_t n) { borrowData(p, n); }
    void takeData(uint8_t *block, uint32_t n); // block from newByteArray
    void takeDataBlock(uint8_t *block, uint32_t n) { takeData(block, n); }
    void takeDataWithCapacity(uint8_t *block, uint32_t size, uint32_t capacity);
    void takeFrom(DataBuffer &other);
    void takeFromFwd(DataBuffer &other) { takeFrom(other); }
    void exchangeData(DataBuffer &other);
    uint8_t *releaseData(); // the caller frees it with deleteArray
    void forgetData();
    bool takeSb(StringBuffer &sb);

    // Capacity.
    bool reallocate(uint32_t n);
    bool ensureCapacity(size_t n);
    void shrinkToFit();
    bool expandForAppend(size_t n);
    uint8_t *getAppendPtr(size_t n); // room for n + 1 more bytes; report what was written with addToSize
    void addToSize(uint32_t n);
    uint32_t setSize(uint32_t n);
    uint8_t *getSpareAt(uint32_t i);

    // Appending: false (content unchanged) when invalid or out of memory.
    bool append(const void *bytes, size_t n);
    bool appendByte(uint8_t b);
    bool appendTwoBytes(uint8_t b1, uint8_t b2);
    bool appendByteN(uint8_t value, size_t n);
    bool appendSkipNuls(const void *bytes, size_t n);
    bool appendSb(const StringBuffer &sb);
    bool appendDb(const DataBuffer &other);
    bool appendStr(const char *s);
    bool appendRange(const DataBuffer &other, uint32_t offset, uint32_t n);
    bool appendUtf16z(const char16_t *s);
    bool appendUInt16Host(uint16_t v);
    bool appendUInt16BE(uint16_t v);
    bool appendUInt32Host(uint32_t v);
    bool appendUInt32BE(uint32_t v);
    bool appendDouble(double v);
    bool prepend(const void *bytes, size_t n);
    bool setXor(const DataBuffer &a, const DataBuffer &b);
    bool ensureNulTerminated(); // the content ends in exactly one NUL

    // Reading and comparing.
    const uint8_t *getDataAt(uint32_t i) const { return i < m_size ? m_data + i : nullptr; }
    uint8_t byteAt(uint32_t i) const { return i < m_size ? m_data[i] : 0; }
    uint8_t firstByte() const { return m_size ? m_data[0] : 0; }
    uint8_t lastByte() const { return m_size ? m_data[m_size - 1] : 0; }
    bool getBytesAt(bool asStored, uint32_t offset, uint32_t n, void *out) const;
    bool readUInt16(uint32_t *pos, bool hostOrder, uint16_t *out) const;
    bool equals(const DataBuffer &other) const;
    bool equalsBytes(const void *bytes, size_t n) const;
    bool beginsWith(const void *bytes, size_t n) const;
    bool endsWithStr(const char *s) const;
    bool containsByte(uint8_t b) const;
    bool is7bit(uint32_t n) const;
    bool hasBareLineEnd() const;

    // Searching.
    static const uint8_t *findBytesIn(const uint8_t *mem, size_t length, const void *pattern, size_t n);
    const uint8_t *findBytes(const void *pattern, size_t n) const;
    bool findStr(const char *s, uint32_t start, uint32_t maxLen, uint32_t *pos) const;
    bool containsStr(const char *s, uint32_t n) const;

    // Editing in place.
    void shorten(uint32_t n);
    void removeFirst(uint32_t n);
    bool removeChunk(int64_t offset, int64_t n);
    void keepLast(uint32_t n);
    void reverseBytes();
    void byteSwap16();
    void byteSwap32();
    void replaceByte(uint8_t from, uint8_t to);
    void removeNonAscii();
    uint32_t replaceAllBytes(const void *pattern, size_t n, const void *replacement, size_t m);
    void removeUtf16Unit(uint16_t unit);
    void replaceUtf16Unit(uint16_t from, uint16_t to);
    void truncateAtUtf16Unit(uint16_t unit);

    // ---- Unicode case mapping (databuffer_unicode.cpp) ----
    // Each 16-bit unit (host order) replaced in place by utf16ToLower / utf16ToUpper of it; an odd
    // last byte is left alone.
    void toLowerUtf16();
    void toUpperUtf16();
    // Replaces every occurrence of the pattern's UTF-16 form, found without regard to case, by the
    // replacement's; returns the count (0 for an empty pattern or shorter content).
    uint32_t replaceAllUtf16(XString &pattern, XString &replacement);
    // ---- end of Unicode case mapping ----

    // ---- Encoding detection (databuffer_detect.cpp) ----
    // The code page that a byte-order mark or the pattern of zero bytes shows: 12000, 1200, 1201,
    // 65001 or 12001 by a mark; 1200 or 1201 by zeros at odd or even offsets; -1 when nothing.
    int detectEncoding() const;
    // ---- end of encoding detection ----

    // ---- Views (bufferview.cpp) ----
    // Appends the view's unconsumed bytes; nothing unconsumed: true.
    bool appendView(DataBufferView &view);
    // ---- end of views ----

    static constexpr uint8_t kValidity = 0xDB;

private:
    void releaseBlock();                   // releases an owned block (wiped when secure)
    bool growTo(uint64_t capacity);        // owned block of exactly this capacity, content kept
    bool smallGrow(size_t n);
    bool roomForBulk(size_t n);

    uint32_t m_size;
    uint32_t m_capacity;
    uint8_t m_validity;
    bool m_borrowed;
    uint8_t *m_data;
    bool m_secure;
};

} // namespace sarvik
