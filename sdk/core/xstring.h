// XString: the SDK's text string. One value is kept in up to three forms at once (the process's
// ANSI code page, UTF-8, and a wide form in UTF-16 or UTF-32), with a flag per form saying whether
// it holds the value. Setters make exactly one form authoritative without converting anything;
// getters produce a missing form on demand through the charset converter, so text that goes in as
// UTF-8 and comes out as UTF-8 is never converted.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;
class _svCharset;
class _svHashMap;

class XString : public SarvikObject {
public:
    static constexpr uint32_t kValidity = 0xC8E20FF6;

    XString();
    explicit XString(const char *utf8);
    ~XString() override;
    XString(const XString &) = delete;
    XString &operator=(const XString &) = delete;

    static XString *createNewObject(); // null when memory is exhausted

    // Lifecycle and state.
    void setSecure(bool secure); // the value is a secret: every form is wiped before release
    bool isSecure() const { return m_secure; }
    void clear();           // empties every form and releases the memory (wiped when secure)
    void secureClear();     // wipes every form whatever the secure flag
    void clearKeepMemory(); // empties every form keeping the memory
    bool isValidObject() const;

    bool isUtf8Valid() const { return m_utf8Valid; }
    bool isAnsiValid() const { return m_ansiValid; }
    bool isWideValid() const { return m_wideValid; }
    bool isWideUtf16() const { return m_wideIsUtf16; }

    // Setting the value. A UTF-8 byte-order mark is skipped; ANSI text keeps one. Take operations
    // adopt the source's memory and leave the source empty. A null or empty input resets the value
    // to empty (ANSI and UTF-8 valid).
    bool setFromUtf8(const char *s);
    bool setFromUtf8N(const char *s, uint32_t n);
    bool setFromSbUtf8(const StringBuffer &sb);
    bool takeSbUtf8(StringBuffer &sb);
    bool takeUtf8Db(DataBuffer &db);
    bool setFromAnsi(const char *s);
    bool takeAnsiDb(DataBuffer &db);
    bool setFromCharStr(const char *s, bool utf8);
    bool setFromUtf16(const char16_t *s);
    bool setFromWideStr(const char16_t *s) { return setFromUtf16(s); }
    bool setFromUtf16N(const char16_t *s, uint32_t n);
    // Copies the flags and every valid form; false only when no form could be copied.
    bool copyFromX(const XString &other);
    // Bytes of a code page made into the UTF-8 form. For 65001 a UTF-16 or UTF-32 byte-order mark
    // or zero-byte pattern is honoured. The log may be null.
    bool setFromCodePageDb(int codePage, const DataBuffer &bytes, LogBase *log);
    // The same by charset name; a name that is not known means the process ANSI code page.
    bool setFromCharsetDb(const char *charset, const DataBuffer &bytes, LogBase *log);
    // Adopts bytes of a named charset ("utf-8" and "ansi" without converting); an empty buffer
    // leaves the value as it was.
    bool takeFromCharsetDb(DataBuffer &bytes, const char *charset);

    // Appending. Each collapses the value to the form it appends to.
    bool appendUtf8(const char *s);
    bool appendUtf8N(const char *s, uint32_t n);
    bool appendSbUtf8(const StringBuffer &sb);
    bool prependUtf8(const char *s);
    bool appendInt(int32_t v);
    bool appendAscii(const char *s); // to the ANSI form while only it is valid, else to UTF-8
    bool appendAnsi(const char *s);
    bool appendAnsiN(const char *s, uint32_t n);
    // UTF-16 in host order; a first unit FEFF or FFFE is skipped.
    bool appendUtf16(const char16_t *s);
    bool appendUtf16N(const char16_t *s, uint32_t n);
    bool appendUtf16Checked(const char16_t *s);
    // UTF-16 in little-endian byte order whatever the host; n is a count of units.
    bool appendUtf16LE(const void *s);
    bool appendUtf16LEN(const void *s, uint32_t n);
    // UTF-32 in host order; a first unit FEFF (or FFFE0000) is skipped.
    bool appendUtf32N(const char32_t *s, uint32_t n);
    bool appendX(const XString &other);
    // Appends bytes of a named charset (quotes in the name are ignored).
    bool appendFromCharsetDb(const DataBuffer &bytes, const char *charset);

    // Reading the value: each getter produces its form when it is missing.
    const char *getUtf8();
    const char *getAnsi();
    const char16_t *getUtf16(); // never null
    const char16_t *getUtf16NonNull() { return getUtf16(); }
    const char32_t *getUtf32();
    // UTF-8 with every 4-byte sequence written as a surrogate pair of 3-byte forms (CESU-8), unless
    // the process keeps 4-byte sequences (setKeepUtf8FourByte). The value itself is not changed.
    const char *getUtf8Cesu();
    const StringBuffer &getUtf8Sb();
    const StringBuffer &getAnsiSb();
    const DataBuffer &getUtf16Db();
    // The UTF-8 form for the caller to change; the other forms are dropped.
    StringBuffer &getUtf8SbForWrite();
    // The ANSI form while it is valid, else the UTF-8 form.
    const StringBuffer &getNarrowSb();
    uint32_t getSizeUtf8();
    uint32_t getSizeAnsi();
    uint32_t getSizeUtf16(); // bytes, without the terminator
    uint32_t getNumChars();
    bool isEmpty() const;
    // out is cleared and receives the UTF-16 form in that byte order, with the 2-byte terminator
    // only when asked.
    bool getUtf16LEDb(bool withTerminator, DataBuffer &out);
    bool getUtf16BEDb(bool withTerminator, DataBuffer &out);

    // Comparison and editing that many callers need.
    bool equalsUtf8(const char *s); // null or empty: the value is empty
    bool equalsX(XString &other);   // exact, on a form both have
    // Spaces, tabs, CRs and LFs removed at both ends of the ANSI form when only it of the narrow
    // forms is valid, else of the UTF-8 form; returns the bytes removed.
    uint32_t trim();

    // ---- Comparison, search and editing (xstring_edit.cpp, xstring_search.cpp) and converted
    // copies (xstring_convert.cpp). Text arguments are UTF-8 unless named otherwise; a leading UTF-8
    // BOM of an argument is ignored. An edit leaves the form it edited valid. ----
    bool equalsAnsi(const char *ansi); // false when the value has no lossless ANSI form
    bool equalsIgnoreCaseAnsi(const char *ansi);
    bool equalsIgnoreCaseAscii(const char *s);     // ASCII letters folded; false for a non-ASCII value
    bool equalsIgnoreCaseUtf8(const char *s);      // simple Unicode case folding, character by character
    bool equalsIgnoreCaseUtf16(const char16_t *s); // host order
    bool equalsIgnoreCaseX(XString &other);

    bool containsUtf8(const char *s);
    bool containsIgnoreCaseUtf8(const char *s); // compared in the ANSI code page
    int indexOfUtf8(const char *s);             // in UTF-16 units; -1 when absent or null
    const char *findLastCharUtf8(char c);       // into the UTF-8 form; null when absent
    bool beginsWithUtf8(const char *s, bool ignoreCase);
    bool endsWithUtf8(const char *s, bool ignoreCase);
    bool matchesWildcard(const char *pattern, bool caseSensitive); // '*' matches any run
    bool is7bit();
    // out gets the text after marker1 and then marker2 (each skipped when null or empty) up to
    // marker3 (the rest when null or empty); false, out empty, when a marker is missing.
    bool extractBetween(const char *marker1, const char *marker2, const char *marker3, XString &out);

    bool replaceFirstUtf8(const char *pattern, const char *replacement, bool ignoreCase);
    bool replaceLastUtf8(const char *pattern, const char *replacement);
    uint32_t replaceAllUtf8(const char *pattern, const char *replacement, bool ignoreCase);
    bool replaceVariables(const _svHashMap &map, int kind); // StringBuffer::replaceVariables on UTF-8
    bool truncateAtUtf8(const char *pattern, bool keepPattern);
    void shortenBy(uint32_t n); // the last n characters (UTF-16 units)
    void toLowerCase();
    void toUpperCase();
    // Characters of the process ANSI code page.
    void removeChar(char c);
    void replaceChar(char from, char to);
    void truncateAtChar(char c);
    bool prependZeroIfOdd();
    // The value becomes the de-scrambled, Base64-decoded form of its UTF-8 text.
    bool unscramble();

    // Appends the value in a code page (no BOM, no terminator); 1 to 99 are encoding ids, under
    // which the value is taken as encoded text and its decoded bytes appended.
    bool getConverted(int codePage, DataBuffer &out);
    bool getConvertedWithBom(int codePage, DataBuffer &out); // a BOM first for UTF-8 and UTF-16
    bool getConvertedByName(const char *charset, bool withBom, DataBuffer &out);
    bool getConvertedCharset(const _svCharset &charset, DataBuffer &out);
    bool getConvertedCharsetWithBom(const _svCharset &charset, DataBuffer &out);
    // ---- end of comparison, search, editing and converted copies ----

    // ANSI text of the process code page as UTF-8 (out is cleared first).
    static bool ansiToUtf8N(const char *s, uint32_t n, DataBuffer &out);
    static bool ansiToUtf8(const char *s, DataBuffer &out);

    // Process-wide: getUtf8Cesu keeps 4-byte sequences as they are. Off by default.
    static void setKeepUtf8FourByte(bool keep);
    static bool keepsUtf8FourByte();

private:
    static constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    // The code pages of the wide forms in host byte order.
    static constexpr int kUtf16Host = kHostLittleEndian ? 1200 : 1201;
    static constexpr int kUtf32Host = kHostLittleEndian ? 12000 : 12001;

    void resetFlags();
    void releaseAnsi();
    void emptyNarrow(StringBuffer &sb);
    void emptyWide();
    void releaseWide();
    // UTF-8 is now the only valid form; the ANSI form keeps its memory or releases it.
    void utf8BecomesOnly(bool keepAnsiMemory);
    // After an edit of that form: the others are emptied (wiped when secure) and invalid.
    void ansiBecomesOnly();
    void wideBecomesOnly();
    template <class AnsiEdit, class WideEdit>
    void editChars(const char *chars, uint32_t count, AnsiEdit ansiEdit, WideEdit wideEdit);
    bool wideHoldsText() const; // more than a terminator
    uint32_t wideTerminatorSize() const { return m_wideIsUtf16 ? 2 : 4; }
    // Converts from one form's code page into out; the converter's verdict.
    bool convertForm(int fromCodePage, const uint8_t *data, uint32_t n, int toCodePage, DataBuffer &out) const;
    // The value (from the wide form when valid, else UTF-8) converted to a code page, after its BOM
    // when withBom; the converter's verdict.
    bool convertValue(int codePage, bool withBom, DataBuffer &out);
    void produceUtf8();
    void produceAnsi();
    void produceWide(bool utf16);
    // After a produce call: whether the form is there (memory may have run out). An edit that
    // would drop the other forms checks first, so the text is never lost.
    bool wideReady(bool utf16) const { return m_wideValid && m_wideIsUtf16 == utf16; }
    // Makes the wide form current in the given width without its terminator, ready for appending.
    bool openWideForAppend(bool utf16);
    bool appendUtf16Units(const uint8_t *s, uint32_t n, bool swap);
    bool appendUtf8Bytes(const char *s, uint32_t n); // after the BOM check
    bool getUtf16Db(bool bigEndian, bool withTerminator, DataBuffer &out);

    uint32_t m_validity;
    bool m_wideValid;
    bool m_ansiValid;
    bool m_utf8Valid;
    bool m_wideIsUtf16;
    DataBuffer m_wide;
    StringBuffer m_ansi;
    StringBuffer m_utf8;
    bool m_secure;
    StringBuffer *m_cesu; // made on first need by getUtf8Cesu
};

} // namespace sarvik
