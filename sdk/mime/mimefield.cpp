// Header fields as they are set: the kind of value a field holds, RFC 2047 words decoded to UTF-8,
// RFC 2231 segments that carry encoded words joined, line breaks removed.
#include "sdk/mime/mimefield.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "sdk/codecs/mimewords.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

// Names are compared without regard to case. Outside HTTP, a name listed here makes
// setMfPostProcess() mark the field kAddresses and keep its encoded words and line breaks, so
// adding one changes both how the value is stored and how it is written.
const char *const kAddressFields[] = {"to",        "from",      "cc",          "bcc",
                                      "sender",    "reply-to",  "return-path", "resent-from",
                                      "resent-to", "resent-cc", "resent-bcc",  "SVX-Bounce-Address"};

bool nameIsOneOf(const StringBuffer &name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (name.equalsIgnoreCase(n)) return true;
    return false;
}

bool isAddressFieldName(const StringBuffer &name) {
    for (const char *n : kAddressFields)
        if (name.equalsIgnoreCase(n)) return true;
    return false;
}

} // namespace

// Tests a trimmed copy, so " Subject " passes and "a:b" fails; a blank inside the name is
// accepted.
bool isValidHeaderName(const char *name) {
    if (!name) return false;
    StringBuffer n(name);
    n.trimWhitespace();
    if (n.isEmpty()) return false;
    for (uint32_t i = 0; i < n.getSize(); ++i) {
        // Without the unsigned cast a byte from 0x80 up would be negative where char is signed,
        // and would be refused as a control byte.
        const unsigned char c = static_cast<unsigned char>(n.charAt(i));
        if (c < 0x20 || c == 0x7F || c == ':') return false;
    }
    return true;
}

MimeField::MimeField() : m_allowFolding(true), m_allowEncoding(true), m_valueKind(kText), m_validity(kValidity) {}

MimeField::~MimeField() {
    m_validity = 0;
}

MimeField *MimeField::createNewObject() {
    return new (std::nothrow) MimeField();
}

// Copies the kind and the switches as they are instead of running setMfPostProcess() again, which
// would need the MimeControl. The caller owns the result; it is null for an invalid field or when
// memory runs out.
MimeField *MimeField::mfClone() const {
    if (!isValid()) return nullptr;
    MimeField *f = createNewObject();
    if (!f) return nullptr;
    f->m_allowFolding = m_allowFolding;
    f->m_allowEncoding = m_allowEncoding;
    f->m_valueKind = m_valueKind;
    if (!f->m_mfName.setSb(m_mfName) || !f->m_value.setSb(m_value)) {
        delete f;
        return nullptr;
    }
    return f;
}

bool MimeField::mfNameEquals(const char *name) const {
    return isValid() && name && m_mfName.equalsIgnoreCase(name);
}

bool MimeField::mfSetContents(const char *name, const char *value, const MimeControl &ctrl, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "mfSetContents", log.isVerbose());
    if (!m_mfName.setString(name) || !m_value.setString(value)) {
        log.logError("Out of memory setting a header field.");
        return false;
    }
    // Must come before setMfPostProcess(): the name tests there ignore case but not outer blanks,
    // and a blank left here would become a hyphen.
    m_mfName.trimWhitespace();
    if (log.isVerbose()) {
        log.logDataSb("mf_name", m_mfName);
        log.logDataSb("mf_value", m_value);
    }
    const bool ok = setMfPostProcess(ctrl, log);
    m_mfName.shrinkToFit();
    m_value.shrinkToFit();
    return ok;
}

// Splits at the first ':', so "Subject: a: b" gives the value "a: b". The line must not be this
// field's own name or value buffer, because both are cleared before it is read.
bool MimeField::mfSetContentsSb(const StringBuffer &line, const MimeControl &ctrl, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "mfSetContentsSb", log.isVerbose());
    m_mfName.clear();
    m_value.clear();
    const char *s = line.getString();
    const char *colon = line.findChar(':');
    if (!colon) return false;
    const char *v = colon + 1;
    if (*v == ' ' || *v == '\t') ++v;
    if (!m_mfName.appendN(s, static_cast<size_t>(colon - s)) ||
        !m_value.appendN(v, line.getSize() - static_cast<uint32_t>(v - s))) {
        log.logError("Out of memory setting a header field.");
        return false;
    }
    m_mfName.trimWhitespace();
    const bool ok = setMfPostProcess(ctrl, log);
    m_mfName.shrinkToFit();
    m_value.shrinkToFit();
    return ok;
}

// Starts the kind and the switches afresh, so a reused field keeps nothing from its former name.
// Segments are joined before words are decoded, because one encoded word may be cut across several
// segments.
bool MimeField::setMfPostProcess(const MimeControl &ctrl, LogBase &log) {
    LogContextExitor ctx(log, "setMfPostProcess", log.isVerbose());
    m_allowFolding = !ctrl.m_httpHeader;
    m_allowEncoding = !ctrl.m_httpHeader;
    m_valueKind = kText;
    const bool addressField = !ctrl.m_httpHeader && isAddressFieldName(m_mfName);

    if (m_value.contains("name*0=") && (m_value.contains("?B?") || m_value.contains("?Q?")) &&
        !combineStarQB(m_value.contains("filename*0=") ? "filename" : "name", log))
        return false;

    const bool encodedWords = m_value.containsChar('?') && (m_value.contains("?Q?") || m_value.contains("?B?") ||
                                                            m_value.contains("?q?") || m_value.contains("?b?"));
    // Decoding leaves bare UTF-8 in the value, so encoding is switched on even for an HTTP header,
    // where it starts off.
    if (encodedWords) m_allowEncoding = true;
    // Address fields keep their words and line breaks: they are written address by address.
    if (!addressField) {
        // Decoding comes first so that line breaks that were inside a word are removed as well.
        // Only CR and LF go; the blank that begins a continuation line stays and keeps the words
        // apart.
        if (encodedWords) QB_DecodeToUtf8(m_value, log);
        m_value.removeCharOccurrences('\r');
        m_value.removeCharOccurrences('\n');
        if (encodedWords && log.isVerbose()) log.logDataSb("unfoldedMimeHeader", m_value);
    }
    // A name such as "Content Type" becomes "Content-Type" here and so matches the tests below,
    // while the address test above has already seen the name unchanged.
    m_mfName.replaceFiveChars(" <>\"'", '-');
    if (ctrl.m_emailHeader && nameIsOneOf(m_mfName, {"received", "dkim-signature", "domainkey-signature"}))
        m_value.collapseWhitespace();
    if (!ctrl.m_httpHeader) {
        if (addressField) {
            m_valueKind = kAddresses;
        } else if (nameIsOneOf(m_mfName, {"content-type", "content-disposition", "content-location"})) {
            m_valueKind = kAttributes;
            m_value.replaceChar('\t', ' ');
        }
    }
    if (m_allowEncoding && nameIsOneOf(m_mfName, {"received", "content-transfer-encoding"})) {
        m_allowEncoding = false;
        m_allowFolding = false;
        m_value.replaceChar('\t', ' ');
    }
    if (m_mfName.equalsIgnoreCase("user-agent")) m_allowFolding = false;
    m_value.trimWhitespace();
    return true;
}

// Cuts the numbered segments out of m_value while searching an untouched copy. With param "name",
// the value a; name*0="x"; name*1="y" first becomes a; NAME_RESULT; and ends as a; name="xy"; with
// the separator of the second segment left behind.
bool MimeField::combineStarQB(const char *param, LogBase &log) {
    LogContextExitor ctx(log, "combineStarQB", log.isVerbose());
    StringBuffer copy;
    if (!copy.setSb(m_value)) return false;
    const char *firstSemi = copy.findChar(';');
    if (!firstSemi) return true;
    const uint32_t searchFrom = static_cast<uint32_t>(firstSemi - copy.getString()) + 1;
    StringBuffer result;
    bool ok = result.append2(param, "=\"");
    StringBuffer key, segment;
    for (uint32_t i = 0; ok && i < 100; ++i) {
        key.clear();
        if (!key.append2(param, "*") || !key.appendUint(i) || !key.appendChar('=')) {
            ok = false;
            break;
        }
        // Each search starts again after the first ';', so segments are joined by number whatever
        // their order in the text; the first missing number ends the loop.
        const char *k = std::strstr(copy.getString() + searchFrom, key.getString());
        if (!k) break;
        const char *q1 = std::strchr(k + key.getSize(), '"');
        const char *q2 = q1 ? std::strchr(q1 + 1, '"') : nullptr;
        if (!q2) break;
        segment.clear();
        ok = segment.appendN(k, static_cast<size_t>(q2 - k + 1)) &&
             result.appendN(q1 + 1, static_cast<size_t>(q2 - q1 - 1));
        if (!ok) break;
        m_value.replaceFirstOccurrence(segment.getString(), i == 0 ? "NAME_RESULT" : "", false);
        m_value.replaceAllOccurrences("NAME_RESULT ;", "NAME_RESULT;");
    }
    if (!ok || !result.appendChar('"')) {
        // The segments already taken out of the value are put back.
        m_value.takeSb(copy);
        log.logError("Out of memory joining a parameter's segments.");
        return false;
    }
    // The joined text goes in last, so the replacements in the loop cannot hit text that is
    // already joined.
    m_value.replaceAllOccurrences("NAME_RESULT", result.getString());
    return true;
}

void MimeField::mfLogValue(LogBase &log) const {
    log.logDataSb("mimeFieldValue", m_value);
}

void MimeField::mfLogNameValue(LogBase &log) const {
    log.logDataSb("mimeFieldName", m_mfName);
    log.logDataSb("mimeFieldValue", m_value);
}

} // namespace sarvik
