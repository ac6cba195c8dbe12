// DataBuffer: the SDK's growable byte array. It owns a heap block or borrows caller memory,
// sizes its first block to what is asked and then grows geometrically (by big steps once large),
// so that both many small appends and a few huge ones stay cheap, and zeroes secret content before
// its memory goes away: every byte ever written into the block (a high-water mark), not the whole
// capacity, which a generous block would make cost more than its use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBufferView;
class LogBase;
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
    [[nodiscard]] bool takeSb(StringBuffer &sb);

    // Capacity.
    [[nodiscard]] bool reallocate(uint32_t n);
    [[nodiscard]] bool ensureCapacity(size_t n);
    void shrinkToFit();
    [[nodiscard]] bool expandForAppend(size_t n);
    uint8_t *getAppendPtr(size_t n); // room for n + 1 more bytes; report what was written with addToSize
    void addToSize(uint32_t n);
    uint32_t setSize(uint32_t n);
    uint8_t *getSpareAt(uint32_t i);

    // Appending: false (content unchanged) when invalid or out of memory.
    [[nodiscard]] bool append(const void *bytes, size_t n);
    [[nodiscard]] bool appendByte(uint8_t b);
    [[nodiscard]] bool appendTwoBytes(uint8_t b1, uint8_t b2);
    [[nodiscard]] bool appendByteN(uint8_t value, size_t n);
    [[nodiscard]] bool appendSkipNuls(const void *bytes, size_t n);
    [[nodiscard]] bool appendSb(const StringBuffer &sb);
    [[nodiscard]] bool appendDb(const DataBuffer &other);
    [[nodiscard]] bool appendStr(const char *s);
    [[nodiscard]] bool appendRange(const DataBuffer &other, uint32_t offset, uint32_t n);
    [[nodiscard]] bool appendUtf16z(const char16_t *s);
    [[nodiscard]] bool appendUInt16Host(uint16_t v);
    [[nodiscard]] bool appendUInt16BE(uint16_t v);
    [[nodiscard]] bool appendUInt32Host(uint32_t v);
    [[nodiscard]] bool appendUInt32BE(uint32_t v);
    [[nodiscard]] bool appendDouble(double v);
    [[nodiscard]] bool prepend(const void *bytes, size_t n);
    [[nodiscard]] bool setXor(const DataBuffer &a, const DataBuffer &b);
    [[nodiscard]] bool ensureNulTerminated(); // the content ends in exactly one NUL

    // Reading and comparing.
    const uint8_t *getDataAt(uint32_t i) const { return i < m_size ? m_data + i : nullptr; }
    uint8_t byteAt(uint32_t i) const { return i < m_size ? m_data[i] : 0; }
    uint8_t firstByte() const { return m_size ? m_data[0] : 0; }
    uint8_t lastByte() const { return m_size ? m_data[m_size - 1] : 0; }
    [[nodiscard]] bool getBytesAt(bool asStored, uint32_t offset, uint32_t n, void *out) const;
    [[nodiscard]] bool readUInt16(uint32_t *pos, bool hostOrder, uint16_t *out) const;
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
    [[nodiscard]] bool appendView(DataBufferView &view);
    // ---- end of views ----

    // ---- Files, text encodings and padding (databuffer_file.cpp, databuffer_text.cpp,
    // databuffer_padding.cpp) ----
    // Each load replaces the content; on failure the buffer is emptied or partly filled, never left
    // with its previous content, and the log says why.
    [[nodiscard]] bool loadFileX(XString &path, LogBase &log);
    [[nodiscard]] bool loadFile(const char *path, LogBase *log); // a null log records nothing
    // A file that starts with a 32-bit little-endian header length (counting its own 4 bytes), then
    // the header (to headerOut) and the body (the content). A length below 5 or above maxHeader fails.
    [[nodiscard]] bool loadFileWithHeader(const char *path, DataBuffer &headerOut, uint32_t maxHeader, LogBase *log);
    // At most maxBytes from the offset on; false for an offset at or past the end.
    [[nodiscard]] bool loadFileChunk(const char *path, int64_t offset, uint32_t maxBytes, LogBase &log);

    // XML in UTF-16, UTF-32 or the charset its declaration names becomes UTF-8 (a UTF-8 BOM goes).
    [[nodiscard]] bool convertXmlToUtf8(LogBase &log);
    // The encoding value of an XML declaration; false when there is none or it is empty.
    static bool getXmlEncoding(const char *xml, StringBuffer &out);
    // The content read as UTF-16LE, converted to UTF-8 into out (emptied first).
    [[nodiscard]] bool utf16ToUtf8Sb(StringBuffer &out) const;
    [[nodiscard]] bool utf16ToUtf8Db(DataBuffer &out) const;
    // The content in the named charset as the value of out (emptied first).
    [[nodiscard]] bool decodeCharsetToX(const char *charset, XString &out) const;
    // The content holds C2/C3 lead bytes of UTF-8 and does not convert cleanly from codePage.
    bool looksLikeUtf8NotCodePage(int codePage) const;
    // Decodes the text by a binary-to-text encoding name, or converts it (UTF-8) to a charset name.
    [[nodiscard]] bool appendEncodedByName(const char *text, const char *name);
    // Decodes a NUL-terminated text by encoding id, or converts it (UTF-8) to the code page given by
    // any other number, and appends the bytes. A null or empty text appends nothing.
    [[nodiscard]] bool appendEncoded(const char *text, int idOrCodePage);
    // Appends the content encoded by a binary-to-text encoding name (encodeBytesByName).
    [[nodiscard]] bool encodeToSb(const char *name, StringBuffer &out) const;
    // Hexadecimal, two digits a byte, the separator (0: none) between bytes; false when out cannot grow.
    [[nodiscard]] static bool appendHexWith(const void *bytes, uint32_t n, bool lower, char separator,
                                            StringBuffer &out);
    // Upper-case hexadecimal, ':' between bytes when colons is set.
    [[nodiscard]] static bool appendHexTo(const void *bytes, uint32_t n, bool colons, StringBuffer &out);
    [[nodiscard]] bool appendHexToSb(StringBuffer &out) const;
    // Decimal byte values separated by blanks or commas; false at a value above 255 (the bytes before
    // it stay appended).
    [[nodiscard]] bool appendDecimalList(const char *text);

    // Block padding up to a multiple of 8 (when 8 is given) or 16: 0 PKCS#7; 1 random bytes and a
    // final count byte; 2 random bytes; 3 zeros; 4 spaces (0 and 1 add a whole block when aligned, the
    // others nothing). Returns the bytes appended, or -1 (nothing appended) when random bytes cannot
    // be had: padding is never made of predictable bytes.
    int32_t appendPadding(int scheme, int blockSize);
    // Removes scheme 0 or 1 padding when the last byte allows it; doubtful padding stays. Always true.
    bool removePadding(int scheme, int blockSize, LogBase &log);
    // The TLS form of CBC padding (L + 1 bytes of value L) is intact; the content is not changed.
    [[nodiscard]] bool checkTlsCbcPadding(LogBase &log) const;
    // ---- end of files, text encodings and padding ----

    static constexpr uint8_t kValidity = 0xDB;

private:
    void releaseBlock();            // releases an owned block (wiped when secure)
    bool growTo(uint64_t capacity); // owned block of exactly this capacity, content kept
    bool smallGrow(size_t n);
    bool roomForBulk(size_t n);
    // The bytes of an owned block that may hold content: the mark, or the size when above it.
    uint32_t writtenExtent() const { return m_size > m_written ? m_size : m_written; }
    void noteWritten(uint64_t end) {
        if (end > m_written) m_written = static_cast<uint32_t>(end < m_capacity ? end : m_capacity);
    }
    void setSizeTo(uint32_t n) { // every change of size goes through here, so the mark stays right
        noteWritten(m_size);
        m_size = n;
    }

    // In this order the members fill 40 bytes: parsed mails hold a few buffers per part.
    uint32_t m_size;
    uint32_t m_capacity;
    uint32_t m_written; // high-water mark of the owned block's content (cut-off bytes included)
    uint8_t *m_data;
    uint8_t m_validity;
    bool m_borrowed;
    bool m_secure;
};

} // namespace sarvik
