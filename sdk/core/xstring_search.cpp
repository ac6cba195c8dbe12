// XString: comparisons without regard to case, and searching.
#include <cstring>
#include <string_view>

#include "sdk/codecs/unicode.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// A null s is passed through unchanged. strncmp stops at a terminator, so a text shorter than
// three bytes is not read past its end.
const char *skipUtf8Bom(const char *s) {
    return (s && std::strncmp(s, "\xEF\xBB\xBF", 3) == 0) ? s + 3 : s;
}

inline uint8_t lowerAscii(uint8_t c) {
    return static_cast<uint8_t>(asciiToLower(static_cast<char>(c)));
}

// Moves past the trailing bytes a lead byte announces; false when a NUL comes first.
bool skipSequence(const uint8_t *s, uint32_t &i) {
    const uint32_t trailing = utf8TrailingBytes[s[i]];
    ++i;
    // On false, i is left on the NUL, so a sequence cut short by the end of the text cannot carry
    // the caller beyond the terminator.
    for (uint32_t k = 0; k < trailing; ++k, ++i)
        if (s[i] == 0) return false;
    return true;
}

bool allBelow0x80(const char *s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(s[i]) >= 0x80) return false;
    return true;
}

// The value begins (or ends) with the text. Without regard to case, the same number of bytes is
// compared, so a character whose other case has another UTF-8 length does not match.
bool edgeMatches(XString &x, const char *s, bool ignoreCase, bool atEnd) {
    if (!s) return false;
    const StringBuffer &v = x.getUtf8Sb();
    // The mark has to go before the length is taken below, or its three bytes would count as text
    // to be matched.
    s = skipUtf8Bom(s);
    if (!ignoreCase) return atEnd ? v.endsWith(s) : v.beginsWith(s);
    const uint32_t n = static_cast<uint32_t>(std::strlen(s));
    // This also keeps the subtraction below in range. With a value of 5 bytes and a text of 3, the
    // part at the end starts at offset 2.
    if (n > v.getSize()) return false;
    const char *part = atEnd ? v.getString() + v.getSize() - n : v.getString();
    if (allBelow0x80(part, n)) return strNICmpNullSafe(part, s, n) == 0;
    // The comparison below runs to a NUL, so the n bytes are copied into a string of their own
    // that ends where the part ends.
    XString piece;
    piece.setFromUtf8N(part, n);
    return piece.equalsIgnoreCaseUtf8(s);
}

} // namespace

bool XString::equalsAnsi(const char *ansi) {
    produceAnsi();
    // The flag is read after produceAnsi, so a value without a valid ANSI form equals nothing, not
    // even null, which otherwise counts as the empty text.
    return m_ansiValid && m_ansi.equals(ansi ? ansi : "");
}

bool XString::equalsIgnoreCaseAnsi(const char *ansi) {
    produceAnsi();
    return m_ansiValid && m_ansi.equalsIgnoreCase(ansi ? ansi : "");
}

bool XString::equalsIgnoreCaseAscii(const char *s) {
    produceUtf8();
    const uint8_t *a = reinterpret_cast<const uint8_t *>(m_utf8.getString());
    if (s == m_utf8.getString()) return true;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(s ? s : "");
    for (;; ++a, ++b) {
        if (*a >= 0x80 || lowerAscii(*a) != lowerAscii(*b)) return false;
        // Reached only when both bytes matched, so a zero here means that both texts ended
        // together.
        if (*a == 0) return true;
    }
}

bool XString::equalsIgnoreCaseUtf8(const char *s) {
    s = skipUtf8Bom(s ? s : "");
    produceUtf8();
    const char *value = m_utf8.getString();
    if (s == value) return true;
    const uint8_t *a = reinterpret_cast<const uint8_t *>(value);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(s);
    uint32_t ia = 0, ib = 0;
    for (;;) {
        if (b[ib] == 0) return a[ia] == 0;
        if (a[ia] == 0) return false;
        // One side ASCII and the other not is a mismatch even where Unicode folding links them:
        // the Kelvin sign U+212A does not equal "k". Past this test both characters are of the
        // same kind, so testing a alone is enough.
        if ((a[ia] < 0x80) != (b[ib] < 0x80)) return false;
        if (a[ia] < 0x80) {
            if (lowerAscii(a[ia++]) != lowerAscii(b[ib++])) return false;
            continue;
        }
        // Decoding works on copies of the indexes. ia and ib themselves are moved by skipSequence,
        // which checks for the terminator on the way.
        uint32_t pa = ia, pb = ib;
        const uint32_t va = decodeUtf8Char(value, &pa);
        const uint32_t vb = decodeUtf8Char(s, &pb);
        if (va != vb && utf16ToLower(static_cast<char16_t>(va)) != utf16ToLower(static_cast<char16_t>(vb)))
            return false;
        if (!skipSequence(a, ia) || !skipSequence(b, ib)) return false;
    }
}

bool XString::equalsIgnoreCaseUtf16(const char16_t *s) {
    // One leading byte order mark is dropped, in either byte order, before the test for an empty
    // text.
    if (s && (*s == 0xFEFF || *s == 0xFFFE)) ++s;
    if (!s || !*s) return isEmpty();
    const char16_t *v = getUtf16();
    if (v == s) return true;
    for (;; ++v, ++s) {
        // When either text ends, they are equal only if both units are zero: "ab" against "abc"
        // compares 0 with "c" and fails.
        if (*v == 0 || *s == 0) return *v == *s;
        if ((*v < 0x80) != (*s < 0x80)) return false;
        const bool same = *v < 0x80 ? lowerAscii(static_cast<uint8_t>(*v)) == lowerAscii(static_cast<uint8_t>(*s))
                                    : utf16ToLower(*v) == utf16ToLower(*s);
        if (!same) return false;
    }
}

bool XString::equalsIgnoreCaseX(XString &other) {
    if (&other == this) return true;
    // Picks the form to compare in by what the two strings already hold. UTF-8 on either side
    // decides for UTF-8; otherwise ANSI is used when both have it, then UTF-16 when at least one
    // has it, and UTF-8 is the fallback.
    if (!other.m_utf8Valid && !m_utf8Valid) {
        if (m_ansiValid && other.m_ansiValid) return equalsIgnoreCaseAnsi(other.m_ansi.getString());
        if ((m_wideValid && m_wideIsUtf16) || (other.m_wideValid && other.m_wideIsUtf16)) {
            other.produceWide(true);
            return equalsIgnoreCaseUtf16(other.getUtf16());
        }
    }
    return equalsIgnoreCaseUtf8(other.getUtf8());
}

bool XString::containsUtf8(const char *s) {
    if (!s) return false;
    produceUtf8();
    return m_utf8.contains(skipUtf8Bom(s));
}

bool XString::containsIgnoreCaseUtf8(const char *s) {
    if (!s) return false;
    XString text;
    text.setFromUtf8(s);
    return getAnsiSb().containsNoCase(text.getAnsi());
}

int XString::indexOfUtf8(const char *s) {
    if (!s) return -1;
    XString text;
    text.setFromUtf8(s);
    // The sizes are in bytes and are halved to give code units. The result therefore counts UTF-16
    // units, not UTF-8 bytes: "b" in "aéb" is at 2, although its byte offset is 3. An empty text
    // is found at 0.
    const std::u16string_view needle(text.getUtf16(), text.getSizeUtf16() / 2);
    const std::u16string_view hay(getUtf16(), getSizeUtf16() / 2);
    const size_t at = hay.find(needle);
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

const char *XString::findLastCharUtf8(char c) {
    produceUtf8();
    return m_utf8.findLastChar(c);
}

bool XString::beginsWithUtf8(const char *s, bool ignoreCase) {
    return edgeMatches(*this, s, ignoreCase, false);
}

bool XString::endsWithUtf8(const char *s, bool ignoreCase) {
    return edgeMatches(*this, s, ignoreCase, true);
}

bool XString::matchesWildcard(const char *pattern, bool caseSensitive) {
    if (!pattern) return false;
    produceUtf8();
    return m_utf8.matchesWildcard(skipUtf8Bom(pattern), caseSensitive);
}

bool XString::is7bit() {
    const StringBuffer &sb = getNarrowSb();
    return allBelow0x80(sb.getString(), sb.getSize());
}

// Finds marker1, then marker2 after it, and takes what lies between there and marker3. With the
// markers "id", "=" and ";", the value "id x=42;" gives "42". out is cleared before the value is
// read, so it must be a different object from this one.
bool XString::extractBetween(const char *marker1, const char *marker2, const char *marker3, XString &out) {
    out.clear();
    produceUtf8();
    const char *pos = m_utf8.getString();
    for (const char *marker : {marker1, marker2}) {
        // A null or empty marker is skipped and leaves the position as it is.
        if (!marker || !*marker) continue;
        const char *found = std::strstr(pos, marker);
        if (!found) return false;
        pos = found + std::strlen(marker);
    }
    // Without a third marker, everything up to the end of the value is taken.
    if (!marker3 || !*marker3) return out.setFromUtf8(pos);
    const char *end = std::strstr(pos, marker3);
    return end && out.setFromUtf8N(pos, static_cast<uint32_t>(end - pos));
}

} // namespace sarvik
