/*
 * Turns the raw head of an HTTP response into a status code, a body length and searchable fields,
 * then answers the questions a client asks next: follow a redirect, resume a part, keep the body,
 * read it as text. HttpResult owns one HttpResponseHeader, and most free functions read the head
 * through it. A parse or a reset must come first, since the answers describe the last head loaded.
 * Both classes hold their own lock in their methods and call one another while holding it, so the
 * lock has to be re-entrant.
 */
#include "sdk/http/httpresult.h"

#include <cstring>

#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/htmlcharset.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datetext.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/http/httpcookies.h"
#include "sdk/http/urlobject.h"

namespace sarvik {

namespace {

constexpr uint32_t kSniffBytes = 1024;
// The log line in convertResponseBodyToUtf8() spells out 2048 in its text, so the two have to
// change together.
constexpr uint32_t kLoggedBodyBytes = 2048;
// A decimal Content-Length of more digits could overflow 64 bits.
constexpr uint32_t kMaxLengthDigits = 18;

// An empty string is refused, and so is a sign: "-5" and "+5" both fail on their first character.
bool isDigits(const StringBuffer &s) {
    if (s.isEmpty() || s.getSize() > kMaxLengthDigits) return false;
    for (uint32_t i = 0; i < s.getSize(); ++i)
        if (s.charAt(i) < '0' || s.charAt(i) > '9') return false;
    return true;
}

// The caller must have checked the text with isDigits(). "1024" builds up as 1, 10, 102, 1024, and
// 18 digits stay below 10^18, which fits in int64_t.
int64_t decimalValue(const StringBuffer &s) {
    int64_t v = 0;
    for (uint32_t i = 0; i < s.getSize(); ++i)
        v = v * 10 + (s.charAt(i) - '0');
    return v;
}

// The status code: optional blanks, then three digits. The text after it, or null.
const char *parseStatusCode(const char *p, int *code) {
    while (*p == ' ' || *p == '\t')
        ++p;
    // The tests run left to right and stop at the first mismatch, so a short text such as "20"
    // ends at its NUL and nothing behind it is read.
    if (!(p[0] >= '1' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9')) return nullptr;
    // A fourth digit refuses the code: "2000" is not read as 200 with a stray 0.
    if (p[3] >= '0' && p[3] <= '9') return nullptr;
    *code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    return p + 3;
}

bool containsNoCase(const StringBuffer &s, const char *what) {
    return strStrNoCase(s.getString(), what) != nullptr;
}

// The body has no closing NUL, so the search is bounded by a length: the whole body or its first
// 1024 bytes. A marker further in is not found.
bool bodyContains(const DataBuffer &body, const char *what) {
    const uint32_t n = body.getSize() < kSniffBytes ? body.getSize() : kSniffBytes;
    return findStrInBytes(reinterpret_cast<const char *>(body.getData()), n, what) != nullptr;
}

// The element is a slice without a closing NUL. Comparing the lengths first keeps "chunk" from
// matching "chunked" as a prefix.
bool elementIs(const char *element, size_t length, const char *name) {
    return length == std::strlen(name) && strNICmpNullSafe(element, name, length) == 0;
}

bool hasHighByte(const DataBuffer &body) {
    for (uint32_t i = 0; i < body.getSize(); ++i)
        if (body.getData()[i] >= 0x80) return true;
    return false;
}

} // namespace

// ---- HttpResponseHeader ----

HttpResponseHeader::HttpResponseHeader() : m_statusCode(0), m_contentLength(0), m_hasContentLength(false) {
    m_fields.m_control.m_httpHeader = true;
}

HttpResponseHeader::~HttpResponseHeader() = default;

void HttpResponseHeader::clear() {
    CritSecExitor lock(this);
    m_fields.clear();
    m_reasonText.clear();
    m_statusLine.clear();
    m_statusCode = 0;
    m_contentLength = 0;
    m_hasContentLength = false;
}

// Clears the old response first, so a failed parse never leaves the previous one in place. A
// failure after the status code was read can leave the new code and some fields set, so callers
// must go by the return value.
bool HttpResponseHeader::parseResponseHeader(const char *text, LogBase &log) {
    CritSecExitor lock(this);
    clear();
    if (!text) return false;
    // Without any CR in the text the kept status line stays empty, and parsing goes on.
    const char *cr = std::strchr(text, '\r');
    if (cr && !m_statusLine.appendN(text, static_cast<size_t>(cr - text))) {
        log.logError("Out of memory for the HTTP status line.");
        return false;
    }
    if (std::strncmp(text, "HTTP", 4) != 0) {
        log.logError("Expected HTTP response start line to begin with \"HTTP\"");
        return false;
    }
    // What stands between "HTTP" and the first space is not examined, so any version is accepted.
    const char *space = std::strchr(text, ' ');
    if (!space) return false;
    int code = 0;
    const char *afterCode = parseStatusCode(space + 1, &code);
    if (!afterCode) {
        log.logError("No valid integer status code found in HTTP response.");
        return false;
    }
    m_statusCode = code;
    // Stepping back from the LF to a CR before it keeps the CR out of the reason phrase.
    const char *lineEnd = std::strchr(text, '\n');
    if (lineEnd && lineEnd > text && lineEnd[-1] == '\r') --lineEnd;
    // A head without a line feed is refused even when its status code was valid. The number in the
    // message tells whether a space followed the code.
    if (!lineEnd) {
        log.logError(std::strchr(afterCode, ' ') ? "HTTP response header invalid (2)"
                                                 : "HTTP response header invalid (1)");
        return false;
    }
    // A status line without a reason phrase (and without the space before it) is read all the same.
    if (*afterCode == ' ' && afterCode < lineEnd) {
        // For "HTTP/1.1 200 OK" and CRLF, afterCode is at the space and lineEnd at the CR, three
        // characters on, so 3 - 1 = 2 characters are copied: "OK".
        if (!m_reasonText.appendN(afterCode + 1, static_cast<size_t>(lineEnd - afterCode - 1))) {
            log.logError("Out of memory for the HTTP reason phrase.");
            return false;
        }
        m_reasonText.trimWhitespace();
    }
    const char *fields = lineEnd;
    // Skips the rest of the status line's ending. In a head without fields this stops at the
    // closing NUL, and an empty text is loaded.
    while (*fields == ' ' || *fields == '\t' || *fields == '\r' || *fields == '\n')
        ++fields;
    if (!m_fields.loadMimeHeaderText(fields, nullptr, 0, StringBuffer(), log)) {
        log.logError("Out of memory for the HTTP response header.");
        return false;
    }
    return findContentLength(log);
}

// Goes through all field lines instead of stopping at the first, so that two lengths that differ
// are noticed. Two lines of "5" pass, "5" and "6" fail, and a head without the field passes with
// m_hasContentLength still false.
bool HttpResponseHeader::findContentLength(LogBase &log) {
    for (int i = 0; i < m_fields.getNumFields(); ++i) {
        MimeField *f = m_fields.getMimeFieldAt(i);
        if (!f || !f->mfNameEquals("Content-Length")) continue;
        StringBuffer value;
        if (!value.appendSb(f->m_value)) {
            log.logError("Out of memory for the Content-Length.");
            return false;
        }
        value.trimWhitespace();
        // A list in one line, such as "5, 5", fails here because of its comma.
        if (!isDigits(value)) {
            log.logError("Invalid Content-Length in HTTP response.");
            log.logDataSb("contentLength", value);
            return false;
        }
        const int64_t n = decimalValue(value);
        if (m_hasContentLength && n != m_contentLength) {
            log.logError("Conflicting Content-Length fields in HTTP response.");
            return false;
        }
        m_hasContentLength = true;
        m_contentLength = n;
    }
    return true;
}

// The copy gives the bytes the closing NUL that the string functions in parseResponseHeader()
// need. A NUL among the bytes ends the head at that point.
bool HttpResponseHeader::parseResponseHeaderDb(const DataBuffer &bytes, LogBase &log) {
    StringBuffer text;
    if (!text.appendN(bytes.getData(), bytes.getSize())) {
        log.logError("Out of memory for the HTTP response header.");
        return false;
    }
    return parseResponseHeader(text.getString(), log);
}

// The status line stays empty, as clear() left it. The Content-Length rules hold here too, so a
// cached head with an invalid length is refused.
bool HttpResponseHeader::loadCachedHeader(const char *text, LogBase &log) {
    CritSecExitor lock(this);
    clear();
    if (!text) return false;
    m_statusCode = 200;
    if (!m_reasonText.setString("200 OK")) return false;
    return m_fields.loadMimeHeaderText(text, nullptr, 0, StringBuffer(), log) && findContentLength(log);
}

bool HttpResponseHeader::getHeaderText(StringBuffer &out, int codePage, LogBase &log) {
    CritSecExitor lock(this);
    return m_fields.getMimeHeader(out, nullptr, codePage == 0 || codePage == 65000 ? kCodePageUtf8 : codePage, false,
                                  log);
}

// The text is added to what out already holds; a caller that wants the phrase alone passes an
// empty buffer. getStatusLine() works the same way.
bool HttpResponseHeader::getReasonText(StringBuffer &out) {
    CritSecExitor lock(this);
    return out.appendSb(m_reasonText);
}

bool HttpResponseHeader::getStatusLine(StringBuffer &out) {
    CritSecExitor lock(this);
    return out.appendSb(m_statusLine);
}

// The lookup writes to a null log, so asking for an absent field leaves no trace in the caller's
// log.
bool HttpResponseHeader::getHeaderField(const char *name, StringBuffer &out) {
    CritSecExitor lock(this);
    LogNull quiet;
    return m_fields.getMimeFieldUtf8(name, out, quiet);
}

bool HttpResponseHeader::hasField(const char *name) {
    CritSecExitor lock(this);
    LogNull quiet;
    return m_fields.hasField(name, quiet);
}

// Compares the whole value of each line with this name, so "gzip, chunked" does not match
// "chunked". For lists, listHasElement() looks at the single elements.
bool HttpResponseHeader::hasFieldWithValue(const char *name, const char *value) {
    CritSecExitor lock(this);
    for (int i = 0; i < m_fields.getNumFields(); ++i) {
        MimeField *f = m_fields.getMimeFieldAt(i);
        if (f && f->mfNameEquals(name) && f->m_value.equalsIgnoreCase(value)) return true;
    }
    return false;
}

bool HttpResponseHeader::hasFieldMatching(const char *name, const char *pattern) {
    CritSecExitor lock(this);
    LogNull quiet;
    return m_fields.hasFieldMatching(name, pattern, false, quiet);
}

// Repeated lines count as one list: with "a, b" in one line and "c" in the next, all three names
// are found.
bool HttpResponseHeader::listHasElement(const char *name, const char *element) {
    CritSecExitor lock(this);
    for (int i = 0; i < m_fields.getNumFields(); ++i) {
        MimeField *f = m_fields.getMimeFieldAt(i);
        if (!f || !f->mfNameEquals(name)) continue;
        FieldListReader list(f->m_value.getString());
        const char *e = nullptr;
        size_t n = 0;
        while (list.next(&e, &n))
            if (elementIs(e, n, element)) return true;
    }
    return false;
}

bool HttpResponseHeader::getTransferCodings(bool *chunkedLast, bool *otherCodings) {
    CritSecExitor lock(this);
    *chunkedLast = *otherCodings = false;
    bool present = false;
    // The two results carry over from line to line. "gzip, chunked" sets otherCodings at gzip and
    // ends with chunkedLast true; "chunked, gzip" ends with chunkedLast false and otherCodings
    // true; "chunked, chunked" sets both.
    for (int i = 0; i < m_fields.getNumFields(); ++i) {
        MimeField *f = m_fields.getMimeFieldAt(i);
        if (!f || !f->mfNameEquals("Transfer-Encoding")) continue;
        present = true;
        FieldListReader list(f->m_value.getString());
        const char *e = nullptr;
        size_t n = 0;
        while (list.next(&e, &n)) {
            // A coding's name ends where its parameters begin.
            size_t name = 0;
            // For "gzip;q=1" the name stops at the semicolon, so only "gzip" is compared.
            while (name < n && e[name] != ';' && !isWhite(e[name]))
                ++name;
            const bool chunked = elementIs(e, name, "chunked");
            // A chunked coding before another one was applied twice or under another.
            if (*chunkedLast || !chunked) *otherCodings = true;
            *chunkedLast = chunked;
        }
    }
    return present;
}

bool HttpResponseHeader::getFieldAttribute(const char *field, const char *attribute, StringBuffer &out) {
    CritSecExitor lock(this);
    LogNull quiet;
    return m_fields.getFieldAttribute(field, attribute, out, quiet);
}

// The lookup's result is dropped because out was cleared first: an empty out means that no charset
// was given.
void HttpResponseHeader::getCharset(StringBuffer &out) {
    out.clear();
    getFieldAttribute("Content-Type", "charset", out);
}

bool HttpResponseHeader::getSetCookies(ExtPtrArray &out, const char *defaultDomain, LogBase &log) {
    CritSecExitor lock(this);
    return getCookies(m_fields, out, defaultDomain, log);
}

// The first Proxy-Authenticate line decides. The others are searched only when its value is just
// Negotiate or Kerberos: "Negotiate" followed by "NTLM" gives "NTLM", while "Negotiate" alone is
// returned as it is. Any other first value is returned whole, with its parameters.
bool HttpResponseHeader::getProxyAuthMethod(StringBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    LogNull quiet;
    const MimeField *first = m_fields.getMimeField("Proxy-Authenticate", quiet);
    if (!first) return false;
    if (first->m_value.equalsIgnoreCase("Negotiate") || first->m_value.equalsIgnoreCase("Kerberos")) {
        for (const char *preferred : {"NTLM", "Basic"}) {
            if (hasFieldWithValue("Proxy-Authenticate", preferred)) {
                return out.setString(preferred);
            }
        }
    }
    return out.setSb(first->m_value);
}

// Both locks are held until the end, so the numbers and the fields copied belong to the same
// response. Copying an object to itself does nothing and succeeds.
bool HttpResponseHeader::copyFrom(HttpResponseHeader &other) {
    if (&other == this) return true;
    CritSecExitor lock(this);
    CritSecExitor lockOther(other);
    LogNull quiet;
    m_statusCode = other.m_statusCode;
    m_contentLength = other.m_contentLength;
    m_hasContentLength = other.m_hasContentLength;
    return m_fields.copyAllFrom(other.m_fields, quiet) && m_reasonText.setSb(other.m_reasonText) &&
           m_statusLine.setSb(other.m_statusLine);
}

// The code is 0 after clear() and until a parse has read one, which discardPartialBody() uses to
// tell that no response came.
int HttpResponseHeader::getStatusCode() {
    CritSecExitor lock(this);
    return m_statusCode;
}

// Gives 0 both for "Content-Length: 0" and for a head without the field; hasContentLength() tells
// the two apart.
int64_t HttpResponseHeader::getContentLength() {
    CritSecExitor lock(this);
    return m_contentLength;
}

bool HttpResponseHeader::hasContentLength() {
    CritSecExitor lock(this);
    return m_hasContentLength;
}

// ---- HttpResult ----

HttpResult::HttpResult()
    : m_wasRedirected(false), m_abandoned(false), m_fromCache(false), m_receivedWhole(false), m_bodyStarted(false) {}

HttpResult::~HttpResult() = default;

// With m_receivedWhole back at false, discardPartialBody() empties the body until a later response
// is marked as whole.
void HttpResult::resetForRequest() {
    CritSecExitor lock(this);
    m_responseHeader.clear();
    m_abandoned = false;
    m_fromCache = false;
    m_receivedWhole = false;
    m_bodyStarted = false;
}

// The request head's text is kept here as well; it changes when setRequestHeaderText() or
// copyFrom() replaces it.
void HttpResult::clear() {
    CritSecExitor lock(this);
    resetForRequest();
    m_wasRedirected = false;
    m_finalRedirectUrl.clear();
}

// The text copies are chained, so the first one that fails skips the rest, while the flags have
// already been taken over.
bool HttpResult::copyFrom(HttpResult &other) {
    if (&other == this) return true;
    CritSecExitor lock(this);
    CritSecExitor lockOther(other);
    m_wasRedirected = other.m_wasRedirected;
    m_abandoned = other.m_abandoned;
    m_fromCache = other.m_fromCache;
    m_receivedWhole = other.m_receivedWhole;
    m_bodyStarted = other.m_bodyStarted;
    return m_requestHeaderText.setSb(other.m_requestHeaderText) && m_finalRedirectUrl.setSb(other.m_finalRedirectUrl) &&
           m_responseHeader.copyFrom(other.m_responseHeader);
}

bool HttpResult::setRequestHeaderText(const StringBuffer &text) {
    CritSecExitor lock(this);
    return m_requestHeaderText.setSb(text);
}

bool HttpResult::getRequestHeaderText(StringBuffer &out) {
    CritSecExitor lock(this);
    return out.appendSb(m_requestHeaderText);
}

// The line feed in the pattern ties the match to the start of a line. Without it an "If-Range:"
// field would count as a range request.
bool HttpResult::requestAskedRange() {
    CritSecExitor lock(this);
    return m_requestHeaderText.containsNoCase("\nRange:");
}

bool HttpResult::getFinalRedirectUrl(StringBuffer &out) {
    CritSecExitor lock(this);
    return out.appendSb(m_finalRedirectUrl);
}

bool HttpResult::setFinalRedirectUrl(const StringBuffer &url) {
    CritSecExitor lock(this);
    return m_finalRedirectUrl.setSb(url);
}

// Both outputs are cleared first, so nothing from an earlier redirect survives a failure. On
// success location holds the field's value with its spaces escaped, and newUrl the address built
// from it and currentUrl.
bool HttpResult::getRedirectUrl(const char *currentUrl, StringBuffer &location, StringBuffer &newUrl, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getRedirectUrl");
    location.clear();
    newUrl.clear();
    if (!m_responseHeader.getHeaderField("Location", location)) {
        log.logError("No Location response header field for redirect.");
        return false;
    }
    location.trimWhitespace();
    if (location.isEmpty()) {
        log.logError("Location response header is empty.");
        return false;
    }
    log.logDataSb("Location", location);
    location.replaceAllOccurrences(" ", "%20");
    // The replacement reports nothing that is checked here, so a space still present is the sign
    // that it failed.
    if (location.containsChar(' ')) {
        log.logError("Out of memory for the redirect URL.");
        return false;
    }
    // A target with this text in any letter case is treated as an error page, and the redirect is
    // not followed.
    if (containsNoCase(location, "PageNotFound")) {
        log.logError("Redirect is a page-not-found error.");
        return false;
    }
    SarvikUrl::newLocation(currentUrl, location.getString(), newUrl, log);
    // The empty output is what tells that no URL could be built.
    if (newUrl.isEmpty()) {
        log.logError("Failed to construct new URL");
        log.logDataStr("url", currentUrl);
        return false;
    }
    return true;
}

// ---- free operations ----

namespace {

// A run of decimal digits at the cursor, at most 18 (no overflow); false when there is none.
bool takeDecimal(ByteReader &r, int64_t &out) {
    out = 0;
    int digits = 0;
    uint8_t c = 0;
    // Peeking first leaves the character after the number unread, so that takeChar() can test for
    // the '-' or '/' that must follow.
    while (r.peekU8(c) && c >= '0' && c <= '9') {
        // The 19th digit makes the whole number fail; it is not cut off at 18.
        if (++digits > 18 || !r.getU8(c)) return false;
        out = out * 10 + (c - '0');
    }
    return digits > 0;
}

// A character that does not match stays unread, so a caller can try something else at the same
// place.
bool takeChar(ByteReader &r, char wanted) {
    uint8_t c = 0;
    return r.peekU8(c) && c == static_cast<uint8_t>(wanted) && r.getU8(c);
}

// "bytes first-last/complete" or "bytes first-last/*" (RFC 9110 §14.4); complete is -1 for "*".
bool parseContentRange(const StringBuffer &value, int64_t &first, int64_t &last, int64_t &complete) {
    ByteReader r(value.getString(), value.getSize());
    ByteReader unit;
    // A value shorter than the six characters of "bytes " fails in getBytes() before anything is
    // compared.
    if (!r.getBytes(6, unit) || strNICmpNullSafe(reinterpret_cast<const char *>(unit.data()), "bytes ", 6) != 0)
        return false;
    if (!takeDecimal(r, first) || !takeChar(r, '-') || !takeDecimal(r, last) || !takeChar(r, '/')) return false;
    // The '*' is tried first, and when it is not there the reader has not moved, so takeDecimal()
    // starts at the first digit of the total.
    if (takeChar(r, '*'))
        complete = -1;
    else if (!takeDecimal(r, complete))
        return false;
    // Anything left over refuses the value, as in "bytes 0-9/10x".
    return r.empty();
}

} // namespace

// With offset 500, "bytes 500-999/1000" fits: first is 500, last is 1000 - 1, and rangeLength
// becomes 999 - 500 + 1 = 500. "bytes 500-799/1000" is refused because it stops early.
bool partialContentFits(HttpResponseHeader &head, int64_t offset, int64_t *rangeLength, LogBase &log) {
    StringBuffer value;
    head.getHeaderField("Content-Range", value);
    value.trimWhitespace();
    int64_t first = 0, last = 0, complete = -1;
    const char *why = nullptr;
    // The parse has to be the first test, because the later ones use its numbers. A missing
    // Content-Range leaves value empty and fails here as well.
    if (!parseContentRange(value, first, last, complete) || last < first)
        why = "The partial response has no valid Content-Range.";
    else if (first != offset)
        why = "The partial response does not start at the requested offset.";
    else if (complete >= 0 && last >= complete)
        why = "The partial response's range goes past the total length it gives.";
    else if (complete >= 0 && last != complete - 1)
        why = "The partial response stops before the end of the resource.";
    else if (head.hasContentLength() && !head.hasField("Transfer-Encoding") &&
             head.getContentLength() != last - first + 1)
        why = "The partial response's Content-Length disagrees with its Content-Range.";
    if (why) {
        log.logError(why);
        log.logDataSb("contentRange", value);
        log.logDataInt64("requestedOffset", offset);
        return false;
    }
    *rangeLength = last - first + 1;
    return true;
}

bool unsatisfiedRangeEndsAt(HttpResponseHeader &head, int64_t size) {
    StringBuffer value;
    head.getHeaderField("Content-Range", value);
    value.trimWhitespace();
    ByteReader r(value.getString(), value.getSize());
    ByteReader unit;
    int64_t complete = -1;
    return r.getBytes(8, unit) && strNICmpNullSafe(reinterpret_cast<const char *>(unit.data()), "bytes */", 8) == 0 &&
           takeDecimal(r, complete) && r.empty() && complete == size;
}

// Other 3xx codes, such as 300 and 304, do not count as redirects here.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The element points into the caller's string, which must outlive its use, and has no closing NUL,
// so length must be respected. In "a, ,b" the calls give "a", then skip the blank piece and give
// "b", then return false.
bool FieldListReader::next(const char **element, size_t *length) {
    while (*m_next) {
        const char *end = std::strchr(m_next, ',');
        if (!end) end = m_next + std::strlen(m_next);
        const char *first = m_next, *last = end;
        // The cursor moves past the comma before the piece is trimmed, so an empty piece just
        // leads to the next round of the loop.
        m_next = *end ? end + 1 : end;
        while (first < last && isWhite(*first))
            ++first;
        while (last > first && isWhite(last[-1]))
            --last;
        if (last > first) {
            *element = first;
            *length = static_cast<size_t>(last - first);
            return true;
        }
    }
    return false;
}

namespace {

// An opaque tag between double quotes (RFC 9110 §8.8.3), which goes into a request as it came.
bool isStrongEntityTag(const StringBuffer &tag) {
    const uint32_t n = tag.getSize();
    // A weak tag such as W/"abc" fails on its first character. The size test keeps a single quote
    // mark from serving as both ends.
    if (n < 2 || tag.charAt(0) != '"' || tag.charAt(n - 1) != '"') return false;
    for (uint32_t i = 1; i + 1 < n; ++i) {
        const uint8_t c = static_cast<uint8_t>(tag.charAt(i));
        // Control characters, spaces and inner quotes are refused, since the tag is copied
        // unchanged into a request header. Bytes from 0x80 up are accepted.
        if (c < 0x21 || c == '"' || c == 0x7F) return false;
    }
    return true;
}

bool httpDateSeconds(const StringBuffer &text, int64_t *seconds) {
    // The date's text is also passed on as it came, so control and non-ASCII characters are
    // refused. A byte from 0x80 up fails whether char is signed (below 0x20) or not (above 0x7E).
    for (uint32_t i = 0; i < text.getSize(); ++i)
        if (text.charAt(i) < 0x20 || text.charAt(i) > 0x7E) return false;
    SarvikSysTime t;
    UnixTime64 u;
    LogNull quiet;
    if (text.isEmpty() || !parseRfc822Date(text.getString(), t, quiet) || !t.toUnixTime(u)) return false;
    *seconds = u.m_seconds;
    return true;
}

} // namespace

bool getRangeValidator(HttpResponseHeader &head, StringBuffer &out) {
    out.clear();
    StringBuffer etag, lastModified, date;
    // A client that holds an entity tag sends no date instead (RFC 9110 §13.1.5), and a weak tag
    // cannot stand for the bytes of a range.
    if (head.getHeaderField("ETag", etag)) {
        etag.trimWhitespace();
        return isStrongEntityTag(etag) && out.setSb(etag);
    }
    head.getHeaderField("Last-Modified", lastModified);
    head.getHeaderField("Date", date);
    lastModified.trimWhitespace();
    date.trimWhitespace();
    int64_t modified = 0, sent = 0;
    // A Last-Modified of 10:00:00 needs a Date of 10:00:01 or later; with equal times the file
    // could have changed again within that second. A missing field is an empty string, which
    // httpDateSeconds() refuses.
    return httpDateSeconds(lastModified, &modified) && httpDateSeconds(date, &sent) && sent >= modified + 1 &&
           out.setSb(lastModified);
}

// A status of 0, when no head was read, returns false, so a call without a response has to be
// detected by other means.
bool failsOnStatus(HttpResult &result, LogBase &log) {
    const int status = result.getStatusCode();
    if (status < 400) return false;
    log.logDataLong("responseStatus", status);
    return true;
}

void discardPartialBody(HttpResult &result, DataBuffer &body, LogBase &log) {
    if (result.m_receivedWhole) return;
    // Without a status there was no response to call incomplete, so nothing is logged, but the
    // body is still emptied.
    if (result.getStatusCode() != 0) log.logError("The response did not arrive whole.");
    body.clearAndFree();
}

// Without a monitor or one of the two addresses nobody is asked and the redirect goes ahead.
// Otherwise abort starts as false, so a handler that leaves it alone also lets the redirect go on.
bool fireRedirectEvent(ProgressMonitor *pm, const char *currentUrl, const char *location, const char *newUrl) {
    if (!pm || !location || !newUrl) return true;
    pm->progressInfo("HttpRedirect", location);
    bool abort = false;
    callProgressEvent(pm->getProgressEvent(),
                      [&](ProgressEvent &ev) { ev.peHttpRedirect(currentUrl ? currentUrl : "", newUrl, &abort); });
    return !abort;
}

// "text/" is tested as a prefix, so "text/html; charset=utf-8" counts with its parameters.
bool isTextContentType(const char *contentType) {
    StringBuffer ct(contentType ? contentType : "");
    if (ct.beginsWithNoCase("text/")) return true;
    return ct.beginsWithNoCase("application/") &&
           (ct.equalsIgnoreCase("application/xml") || ct.equalsIgnoreCase("application/json") ||
            ct.equalsIgnoreCase("application/x-javascript"));
}

// Settles the charset in order of strength: a byte order mark, the Content-Type header, what the
// document declares, then a default. The body is changed in place on the way, so a caller that
// needs the original bytes must copy them first.
bool convertResponseBodyToUtf8(DataBuffer &body, HttpResult &result, XString &out, LogBase &log) {
    out.clear();
    if (body.isEmpty()) return true;
    LogContextExitor ctx(log, "convertResponseBodyToUtf8");
    const bool verbose = log.isVerbose();
    if (verbose) log.logDataUint("responseBodySize", body.getSize());
    auto noMemory = [&log]() {
        log.logError("Out of memory converting the response body.");
        return false;
    };

    // A UTF-16 mark overrides the content type and its charset. This has to come before zero bytes
    // become spaces, since "A" is 41 00 in little-endian UTF-16.
    const bool le = body.getSize() >= 2 && body.byteAt(0) == 0xFF && body.byteAt(1) == 0xFE;
    const bool be = body.getSize() >= 2 && body.byteAt(0) == 0xFE && body.byteAt(1) == 0xFF;
    if (le || be) {
        DataBuffer units;
        if (!units.append(body.getData() + 2, body.getSize() - 2)) return noMemory();
        // A failed conversion that still produced some text is accepted. A body of just the mark
        // gives an empty text and success.
        if (!out.setFromCodePageDb(le ? kCodePageUtf16LE : kCodePageUtf16BE, units, &log) && out.isEmpty() &&
            !units.isEmpty()) {
            log.logError("Failed to convert the UTF-16 response body.");
            return false;
        }
        return true;
    }
    if (verbose) {
        log.logInfo("Logging up to 2048 bytes of the response in quoted-printable format:");
        log.logDataQpBracketed("responseQP", body.getData(),
                               body.getSize() < kLoggedBodyBytes ? body.getSize() : kLoggedBodyBytes);
    }

    StringBuffer ct;
    result.responseHeader().getHeaderField("Content-Type", ct);
    if (verbose) log.logDataSb("responseContentType", ct);
    bool text = false, html = false, xml = false, json = false;
    if (isTextContentType(ct.getString())) {
        text = true;
        // At most one of the three flags is set, and "text/plain" sets none of them.
        html = containsNoCase(ct, "html");
        xml = !html && containsNoCase(ct, "xml");
        json = !html && !xml && containsNoCase(ct, "json");
    } else if (ct.isEmpty()) {
        // Without a content type the start of the body decides. The XML declaration wins, so a
        // page with both it and a DOCTYPE is handled as XML.
        xml = bodyContains(body, "<?xml");
        html = !xml && bodyContains(body, "<!DOCTYPE HTML");
        text = xml || html;
    }

    if (text) {
        StringBuffer charset;
        result.responseHeader().getCharset(charset);
        if (!charset.isEmpty()) log.logDataSb("responseHdrCharset", charset);
        if (charset.isEmpty() && json && !charset.setString("utf-8")) return noMemory();
        // A body of pure ASCII skips the search, as it reads the same in windows-1252 and UTF-8.
        if (charset.isEmpty() && hasHighByte(body)) {
            if (html) {
                StringBuffer doc;
                if (!doc.appendN(body.getData(), body.getSize())) return noMemory();
                _svHtmlHelp::getHtmlCharset(doc, charset);
                if (!charset.isEmpty()) log.logDataSb("htmlCharset", charset);
            } else if (xml) {
                log.logInfo("Converting XML to utf-8...");
                // The conversion rewrites the body itself, so charset must then say utf-8 or the
                // text would be converted a second time. After a failure charset stays empty and
                // the default below applies.
                if (!body.convertXmlToUtf8(log))
                    log.logError("Failed to convert XML response body to utf-8");
                else if (!charset.setString("utf-8"))
                    return noMemory();
            }
        }
        // Comes after the search so that the mark overrides any charset found so far, and before
        // the default, which fills in only an empty one.
        if (body.getSize() > 3 && body.beginsWith("\xEF\xBB\xBF", 3)) {
            log.logInfo("Response begins with utf-8 preamble.");
            if (!charset.setString("utf-8")) return noMemory();
        }
        if (charset.isEmpty()) {
            log.logInfo("No charset specified, assuming Windows-1252");
            if (!charset.setString("windows-1252")) return noMemory();
        }
        body.replaceByte(0, ' ');
        const int codePage = charsetNameToCodePage(charset);
        // ASCII is a subset of UTF-8, so both are taken without conversion.
        if (codePage == kCodePageUtf8 || codePage == kCodePageUsAscii) {
            out.setFromUtf8N(reinterpret_cast<const char *>(body.getData()), body.getSize());
        } else {
            log.logInfo("Converting to utf-8 charset.");
            log.logDataLong("fromCodePage", codePage);
            out.setFromCodePageDb(codePage, body, &log);
            // When the conversion yields nothing, the bytes are read as UTF-8 as a second attempt.
            if (out.isEmpty()) out.setFromUtf8N(reinterpret_cast<const char *>(body.getData()), body.getSize());
        }
    }
    // Reached by a content type that is not text, and also by a text body from which no text came
    // out.
    if (out.isEmpty()) {
        log.logError("HTTP response body was binary (not text)");
        body.replaceByte(0, ' ');
        out.setFromUtf8N(reinterpret_cast<const char *>(body.getData()), body.getSize());
    }
    body.clear();
    return true;
}

} // namespace sarvik
