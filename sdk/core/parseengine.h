// ParseEngine: a forward-only cursor over a private copy of a text. Callers skip character
// classes, capture runs into StringBuffers, seek patterns and balance brackets. Every scan stops at
// the first NUL at the latest, so the cursor never leaves the text. Captures append to their
// output; they never clear it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/stringbuffer.h"

namespace sarvik {

class DataBuffer;

class ParseEngine {
public:
    ParseEngine();
    virtual ~ParseEngine();
    ParseEngine(const ParseEngine &) = delete;
    ParseEngine &operator=(const ParseEngine &) = delete;

    // Loading. The source may point into the engine's own text. The cursor goes to 0, except for
    // appendBytes; on failure nothing changes.
    [[nodiscard]] bool setString(const char *s);
    [[nodiscard]] bool setBytes(const void *bytes, size_t n); // false for no bytes; trailing NULs are dropped
    [[nodiscard]] bool appendBytes(const void *bytes, size_t n);

    // Direct access for scanners that walk the text themselves.
    const char *getTextStart() const { return m_text.getString(); }
    uint32_t getTextLength() const { return m_text.getSize(); }
    uint32_t getCursor() const { return m_cursor; }
    void setCursor(uint32_t cursor) { m_cursor = cursor < m_text.getSize() ? cursor : m_text.getSize(); }
    const char *current() const { return m_text.getString() + m_cursor; }

    bool atEnd() const { return *current() == 0; }
    char nextChar(); // 0 at the end, where the cursor stays
    void skipChars(const char *set);
    void skipAnyOf4(char c1, char c2, char c3, char c4);

    // Captures up to (not including) the first byte of the set; the number of bytes captured.
    uint32_t captureToAnyOf(const char *set, StringBuffer &out);
    // The same, but a set byte right after a captured backslash does not stop the run.
    void captureToAnyOfUnescaped(const char *set, StringBuffer &out);
    // Fixed-size delimiter sets: the first 7, 5, 4 or 2 bytes of the string.
    uint32_t captureToAnyOf7(const char *delimiters, StringBuffer &out);
    bool captureToAnyOf5(const char *delimiters, StringBuffer &out);
    bool captureToAnyOf4(const char *delimiters, StringBuffer &out);
    bool captureToAnyOf2(const char *delimiters, StringBuffer &out);
    bool captureToNextChar(char c, StringBuffer &out);
    // Like captureToNextChar, but a byte inside '...' or "..." does not stop; without such a stop
    // before the end, quotes are ignored.
    bool captureToCharOutsideQuotes(char c, StringBuffer &out);
    // Captures until the depth, counted from `depth` by open and close bytes, reaches 0 (the byte
    // that brings it there is captured). False when the text ended first.
    bool captureBalanced(char open, char close, int depth, StringBuffer &out);
    bool captureThroughPatternNoCase(const char *pattern, StringBuffer &out);

    bool seekToNoCase(const char *pattern); // to the start of the next match
    bool seekPast(const char *pattern);     // behind the next case-sensitive match
    // Advances to the target byte (true) or the stop byte (false); the end of the text counts as
    // the target.
    bool seekCharUnless(char target, char stop);
    void removeCharFromCursor(char c); // bytes below 0x80 only

private:
    bool loadCopy(const char *bytes, size_t n, bool replace);
    size_t runLength(const char *set, size_t setLen) const;
    bool captureRun(size_t n, StringBuffer &out);

    StringBuffer m_text;
    uint32_t m_cursor;
};

} // namespace sarvik
