// Content-Type values (RFC 2045 section 5.1) and their parameters, including the RFC 2231 form
// of a long or non-ASCII name parameter.
#include "sdk/mime/contenttype.h"

#include <cstring>

#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

constexpr size_t kMaxParamText = 100000000;
// A quoted part is replaced by this opening, its index in the list and "]]>", so the first one
// reads <[[0]]>.
constexpr char kPlaceholderOpen[] = "<[[";

// Shared by all content types and read both when one is reset and when one is written, so a change
// also reaches objects that already exist.
bool g_noFormatFlowed = false;

[[nodiscard]] bool lowerTrimmed(const char *value, StringBuffer &field) {
    if (!field.setString(value)) return false;
    field.trimWhitespace();
    field.toLowerCase();
    return true;
}

} // namespace

void setNoFormatFlowed(bool on) {
    g_noFormatFlowed = on;
}

bool noFormatFlowed() {
    return g_noFormatFlowed;
}

// Writes the value between quotes, with a backslash before each quote or backslash: a"b goes out
// as "a\"b". Null is written as an empty pair of quotes. After a failed append nothing more is
// added, but out keeps what was written before it.
bool appendQuotedParamValue(const char *value, StringBuffer &out) {
    bool ok = out.appendChar('"');
    for (const char *p = value ? value : ""; *p; ++p) {
        if (*p == '"' || *p == '\\') ok = ok && out.appendChar('\\');
        // A decoded value (RFC 2231 %0D%0A) may hold line breaks, which would end the header
        // field and start another: they go out as spaces.
        ok = ok && out.appendChar(*p == '\r' || *p == '\n' ? ' ' : *p);
    }
    return ok && out.appendChar('"');
}

// ---- ParamString ----

bool ParamString::parse(const char *text, bool backslashEscapes) {
    // Splits the text into a plain skeleton and a list of quoted parts, so that a semicolon or
    // equals sign inside quotes cannot be taken for a separator. For name="a;b" the skeleton is
    // name=<[[0]]> and part 0 is a;b.
    m_text.clear();
    m_parts.removeAllObjects();
    if (!text || !*text) return true;
    const size_t len = std::strlen(text);
    // Text beyond the limit is treated like empty text: the result is true, with no skeleton and
    // no parts.
    if (len > kMaxParamText) return true;
    StringBuffer part;
    bool inQuotes = false;
    auto endPart = [&] {
        inQuotes = false;
        StringBuffer *copy = StringBuffer::createNewObjectFromSb(part);
        part.clear();
        // The index is the list size before the part is added, which is the position the part then
        // takes. The list has the copy only once appendSb succeeds; until then it is deleted here.
        if (copy && m_text.appendUint(static_cast<uint32_t>(m_parts.getSize())) && m_text.append("]]>") &&
            m_parts.appendSb(copy))
            return true;
        StringBuffer::deleteSb(copy);
        return false;
    };
    bool ok = true;
    for (size_t i = 0; ok && i < len; ++i) {
        const char c = text[i];
        if (!inQuotes) {
            if (c == '"') {
                ok = m_text.append(kPlaceholderOpen);
                inQuotes = true;
            } else {
                ok = m_text.appendChar(c);
            }
            continue;
        }
        if (backslashEscapes && c == '\\') {
            // A backslash at the very end stops the walk; the part is closed below, so a reader
            // always finds whole placeholders.
            if (i + 1 >= len) break;
            // \" and \\ are the escapes the writer makes; other pairs (Windows paths) stay whole.
            const char next = text[++i];
            // Inside quotes, \" becomes a plain quote without closing the part, while C:\dir keeps
            // its backslash.
            ok = next == '"' || next == '\\' ? part.appendChar(next) : part.appendChar2(c, next);
            continue;
        }
        // A line break closes the part just as a quote does, so a missing closing quote cannot
        // draw the following lines into the value.
        ok = c == '"' || c == '\r' || c == '\n' ? endPart() : part.appendChar(c);
    }
    if (ok && inQuotes) ok = endPart();
    if (!ok) {
        // Half a text would put its quoted parts under the wrong placeholders.
        m_text.clear();
        m_parts.removeAllObjects();
    }
    return ok;
}

const char *ParamString::getQuotedPart(int index) const {
    const StringBuffer *sb = m_parts.sbAt(index);
    return sb ? sb->getString() : nullptr;
}

// Gives the quoted part a placeholder stands for, or null when the value does not start like one,
// in which case the caller uses the value as it is.
const char *ParamString::partForPlaceholder(const char *value) const {
    if (!value || std::strncmp(value, kPlaceholderOpen, 3) != 0) return nullptr;
    int index = 0;
    const char *p = value + 3;
    if (*p < '0' || *p > '9') return nullptr;
    // The bound keeps the arithmetic inside an int: the largest index still multiplied is
    // 9,999,999, which gives at most 99,999,999.
    for (; *p >= '0' && *p <= '9' && index < 10000000; ++p)
        index = index * 10 + (*p - '0');
    return getQuotedPart(index);
}

// ---- _svContentType ----

_svContentType::_svContentType() : m_formatFlowed(!g_noFormatFlowed) {}

void _svContentType::clear() {
    for (StringBuffer *sb :
         {&m_mediaType, &m_name, &m_protocol, &m_micalg, &m_boundary, &m_smimeType, &m_type, &m_reportType})
        sb->clear();
    m_params.clearParams();
    m_formatFlowed = !g_noFormatFlowed;
}

// A false result means memory ran out part-way: the fields before the failing one already hold the
// new values, so the object is then a mixture.
bool _svContentType::copyFrom(const _svContentType &other) {
    if (&other == this) return true;
    m_formatFlowed = other.m_formatFlowed;
    m_params.copyFrom(other.m_params);
    return m_mediaType.setSb(other.m_mediaType) && m_name.setSb(other.m_name) && m_protocol.setSb(other.m_protocol) &&
           m_micalg.setSb(other.m_micalg) && m_boundary.setSb(other.m_boundary) &&
           m_smimeType.setSb(other.m_smimeType) && m_type.setSb(other.m_type) && m_reportType.setSb(other.m_reportType);
}

// Sorts one parameter into its field, the caller's charset or the general list. Pieces of a
// starred name are only collected in starName, because they can be decoded only once they are all
// joined.
bool _svContentType::storeParam(const StringBuffer &name, const char *value, _svCharset &charset,
                                StringBuffer &starName, bool &haveStarName) {
    struct Lowered {
        const char *name;
        StringBuffer *field;
    };
    // These values are compared without regard to case elsewhere in MIME, so they are stored in
    // lower case: SHA-256 becomes sha-256. The names must match in full, so "type" does not catch
    // "smime-type".
    const Lowered lowered[] = {{"protocol", &m_protocol},
                               {"micalg", &m_micalg},
                               {"smime-type", &m_smimeType},
                               {"report-type", &m_reportType},
                               {"type", &m_type}};
    for (const Lowered &l : lowered)
        if (name.equalsIgnoreCase(l.name)) return lowerTrimmed(value, *l.field);
    // A boundary is case-sensitive and must match the delimiter lines of the body exactly, so it
    // is neither trimmed nor lowered.
    if (name.equalsIgnoreCase("boundary")) return m_boundary.setString(value);
    if (name.equalsIgnoreCase("name")) {
        if (!m_name.setString(value)) return false;
        m_name.trimWhitespace();
    } else if (name.equalsIgnoreCase("charset")) {
        charset.setByName(value);
    } else if (name.equalsIgnoreCase("name*0*")) {
        haveStarName = true;
        return starName.setString(value);
    } else if (name.beginsWithNoCase("name*")) {
        haveStarName = true;
        // Later pieces are joined in the order they appear: name*0*=utf-8''a followed by name*1*=b
        // collects utf-8''ab.
        return starName.append(value);
    } else if (name.beginsWithNoCase("format") && strNICmpNullSafe(value, "flowed", 6) == 0) {
        m_formatFlowed = !g_noFormatFlowed;
    } else {
        // Any other format (fixed) must not be written back beside format=flowed.
        if (name.beginsWithNoCase("format")) m_formatFlowed = false;
        return m_params.addParam(name.getString(), value, true);
    }
    return true;
}

// Everything is reset first, so a null value succeeds with all fields empty. Quoted parts are then
// set aside, the media type is read, and the remaining text is cut into name and value pairs, with
// placeholders resolved just before storing.
bool _svContentType::loadFromHeaderValue(const char *value, _svCharset &charset, LogBase &log) {
    charset.clear();
    clear();
    if (!value) return true;
    // Half a value would leave a part typed wrongly, so a failure leaves everything cleared.
    auto fail = [&] {
        log.logError("Out of memory reading a Content-Type.");
        charset.clear();
        clear();
        return false;
    };
    ParamString ps;
    if (!ps.parse(value, true)) return fail();
    const char *t = ps.getText();
    size_t i = 0;
    while (t[i] && t[i] != ';' && t[i] != ' ' && t[i] != '\t' && t[i] != '\r')
        ++i;
    if (!m_mediaType.appendN(t, i)) return fail();
    m_mediaType.toLowerCase();
    // The test for the end must come first, because strchr also finds the terminating zero and the
    // walk would run past the text.
    while (t[i] && std::strchr("; \t\r\n", t[i]))
        ++i;
    // Outside the placeholders, blanks mean nothing in the parameter text.
    StringBuffer rest;
    for (; t[i]; ++i)
        if (t[i] != ' ' && t[i] != '\t' && !rest.appendChar(t[i])) return fail();

    StringBuffer name, paramValue, starName;
    bool haveStarName = false;
    const char *p = rest.getString();
    while (*p) {
        const char *eq = std::strchr(p, '=');
        if (!eq) break;
        // A token without a value ("text/plain; foo; charset=x") is passed over rather than
        // swallowing the next parameter's name.
        const char *semi = static_cast<const char *>(std::memchr(p, ';', static_cast<size_t>(eq - p)));
        if (semi) {
            p = semi;
            while (*p == ';')
                ++p;
            continue;
        }
        name.clear();
        const char *v = eq + 1;
        // Any semicolon found here is a real separator, since the quoted ones sit in the list of
        // parts. The last parameter may have none and then runs to the end.
        const char *end = std::strchr(v, ';');
        if (!end) end = v + std::strlen(v);
        paramValue.clear();
        if (!name.appendN(p, static_cast<size_t>(eq - p)) || !paramValue.appendN(v, static_cast<size_t>(end - v)))
            return fail();
        p = end;
        while (*p == ';')
            ++p;
        const char *quoted = ps.partForPlaceholder(paramValue.getString());
        if (!storeParam(name, quoted ? quoted : paramValue.getString(), charset, starName, haveStarName)) return fail();
    }
    // Decoding waits until the loop is over, so the starred form replaces a plain name parameter
    // whichever of them came first.
    if (haveStarName) {
        StringBuffer decoded, starCharset;
        decodeStarEncoded(starName, nullptr, decoded, starCharset, log);
        decoded.trimWhitespace();
        if (!m_name.setSb(decoded)) return fail();
    }
    return true;
}

bool _svContentType::writeHeaderValue(StringBuffer &out, const _svCharset &charset, bool usAsciiDefault,
                                      bool charsetOnlyWhereNeeded, LogBase &log) {
    (void)log;
    if (!out.setSb(m_mediaType)) return false;
    // The default below is set on a copy, so the caller's charset is not changed by writing.
    _svCharset cs;
    cs.copyFrom(charset);
    // Text without a charset is labelled as code page 20127, which is US-ASCII.
    if (usAsciiDefault && m_mediaType.beginsWithNoCase("text") && cs.getCodePage() == 0 &&
        !m_mediaType.containsNoCase("rfc822-headers"))
        cs.setByCodePage(20127);
    bool ok = true;
    if (cs.getCodePage() != 0) {
        const bool wanted = m_mediaType.beginsWith("text") || m_type.beginsWith("text") ||
                            m_mediaType.contains("multipart/signed") || m_mediaType.beginsWith("message");
        if (!charsetOnlyWhereNeeded || wanted) ok = out.append2("; charset=", cs.getName());
    }
    ok = ok && out.appendChar(';');
    // An empty field writes nothing and counts as success, so the chain below stops only when an
    // append fails.
    auto quoted = [&out](const char *label, const StringBuffer &v) {
        return v.isEmpty() || (out.append(label) && appendQuotedParamValue(v.getString(), out) && out.appendChar(';'));
    };
    auto plain = [&out](const char *label, const StringBuffer &v) {
        return v.isEmpty() || out.append3(label, v.getString(), ";");
    };
    // The type parameter is left out for multipart media types, and report-type is written for
    // multipart/report alone.
    ok = ok && (m_mediaType.contains("multipart") || quoted(" type=", m_type)) &&
         (!m_mediaType.equals("multipart/report") || quoted(" report-type=", m_reportType)) &&
         quoted(" boundary=", m_boundary) && quoted(" name=", m_name) && quoted(" protocol=", m_protocol) &&
         plain(" micalg=", m_micalg) && plain(" smime-type=", m_smimeType);
    // The flag may have been set after this object was filled. Clearing the member makes that
    // lasting: turning the flag off again does not bring format=flowed back until the object is
    // reset or loaded.
    if (m_formatFlowed && g_noFormatFlowed) m_formatFlowed = false;
    if (ok && m_formatFlowed && m_mediaType.equalsIgnoreCase("text/plain") && !out.contains("flowed"))
        ok = out.append(" format=flowed;");
    StringBuffer name, value;
    for (int i = 0; ok && i < m_params.getNumParams(); ++i) {
        name.clear();
        value.clear();
        if (!m_params.getParamByIndex(i, name, value)) continue;
        ok = out.append3(" ", name.getString(), "=") && appendQuotedParamValue(value.getString(), out) &&
             out.appendChar(';');
    }
    if (!ok) return false;
    out.trimWhitespace();
    // Each parameter ends with its own semicolon, so one is left over at the end: "image/png;"
    // becomes "image/png".
    if (out.lastChar() == ';') out.shorten(1);
    out.trimWhitespace();
    return true;
}

} // namespace sarvik
