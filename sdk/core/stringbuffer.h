// StringBuffer: the SDK's growable 8-bit string. Short texts live in an inline buffer, longer
// ones in a heap block grown by an adaptive step; a NUL always follows the text, and a secure
// buffer zeroes its bytes before the memory that held them is released. The object is kept small
// (48 bytes): parsed mails hold tens of them per part, most of them empty or short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class ExtPtrArraySb;
class XString;
class _svHashMap;

class StringBuffer : public NonRefCountedObj {
public:
    static constexpr uint32_t kInlineSize = 13; // 12 bytes of text and the terminator
    // The default step. The first heap block adds at most a quarter of the text to it (a short text
    // gets a small block); a step chosen with createNewObjectGrowBy is added whole.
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
    uint32_t heapSize() const override { return m_capacity; }
    uint32_t getGrowBy() const { return m_growBy; }

    [[nodiscard]] bool ensureRoom(size_t n); // room for n more bytes and the terminator
    void shrinkToFit();
    void clear();
    void secureClear();
    void clearKeepMemory();
    void takeSb(StringBuffer &other);
    char *detachString(uint32_t *length);                                  // free with deleteArray
    char *detachStringWithCapacity(uint32_t *length, uint32_t *blockSize); // free with deleteArray
    char *copyToNewByteArray() const;                                      // free with deleteArray
    [[nodiscard]] bool takeDataBuffer(DataBuffer &db);                     // adopts the buffer's memory without copying
    [[nodiscard]] bool appendDataBuffer(const DataBuffer &db);

    // Appending and inserting. The common appends are inline while the text has room.
    [[nodiscard]] bool append(const char *s) { return !s || appendBytes(s, std::strlen(s)); }
    [[nodiscard]] bool appendN(const void *bytes, size_t n); // trailing NUL bytes are dropped from the length
    [[nodiscard]] bool appendSb(const StringBuffer &other);
    [[nodiscard]] bool appendChar(char c) { return appendBytes(&c, 1); }
    [[nodiscard]] bool appendChar2(char c1, char c2) {
        const char b[2] = {c1, c2};
        return appendBytes(b, 2);
    }
    [[nodiscard]] bool appendChar3(char c1, char c2, char c3) {
        const char b[3] = {c1, c2, c3};
        return appendBytes(b, 3);
    }
    // For writers that fill the storage themselves: room for n more bytes past the text (grown as
    // ensureRoom grows it) and where they start, null when memory runs out; appendWritten(k) then
    // makes the first k of them part of the text (k at most n, before any other change).
    [[nodiscard]] char *appendSpace(size_t n) { return ensureRoom(n) ? m_str + m_length : nullptr; }
    void appendWritten(size_t k) {
        m_length += static_cast<uint32_t>(k);
        m_str[m_length] = 0;
    }
    [[nodiscard]] bool appendCharN(char c, uint32_t n);
    [[nodiscard]] bool append2(const char *a, const char *b);
    [[nodiscard]] bool append3(const char *a, const char *b, const char *c);
    [[nodiscard]] bool appendInt(int32_t v);
    [[nodiscard]] bool appendUint(uint32_t v);
    [[nodiscard]] bool appendInt64(int64_t v);
    [[nodiscard]] bool appendHex(uint32_t value, bool lowercase, int width); // width 8, 4 or 2: exact; else minimal
    [[nodiscard]] bool appendNameEqualsInt(const char *name, int32_t v);
    [[nodiscard]] bool prepend(const char *s);
    [[nodiscard]] bool prependZeroIfOddLength();
    [[nodiscard]] bool setString(const char *s);
    [[nodiscard]] bool setSb(const StringBuffer &other);

    // ---- Escaping and hexadecimal (stringbuffer_escape.cpp) ----
    // Percent-encoders, in place: every byte that is not an ASCII letter or digit and not in the
    // operation's keep set becomes "%XX" (upper-case hex), so bytes of 0x80 and above always do.
    // '%' is in every keep set: existing escapes are not encoded again. False when memory runs out.
    [[nodiscard]] bool percentEncodeStrict();      // keeps - . / _ ~ %
    [[nodiscard]] bool percentEncodePath();        // keeps ! $ ' ( ) * + , - . / : < = > _ ~ % @
    [[nodiscard]] bool percentEncodeQueryStrict(); // keeps & - . / = ? _ ~ %
    [[nodiscard]] bool percentEncodeQuery();       // keeps ! $ % & ' ( ) - . / : < = > ? _ ~ @; a space becomes '+'
    // Escapes the text for the inside of a JSON string; bytes of 0x80 and above are kept as they are.
    [[nodiscard]] bool jsonEscape();
    // Appends n bytes (n 0: up to the NUL; a NUL always ends it) with & < > as entity references,
    // and the double quote too when quotes is set.
    [[nodiscard]] bool appendXmlEscaped(const char *s, uint32_t n, bool quotes = false);
    [[nodiscard]] bool xmlEscapeFrom(uint32_t start); // & < > from the index on; the text before stays
    uint32_t xmlEscapeWithQuot();                     // & < > and the double quote; returns the quotes replaced
    // & < > escaped, but an '&' that already starts a character reference or one of the known
    // entity references stays; returns the number of replacements.
    uint32_t xmlEscapeKeepEntities();
    // &amp; &apos; &lt; &gt; &quot; decoded from the index on, other references left; returns the count.
    uint32_t xmlUnescapeFrom(uint32_t start);
    [[nodiscard]] bool appendNameEqualsQuoted(const char *name, const char *value); // name="value" with \" inside
    [[nodiscard]] bool appendHexData(const void *bytes, uint32_t n, bool spaceBeforeEach);
    [[nodiscard]] bool appendHexDump(const void *bytes, uint32_t n); // 16 bytes a line
    [[nodiscard]] bool hexToDataBuffer(DataBuffer &out) const;

private:
    // Replaces the text by newLength bytes that `write` puts into a fresh block.
    template <class Writer> bool rebuildText(uint64_t newLength, Writer &&write);
    bool percentEncodeWith(const bool *keep, bool spaceToPlus);
    bool xmlEscapeRebuild(uint32_t start, bool quotes, bool keepReferences, uint32_t *count);

public:
    // ---- end of escaping ----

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

    // ---- Text operations (stringbuffer_text.cpp): in place unless they append elsewhere ----
    // Whitespace here is space, TAB, CR and LF. Counts are bytes removed or line ends changed.
    uint32_t trimWhitespace();
    uint32_t trimTrailingCRLFs();
    uint32_t collapseWhitespace(); // TAB/CR/LF become spaces, then each run of spaces becomes one
    void toLowerCase();            // up to the first NUL: ASCII letters and Latin-1 capitals 0xC0-0xDE but ×
    void toUpperCase();            // up to the first NUL: ASCII letters and Latin-1 small letters 0xE0-0xFE but ÷
    void removeNonAscii();
    void keepOnlyDigitsAndSpaces();
    void removeNonNameChars(); // keeps letters, digits, . - _ : ! and bytes of 0x80 and above
    // Same length: a high byte whose low 7 bits are a letter or digit becomes that; others become '0'.
    void makeAlphanumeric();
    void urlSafeBase64ToStd();
    uint32_t toCRLF();
    uint32_t toLF();
    bool stripDirectory(); // keeps what follows the last '/' or '\'; false and unchanged without one

    // Splits append new parts (owned by the array); the empty text adds none. With `quotes` a
    // delimiter between double quotes does not split, with `escapes` a backslash makes the next
    // byte ordinary; quotes and backslashes stay in the parts. False when a part cannot be made.
    bool split(ExtPtrArraySb &parts, char delimiter, bool quotes, bool escapes) const;
    bool splitAtLineEnds(ExtPtrArraySb &parts, bool quotes, bool escapes) const; // CR, LF or CRLF
    bool splitAtAnyChar(ExtPtrArraySb &parts, const char *delimiters, bool quotes, bool escapes) const;
    bool splitIntoLines(ExtPtrArraySb &lines) const; // every line, a final line end gives a last empty one
    // No empty parts; maxParts 0 is no limit, otherwise the rest after maxParts parts is dropped.
    bool splitBySubstring(ExtPtrArraySb &parts, const StringBuffer &delimiter, uint32_t maxParts) const;
    bool splitNameValue(StringBuffer &name, StringBuffer &value, bool unquote) const;
    bool splitAtFirstChar(char c, StringBuffer &before, StringBuffer &after) const;
    bool takeTailAfterLastChar(char c, StringBuffer &tail);
    bool getNamedValue(const char *name, StringBuffer &value) const; // name=value, up to ';'
    uint32_t appendFirstWord(const char *s);
    uint32_t setFirstLine(const char *s, bool trim, bool lowercase);

    // The system's message for a Windows error number ("x" when it has none); the whole buffer is
    // then trimmed.
    [[nodiscard]] bool appendWindowsErrorText(uint32_t code);
    [[nodiscard]] bool appendLastErrorText();

private:
    uint32_t removeBytesWhere(bool (*drop)(uint8_t));
    bool splitWithTable(ExtPtrArraySb &parts, const bool *isDelimiter, bool lineEnds, bool quotes, bool escapes,
                        bool shrink) const;
    // ---- end of text operations ----

public:
    // ---- Charset conversion in place (stringbuffer_convert.cpp) ----
    // The text is replaced by its conversion, whatever the converter reported; the result is the
    // converter's. convertEncoding leaves alone, and reports true for, text that needs no work: empty
    // text, a code page of 0, equal code pages, us-ascii to UTF-8 or an ANSI or ISO-8859 page, and
    // 7-bit text from 437 to UTF-8, 1252 or 28591.
    bool convertEncoding(int fromCodePage, int toCodePage, LogBase &log);
    bool utf8ToAnsi();
    bool convertToAnsi(int fromCodePage);
    bool ansiToCodePage(int toCodePage);
    bool ansiToUtf8();
    // The bytes of 0x80 and above, and among them those that are improbable in ANSI text.
    void countImprobableAnsi(uint32_t &highBytes, uint32_t &improbable) const;
    // ---- end of charset conversion ----

    // ---- Loading a file (stringbuffer_file.cpp) ----
    // Appends the whole file. When the whole text then starts with a UTF-16 byte-order mark it is
    // converted to UTF-8; a UTF-8 mark is dropped. The log (may be null) gets the reasons of a failure.
    [[nodiscard]] bool loadFromFile(XString &path, LogBase *log);
    [[nodiscard]] bool loadFromFileUtf8(const char *path, LogBase *log);

    // ---- Encodings, placeholders and de-scrambling (stringbuffer_encode.cpp) ----
    [[nodiscard]] bool appendBase64(const void *bytes, uint32_t n); // one line
    // Decodes the text by a binary-encoding name and appends the bytes; an unknown name is logged.
    bool decodeBinary(const char *encoding, DataBuffer &out, LogBase &log) const;
    // Each "{$key}" replaced by the key's value in the map ("{$x.key}" looks up key); a key not in
    // the map drops the placeholder. kind 22 JSON-escapes the values, 4 URL-encodes them.
    bool replaceVariables(const _svHashMap &map, int kind);
    // The de-scrambling of the few literals kept in a permuted Base64 form.
    void unscramble();
    [[nodiscard]] bool appendUnscrambled(const char *scrambled); // de-scrambled, Base64-decoded, appended
    bool containsUnscrambled(const char *scrambled) const;
    // Decodes the RFC 2047 words of a header value to UTF-8 when it holds any. Always true.
    bool qbDecodeIfEncoded();
    // Replaces every occurrence of one character by another, as UTF-8 characters when the text
    // holds bytes of 0x80 or above.
    void replaceCharUtf8(char from, char to);
    // ---- end of encodings ----

private:
    static constexpr uint8_t kMagic = 0xAA;

    // With room, the text cannot move, so the source needs no checking against it.
    [[nodiscard]] bool appendBytes(const char *p, size_t n) {
        const uint64_t needed = static_cast<uint64_t>(m_length) + n;
        if (m_magic != kMagic || !p || needed >= (m_capacity ? m_capacity : kInlineSize))
            return appendBytesGrowing(p, n);
        std::memmove(m_str + m_length, p, n);
        m_length = static_cast<uint32_t>(needed);
        m_str[m_length] = 0;
        return true;
    }
    [[nodiscard]] bool appendBytesGrowing(const char *p, size_t n);
    bool ownsPointer(const char *p) const;
    void releaseHeap(bool wipe);
    void wipeStorage(); // the inline buffer and the whole heap block
    void resetToInline();
    uint32_t replaceAllFolded(const char *find, const char *replacement, bool noCase);
    bool replaceAt(uint32_t index, uint32_t findLen, const char *replacement);

    // The heap block, null while the text is inline.
    char *heapBlock() const { return m_capacity ? m_str : nullptr; }

    // In this order the members and the inline buffer fill 48 bytes with no padding.
    uint32_t m_length;
    char *m_str;         // the inline buffer or the heap block
    uint32_t m_capacity; // the heap block's size; 0 while the text is inline
    uint32_t m_growBy;
    uint8_t m_magic;
    bool m_secure;
    bool m_stepChosen; // the step came from createNewObjectGrowBy
    char m_inline[kInlineSize];
};

bool appendInt64Decimal(int64_t value, StringBuffer &sb);
bool getEnvVar(const char *name, StringBuffer &sb);

// ---- Escaping (stringbuffer_escape.cpp) ----
// Decodes the JSON escapes of n bytes and appends the result; a surrogate pair of \u escapes
// becomes one 4-byte character. False only when an append fails.
bool jsonUnescapeToSb(const char *src, uint32_t n, StringBuffer &out);
// Appends the bytes of n hex characters (an optional leading "0x"; digits are not validated).
bool hexDecodeToDb(const char *text, uint32_t n, DataBuffer &out);
// ---- end of escaping ----

} // namespace sarvik
