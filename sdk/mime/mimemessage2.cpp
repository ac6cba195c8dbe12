// Parsed MIME entities: the content fields kept in step with the header (Content-Type, Content-ID,
// Content-Transfer-Encoding, and Content-Disposition with RFC 2231 file names), the queries of
// the loader and the S/MIME code, and the changes they make to a parsed tree.
#include "sdk/mime/mimemessage2.h"

#include <cstring>
#include <new>

#include "sdk/codecs/mimewords.h"
#include "sdk/core/log.h"
#include "sdk/mime/emailaddress.h"
#include "sdk/mime/mimeids.h"

namespace sarvik {

namespace {

bool hasEncodedWords(const StringBuffer &v) {
    return v.containsChar('?') && (v.contains("?B?") || v.contains("?b?") || v.contains("?Q?") || v.contains("?q?"));
}

// The value up to its first ';', trimmed.
void firstToken(const StringBuffer &value, StringBuffer &out) {
    out.setSb(value);
    out.chopAtFirstChar(';');
    out.trimWhitespace();
}

bool isGroupWise(const MimeHeader &h) {
    LogNull quiet;
    StringBuffer mailer;
    return h.getMimeFieldUtf8("X-Mailer", mailer, quiet) && mailer.containsNoCase("GroupWise");
}

bool isPkcs7MimeType(const StringBuffer &media) {
    return media.equalsIgnoreCase("application/pkcs7-mime") || media.equalsIgnoreCase("application/x-pkcs7-mime");
}

} // namespace

void setBytesExactly(DataBuffer &db, const void *bytes, uint32_t n) {
    db.clear();
    if (db.ensureCapacity(n)) db.append(bytes, n);
}

MimeMessage2::MimeMessage2() : m_validity(kValidity) {
    m_parts.setOwnsObjects(true);
}

MimeMessage2::~MimeMessage2() {
    m_parts.removeAllObjects();
    m_validity = 0;
}

MimeMessage2 *MimeMessage2::createNewObject() {
    return new (std::nothrow) MimeMessage2();
}

void MimeMessage2::clear() {
    if (!isValid()) return;
    m_contentType.clear();
    m_charset.clear();
    for (StringBuffer *sb : {&m_disposition, &m_transferEncoding, &m_contentId, &m_filename})
        sb->clear();
    m_rawPartText.clear();
    m_body.clear();
    m_header.clear();
    m_parts.removeAllObjects();
}

// ---- queries ----

void MimeMessage2::getTextCharset(StringBuffer &out) const {
    if (!isValid()) return;
    const StringBuffer &m = m_contentType.m_mediaType;
    if (m.beginsWithNoCase("text") || m.beginsWithNoCase("message")) out.append(m_charset.getName());
}

bool MimeMessage2::getHeaderFieldDecoded(const char *name, StringBuffer &out, LogBase &log) const {
    if (!isValid()) return false;
    StringBuffer value;
    if (!m_header.getMimeFieldUtf8(name, value, log)) return false;
    if (hasEncodedWords(value)) QB_DecodeToUtf8(value, log);
    return out.appendSb(value);
}

bool MimeMessage2::getAddressListField(const char *name, ExtPtrArray &out, LogBase &log) const {
    if (!isValid()) return false;
    StringBuffer value;
    if (!m_header.getMimeFieldUtf8(name, value, log)) return false;
    const int first = out.getSize();
    const bool ok = _svEmailAddress::parseEmailAddressList(value.getString(), out, 0, log);
    for (int i = first; i < out.getSize(); ++i) {
        _svEmailAddress *a = static_cast<_svEmailAddress *>(out.elementAt(i));
        if (!a || !a->m_name.getUtf8Sb().contains("=?")) continue;
        StringBuffer n(a->m_name.getUtf8());
        QB_DecodeToUtf8(n, log);
        a->m_name.setFromSbUtf8(n);
    }
    return ok;
}

void MimeMessage2::getHeaderText(StringBuffer &out, LogBase &log) {
    if (isValid()) m_header.getMimeHeader(out, nullptr, m_header.m_codePage, false, log);
}

void MimeMessage2::copyBody(DataBuffer &out) const {
    if (isValid()) out.appendDb(m_body);
}

void MimeMessage2::takeBody(DataBuffer &out) {
    if (isValid()) out.takeFrom(m_body);
}

MimeMessage2 *MimeMessage2::getPart(int index) const {
    if (!isValid()) return nullptr;
    MimeMessage2 *p = static_cast<MimeMessage2 *>(m_parts.elementAt(index));
    return (p && p->isValid()) ? p : nullptr;
}

bool MimeMessage2::isMultipart() const {
    return isValid() && m_contentType.m_mediaType.beginsWithNoCase("multipart");
}

bool MimeMessage2::isMultipartMixed() const {
    return isValid() && m_contentType.m_mediaType.equalsIgnoreCase("multipart/mixed");
}

bool MimeMessage2::isMultipartSignedSmime() const {
    if (!isValid() || !m_contentType.m_mediaType.equalsIgnoreCase("multipart/signed")) return false;
    LogNull quiet;
    StringBuffer protocol;
    m_header.getFieldAttribute("Content-Type", "protocol", protocol, quiet);
    if (protocol.beginsWith("\"")) protocol.removeChunk(0, 1);
    if (protocol.lastChar() == '"') protocol.shorten(1);
    return !protocol.equalsIgnoreCase("application/pgp-signature");
}

bool MimeMessage2::isAttachment() const {
    return isValid() && m_disposition.equalsIgnoreCase("attachment");
}

bool MimeMessage2::isSignedData(LogBase &) const {
    if (!isValid() || !isPkcs7MimeType(m_contentType.m_mediaType)) return false;
    if (m_body.getSize() > 3 && m_body.byteAt(2) == '2' && isGroupWise(m_header)) return true;
    return m_contentType.m_smimeType.equalsIgnoreCase("signed-data") || m_contentType.m_protocol.contains("signature");
}

bool MimeMessage2::isEnvelopedData(LogBase &) const {
    if (!isValid() || !isPkcs7MimeType(m_contentType.m_mediaType)) return false;
    if (m_contentType.m_smimeType.equalsIgnoreCase("signed-data")) return false;
    return !(m_body.getSize() > 3 && m_body.byteAt(2) == '2' && isGroupWise(m_header));
}

// ---- the parsed copies of the content fields ----

void MimeMessage2::refreshContentType(LogBase &log) {
    StringBuffer value;
    const bool present = getHeaderFieldDecoded("Content-Type", value, log);
    m_contentType.loadFromHeaderValue(present ? value.getString() : nullptr, m_charset, log);
}

void MimeMessage2::refreshContentId(LogBase &log) {
    StringBuffer value;
    getHeaderFieldDecoded("Content-ID", value, log);
    firstToken(value, m_contentId);
}

void MimeMessage2::refreshTransferEncoding(LogBase &log) {
    StringBuffer value;
    getHeaderFieldDecoded("Content-Transfer-Encoding", value, log);
    firstToken(value, m_transferEncoding);
}

void MimeMessage2::refreshDisposition(LogBase &log) {
    m_disposition.clear();
    m_filename.clear();
    StringBuffer value;
    if (!getHeaderFieldDecoded("Content-Disposition", value, log)) return;
    ParamString ps;
    ps.parse(value.getString(), true);
    // Blanks outside quotes mean nothing here (an unquoted file name loses its spaces).
    StringBuffer text;
    text.setSb(ps.getTextSb());
    text.removeCharOccurrences(' ');
    text.removeCharOccurrences('\t');
    const char *t = text.getString();
    const char *semi = std::strchr(t, ';');
    m_disposition.appendN(t, semi ? static_cast<size_t>(semi - t) : std::strlen(t));
    StringBuffer starText, name;
    bool haveStar = false;
    for (const char *p = semi; p && *p;) {
        ++p;
        const char *end = std::strchr(p, ';');
        const char *eq =
            static_cast<const char *>(std::memchr(p, '=', end ? static_cast<size_t>(end - p) : std::strlen(p)));
        if (eq) {
            name.clear();
            name.appendN(p, static_cast<size_t>(eq - p));
            StringBuffer v;
            v.appendN(eq + 1, end ? static_cast<size_t>(end - eq - 1) : std::strlen(eq + 1));
            const char *quoted = ps.partForPlaceholder(v.getString());
            if (quoted) v.setString(quoted);
            if (name.equalsIgnoreCase("filename")) {
                // A plain file name wins over RFC 2231 pieces wherever it stands.
                m_filename.setSb(v);
                return;
            }
            if (name.equalsIgnoreCase("filename*0*")) {
                starText.setSb(v);
                haveStar = true;
            } else if (name.beginsWithNoCase("filename*")) {
                starText.appendSb(v);
                haveStar = true;
            }
        }
        p = end;
    }
    if (haveStar) {
        StringBuffer charset;
        decodeStarEncoded(starText, nullptr, m_filename, charset, log);
    }
}

void MimeMessage2::rewriteContentTypeField(LogBase &log) {
    StringBuffer value;
    m_contentType.writeHeaderValue(value, m_charset, false, false, log);
    m_header.replaceMimeFieldUtf8("Content-Type", value.getString(), log);
}

// ---- changes ----

void MimeMessage2::setHeaderField(const char *name, const char *value, LogBase &log) {
    if (!isValid() || !name) return;
    StringBuffer n(name), v(value);
    n.trimWhitespace();
    v.trimWhitespace();
    if (v.isEmpty())
        m_header.removeMimeField(n.getString(), true);
    else
        m_header.replaceMimeFieldUtf8(n.getString(), v.getString(), log);
    if (n.equalsIgnoreCase("content-type"))
        refreshContentType(log);
    else if (n.equalsIgnoreCase("content-disposition"))
        refreshDisposition(log);
    else if (n.equalsIgnoreCase("content-id"))
        refreshContentId(log);
    else if (n.equalsIgnoreCase("content-transfer-encoding"))
        refreshTransferEncoding(log);
}

void MimeMessage2::collapseMultiple(const char *name, LogBase &log) {
    if (isValid()) m_header.collapseMultiple(name, log);
}

void MimeMessage2::setMediaType(const char *mediaType, bool rewrite, LogBase &log) {
    if (!isValid() || !mediaType || m_contentType.m_mediaType.equalsIgnoreCase(mediaType)) return;
    StringBuffer &m = m_contentType.m_mediaType;
    m.setString(mediaType);
    m.trimWhitespace();
    m.toLowerCase();
    if (m.beginsWith("image/") || m.beginsWith("text/") || m.equals("application/octet-stream") ||
        m.equals("multipart/mixed") || m.equals("multipart/alternative") || m.equals("multipart/related") ||
        m.equals("message/rfc822")) {
        m_contentType.m_protocol.clear();
        m_contentType.m_micalg.clear();
        m_contentType.m_smimeType.clear();
    }
    if (rewrite) rewriteContentTypeField(log);
}

void MimeMessage2::setBoundary(const char *boundary, LogBase &log) {
    if (!isValid()) return;
    StringBuffer b(boundary);
    b.trimWhitespace();
    if (b.equalsSb(m_contentType.m_boundary)) return;
    m_contentType.m_boundary.setSb(b);
    rewriteContentTypeField(log);
}

void MimeMessage2::setNameParam(const char *name, LogBase &log) {
    if (!isValid()) return;
    StringBuffer n(name);
    n.trimWhitespace();
    if (n.equalsSb(m_contentType.m_name)) return;
    m_contentType.m_name.setSb(n);
    rewriteContentTypeField(log);
}

void MimeMessage2::setCharset(const _svCharset &charset, LogBase &log) {
    if (!isValid() || charset.getCodePage() == m_charset.getCodePage()) return;
    m_charset.copyFrom(charset);
    rewriteContentTypeField(log);
}

bool MimeMessage2::setCharsetByName(const char *name, LogBase &log) {
    if (!isValid()) return false;
    _svCharset cs;
    if (!cs.setByName(name)) return false;
    setCharset(cs, log);
    return true;
}

void MimeMessage2::setTransferEncoding(const char *value, LogBase &log) {
    if (!isValid()) return;
    setHeaderField("Content-Transfer-Encoding", value, log);
}

void MimeMessage2::setDisposition(const char *type, const char *filename, LogBase &log) {
    if (!isValid()) return;
    StringBuffer t(type), f(filename);
    if (t.isEmpty() && f.isEmpty()) {
        setHeaderField("Content-Disposition", "", log);
        return;
    }
    if (!f.isEmpty()) {
        t.append("; filename=");
        appendQuotedParamValue(f.getString(), t);
    }
    setHeaderField("Content-Disposition", t.getString(), log);
}

void MimeMessage2::setDispositionType(const char *type, LogBase &log) {
    if (!isValid()) return;
    if (!type || !*type) {
        setHeaderField("Content-Disposition", "", log);
        return;
    }
    StringBuffer filename;
    filename.setSb(m_filename);
    setDisposition(type, filename.getString(), log);
}

void MimeMessage2::setDispositionFilename(const char *filename, LogBase &log) {
    if (!isValid()) return;
    StringBuffer type;
    type.setSb(m_disposition);
    if (type.isEmpty() && filename && *filename) type.setString("attachment");
    setDisposition(type.getString(), filename, log);
}

void MimeMessage2::makeMultipartAlternative(LogBase &log) {
    if (!isValid()) return;
    clear();
    StringBuffer boundary;
    generateBoundary(boundary);
    m_contentType.m_mediaType.setString("multipart/alternative");
    m_contentType.m_boundary.setSb(boundary);
    rewriteContentTypeField(log);
}

void MimeMessage2::appendPart(MimeMessage2 *part) {
    if (!part) return;
    if (!isValid() || !m_parts.appendObject(part)) delete part;
}

void MimeMessage2::insertFirstPart(MimeMessage2 *part) {
    if (!part) return;
    if (!isValid() || !m_parts.insertAt(0, part)) delete part;
}

void MimeMessage2::replacePart(int index, MimeMessage2 *part) {
    if (!isValid() || index < 0 || index >= m_parts.getSize()) {
        delete part;
        return;
    }
    delete static_cast<MimeMessage2 *>(m_parts.removeAt(index));
    if (part && !m_parts.insertAt(index, part)) delete part;
}

MimeMessage2 *MimeMessage2::removePart(int index) {
    if (!isValid()) return nullptr;
    return static_cast<MimeMessage2 *>(m_parts.removeAt(index));
}

void MimeMessage2::setBodyBytes(const uint8_t *bytes, uint32_t n) {
    if (isValid()) setBytesExactly(m_body, bytes, n);
}

void MimeMessage2::clearBody() {
    if (isValid()) m_body.clear();
}

void MimeMessage2::setRawPartText(const uint8_t *bytes, uint32_t n) {
    if (isValid()) setBytesExactly(m_rawPartText, bytes, n);
}

void MimeMessage2::stripAttachmentPaths(LogBase &log) {
    if (!isValid()) return;
    StringBuffer s;
    s.setSb(m_filename);
    if (s.stripDirectory()) setDispositionFilename(s.getString(), log);
    s.setSb(m_contentType.m_name);
    if (s.stripDirectory()) setNameParam(s.getString(), log);
    // The tree is at most kMaxNesting deep.
    for (int i = 0; i < getNumParts(); ++i)
        if (MimeMessage2 *p = getPart(i)) p->stripAttachmentPaths(log);
}

MimeMessage2 *MimeMessage2::removeAppleDoubleDataPart() {
    if (!isValid() || !m_contentType.m_mediaType.equalsIgnoreCase("multipart/appledouble") || getNumParts() < 2)
        return nullptr;
    return removePart(1);
}

void MimeMessage2::decodeXUUencodeBody(LogBase &log) {
    if (!isValid() || !m_transferEncoding.equalsIgnoreCase("X-UUencode")) return;
    DataBuffer decoded;
    if (!uuDecodeBody(m_body, decoded, log)) return;
    m_body.takeFrom(decoded);
    setTransferEncoding("base64", log);
}

bool MimeMessage2::unwrapMessage(UnwrapInfo &info, SystemCerts *, LogBase &) {
    info = UnwrapInfo();
    return false;
}

} // namespace sarvik
