// Text-level operations of StringBuffer: whitespace, case, filters, line ends, splits and the
// extraction of pieces, and system error texts.
#include <algorithm>
#include <cstring>

#include "platform/os/errortext.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

bool isCrOrLf(uint8_t b) {
    return b == '\r' || b == '\n';
}

bool dropHigh(uint8_t b) {
    return b >= 0x80;
}
bool dropNonDigitOrSpace(uint8_t b) {
    return !isAsciiDigit(b) && b != ' ';
}
// The drop functions return true for a byte that removeBytesWhere should take out. Bytes of 0x80
// and above are kept here, so non-ASCII letters in a name survive.
bool dropNonNameChar(uint8_t b) {
    return b < 0x80 && !isAsciiAlnum(b) && !std::strchr(".-_:!", b);
}

// A name character, for telling "id=" from the tail of "uid=".
bool isNameChar(uint8_t b) {
    return isAsciiAlnum(b) || b == '-' || b == '_' || b == '.';
}

// A new part for the array; the array is handed the part only when it could be filled.
bool appendPart(ExtPtrArraySb &parts, const char *bytes, size_t n, bool shrink) {
    StringBuffer *part = StringBuffer::createNewObjectFromBytes(bytes, n);
    if (!part) return false;
    if (shrink) part->shrinkToFit();
    if (!parts.appendSb(part)) {
        // The array did not take the part, so it still belongs to this function and would leak if
        // it were not deleted.
        StringBuffer::deleteSb(part);
        return false;
    }
    return true;
}

} // namespace

// Packs the kept bytes towards the front in one pass. The write position never passes the read
// position, so it needs no second buffer and cannot fail.
uint32_t StringBuffer::removeBytesWhere(bool (*drop)(uint8_t)) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (!drop(static_cast<uint8_t>(m_str[i]))) m_str[out++] = m_str[i];
    }
    uint32_t removed = m_length - out;
    m_length = out;
    m_str[m_length] = 0;
    return removed;
}

uint32_t StringBuffer::trimWhitespace() {
    uint32_t end = m_length;
    while (end > 0 && isWhite(static_cast<uint8_t>(m_str[end - 1])))
        --end;
    uint32_t start = 0;
    // Stopping at end matters for text that is all whitespace: end is already 0 there, and start
    // must not run past it. For "  ab " end is 4 and start is 2, so 3 bytes are removed.
    while (start < end && isWhite(static_cast<uint8_t>(m_str[start])))
        ++start;
    uint32_t removed = m_length - (end - start);
    if (removed) {
        std::memmove(m_str, m_str + start, end - start);
        m_length = end - start;
        m_str[m_length] = 0;
    }
    return removed;
}

uint32_t StringBuffer::trimTrailingCRLFs() {
    uint32_t old = m_length;
    // Takes off any mix and number of CR and LF bytes at the end, not just one line end.
    while (m_length > 0 && isCrOrLf(static_cast<uint8_t>(m_str[m_length - 1])))
        --m_length;
    m_str[m_length] = 0;
    return old - m_length;
}

uint32_t StringBuffer::collapseWhitespace() {
    uint32_t out = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        char c = isWhite(static_cast<uint8_t>(m_str[i])) ? ' ' : m_str[i];
        // The comparison is with the last byte written, not the last one read, so a mixed run
        // shrinks to one space: "a", tab, LF, space, "b" becomes "a b" and 2 is returned.
        // Whitespace at either end is kept as a single space.
        if (c == ' ' && out > 0 && m_str[out - 1] == ' ') continue;
        m_str[out++] = c;
    }
    uint32_t removed = m_length - out;
    m_length = out;
    m_str[m_length] = 0;
    return removed;
}

void StringBuffer::toLowerCase() {
    for (char *p = m_str; *p; ++p) {
        uint8_t b = static_cast<uint8_t>(*p);
        // Bytes are taken as Latin-1, one byte per letter, where a capital lies 0x20 below its
        // small letter: 0xC9 becomes 0xE9.
        if (b >= 0xC0 && b <= 0xDE && b != 0xD7) // × and ß have no small letter here
            *p = static_cast<char>(b + 0x20);
        else
            *p = asciiToLower(*p);
    }
}

void StringBuffer::toUpperCase() {
    for (char *p = m_str; *p; ++p) {
        uint8_t b = static_cast<uint8_t>(*p);
        // The reverse of toLowerCase: 0xE9 becomes 0xC9. ß is 0xDF, just below this range, and
        // stays as it is.
        if (b >= 0xE0 && b <= 0xFE && b != 0xF7) // ÷ and ÿ have no capital here
            *p = static_cast<char>(b - 0x20);
        else
            *p = asciiToUpper(*p);
    }
}

void StringBuffer::removeNonAscii() {
    removeBytesWhere(dropHigh);
}

void StringBuffer::keepOnlyDigitsAndSpaces() {
    removeBytesWhere(dropNonDigitOrSpace);
}

void StringBuffer::removeNonNameChars() {
    removeBytesWhere(dropNonNameChar);
}

void StringBuffer::makeAlphanumeric() {
    for (uint32_t i = 0; i < m_length; ++i) {
        uint8_t b = static_cast<uint8_t>(m_str[i]);
        if (isAsciiAlnum(b)) continue;
        // The length is kept, since each byte is replaced and none removed. A high byte is tried
        // without its top bit, so 0xC1 becomes 'A'; whatever is still no letter or digit, such as
        // '-', becomes '0'.
        m_str[i] = (b >= 0x80 && isAsciiAlnum(static_cast<uint8_t>(b - 0x80))) ? static_cast<char>(b - 0x80) : '0';
    }
}

void StringBuffer::urlSafeBase64ToStd() {
    // Only the two characters in which the alphabets differ are changed; length and padding stay
    // as they were.
    replaceChar('-', '+');
    replaceChar('_', '/');
}

// Turns each lone CR or LF into CRLF and returns how many there were. 0 also comes back when
// memory runs out; the text is then unchanged.
uint32_t StringBuffer::toCRLF() {
    uint32_t bare = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_str[i] == '\r' && i + 1 < m_length && m_str[i + 1] == '\n')
            ++i;
        else if (isCrOrLf(static_cast<uint8_t>(m_str[i])))
            ++bare;
    }
    if (bare == 0) return 0;
    StringBuffer out;
    out.m_secure = m_secure;
    // Each bare line end grows by one byte, while existing pairs keep their size. "a\nb\r\nc\r"
    // has 7 bytes and 2 bare ends, so 9 are needed.
    if (!out.ensureRoom(static_cast<size_t>(m_length) + bare)) return 0;
    uint32_t runStart = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (!isCrOrLf(static_cast<uint8_t>(m_str[i]))) continue;
        // Room for all of it was made above: these cannot fail.
        (void)out.appendBytes(m_str + runStart, i - runStart);
        (void)out.appendChar2('\r', '\n');
        if (m_str[i] == '\r' && i + 1 < m_length && m_str[i + 1] == '\n') ++i;
        runStart = i + 1;
    }
    (void)out.appendBytes(m_str + runStart, m_length - runStart);
    takeSb(out);
    return bare;
}

uint32_t StringBuffer::toLF() {
    // Only pairs are changed; a lone CR stays. Nothing is allocated, as two bytes become one in
    // place.
    return replaceSubstrWithChar("\r\n", '\n');
}

bool StringBuffer::stripDirectory() {
    uint32_t i = m_length;
    // Both kinds of slash count, so i stops just behind the last of either: "a/b\\c.txt" leaves
    // "c.txt". Text that ends in a slash becomes empty and still gives true.
    while (i > 0 && m_str[i - 1] != '/' && m_str[i - 1] != '\\')
        --i;
    if (i == 0) return false;
    removeChunk(0, i);
    return true;
}

// Common worker of the split methods; isDelimiter must have 256 entries, one for each byte value.
// Quotes and backslashes steer the split but stay in the parts. Parts added before a failure
// remain in the array.
bool StringBuffer::splitWithTable(ExtPtrArraySb &parts, const bool *isDelimiter, bool lineEnds, bool quotes,
                                  bool escapes, bool shrink) const {
    if (m_length == 0) return true;
    bool escaped = false, inQuotes = false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        uint8_t b = static_cast<uint8_t>(m_str[i]);
        // The byte after a backslash is passed over unseen, so an escaped quote does not toggle
        // quoting and an escaped delimiter does not split. This holds inside quotes too, as it is
        // tested first.
        if (escaped) {
            escaped = false;
            continue;
        }
        if (escapes && b == '\\') {
            escaped = true;
            continue;
        }
        if (quotes && b == '"') {
            inQuotes = !inQuotes;
            continue;
        }
        if (inQuotes || !isDelimiter[b]) continue;
        if (!appendPart(parts, m_str + start, i - start, shrink)) return false;
        // CR and LF together are one line end. Without this step the LF would split again and add
        // an empty part.
        if (lineEnds && b == '\r' && i + 1 < m_length && m_str[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // The rest is added even when it is empty, so "a,b," gives three parts and "a,,b" has an empty
    // one in the middle.
    return appendPart(parts, m_str + start, m_length - start, shrink);
}

bool StringBuffer::split(ExtPtrArraySb &parts, char delimiter, bool quotes, bool escapes) const {
    bool table[256] = {};
    // The cast is needed where char is signed: a delimiter of 0x80 or above would otherwise index
    // before the table.
    table[static_cast<uint8_t>(delimiter)] = true;
    return splitWithTable(parts, table, false, quotes, escapes, true);
}

bool StringBuffer::splitAtLineEnds(ExtPtrArraySb &parts, bool quotes, bool escapes) const {
    bool table[256] = {};
    table[static_cast<uint8_t>('\r')] = table[static_cast<uint8_t>('\n')] = true;
    return splitWithTable(parts, table, true, quotes, escapes, true);
}

bool StringBuffer::splitAtAnyChar(ExtPtrArraySb &parts, const char *delimiters, bool quotes, bool escapes) const {
    bool table[256] = {};
    // With a null or empty delimiter set the table stays false and the whole text becomes one
    // part.
    for (const char *d = delimiters; d && *d; ++d)
        table[static_cast<uint8_t>(*d)] = true;
    return splitWithTable(parts, table, false, quotes, escapes, false);
}

bool StringBuffer::splitIntoLines(ExtPtrArraySb &lines) const {
    StringBuffer copy;
    copy.m_secure = m_secure;
    if (!copy.appendBytes(m_str, m_length)) return false;
    // Pairs must become single bytes first, because splitAtAnyChar does not treat CRLF as one line
    // end and would add an empty line for each. A lone CR is left by toLF and still splits. The
    // copy keeps this const text unchanged.
    copy.toLF();
    return copy.splitAtAnyChar(lines, "\r\n", false, false);
}

bool StringBuffer::splitBySubstring(ExtPtrArraySb &parts, const StringBuffer &delimiter, uint32_t maxParts) const {
    const char *d = delimiter.m_str;
    size_t dLen = delimiter.m_length;
    const char *p = m_str;
    const char *end = m_str + m_length;
    // maxParts 0 means no limit. With a limit, text behind the last permitted part is not
    // delivered.
    for (uint32_t count = 0; p < end && (maxParts == 0 || count < maxParts); ++count) {
        // Delimiters at the current position produce no empty part; an empty one matches nowhere.
        while (dLen && static_cast<size_t>(end - p) >= dLen && std::memcmp(p, d, dLen) == 0)
            p += dLen;
        if (p == end) break;
        // An empty delimiter would match at p over and over without moving on, so it is taken as
        // not found and the rest becomes one part.
        const char *next = dLen ? std::search(p, end, d, d + dLen) : end;
        if (next == end) next = nullptr;
        const char *partEnd = next ? next : end;
        if (!appendPart(parts, p, static_cast<size_t>(partEnd - p), false)) return false;
        p = next ? next + dLen : end;
    }
    return true;
}

bool ExtPtrArray::appendSplitByString(const char *text, const char *delimiter) {
    StringBuffer source(text), delim(delimiter);
    ExtPtrArraySb pieces;
    pieces.setOwnsObjects(true);
    // The parts are gathered in a separate array first, so a split that fails halfway adds nothing
    // to this one.
    return source.splitBySubstring(pieces, delim, 0) && transferAllFrom(pieces);
}

bool StringBuffer::splitNameValue(StringBuffer &name, StringBuffer &value, bool unquote) const {
    name.clear();
    value.clear();
    const char *p = m_str;
    const char *end = m_str + m_length;
    while (p < end && isWhite(static_cast<uint8_t>(*p)))
        ++p;
    // The first '=' divides, so "a=b=c" gives the name "a" and the value "b=c". Without any '='
    // the whole text is the name, the value stays empty and the call still succeeds.
    const char *eq = static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    if (!name.appendBytes(p, static_cast<size_t>((eq ? eq : end) - p))) return false;
    name.trimWhitespace();
    if (!eq) return true;
    p = eq + 1;
    while (p < end && isWhite(static_cast<uint8_t>(*p)))
        ++p;
    if (!value.appendBytes(p, static_cast<size_t>(end - p))) return false;
    value.trimWhitespace();
    // The two ends are treated separately, so a quote at just one end is removed as well. A value
    // that is a single quote is empty after this line, and lastChar then gives 0.
    if (unquote && value.charAt(0) == '"') value.removeChunk(0, 1);
    if (unquote && value.lastChar() == '"') value.shorten(1);
    return true;
}

bool StringBuffer::splitAtFirstChar(char c, StringBuffer &before, StringBuffer &after) const {
    // memchr is used directly, without the high character test of findChar, so c may be 0x80 or
    // above here.
    const char *p = static_cast<const char *>(std::memchr(m_str, c, m_length));
    if (!p) return false;
    size_t head = static_cast<size_t>(p - m_str);
    if (head && !before.appendBytes(m_str, head)) return false;
    return after.appendBytes(p + 1, m_length - head - 1);
}

bool StringBuffer::takeTailAfterLastChar(char c, StringBuffer &tail) {
    const char *p = findLastChar(c);
    if (!p) return false;
    uint32_t at = static_cast<uint32_t>(p - m_str);
    // The tail is copied before the text is cut, so a failed append loses nothing. "a/b/c" at '/'
    // adds "c" to tail and leaves "a/b".
    if (!tail.appendBytes(p + 1, m_length - at - 1)) return false;
    truncateToLength(at);
    return true;
}

bool StringBuffer::getNamedValue(const char *name, StringBuffer &value) const {
    value.clear();
    StringBuffer key(name);
    key.trimWhitespace();
    // With '=' as part of the key, only a name directly followed by '=' can match.
    if (key.isEmpty() || !key.appendChar('=')) return false;
    const char *end = m_str + m_length;
    for (const char *p = m_str; (p = findStrInBytes(p, static_cast<size_t>(end - p), key.getString())) != nullptr;
         ++p) {
        // In "uid=1; id=2" the search for "id=" first hits index 1, where the 'u' before it rules
        // the match out, and then index 7, which gives "2". A value ends at the next ';' or at the
        // end of the text.
        if (p > m_str && isNameChar(static_cast<uint8_t>(p[-1]))) continue; // the tail of a longer name
        const char *v = p + key.getSize();
        const char *semi = static_cast<const char *>(std::memchr(v, ';', static_cast<size_t>(end - v)));
        return value.appendBytes(v, static_cast<size_t>((semi ? semi : end) - v));
    }
    return false;
}

uint32_t StringBuffer::appendFirstWord(const char *s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n] && !isWhite(static_cast<uint8_t>(s[n])))
        ++n;
    // Leading whitespace is not skipped, so such a string has an empty first word and gives 0, the
    // same result as a failed append.
    return (n && appendBytes(s, n)) ? static_cast<uint32_t>(n) : 0;
}

uint32_t StringBuffer::setFirstLine(const char *s, bool trim, bool lowercase) {
    // s must not point into this buffer, as it is cleared before s is read.
    clear();
    if (!s) return 0;
    size_t n = 0;
    while (s[n] && !isCrOrLf(static_cast<uint8_t>(s[n])))
        ++n;
    if (!appendBytes(s, n)) return 0;
    if (trim) trimWhitespace();
    if (lowercase) toLowerCase();
    // This is the length of the line in s before trimming, so a caller can use it to find the line
    // end there.
    return static_cast<uint32_t>(n);
}

bool StringBuffer::appendWindowsErrorText(uint32_t code) {
    const char *text = platform::windowsErrorText(code);
    if (!append(text ? text : "x")) return false;
    trimWhitespace();
    return true;
}

bool StringBuffer::appendLastErrorText() {
    // The error code is read as the argument, before the append runs and could change it.
    return appendWindowsErrorText(platform::getLastError());
}

} // namespace sarvik
