/*
 * Helpers for C strings and byte ranges that accept null pointers: comparing, searching, copying
 * and wildcard matching. The strCmpNullSafe group reads null as an empty string through orEmpty,
 * while the character searches answer null and the copies do nothing. In strStrNoCase,
 * FoldedByteFinder proposes start positions and foldedPrefix checks each one. wildcardMatch splits
 * its pattern at the stars and compares the pieces with the null-safe comparisons.
 */
#include "sdk/core/cstrutil.h"

#include <cstdlib>
#include <cstring>

namespace sarvik {

namespace {

const char *orEmpty(const char *s) {
    return s ? s : "";
}

// Both folded values go back to unsigned char before the subtraction, so bytes from 0x80 up count
// as 128 to 255 even where char is signed.
int asciiFoldedDiff(unsigned char x, unsigned char y) {
    return static_cast<unsigned char>(asciiToLower(static_cast<char>(x))) -
           static_cast<unsigned char>(asciiToLower(static_cast<char>(y)));
}

} // namespace

int strCmpNullSafe(const char *a, const char *b) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(orEmpty(a));
    const unsigned char *q = reinterpret_cast<const unsigned char *>(orEmpty(b));
    // Testing only *p for the end is enough: if b ends first, the bytes differ and the loop stops
    // there.
    while (*p && *p == *q)
        ++p, ++q;
    return static_cast<int>(*p) - static_cast<int>(*q);
}

int strICmpNullSafe(const char *a, const char *b) {
    // The largest size_t stands for no limit; the terminating zero ends the comparison.
    return strNICmpNullSafe(a, b, static_cast<size_t>(-1));
}

int strNCmpNullSafe(const char *a, const char *b, size_t n) {
    return std::strncmp(orEmpty(a), orEmpty(b), n);
}

int strNICmpNullSafe(const char *a, const char *b, size_t n) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(orEmpty(a));
    const unsigned char *q = reinterpret_cast<const unsigned char *>(orEmpty(b));
    for (; n > 0; --n, ++p, ++q) {
        // Equal bytes need no folding; most compared names match or differ in their first byte.
        if (*p == *q) {
            if (*p == 0) return 0;
            continue;
        }
        int d = asciiFoldedDiff(*p, *q);
        if (d != 0) return d;
    }
    return 0;
}

const char *strStrNullSafe(const char *haystack, const char *needle) {
    return std::strstr(orEmpty(haystack), orEmpty(needle));
}

const char *strChrNullSafe(const char *s, int c) {
    return s ? std::strchr(s, c) : nullptr;
}

const char *strRChrNullSafe(const char *s, int c) {
    if (!s) return nullptr;
    const char *p = s + std::strlen(s);
    const char ch = static_cast<char>(c);
    // The scan starts on the terminator, so searching for 0 finds the end of the string. The start
    // is tested before p is decremented, so p never moves in front of s.
    for (;; --p) {
        if (*p == ch) return p;
        if (p == s) return nullptr;
    }
}

const char *strChrEither(const char *s, int c1, int c2) {
    if (!s) return nullptr;
    // c1 takes precedence wherever it stands: in "a;b,c" with c1 ',' and c2 ';' the result is the
    // comma, although the semicolon comes earlier.
    const char *p = std::strchr(s, c1);
    return p ? p : std::strchr(s, c2);
}

int strLenNullSafe(const char *s) {
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

uint32_t strLenU32(const char *s) {
    return s ? static_cast<uint32_t>(std::strlen(s)) : 0;
}

void strCopy(char *dst, const char *src) {
    // The length includes the terminator, so dst needs room for strlen(src) + 1 bytes; memmove
    // lets the two overlap.
    if (dst && src) std::memmove(dst, src, std::strlen(src) + 1);
}

void strNCopyZeroFill(char *dst, const char *src, size_t n) {
    // A shorter source is padded with zeros up to n; one of n bytes or more leaves dst without a
    // terminator.
    if (dst && src) std::strncpy(dst, src, n);
}

void memsetChecked(void *dst, int byte, size_t n) {
    if (dst && n) std::memset(dst, byte, n);
}

void memcpyChecked(void *dst, const void *src, size_t n) {
    if (dst && src && n) std::memmove(dst, src, n);
}

int memCompare(const void *a, const void *b, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(a);
    const unsigned char *q = static_cast<const unsigned char *>(b);
    // Four bytes at a time while they agree, then the first differing byte decides.
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t x, y;
        // Copying into locals avoids unaligned reads. The words are tested only for equality, so
        // the machine's byte order cannot affect the result.
        std::memcpy(&x, p + i, 4);
        std::memcpy(&y, q + i, 4);
        // i stays at the start of the differing word: with the first difference at byte 6, the
        // byte loop resumes at 4 and decides at 6.
        if (x != y) break;
    }
    for (; i < n; ++i) {
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    }
    return 0;
}

bool hasXmlSpecialChars(const char *s) {
    return s && std::strpbrk(s, "&<>") != nullptr;
}

bool isSevenBit(const char *s) {
    if (!s) return true;
    for (; *s; ++s) {
        if (static_cast<unsigned char>(*s) >= 0x80) return false;
    }
    return true;
}

bool isSevenBit(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] >= 0x80) return false;
    return true;
}

void freeIfNotNull(void *p) {
    if (p) std::free(p);
}

bool strEqualsNoCaseN(const char *a, const char *b, int n) {
    // This test precedes the null check, so comparing no bytes succeeds even for null pointers;
    // with a positive n, two nulls are unequal.
    if (n <= 0) return true;
    if (!a || !b) return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(a);
    const uint8_t *q = reinterpret_cast<const uint8_t *>(b);
    for (int i = 0; i < n; ++i) {
        if (byteFold(p[i]) != byteFold(q[i])) return false;
        if (p[i] == 0) return true; // both ended at the same place
    }
    return true;
}

namespace {

bool foldedPrefix(const uint8_t *text, const uint8_t *needle) {
    for (; *needle; ++text, ++needle) {
        // The zero test keeps a text shorter than the needle from being read past its terminator.
        if (*text == 0 || byteFold(*text) != byteFold(*needle)) return false;
    }
    return true;
}

// The next byte from p that folds to the needle's first byte: both of its forms are looked for with
// memchr, each found position kept until passed, so the scan stays linear.
class FoldedByteFinder {
public:
    FoldedByteFinder(uint8_t first, const char *end) : m_end(end) {
        m_forms[0] = byteFold(first);
        // The second form counts only if it folds back to the first: a folded 0x41 adds 0x61,
        // while a byte without such a partner is searched in one form.
        const unsigned other = m_forms[0] + 0x20u;
        if (other <= 0xFF && byteFold(static_cast<uint8_t>(other)) == m_forms[0]) {
            m_forms[1] = static_cast<uint8_t>(other);
            m_formCount = 2;
        }
    }
    const char *next(const char *p) {
        const char *best = nullptr;
        for (int i = 0; i < m_formCount; ++i) {
            // A form is searched again only once its kept position lies behind p, so successive
            // calls must pass increasing positions. An exhausted form is not searched again.
            if (!m_exhausted[i] && (!m_next[i] || m_next[i] < p)) {
                m_next[i] = static_cast<const char *>(std::memchr(p, m_forms[i], static_cast<size_t>(m_end - p)));
                m_exhausted[i] = m_next[i] == nullptr;
            }
            if (m_next[i] && (!best || m_next[i] < best)) best = m_next[i];
        }
        return best;
    }

private:
    const char *m_end;
    uint8_t m_forms[2] = {0, 0};
    int m_formCount = 1;
    const char *m_next[2] = {nullptr, nullptr};
    bool m_exhausted[2] = {false, false};
};

} // namespace

const char *strStrNoCase(const char *haystack, const char *needle) {
    if (!haystack || !*haystack || !needle || !*needle) return nullptr;
    const size_t hayLen = std::strlen(haystack), needleLen = std::strlen(needle);
    if (needleLen > hayLen) return nullptr;
    // With a haystack of 10 bytes and a needle of 3, last is haystack + 8, which allows starts 0
    // to 7.
    const char *last = haystack + (hayLen - needleLen) + 1; // one past the last possible start
    const uint8_t *n = reinterpret_cast<const uint8_t *>(needle);
    FoldedByteFinder finder(n[0], last);
    for (const char *p = finder.next(haystack); p; p = p + 1 < last ? finder.next(p + 1) : nullptr) {
        if (foldedPrefix(reinterpret_cast<const uint8_t *>(p), n)) return p;
    }
    return nullptr;
}

namespace {

const char *searchBytes(const char *bytes, size_t length, const char *needle, size_t needleLen) {
    if (needleLen == 0) return bytes;
    if (needleLen > length) return nullptr;
    const void *p = memmem(bytes, length, needle, needleLen);
    return static_cast<const char *>(p);
}

} // namespace

const char *findStrInBytes(const char *bytes, size_t length, const char *needle) {
    if (!bytes || !needle || length == 0) return nullptr;
    return searchBytes(bytes, length, needle, std::strlen(needle));
}

const char *findStrInRange(const char *bytes, size_t length, const char *needle) {
    if (!bytes || !needle || length == 0) return nullptr;
    // A needle longer than the range is cut to the range's length, so "abcdef" is found in the
    // three bytes "abc", where findStrInBytes returns null.
    size_t n = std::strlen(needle);
    return searchBytes(bytes, length, needle, n < length ? n : length);
}

namespace {

// Compares n bytes of two texts with the case rule of the match.
bool segmentEquals(const char *a, const char *b, size_t n, bool caseSensitive) {
    return (caseSensitive ? strNCmpNullSafe(a, b, n) : strNICmpNullSafe(a, b, n)) == 0;
}

} // namespace

bool wildcardMatch(const char *text, const char *pattern, bool caseSensitive) {
    if (!text || !pattern) return false;
    // An empty text matches an empty pattern or one made only of stars.
    if (*text == 0) return pattern[std::strspn(pattern, "*")] == 0;
    if (*pattern == 0) return false;
    const char *star = std::strchr(pattern, '*');
    if (!star) return (caseSensitive ? strCmpNullSafe(text, pattern) : strICmpNullSafe(text, pattern)) == 0;

    size_t prefixLen = static_cast<size_t>(star - pattern);
    size_t textLen = std::strlen(text);
    if (prefixLen > textLen || !segmentEquals(text, pattern, prefixLen, caseSensitive)) return false;
    const char *t = text + prefixLen;
    const char *p = star;
    for (;;) {
        while (*p == '*')
            ++p;
        if (*p == 0) return true; // a trailing '*' absorbs the rest
        const char *next = std::strchr(p, '*');
        size_t segLen = next ? static_cast<size_t>(next - p) : std::strlen(p);
        size_t rest = std::strlen(t);
        // This also keeps the last segment from reusing text already matched: for "aba" against
        // "ab*ba" the prefix leaves one byte, too few for "ba".
        if (rest < segLen) return false;
        if (!next) // the last segment must end the text
            return segmentEquals(t + rest - segLen, p, segLen, caseSensitive);
        const char *found = nullptr;
        // The leftmost occurrence is enough, since it leaves the most text for later segments. For
        // "aXbYbc" against "a*b*c", the first b leaves "Ybc", whose end matches c.
        for (size_t i = 0; i + segLen <= rest; ++i) {
            if (segmentEquals(t + i, p, segLen, caseSensitive)) {
                found = t + i;
                break;
            }
        }
        if (!found) return false;
        t = found + segLen;
        p = next;
    }
}

} // namespace sarvik
