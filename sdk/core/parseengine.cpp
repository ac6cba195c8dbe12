/*
 * Scans a text from a cursor, which methods move forward as they skip, seek or capture. The
 * capturing methods measure a run first and then hand its length to captureRun, which appends the
 * bytes to the caller's buffer and advances the cursor. The cursor is an offset and not a pointer,
 * so it stays meaningful when appending moves the text. Scans end at the first zero byte.
 */
#include "sdk/core/parseengine.h"

#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

namespace {

bool inSet(char c, const char *set, size_t setLen) {
    // A zero byte never matches, so loops that skip while this is true stop at the end of the
    // text.
    return c && setLen && std::memchr(set, c, setLen) != nullptr;
}

size_t boundedLen(const char *s, size_t max) {
    return s ? strnlen(s, max) : 0;
}

} // namespace

ParseEngine::ParseEngine() : m_cursor(0) {}

ParseEngine::~ParseEngine() = default;

// Copies first, so the source may lie in our own text; nothing changes when memory runs out.
bool ParseEngine::loadCopy(const char *bytes, size_t n, bool replace) {
    StringBuffer copy;
    if (!copy.appendN(bytes, n)) return false;
    if (!replace) return m_text.appendSb(copy);
    m_text.takeSb(copy);
    // Only a replacement rewinds. Appended text leaves the cursor where it was, so parsing
    // continues across the join.
    m_cursor = 0;
    return true;
}

bool ParseEngine::setString(const char *s) {
    return loadCopy(s, s ? std::strlen(s) : 0, true);
}

bool ParseEngine::setBytes(const void *bytes, size_t n) {
    return bytes && n && loadCopy(static_cast<const char *>(bytes), n, true);
}

bool ParseEngine::appendBytes(const void *bytes, size_t n) {
    return bytes && n && loadCopy(static_cast<const char *>(bytes), n, false);
}

char ParseEngine::nextChar() {
    char c = *current();
    // At the end of the text the cursor stays put, and repeated calls keep returning 0.
    if (c) ++m_cursor;
    return c;
}

// Stops at the delimiter without counting it. An empty set matches nothing, so the run then
// reaches the end of the text.
size_t ParseEngine::runLength(const char *set, size_t setLen) const {
    const char *p = current();
    size_t n = 0;
    while (p[n] && !inSet(p[n], set, setLen))
        ++n;
    return n;
}

bool ParseEngine::captureRun(size_t n, StringBuffer &out) {
    // The cursor moves only after the append succeeded, so a failed capture can be repeated from
    // the same place.
    if (!out.appendN(current(), n)) return false;
    m_cursor += static_cast<uint32_t>(n);
    return true;
}

void ParseEngine::skipChars(const char *set) {
    size_t setLen = boundedLen(set, SIZE_MAX);
    while (inSet(*current(), set, setLen))
        ++m_cursor;
}

void ParseEngine::skipAnyOf4(char c1, char c2, char c3, char c4) {
    const char set[4] = {c1, c2, c3, c4};
    // Callers with fewer than four characters can pass 0 for the rest, since a zero byte matches
    // nothing.
    while (inSet(*current(), set, 4))
        ++m_cursor;
}

uint32_t ParseEngine::captureToAnyOf(const char *set, StringBuffer &out) {
    size_t setLen = boundedLen(set, SIZE_MAX);
    if (setLen == 0) return 0;
    size_t n = runLength(set, setLen);
    // A result of 0 may mean that a delimiter stands at the cursor, that the text has ended or
    // that the append failed.
    return captureRun(n, out) ? static_cast<uint32_t>(n) : 0;
}

void ParseEngine::captureToAnyOfUnescaped(const char *set, StringBuffer &out) {
    size_t setLen = boundedLen(set, SIZE_MAX);
    if (setLen == 0) return;
    const char *p = current();
    size_t n = 0;
    // A delimiter right after a backslash is taken as content, and the backslash is kept. With a
    // comma as delimiter, a\,b,c yields a\,b.
    while (p[n] && (!inSet(p[n], set, setLen) || (n > 0 && p[n - 1] == '\\')))
        ++n;
    captureRun(n, out);
}

// A delimiter string shorter than its fixed size contributes only the bytes it has.
uint32_t ParseEngine::captureToAnyOf7(const char *delimiters, StringBuffer &out) {
    // At most 7 bytes are read, so the delimiters need no terminator when all 7 are used.
    size_t n = runLength(delimiters, boundedLen(delimiters, 7));
    return captureRun(n, out) ? static_cast<uint32_t>(n) : 0;
}

bool ParseEngine::captureToAnyOf5(const char *delimiters, StringBuffer &out) {
    return captureRun(runLength(delimiters, boundedLen(delimiters, 5)), out);
}

bool ParseEngine::captureToAnyOf4(const char *delimiters, StringBuffer &out) {
    return captureRun(runLength(delimiters, boundedLen(delimiters, 4)), out);
}

bool ParseEngine::captureToAnyOf2(const char *delimiters, StringBuffer &out) {
    return captureRun(runLength(delimiters, boundedLen(delimiters, 2)), out);
}

bool ParseEngine::captureToNextChar(char c, StringBuffer &out) {
    return captureRun(runLength(&c, 1), out);
}

bool ParseEngine::captureToCharOutsideQuotes(char c, StringBuffer &out) {
    const char *p = current();
    char quote = 0;
    for (size_t n = 0; p[n]; ++n) {
        if (quote) {
            // Only the kind of quote that opened the section closes it, so an apostrophe inside
            // double quotes is plain content.
            if (p[n] == quote) quote = 0;
        } else if (p[n] == c) {
            return captureRun(n, out);
        } else if (p[n] == '"' || p[n] == '\'') {
            quote = p[n];
        }
    }
    // Reached when no c lies outside quotes, for instance after a lone apostrophe. The search is
    // repeated ignoring quotes, so it's;x with a semicolon still yields it's.
    return captureToNextChar(c, out);
}

bool ParseEngine::captureBalanced(char open, char close, int depth, StringBuffer &out) {
    // The depth counts the openers already consumed. Starting at 1 with parentheses, a(b)c)d goes
    // to 2, 1 and 0 and captures a(b)c) with the final closer.
    if (depth == 0) return true;
    const char *p = current();
    size_t n = 0;
    while (p[n]) {
        char c = p[n++];
        if (c == open)
            ++depth;
        else if (c == close)
            --depth;
        if (depth == 0) return captureRun(n, out);
    }
    // The text ended before the depth reached 0: the rest is still captured, and false tells the
    // caller it is unbalanced.
    captureRun(n, out);
    return false;
}

bool ParseEngine::captureThroughPatternNoCase(const char *pattern, StringBuffer &out) {
    const char *hit = strStrNoCase(current(), pattern);
    // Captures the text before the match and the match itself, in the letter case of the text.
    return hit && captureRun(static_cast<size_t>(hit - current()) + std::strlen(pattern), out);
}

bool ParseEngine::seekToNoCase(const char *pattern) {
    const char *hit = strStrNoCase(current(), pattern);
    if (!hit) return false;
    m_cursor = static_cast<uint32_t>(hit - getTextStart());
    return true;
}

bool ParseEngine::seekPast(const char *pattern) {
    // strstr finds an empty pattern at once, so without this test it would count as a hit that
    // moves nothing.
    if (!pattern || !*pattern) return false;
    const char *hit = std::strstr(current(), pattern);
    if (!hit) return false;
    m_cursor = static_cast<uint32_t>(hit - getTextStart() + std::strlen(pattern));
    return true;
}

bool ParseEngine::seekCharUnless(char target, char stop) {
    for (char c; (c = *current()) != 0; ++m_cursor) {
        if (c == target) return true;
        if (c == stop) return false;
    }
    // Running out of text also gives true, with the cursor at the end, so a caller that needs the
    // target must check the current character. False leaves the cursor on stop.
    return true;
}

void ParseEngine::removeCharFromCursor(char c) {
    // Text before the cursor is untouched, so the cursor still marks the same place afterwards.
    m_text.removeCharOccurrencesFrom(c, m_cursor);
}

} // namespace sarvik
