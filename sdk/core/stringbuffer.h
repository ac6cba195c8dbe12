// StringBuffer: the SDK's growable 8-bit string. Short texts live in an inline buffer, longer
// ones in a heap block grown by an adaptive step; a NUL always follows the text, and a secure
// buffer zeroes its bytes before the memory that held them is released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBuffer;

class StringBuffer : public NonRefCountedObj {
public:
    static constexpr uint32_t kInlineSize = 82; // 81 bytes of text and the terminator
    static constexpr uint32_t kDefaultGrowBy = 202;

    StringBuffer();
    explicit StringBuffer(const char *s);
    ~StringBuffer() override;
    StringBuffer(const StringBuffer &) = delete;
    StringBuffer &operator=(const StringBuffer &) = delete;

    // Factories: null when memory is exhausted.
    static StringBuffer *createNewObject();
    static StringBuffer *createNewObjectFromStr(const char *s);
    static StringBuffer *createNewObjectFromBytes(const void *bytes, size_t n);
    static StringBuffer *createNewObjectFromSb(const StringBuffer &other);
    static StringBuffer *createNewObjectGrowBy(uint32_t growBy);
    static void deleteSb(StringBuffer *sb);

    // Storage and hand-over.
    const char *getString() const { return m_str; }
    uint32_t getSize() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }
    bool isValidObject() const { return m_magic == kMagic; }
    void setSecure(bool secure) { m_secure = secure; }
    bool isSecure() const { return m_secure; }
    uint32_t heapSize() const override { return m_heap ? m_capacity : 0; }
    uint32_t getGrowBy() const { return m_growBy; }

    bool ensureRoom(size_t n); // room for n more bytes and the terminator
    void shrinkToFit();
    void clear();
    void secureClear();
    void clearKeepMemory();
    void takeSb(StringBuffer &other);
    char *detachString(uint32_t *length);                                  // free with deleteArray
    char *detachStringWithCapacity(uint32_t *length, uint32_t *blockSize); // free with deleteArray
    char *copyToNewByteArray() const;                                      // free with deleteArray
    bool takeDataBuffer(DataBuffer &db); // adopts the buffer's memory without copying
    bool appendDataBuffer(const DataBuffer &db);

    // Appending and inserting.
    bool append(const char *s);
    bool appendN(const void *bytes, size_t n); // trailing NUL bytes are dropped from the length
    bool appendSb(const StringBuffer &other);
    bool appendChar(char c);
    bool appendChar2(char c1, char c2);
    bool appendChar3(char c1, char c2, char c3);
    bool appendCharN(char c, uint32_t n);
    bool append2(const char *a, const char *b);
    bool append3(const char *a, const char *b, const char *c);
    bool appendInt(int32_t v);
    bool appendUint(uint32_t v);
    bool appendInt64(int64_t v);
    bool appendHex(uint32_t value, bool lowercase, int width); // width 8, 4 or 2: exact; else minimal
    bool appendNameEqualsInt(const char *name, int32_t v);
    bool prepend(const char *s);
    bool prependZeroIfOddLength();
    bool setString(const char *s);
    bool setSb(const StringBuffer &other);

    // Shortening and removing (in place; no memory is released).
    void shorten(uint32_t n);
    void truncateToLength(uint32_t n);
    void removeChunk(uint32_t index, uint32_t n);
    bool chopAtFirstChar(char c);
    bool chopAtLastChar(char c);
    bool chopAtSubstr(const char *s, bool keepSubstr);
    uint32_t removeCharOccurrences(char c);
    void removeCharOccurrencesFrom(char c, uint32_t start);

    // Comparing. The NoCase forms fold ASCII letters only.
    bool equals(const char *s) const;
    bool equalsSb(const StringBuffer &other) const;
    bool equalsIgnoreCase(const char *s) const;
    bool equalsIgnoreCaseLen(const char *s, uint32_t len) const;
    bool equalsIgnoreCaseSb(const StringBuffer &other) const;
    int compare(const char *s) const;
    int compareNoCase(const char *s) const;
    bool beginsWith(const char *s) const;
    bool beginsWithNoCase(const char *s) const;
    bool beginsWithN(const char *s, uint32_t n) const;
    bool beginsWithNoCaseN(const char *s, uint32_t n) const;
    bool endsWith(const char *s) const;
    bool endsWithNoCase(const char *s) const;
    bool is7bit(uint32_t n) const;
    bool matchesWildcard(const char *pattern, bool caseSensitive) const;

    // Searching. findChar and its kin never match a byte of 0x80 or above (signed-char rule).
    bool contains(const char *s) const;
    bool containsNoCase(const char *s) const;
    bool containsChar(char c) const;
    bool containsAnyChar(const char *set) const;
    const char *findSubstr(const char *s) const;
    const char *findChar(char c) const;
    const char *findLastChar(char c) const;
    uint32_t countCharOccurrences(char c) const;
    char charAt(uint32_t index) const;
    const char *pCharAt(uint32_t index) const;
    char lastChar() const;
    int intValue() const;
    unsigned uintValue() const;

    // Replacing.
    uint32_t replaceChar(char from, char to);
    void replaceFiveChars(const char *set, char replacement);
    bool replaceFirstOccurrence(const char *find, const char *replacement, bool noCase);
    bool replaceLastOccurrence(const char *find, const char *replacement);
    uint32_t replaceAllOccurrences(const char *find, const char *replacement);
    uint32_t replaceAllOccurrencesNoCase(const char *find, const char *replacement);
    uint32_t replaceSubstrWithChar(const char *find, char c);
    bool replaceBetween(const char *beginMarker, const char *endMarker, const char *replacement, bool removeMarkers);
    bool getBetween(const char *beginMarker, const char *endMarker, StringBuffer &out) const;
    bool appendUpToSubstr(uint32_t start, const char *s, uint32_t *offset, StringBuffer &out) const;

private:
    static constexpr uint8_t kMagic = 0xAA;

    bool appendBytes(const char *p, size_t n);
    bool ownsPointer(const char *p) const;
    void releaseHeap(bool wipe);
    void wipeText();
    void resetToInline();
    uint32_t replaceAllFolded(const char *find, const char *replacement, bool noCase);
    bool replaceAt(uint32_t index, uint32_t findLen, const char *replacement);

    uint8_t m_magic;
    bool m_secure;
    char *m_str;
    char m_inline[kInlineSize];
    char *m_heap;
    uint32_t m_capacity;
    uint32_t m_length;
    uint32_t m_growBy;
};

bool appendInt64Decimal(int64_t value, StringBuffer &sb);
bool getEnvVar(const char *name, StringBuffer &sb);

} // namespace sarvik
