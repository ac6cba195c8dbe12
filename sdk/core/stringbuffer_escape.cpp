// Escaping, unescaping and hexadecimal forms of StringBuffer text. The operations that rewrite
// the whole text count the growth first, leave the text untouched when nothing changes, and
// otherwise build the new text in a fresh block that they then adopt.
#include <cstring>

#include "sdk/codecs/unicode.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// Valid only for hexadecimal digits, so callers check first. Setting bit 0x20 folds the case: 'B'
// (0x42) becomes 'b', giving 1 + 10 = 11.
inline uint32_t hexDigitValue(uint8_t c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Bytes a percent-encoder leaves as they are, besides letters and digits.
struct KeepSet {
    // Indexed by the unsigned byte value, so a byte from 0x80 up finds its own entry and is
    // escaped unless it was listed.
    bool keep[256];
    constexpr explicit KeepSet(const char *chars) : keep() {
        for (int c = 0; c < 256; ++c)
            keep[c] = isAsciiAlnum(static_cast<uint8_t>(c));
        for (const char *p = chars; *p; ++p)
            keep[static_cast<uint8_t>(*p)] = true;
    }
};

// Each of the four sets holds '%', so escapes already in the text are not encoded a second time,
// and a lone '%' also passes unchanged. The sets must stay in step with the space handling:
// kKeepQuery leaves out '+', because there a '+' in the output stands for a space.
constexpr KeepSet kKeepStrict("-./_~%");
constexpr KeepSet kKeepPath("!$'()*+,-./:<=>_~%@");
constexpr KeepSet kKeepQueryStrict("&-./=?_~%");
constexpr KeepSet kKeepQuery("!$%&'()-./:<=>?_~@");

// The two-character JSON escape of a byte, or 0 when it has none.
char jsonShortEscape(uint8_t c) {
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    default:
        return 0;
    }
}

// Named references that xmlEscapeKeepEntities leaves alone: the XML ones, the Latin-1 ones of
// HTML and some mixed-case spellings that are found in the wild.
constexpr const char *kKeptEntityNames[] = {
    "amp",    "lt",     "gt",     "quot",   "apos",   "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",
    "sect",   "uml",    "copy",   "ordf",   "not",    "shy",    "reg",    "deg",    "plusmn", "sup2",   "sup3",
    "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34",
    "iquest", "szlig",  "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave",
    "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ograve", "Oacute", "Ocirc",
    "Otilde", "Ouml",   "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "oslash",
    "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",   "OElig",  "oelig",  "Yuml",   "bull",
    "Iexcl",  "Cent",   "Curren", "Yen",    "Uml",    "Copy",   "Ordf",   "Cedil",  "Ordm",   "Iquest", "aElig",
    "Aelig",  "eTH",    "Eth",    "tHORN",  "Thorn",  "oElig",  "Oelig",  "utilde", "Utilde",
};

// Whether the '&' at s[0] starts a reference to keep: "&#" digits ";", "&#x" hex digits ";", or a
// known name and ";".
bool startsKeptReference(const uint8_t *s, const uint8_t *end) {
    // Each read is guarded by end, so a reference cut off by the end of the text is not kept. At
    // least one digit is required: "&#65;" and "&#x41;" are kept, "&#;" is not. The value of the
    // number is not checked.
    const uint8_t *p = s + 1;
    if (p < end && *p == '#') {
        ++p;
        const bool hex = p < end && (*p == 'x' || *p == 'X');
        if (hex) ++p;
        const uint8_t *digits = p;
        while (p < end && (hex ? isHexDigitByte(*p) : (*p >= '0' && *p <= '9')))
            ++p;
        return p > digits && p < end && *p == ';';
    }
    for (const char *name : kKeptEntityNames) {
        const size_t n = std::strlen(name);
        // The remaining length must exceed n, not just equal it, because p[n] is read for the
        // semicolon. That semicolon also stops "&amplitude;" from passing as "amp". The comparison
        // is case-sensitive, which is why the table lists spellings such as "Copy" separately.
        if (static_cast<size_t>(end - p) > n && std::memcmp(p, name, n) == 0 && p[n] == ';') return true;
    }
    return false;
}

// The entity that replaces a byte when XML-escaping, or null.
const char *xmlEntityFor(uint8_t c, bool quotes) {
    // The apostrophe has no entity here, and a double quote has one only on request, as it matters
    // in attribute values but not in element text.
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return quotes ? "&quot;" : nullptr;
    default:
        return nullptr;
    }
}

struct XmlEntity {
    const char *text;
    char ch;
};
constexpr XmlEntity kXmlDecoded[] = {{"&amp;", '&'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};

} // namespace

// Gives the text a new block of newLength bytes plus room for the terminator, filled by write(old
// text, new block). The callback must write exactly newLength bytes, so a caller's counting pass
// and writing pass have to make the same choice for each byte. On false nothing has changed.
template <class Writer> bool StringBuffer::rebuildText(uint64_t newLength, Writer &&write) {
    const uint64_t blockSize = newLength + 4;
    // Capacity and length are 32-bit fields, while the growth was added up in 64 bits so that it
    // could not wrap before this test.
    if (blockSize > 0xFFFFFFFFu) return false;
    char *block = reinterpret_cast<char *>(newByteArray(static_cast<size_t>(blockSize)));
    if (!block) return false;
    // The callback reads from m_str, so the old storage may be wiped and released only after it
    // has returned.
    write(reinterpret_cast<const uint8_t *>(m_str), reinterpret_cast<uint8_t *>(block));
    block[newLength] = 0;
    if (m_secure) wipeStorage();
    releaseHeap(false);
    m_str = block;
    m_capacity = static_cast<uint32_t>(blockSize);
    m_length = static_cast<uint32_t>(newLength);
    return true;
}

// Growth is counted first so that a text needing nothing keeps its storage untouched.
bool StringBuffer::percentEncodeWith(const bool *keep, bool spaceToPlus) {
    if (m_magic != kMagic) return false;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(m_str);
    const uint32_t n = m_length;
    uint64_t growth = 0;
    // A space turned into '+' changes the text without lengthening it, so growth alone would miss
    // it: "a b" becomes "a+b", still three bytes.
    bool plus = false;
    for (uint32_t i = 0; i < n; ++i) {
        if (spaceToPlus && s[i] == ' ')
            plus = true;
        else if (!keep[s[i]])
            growth += 2;
    }
    if (growth == 0 && !plus) return true;
    return rebuildText(n + growth, [&](const uint8_t *src, uint8_t *dst) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t c = src[i];
            if (spaceToPlus && c == ' ') {
                *dst++ = '+';
            } else if (keep[c]) {
                *dst++ = c;
            } else {
                *dst++ = '%';
                *dst++ = static_cast<uint8_t>(kHexUpper[c >> 4]);
                *dst++ = static_cast<uint8_t>(kHexUpper[c & 15]);
            }
        }
    });
}

bool StringBuffer::percentEncodeStrict() {
    return percentEncodeWith(kKeepStrict.keep, false);
}
bool StringBuffer::percentEncodePath() {
    return percentEncodeWith(kKeepPath.keep, false);
}
bool StringBuffer::percentEncodeQueryStrict() {
    return percentEncodeWith(kKeepQueryStrict.keep, false);
}
// Spaces become '+', while a '+' already in the text is escaped to stay distinct: "a b+c" gives
// "a+b%2Bc".
bool StringBuffer::percentEncodeQuery() {
    return percentEncodeWith(kKeepQuery.keep, true);
}

// A short escape such as \n adds one byte; any other byte below 0x20 becomes six bytes, adding
// five. Bytes from 0x80 up are copied, so UTF-8 sequences survive, and '/' is not escaped.
bool StringBuffer::jsonEscape() {
    if (m_magic != kMagic) return false;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(m_str);
    const uint32_t n = m_length;
    uint64_t growth = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (jsonShortEscape(s[i]))
            growth += 1;
        else if (s[i] < 0x20)
            growth += 5;
    }
    if (growth == 0) return true;
    return rebuildText(n + growth, [&](const uint8_t *src, uint8_t *dst) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t c = src[i];
            if (const char e = jsonShortEscape(c)) {
                *dst++ = '\\';
                *dst++ = static_cast<uint8_t>(e);
            } else if (c < 0x20) {
                std::memcpy(dst, "\\u00", 4);
                dst[4] = static_cast<uint8_t>(kHexUpper[c >> 4]);
                dst[5] = static_cast<uint8_t>(kHexUpper[c & 15]);
                dst += 6;
            } else {
                *dst++ = c;
            }
        }
    });
}

// Appends the decoded text to out and keeps what out already held. Malformed escapes do not make
// it fail: they are dropped or partly copied, and the result comes from the writer's flush alone.
bool jsonUnescapeToSb(const char *src, uint32_t n, StringBuffer &out) {
    if (!src || n == 0) return true;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    ChunkWriter<StringBuffer, 200> writer(out);
    // The value of four hex digits at s[i], or -1.
    auto hex4 = [&](uint32_t i) -> int32_t {
        // i never exceeds n at the calls, so the subtraction cannot wrap, and a sequence cut short
        // by the end is refused before any digit is read.
        if (n - i < 4) return -1;
        int32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            if (!isHexDigitByte(s[i + k])) return -1;
            v = v << 4 | static_cast<int32_t>(hexDigitValue(s[i + k]));
        }
        return v;
    };
    uint32_t i = 0;
    while (i < n) {
        if (s[i] != '\\') {
            writer.put(s[i++]);
            continue;
        }
        // A backslash that ends the input has nothing to escape and is dropped.
        if (++i == n) break;
        const uint8_t e = s[i++];
        if (e == '"' || e == '\\' || e == '/') {
            writer.put(e);
        } else if (e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            writer.put(e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : '\t');
        } else if (e == 'u') {
            // Without four hex digits the "\u" goes and what follows is copied as it is.
            const int32_t unit = hex4(i);
            if (unit < 0) continue;
            i += 4;
            uint32_t cp = static_cast<uint32_t>(unit);
            if (cp >= 0xD800 && cp <= 0xDBFF && n - i >= 6 && s[i] == '\\' && s[i + 1] == 'u') {
                const int32_t low = hex4(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                    i += 6;
                }
            }
            uint32_t len = 0;
            encodeUtf8Char(cp, writer.reserve(4), &len);
            writer.commit(len);
        }
        // Any other escaped byte is dropped together with its backslash.
    }
    return writer.flush();
}

// With n == 0 the length is taken from the terminator; otherwise at most n bytes are read, and a
// zero byte still ends the input early.
bool StringBuffer::appendXmlEscaped(const char *s, uint32_t n, bool quotes) {
    if (!s) return true;
    uint32_t len = 0;
    while ((n == 0 || len < n) && s[len])
        ++len;
    // Reserves for the worst case, in which each byte becomes the longest possible entity: six
    // bytes for "&quot;", five for "&amp;" when quotes are left alone.
    if (!ensureRoom(static_cast<uint64_t>(len) * (quotes ? 6 : 5))) return false;
    uint32_t copied = 0; // s[copied, i) waits to be appended as it is
    for (uint32_t i = 0; i < len; ++i) {
        // An entity first flushes the run waiting before it: "a<b" is appended as "a", "&lt;" and
        // "b".
        if (const char *entity = xmlEntityFor(static_cast<uint8_t>(s[i]), quotes)) {
            if (!appendN(s + copied, i - copied) || !append(entity)) return false;
            copied = i + 1;
        }
    }
    return appendN(s + copied, len - copied);
}

// Escapes the text from start on and leaves the part before it as it is. Both passes choose
// through entityAt, which keeps the counted growth equal to what is written. count stays 0 when
// nothing is replaced or the rebuild fails.
bool StringBuffer::xmlEscapeRebuild(uint32_t start, bool quotes, bool keepReferences, uint32_t *count) {
    *count = 0;
    if (m_magic != kMagic) return false;
    if (start >= m_length) return true;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(m_str);
    const uint8_t *end = s + m_length;
    auto entityAt = [&](const uint8_t *p) -> const char * {
        // Only the '&' needs this exemption: the rest of a kept reference is letters, digits, '#'
        // and ';', which have no entity and are copied anyway.
        if (*p == '&' && keepReferences && startsKeptReference(p, end)) return nullptr;
        return xmlEntityFor(*p, quotes);
    };
    uint64_t growth = 0;
    uint32_t replaced = 0;
    uint32_t quotesReplaced = 0;
    for (const uint8_t *p = s + start; p < end; ++p) {
        if (const char *entity = entityAt(p)) {
            // The entity takes the place of one byte, hence the minus one: "&lt;" adds three.
            growth += std::strlen(entity) - 1;
            ++replaced;
            quotesReplaced += *p == '"';
        }
    }
    if (replaced == 0) return true;
    const bool rebuilt = rebuildText(m_length + growth, [&](const uint8_t *src, uint8_t *dst) {
        std::memcpy(dst, src, start);
        dst += start;
        // end was computed from m_str, and src is that same storage, still alive while the
        // callback runs, so the bound holds here too.
        for (const uint8_t *p = src + start; p < end; ++p) {
            if (const char *entity = entityAt(p)) {
                const size_t len = std::strlen(entity);
                std::memcpy(dst, entity, len);
                dst += len;
            } else {
                *dst++ = *p;
            }
        }
    });
    // With quotes set, the count covers the double quotes alone: escaping <"b"> replaces four
    // characters but reports 2.
    if (rebuilt) *count = quotes ? quotesReplaced : replaced;
    return rebuilt;
}

bool StringBuffer::xmlEscapeFrom(uint32_t start) {
    uint32_t count = 0;
    return xmlEscapeRebuild(start, false, false, &count);
}

// A result of 0 does not mean the text is unchanged, since '&', '<' and '>' are escaped without
// being counted.
uint32_t StringBuffer::xmlEscapeWithQuot() {
    uint32_t quotes = 0;
    xmlEscapeRebuild(0, true, false, &quotes);
    return quotes;
}

// References already present are left alone, so "a &lt; b & c" becomes "a &lt; b &amp; c" and the
// result is 1.
uint32_t StringBuffer::xmlEscapeKeepEntities() {
    uint32_t replaced = 0;
    xmlEscapeRebuild(0, false, true, &replaced);
    return replaced;
}

// Decodes in a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". Numeric references and names outside the table are copied unchanged. The result is
// the number of entities decoded.
uint32_t StringBuffer::xmlUnescapeFrom(uint32_t start) {
    if (m_magic != kMagic || start >= m_length) return 0;
    // Decoding only shrinks the text, so it is done in place.
    char *w = m_str + start;
    // r never falls behind w, because each entity is longer than the character it yields, so no
    // unread byte is overwritten.
    const char *r = w;
    const char *end = m_str + m_length;
    uint32_t decoded = 0;
    while (r < end) {
        bool matched = false;
        if (*r == '&') {
            for (const XmlEntity &e : kXmlDecoded) {
                const size_t len = std::strlen(e.text);
                if (static_cast<size_t>(end - r) >= len && std::memcmp(r, e.text, len) == 0) {
                    *w++ = e.ch;
                    r += len;
                    ++decoded;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) *w++ = *r++;
    }
    const uint32_t newLength = static_cast<uint32_t>(w - m_str);
    // The shortened text leaves old bytes between the new end and the former one; for a secret
    // text they are cleared while the old length is still known.
    if (m_secure) secureWipe(w, m_length - newLength);
    m_length = newLength;
    m_str[m_length] = 0;
    return decoded;
}

// A double quote inside the value gets a backslash, so name a with value x"y gives a="x\"y". A
// null value is written as an empty pair of quotes.
bool StringBuffer::appendNameEqualsQuoted(const char *name, const char *value) {
    if (!append(name) || !appendChar2('=', '"')) return false;
    for (const char *p = value; p && *p; ++p) {
        if ((*p == '"' && !appendChar('\\')) || !appendChar(*p)) return false;
    }
    return appendChar('"');
}

bool StringBuffer::appendHexData(const void *bytes, uint32_t n, bool spaceBeforeEach) {
    if (!bytes || n == 0) return true;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    ChunkWriter<StringBuffer, 256> writer(*this);
    for (uint32_t i = 0; i < n; ++i) {
        // The space goes before each byte, the first included, so the bytes 0A FF give " 0A FF",
        // which can follow earlier text directly.
        if (spaceBeforeEach) writer.put(' ');
        writer.put(static_cast<uint8_t>(kHexUpper[p[i] >> 4]));
        writer.put(static_cast<uint8_t>(kHexUpper[p[i] & 15]));
    }
    return writer.flush();
}

bool StringBuffer::appendHexDump(const void *bytes, uint32_t n) {
    if (!bytes || n == 0) return true;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    ChunkWriter<StringBuffer, 256> writer(*this);
    for (uint32_t i = 0; i < n; ++i) {
        writer.put(static_cast<uint8_t>(kHexUpper[p[i] >> 4]));
        writer.put(static_cast<uint8_t>(kHexUpper[p[i] & 15]));
        // The line end must be tested first, since index 15 is odd as well and would otherwise get
        // a space. Bytes come in pairs, eight pairs to a line, as in "0A1B 2C3D ".
        if (i % 16 == 15)
            writer.put('\n');
        else if (i % 2 == 1)
            writer.put(' ');
    }
    return writer.flush();
}

namespace {

// A hex character's value, unvalidated: other characters give what the arithmetic makes of them.
inline uint8_t looseHexValue(uint8_t c) {
    if (isHexDigitByte(c)) return static_cast<uint8_t>(hexDigitValue(c));
    // The signed comparison sends bytes from 0x80 up to the first branch, as they are negative
    // there. 'G' gives 0x47 - 0x37 = 16, so results can exceed 15.
    return static_cast<uint8_t>(static_cast<int8_t>(c) <= '9' ? c - 0x30 : c - 0x37);
}

} // namespace

// Appends the decoded bytes to out after skipping a lowercase "0x" prefix. Characters that are not
// hexadecimal do not stop it or make it fail.
bool hexDecodeToDb(const char *text, uint32_t n, DataBuffer &out) {
    if (!text || n == 0) return true;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    if (n >= 2 && s[0] == '0' && s[1] == 'x') {
        s += 2;
        n -= 2;
    }
    if (n == 1) return true;
    ChunkWriter<DataBuffer, 500> writer(out);
    uint32_t i = 0;
    // With an odd number of digits the first one forms a byte by itself, as if a zero stood before
    // it: "abc" gives 0A BC.
    if (n % 2 == 1) writer.put(looseHexValue(s[i++]));
    for (; i + 1 < n; i += 2)
        writer.put(static_cast<uint8_t>(looseHexValue(s[i]) << 4 | (looseHexValue(s[i + 1]) & 15)));
    return writer.flush();
}

bool StringBuffer::hexToDataBuffer(DataBuffer &out) const {
    if (m_magic != kMagic) return false;
    return hexDecodeToDb(m_str, m_length, out);
}

} // namespace sarvik
