// Comparing, searching, shortening and replacing in a StringBuffer.
#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/numutil.h"
#include "sdk/core/qsorter.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// The find/count/chop family compares bytes as unsigned with a signed character argument,
// so a character of 0x80 or above never matches there.
bool isHighChar(char c) {
    // The cast gives the same answer whether plain char is signed or not on the platform: 0x80
    // turns into -128 and counts as high, 0x7F stays 127 and does not.
    return static_cast<int8_t>(c) < 0;
}

} // namespace

void StringBuffer::shorten(uint32_t n) {
    // Asking for the whole length or more empties the text, where a plain subtraction would wrap:
    // with length 3 and n 5 the result is 0, not a huge unsigned number.
    m_length = n >= m_length ? 0 : m_length - n;
    m_str[m_length] = 0;
}

// Can only shorten. A value of n at or past the length leaves the text alone, so m_length never
// comes to cover bytes that were not written.
void StringBuffer::truncateToLength(uint32_t n) {
    if (n < m_length) {
        m_length = n;
        m_str[m_length] = 0;
    }
}

void StringBuffer::removeChunk(uint32_t index, uint32_t n) {
    // The sum is taken in 64 bits, so a large n cannot wrap round and pass the check. A range that
    // runs past the end is refused as a whole, not clipped.
    if (index >= m_length || static_cast<uint64_t>(index) + n > m_length) return;
    // The extra byte brings the terminator along with the tail. For "abcdef" with index 1 and n 2,
    // the four bytes "def" plus terminator move to index 1, giving "adef".
    std::memmove(m_str + index, m_str + index + n, m_length - index - n + 1);
    m_length -= n;
}

// The character itself goes too: "a;b;c" cut at ';' becomes "a". The result is false, with the
// text unchanged, when findChar has no hit, which includes any character of 0x80 or above.
bool StringBuffer::chopAtFirstChar(char c) {
    const char *p = findChar(c);
    if (!p) return false;
    truncateToLength(static_cast<uint32_t>(p - m_str));
    return true;
}

// Counterpart of chopAtFirstChar that keeps the longest head: "a;b;c" cut at ';' becomes "a;b".
bool StringBuffer::chopAtLastChar(char c) {
    const char *p = findLastChar(c);
    if (!p) return false;
    truncateToLength(static_cast<uint32_t>(p - m_str));
    return true;
}

bool StringBuffer::chopAtSubstr(const char *s, bool keepSubstr) {
    if (!s || !*s) return false;
    const char *p = std::strstr(m_str, s);
    if (!p) return false;
    // With keepSubstr the cut falls behind the match instead of before it: "key=val" and "=" give
    // "key=" when it is kept and "key" when it is not.
    truncateToLength(static_cast<uint32_t>(p - m_str) + (keepSubstr ? static_cast<uint32_t>(std::strlen(s)) : 0));
    return true;
}

// Unlike removeCharOccurrencesFrom, this one also removes characters of 0x80 and above, because
// there is no isHighChar test and both sides of the comparison are plain char.
uint32_t StringBuffer::removeCharOccurrences(char c) {
    // The bytes before the first occurrence stay where they are; most texts hold none.
    const void *first = std::memchr(m_str, c, m_length);
    if (!first) return 0;
    // From here on, out is where the next kept byte goes and i is where it is read. out never
    // passes i, so no unread byte is overwritten: "a-b-c" without '-' becomes "abc" and 2 is
    // returned.
    uint32_t out = static_cast<uint32_t>(static_cast<const char *>(first) - m_str), removed = 0;
    for (uint32_t i = out; i < m_length; ++i) {
        if (m_str[i] == c)
            ++removed;
        else
            m_str[out++] = m_str[i];
    }
    m_length = out;
    m_str[m_length] = 0;
    return removed;
}

void StringBuffer::removeCharOccurrencesFrom(char c, uint32_t start) {
    // Bytes before start are never looked at, and a start at or past the end changes nothing.
    if (start >= m_length || isHighChar(c)) return;
    uint32_t out = start;
    for (uint32_t i = start; i < m_length; ++i) {
        if (m_str[i] != c) m_str[out++] = m_str[i];
    }
    m_length = out;
    m_str[m_length] = 0;
}

bool StringBuffer::equals(const char *s) const {
    // A null s counts as empty text. strcmp stops at the first zero byte, so text behind an
    // embedded zero takes no part here; equalsSb does compare it.
    return s ? std::strcmp(m_str, s) == 0 : m_length == 0;
}

bool StringBuffer::equalsSb(const StringBuffer &other) const {
    // The length test has to come first: it keeps memcmp inside both buffers.
    return m_length == other.m_length && std::memcmp(m_str, other.m_str, m_length) == 0;
}

bool StringBuffer::equalsIgnoreCase(const char *s) const {
    return s ? strICmpNullSafe(m_str, s) == 0 : m_length == 0;
}

bool StringBuffer::equalsIgnoreCaseLen(const char *s, uint32_t len) const {
    if (len != m_length) return false;
    if (!s) return m_length == 0;
    if (m_length == 0) return false;
    return strNICmpNullSafe(m_str, s, len) == 0;
}

bool StringBuffer::equalsIgnoreCaseSb(const StringBuffer &other) const {
    return m_length == other.m_length && strNICmpNullSafe(m_str, other.m_str, m_length) == 0;
}

int StringBuffer::compare(const char *s) const {
    return strCmpNullSafe(m_str, s);
}

int StringBuffer::compareNoCase(const char *s) const {
    return strICmpNullSafe(m_str, s);
}

bool StringBuffer::beginsWith(const char *s) const {
    // An empty s matches any text, since zero bytes are compared. When s is longer than the text,
    // strncmp meets the terminator of the text, reports a difference and reads no further.
    return s && std::strncmp(m_str, s, std::strlen(s)) == 0;
}

bool StringBuffer::beginsWithNoCase(const char *s) const {
    return s && strNICmpNullSafe(m_str, s, std::strlen(s)) == 0;
}

bool StringBuffer::beginsWithN(const char *s, uint32_t n) const {
    // If n exceeds the length of s, the comparison runs on to the terminator of s, so the call
    // then asks for equality and no longer for a prefix.
    return s && std::strncmp(m_str, s, n) == 0;
}

bool StringBuffer::beginsWithNoCaseN(const char *s, uint32_t n) const {
    return s && strNICmpNullSafe(m_str, s, n) == 0;
}

bool StringBuffer::endsWith(const char *s) const {
    if (!s) return false;
    size_t n = std::strlen(s);
    // The length test guards the pointer arithmetic: without it a longer s would put the start of
    // the comparison before m_str. An empty s matches any text.
    return n <= m_length && std::memcmp(m_str + m_length - n, s, n) == 0;
}

bool StringBuffer::endsWithNoCase(const char *s) const {
    if (!s) return false;
    size_t n = std::strlen(s);
    return n <= m_length && strNICmpNullSafe(m_str + m_length - n, s, n) == 0;
}

bool StringBuffer::is7bit(uint32_t n) const {
    // Both 0 and a count beyond the end mean the whole text. Empty text passes as 7-bit.
    if (n == 0 || n > m_length) n = m_length;
    for (uint32_t i = 0; i < n; ++i) {
        if (static_cast<uint8_t>(m_str[i]) >= 0x80) return false;
    }
    return true;
}

bool StringBuffer::matchesWildcard(const char *pattern, bool caseSensitive) const {
    return pattern && wildcardMatch(m_str, pattern, caseSensitive);
}

bool StringBuffer::contains(const char *s) const {
    return s && std::strstr(m_str, s) != nullptr;
}

bool StringBuffer::containsNoCase(const char *s) const {
    return s && strStrNoCase(m_str, s) != nullptr;
}

bool StringBuffer::containsChar(char c) const {
    // Zero is ruled out because strchr would find the terminator and report a hit in any text.
    return c != 0 && m_length != 0 && std::strchr(m_str, c) != nullptr;
}

bool StringBuffer::containsAnyChar(const char *set) const {
    if (!set || !*set) return false;
    for (uint32_t i = 0; i < m_length; ++i) {
        // A zero byte inside the text is skipped, because strchr would match it with the
        // terminator of set.
        if (m_str[i] != 0 && std::strchr(set, m_str[i])) return true;
    }
    return false;
}

const char *StringBuffer::findSubstr(const char *s) const {
    // The result points into this buffer, so it must not be used after a call that changes or
    // reallocates the text. An empty s gives the start of the text.
    return s ? std::strstr(m_str, s) : nullptr;
}

const char *StringBuffer::findChar(char c) const {
    if (isHighChar(c)) return nullptr;
    // The search is bounded by m_length and not by the terminator, so it also sees bytes behind an
    // embedded zero.
    return static_cast<const char *>(std::memchr(m_str, c, m_length));
}

const char *StringBuffer::findLastChar(char c) const {
    if (isHighChar(c)) return nullptr;
    return static_cast<const char *>(memrchr(m_str, c, m_length));
}

uint32_t StringBuffer::countCharOccurrences(char c) const {
    if (isHighChar(c)) return 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_length; ++i)
        count += m_str[i] == c;
    return count;
}

char StringBuffer::charAt(uint32_t index) const {
    // An index out of range reads as 0, which lets callers such as splitNameValue test the first
    // character of an empty value without checking its length.
    return index < m_length ? m_str[index] : 0;
}

const char *StringBuffer::pCharAt(uint32_t index) const {
    // An index equal to the length is allowed and gives a pointer to the terminator; only
    // positions beyond that give null.
    return index <= m_length ? m_str + index : nullptr;
}

char StringBuffer::lastChar() const {
    return m_length ? m_str[m_length - 1] : 0;
}

int StringBuffer::intValue() const {
    return m_length ? parseDecimalInt(m_str) : 0;
}

unsigned StringBuffer::uintValue() const {
    return m_length ? parseUnsignedInt(m_str) : 0;
}

uint32_t StringBuffer::replaceChar(char from, char to) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_str[i] == from) {
            m_str[i] = to;
            ++count;
        }
    }
    return count;
}

void StringBuffer::replaceFiveChars(const char *set, char replacement) {
    if (!set) return;
    // A byte table: this runs on every header field name, and one lookup per byte beats a search.
    bool inSet[256] = {};
    // At most five characters of set are used, and a shorter set ends at its terminator.
    for (size_t k = 0; k < 5 && set[k]; ++k)
        inSet[static_cast<uint8_t>(set[k])] = true;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (inSet[static_cast<uint8_t>(m_str[i])]) m_str[i] = replacement;
    }
}

// Replaces findLen bytes at index in place. Room is made before anything moves, so a failed
// growth leaves the text as it was.
bool StringBuffer::replaceAt(uint32_t index, uint32_t findLen, const char *replacement) {
    // A replacement that lies in this buffer would be moved or freed by the steps below, so it is
    // copied first. The copy takes over the secure flag, and the second call gets a pointer into
    // storage of its own.
    if (ownsPointer(replacement)) {
        StringBuffer copy;
        copy.setSecure(m_secure);
        return copy.append(replacement) && replaceAt(index, findLen, copy.m_str);
    }
    size_t replLen = std::strlen(replacement);
    // Only the growth is asked for. The call may move m_str, which is why the place is passed in
    // as an index and not as a pointer.
    if (replLen > findLen && !ensureRoom(replLen - findLen)) return false;
    uint32_t oldLength = m_length;
    // The tail and its terminator move before the replacement is written, or a longer replacement
    // would overwrite the tail. In "abcde" with index 1, findLen 2 and "XYZ", the tail "de" moves
    // from 3 to 4 and the result is "aXYZde".
    std::memmove(m_str + index + replLen, m_str + index + findLen, m_length - index - findLen + 1);
    std::memcpy(m_str + index, replacement, replLen);
    m_length = static_cast<uint32_t>(m_length - findLen + replLen);
    // After a shrink the end of the old text still lies behind the new terminator. Going from
    // length 10 to 7 leaves the terminator at 7 and wipes the three bytes 8 to 10.
    if (m_secure && m_length < oldLength) secureWipe(m_str + m_length + 1, oldLength - m_length);
    return true;
}

bool StringBuffer::replaceFirstOccurrence(const char *find, const char *replacement, bool noCase) {
    if (!find || !*find) return false;
    const char *p = noCase ? strStrNoCase(m_str, find) : std::strstr(m_str, find);
    if (!p) return false;
    // With a null replacement the call only tells whether find is present; the text stays as it
    // is. replaceLastOccurrence does the same.
    if (!replacement) return true;
    return replaceAt(static_cast<uint32_t>(p - m_str), static_cast<uint32_t>(std::strlen(find)), replacement);
}

bool StringBuffer::replaceLastOccurrence(const char *find, const char *replacement) {
    if (!find || !*find) return false;
    const char *last = nullptr;
    // Stepping on by one byte, not by the length of find, also sees overlapping matches: the last
    // "aa" in "aaa" is at index 1.
    for (const char *p = std::strstr(m_str, find); p; p = std::strstr(p + 1, find))
        last = p;
    if (!last) return false;
    if (!replacement) return true;
    return replaceAt(static_cast<uint32_t>(last - m_str), static_cast<uint32_t>(std::strlen(find)), replacement);
}

// Counts the matches first, then either rewrites the text in place or builds it in a second
// buffer. A result of 0 means no match or no memory, and the text is unchanged in both cases.
uint32_t StringBuffer::replaceAllFolded(const char *find, const char *replacement, bool noCase) {
    if (!find || !*find) return 0;
    auto search = [noCase](const char *hay, const char *needle) {
        return noCase ? strStrNoCase(hay, needle) : std::strstr(hay, needle);
    };
    size_t findLen = std::strlen(find);
    size_t replLen = replacement ? std::strlen(replacement) : 0;
    uint32_t count = 0;
    // Matches are counted without overlap, stepping just as the replacing loops do, so the count
    // fits what they replace: "aaaa" holds "aa" twice.
    for (const char *p = search(m_str, find); p; p = search(p + findLen, find))
        ++count;
    if (count == 0) return 0;
    // If find or replacement lay inside this text, the moves below would alter them during the
    // work; such calls take the second way.
    if (replLen <= findLen && !ownsPointer(find) && !ownsPointer(replacement)) {
        // The text only shrinks: done in place, so it cannot fail for want of memory.
        char *out = m_str;
        const char *cur = m_str;
        // out never gets ahead of cur, because each replacement is no longer than the match it
        // stands for. The text still to be searched is therefore intact: "aXXbXXc" with "XX" to
        // "-" becomes "a-b-c".
        for (const char *p = search(cur, find); p; p = search(cur, find)) {
            std::memmove(out, cur, static_cast<size_t>(p - cur));
            out += p - cur;
            if (replLen) std::memcpy(out, replacement, replLen);
            out += replLen;
            cur = p + findLen;
        }
        const size_t rest = static_cast<size_t>(m_str + m_length - cur);
        std::memmove(out, cur, rest);
        const uint32_t newLength = static_cast<uint32_t>(out + rest - m_str);
        // This must run while m_length still holds the old length, which marks how far the
        // leftover bytes reach.
        if (m_secure) secureWipe(m_str + newLength, m_length - newLength);
        m_length = newLength;
        m_str[m_length] = 0;
        return count;
    }

    StringBuffer result;
    result.setSecure(m_secure);
    // Adding before subtracting keeps the unsigned value from dropping below zero on the way.
    // Length 10 with two matches of 3 bytes replaced by 5 gives 10 + 10 - 6 = 14.
    uint64_t finalLen = m_length + static_cast<uint64_t>(count) * replLen - static_cast<uint64_t>(count) * findLen;
    if (!noCase && !result.ensureRoom(static_cast<size_t>(finalLen))) return 0;
    const char *cur = m_str;
    for (const char *p = search(cur, find); p; p = search(cur, find)) {
        if (!result.appendBytes(cur, static_cast<size_t>(p - cur)) || !result.appendBytes(replacement, replLen))
            return 0;
        cur = p + findLen;
    }
    if (!result.appendBytes(cur, static_cast<size_t>(m_str + m_length - cur))) return 0;
    // Until this point only result has been written, so any failure above leaves the original text
    // whole.
    takeSb(result);
    return count;
}

uint32_t StringBuffer::replaceAllOccurrences(const char *find, const char *replacement) {
    return replaceAllFolded(find, replacement, false);
}

uint32_t StringBuffer::replaceAllOccurrencesNoCase(const char *find, const char *replacement) {
    return replaceAllFolded(find, replacement, true);
}

uint32_t StringBuffer::replaceSubstrWithChar(const char *find, char c) {
    if (!find || !*find) return 0;
    size_t findLen = std::strlen(find);
    // The loop below is left with matches of two bytes or more. Each shrinks to one byte, so
    // writing stays behind reading and no memory is needed.
    if (findLen == 1) return replaceChar(find[0], c);
    uint32_t count = 0;
    char *out = m_str;
    const char *cur = m_str;
    const char *end = m_str + m_length;
    for (const char *p = std::strstr(cur, find); p; p = std::strstr(cur, find)) {
        size_t keep = static_cast<size_t>(p - cur);
        std::memmove(out, cur, keep);
        out += keep;
        *out++ = c;
        cur = p + findLen;
        ++count;
    }
    size_t rest = static_cast<size_t>(end - cur);
    std::memmove(out, cur, rest);
    out += rest;
    m_length = static_cast<uint32_t>(out - m_str);
    m_str[m_length] = 0;
    return count;
}

namespace {

// Finds the first begin marker and the first end marker after it. inner is the text between
// them; outer includes the markers.
struct MarkedRange {
    // All four point into the searched text and are valid only while it stays unchanged. Use them
    // only after findMarked returned true, since a failed search fills just some of them.
    const char *outerStart, *innerStart, *innerEnd, *outerEnd;
};

bool findMarked(const char *text, const char *beginMarker, const char *endMarker, MarkedRange *r) {
    if (!beginMarker || !*beginMarker || !endMarker || !*endMarker) return false;
    r->outerStart = std::strstr(text, beginMarker);
    if (!r->outerStart) return false;
    r->innerStart = r->outerStart + std::strlen(beginMarker);
    // The search starts behind the begin marker, so both markers may be the same string: with a
    // double quote for both, a"b"c yields b.
    r->innerEnd = std::strstr(r->innerStart, endMarker);
    if (!r->innerEnd) return false;
    r->outerEnd = r->innerEnd + std::strlen(endMarker);
    return true;
}

} // namespace

bool StringBuffer::replaceBetween(const char *beginMarker, const char *endMarker, const char *replacement,
                                  bool removeMarkers) {
    MarkedRange r;
    if (!replacement || !findMarked(m_str, beginMarker, endMarker, &r)) return false;
    const char *from = removeMarkers ? r.outerStart : r.innerStart;
    const char *to = removeMarkers ? r.outerEnd : r.innerEnd;
    // Positions are turned into offsets before the call, because replaceAt may move the buffer the
    // pointers refer to.
    return replaceAt(static_cast<uint32_t>(from - m_str), static_cast<uint32_t>(to - from), replacement);
}

bool StringBuffer::getBetween(const char *beginMarker, const char *endMarker, StringBuffer &out) const {
    MarkedRange r;
    if (!findMarked(m_str, beginMarker, endMarker, &r)) return false;
    // The text is added to whatever out already holds; out is not cleared first.
    return out.appendBytes(r.innerStart, static_cast<size_t>(r.innerEnd - r.innerStart));
}

bool StringBuffer::appendUpToSubstr(uint32_t start, const char *s, uint32_t *offset, StringBuffer &out) const {
    if (start >= m_length || !s) return false;
    const char *p = std::strstr(m_str + start, s);
    if (!p) return false;
    // The offset counts from start, not from the beginning of the text: "ab;cd" with start 1 and
    // ";" gives 1 and appends "b".
    uint32_t off = static_cast<uint32_t>(p - (m_str + start));
    if (offset) *offset = off;
    return out.appendBytes(m_str + start, off);
}

int SarvikQSorter::compare(int mode, const void *a, const void *b) {
    if ((mode != 1 && mode != 2) || !a || !b) return 0;
    // The arguments point to array elements that are themselves StringBuffer pointers, hence the
    // double indirection. Mode 1 sorts ascending and mode 2 descending; another mode or a null
    // compares as equal.
    const StringBuffer *x = *static_cast<const StringBuffer *const *>(a);
    const StringBuffer *y = *static_cast<const StringBuffer *const *>(b);
    if (!x || !y) return 0;
    int r = strCmpNullSafe(x->getString(), y->getString());
    return mode == 1 ? r : -r;
}

} // namespace sarvik
