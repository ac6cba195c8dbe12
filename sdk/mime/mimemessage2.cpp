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

// A quick test that spares most values the decoder: a plain "Why?" has a question mark but no
// encoding marker between two of them, so it is left as it is.
bool hasEncodedWords(const StringBuffer &v) {
    return v.containsChar('?') && (v.contains("?B?") || v.contains("?b?") || v.contains("?Q?") || v.contains("?q?"));
}

// The value up to its first ';', trimmed.
bool firstToken(const StringBuffer &value, StringBuffer &out) {
    // Replaces out, so the empty value of an absent field also empties the parsed copy.
    if (!out.setSb(value)) return false;
    out.chopAtFirstChar(';');
    out.trimWhitespace();
    return true;
}

bool isPkcs7MimeType(const StringBuffer &media) {
    return media.equalsIgnoreCase("application/pkcs7-mime") || media.equalsIgnoreCase("application/x-pkcs7-mime");
}

} // namespace

bool setBytesExactly(DataBuffer &db, const void *bytes, uint32_t n) {
    // Since the buffer is cleared before the bytes are read, they must not point into that same
    // buffer.
    db.clear();
    return db.ensureCapacity(n) && db.append(bytes, n);
}

MimeMessage2::MimeMessage2() : m_validity(kValidity) {
    // The parts belong to this entity, so clear() and the destructor only have to empty the array.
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
    m_rawPartText.reset();
    m_body.clear();
    m_header.clear();
    m_parts.removeAllObjects();
}

// ---- queries ----

bool MimeMessage2::getTextCharset(StringBuffer &out) const {
    if (!isValid()) return false;
    const StringBuffer &m = m_contentType.m_mediaType;
    // Other media types give true with nothing appended, so the result reports failure and not
    // whether a charset was written.
    return !(m.beginsWithNoCase("text") || m.beginsWithNoCase("message")) || out.append(m_charset.getName());
}

bool MimeMessage2::readFieldDecoded(const char *name, StringBuffer &out, bool &present, LogBase &log) const {
    present = false;
    if (!isValid()) return false;
    const MimeField *f = m_header.getMimeField(name, log);
    if (!f) return true;
    present = true;
    // Decoding works on a copy: the header keeps its encoded form, and out receives nothing when
    // decoding fails.
    StringBuffer value;
    if (!value.appendSb(f->m_value)) return false;
    return (!hasEncodedWords(value) || QB_DecodeToUtf8(value, log)) && out.appendSb(value);
}

bool MimeMessage2::getHeaderFieldDecoded(const char *name, StringBuffer &out, LogBase &log) const {
    bool present = false;
    return readFieldDecoded(name, out, present, log) && present;
}

bool MimeMessage2::getAddressListField(const char *name, ExtPtrArray &out, LogBase &log) const {
    if (!isValid()) return false;
    const MimeField *f = m_header.getMimeField(name, log);
    if (!f) return true;
    // A list the address parser cannot read whole keeps what it read.
    const int first = out.getSize();
    _svEmailAddress::parseEmailAddressList(f->m_value.getString(), out, 0, log);
    // Starts at the first address added by this call, so entries the caller already had in out are
    // not touched.
    for (int i = first; i < out.getSize(); ++i) {
        _svEmailAddress *a = static_cast<_svEmailAddress *>(out.elementAt(i));
        if (!a || !a->m_name.getUtf8Sb().contains("=?")) continue;
        StringBuffer n;
        if (!n.append(a->m_name.getUtf8()) || !QB_DecodeToUtf8(n, log) || !a->m_name.setFromSbUtf8(n)) return false;
    }
    return true;
}

bool MimeMessage2::getHeaderText(StringBuffer &out, LogBase &log) {
    return isValid() && m_header.getMimeHeader(out, nullptr, m_header.m_codePage, false, log);
}

bool MimeMessage2::copyBody(DataBuffer &out) const {
    return isValid() && out.appendDb(m_body);
}

void MimeMessage2::takeBody(DataBuffer &out) {
    if (isValid()) out.takeFrom(m_body);
}

MimeMessage2 *MimeMessage2::getPart(int index) const {
    if (!isValid()) return nullptr;
    MimeMessage2 *p = static_cast<MimeMessage2 *>(m_parts.elementAt(index));
    // A slot emptied by deletePartInPlace also gives null, so a loop up to getNumParts() must test
    // each result.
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
    // The attribute may still carry its quotes, which would defeat the comparison below. Whatever
    // is not the PGP protocol counts as S/MIME, a missing protocol included.
    if (protocol.beginsWith("\"")) protocol.removeChunk(0, 1);
    if (protocol.lastChar() == '"') protocol.shorten(1);
    return !protocol.equalsIgnoreCase("application/pgp-signature");
}

bool MimeMessage2::isPkcs7Signature() const {
    return isValid() && (m_contentType.m_mediaType.equalsIgnoreCase("application/pkcs7-signature") ||
                         m_contentType.m_mediaType.equalsIgnoreCase("application/x-pkcs7-signature"));
}

bool MimeMessage2::isAttachment() const {
    return isValid() && m_disposition.equalsIgnoreCase("attachment");
}

bool MimeMessage2::isFromGroupWise() const {
    LogNull quiet;
    StringBuffer mailer;
    return m_header.getMimeFieldUtf8("X-Mailer", mailer, quiet) && mailer.containsNoCase("GroupWise");
}

bool MimeMessage2::isSignedData(LogBase &) const {
    if (!isValid() || !isPkcs7MimeType(m_contentType.m_mediaType)) return false;
    // For GroupWise mail the third body byte decides before the smime-type label is looked at.
    // isEnvelopedData makes the same test to reach the opposite answer, so the two must change
    // together.
    if (m_body.getSize() > 3 && m_body.byteAt(2) == '2' && isFromGroupWise()) return true;
    return m_contentType.m_smimeType.equalsIgnoreCase("signed-data") || m_contentType.m_protocol.contains("signature");
}

bool MimeMessage2::isEnvelopedData(LogBase &) const {
    if (!isValid() || !isPkcs7MimeType(m_contentType.m_mediaType)) return false;
    if (m_contentType.m_smimeType.equalsIgnoreCase("signed-data")) return false;
    // A pkcs7-mime entity counts as enveloped unless something marks it as signed, so one without
    // a smime-type lands here. The protocol parameter is not consulted, which means this is not
    // the exact opposite of isSignedData.
    return !(m_body.getSize() > 3 && m_body.byteAt(2) == '2' && isFromGroupWise());
}

// ---- the parsed copies of the content fields ----

bool MimeMessage2::refreshContentType(LogBase &log) {
    StringBuffer value;
    bool present = false;
    if (!readFieldDecoded("Content-Type", value, present, log)) return false;
    // An absent field is passed on as null rather than as an empty text. The charset goes along
    // because it is a parameter of this same field.
    return m_contentType.loadFromHeaderValue(present ? value.getString() : nullptr, m_charset, log);
}

bool MimeMessage2::refreshContentId(LogBase &log) {
    StringBuffer value;
    bool present = false;
    // Without the field the value stays empty and the call still succeeds, so removing the header
    // field clears the copy.
    return readFieldDecoded("Content-ID", value, present, log) && firstToken(value, m_contentId);
}

bool MimeMessage2::refreshTransferEncoding(LogBase &log) {
    StringBuffer value;
    bool present = false;
    return readFieldDecoded("Content-Transfer-Encoding", value, present, log) && firstToken(value, m_transferEncoding);
}

bool MimeMessage2::refreshDisposition(LogBase &log) {
    // Both copies are emptied before anything is read, so an absent field or an early failure
    // leaves no old name behind.
    m_disposition.clear();
    m_filename.clear();
    StringBuffer value;
    bool present = false;
    if (!readFieldDecoded("Content-Disposition", value, present, log)) return false;
    if (!present) return true;
    // Quoted values are swapped for placeholders, so a ';', '=' or blank inside quotes cannot
    // disturb the splitting below. For attachment; filename="a;b.txt" the type is attachment, and
    // the placeholder after the '=' is later turned back into a;b.txt.
    ParamString ps;
    ps.parse(value.getString(), true);
    // Blanks outside quotes mean nothing here (an unquoted file name loses its spaces).
    StringBuffer text;
    if (!text.setSb(ps.getTextSb())) return false;
    text.removeCharOccurrences(' ');
    text.removeCharOccurrences('\t');
    const char *t = text.getString();
    const char *semi = std::strchr(t, ';');
    if (!m_disposition.appendN(t, semi ? static_cast<size_t>(semi - t) : std::strlen(t))) return false;
    StringBuffer starText, name, v;
    bool haveStar = false;
    for (const char *p = semi; p && *p;) {
        ++p;
        const char *end = std::strchr(p, ';');
        // The '=' is looked for only up to the next ';', so a parameter without one is skipped
        // instead of borrowing the '=' of its neighbour.
        const char *eq =
            static_cast<const char *>(std::memchr(p, '=', end ? static_cast<size_t>(end - p) : std::strlen(p)));
        if (eq) {
            name.clear();
            v.clear();
            if (!name.appendN(p, static_cast<size_t>(eq - p)) ||
                !v.appendN(eq + 1, end ? static_cast<size_t>(end - eq - 1) : std::strlen(eq + 1)))
                return false;
            // Null means the value was not quoted, and then the text itself is the value.
            const char *quoted = ps.partForPlaceholder(v.getString());
            if (quoted && !v.setString(quoted)) return false;
            // A plain file name wins over RFC 2231 pieces wherever it stands.
            if (name.equalsIgnoreCase("filename")) return m_filename.setSb(v);
            // The first piece starts the text afresh and the others are added to it:
            // filename*0*=utf-8''ab followed by filename*1*=cd gathers utf-8''abcd.
            if (name.equalsIgnoreCase("filename*0*")) {
                if (!starText.setSb(v)) return false;
                haveStar = true;
            } else if (name.beginsWithNoCase("filename*")) {
                if (!starText.appendSb(v)) return false;
                haveStar = true;
            }
        }
        p = end;
    }
    StringBuffer charset;
    // Decoding waits until the pieces are joined, because the charset prefix stands only in front
    // of the first one. The charset it reports is not kept.
    return !haveStar || decodeStarEncoded(starText, nullptr, m_filename, charset, log);
}

bool MimeMessage2::rewriteContentTypeField(LogBase &log) {
    StringBuffer value;
    // The reverse of refreshContentType: the parsed copy is the source and the header follows.
    // Setters that change m_contentType or m_charset directly must end here, or a later refresh
    // would bring back the old values.
    return m_contentType.writeHeaderValue(value, m_charset, false, false, log) &&
           m_header.replaceMimeFieldUtf8("Content-Type", value.getString(), log);
}

// ---- changes ----

bool MimeMessage2::setHeaderField(const char *name, const char *value, LogBase &log) {
    if (!isValid() || !name) return false;
    StringBuffer n(name), v(value);
    n.trimWhitespace();
    v.trimWhitespace();
    // The value is already trimmed, so one made of blanks alone also removes the field.
    if (v.isEmpty())
        m_header.removeMimeField(n.getString(), true);
    else if (!m_header.replaceMimeFieldUtf8(n.getString(), v.getString(), log))
        return false;
    // The copies are read back from the header rather than taken from the argument, so they pass
    // through the same decoding as a loaded message, and a removed field empties its copy. A new
    // content field with a parsed copy needs its own line here.
    if (n.equalsIgnoreCase("content-type")) return refreshContentType(log);
    if (n.equalsIgnoreCase("content-disposition")) return refreshDisposition(log);
    if (n.equalsIgnoreCase("content-id")) return refreshContentId(log);
    if (n.equalsIgnoreCase("content-transfer-encoding")) return refreshTransferEncoding(log);
    return true;
}

bool MimeMessage2::collapseMultiple(const char *name, LogBase &log) {
    return isValid() && m_header.collapseMultiple(name, log);
}

bool MimeMessage2::setMediaType(const char *mediaType, bool rewrite, LogBase &log) {
    if (!isValid() || !mediaType) return false;
    // A type that differs only in case counts as unchanged, and the header is then left alone even
    // when rewrite is set.
    if (m_contentType.m_mediaType.equalsIgnoreCase(mediaType)) return true;
    StringBuffer &m = m_contentType.m_mediaType;
    if (!m.setString(mediaType)) return false;
    m.trimWhitespace();
    m.toLowerCase();
    // These types have no use for the S/MIME parameters. Without the clearing, an entity turned
    // from multipart/signed into multipart/mixed would still write its old protocol and micalg.
    if (m.beginsWith("image/") || m.beginsWith("text/") || m.equals("application/octet-stream") ||
        m.equals("multipart/mixed") || m.equals("multipart/alternative") || m.equals("multipart/related") ||
        m.equals("message/rfc822")) {
        m_contentType.m_protocol.clear();
        m_contentType.m_micalg.clear();
        m_contentType.m_smimeType.clear();
    }
    // Without rewrite the header keeps the old type until some later call writes the field.
    return !rewrite || rewriteContentTypeField(log);
}

bool MimeMessage2::setBoundary(const char *boundary, LogBase &log) {
    if (!isValid()) return false;
    StringBuffer b(boundary);
    b.trimWhitespace();
    // An equal value returns early, which keeps the field's original text instead of writing it
    // anew.
    if (b.equalsSb(m_contentType.m_boundary)) return true;
    return m_contentType.m_boundary.setSb(b) && rewriteContentTypeField(log);
}

bool MimeMessage2::setNameParam(const char *name, LogBase &log) {
    if (!isValid()) return false;
    StringBuffer n(name);
    n.trimWhitespace();
    if (n.equalsSb(m_contentType.m_name)) return true;
    return m_contentType.m_name.setSb(n) && rewriteContentTypeField(log);
}

bool MimeMessage2::setCharset(const _svCharset &charset, LogBase &log) {
    if (!isValid()) return false;
    // Charsets are compared by code page, so another name for the same code page changes nothing.
    if (charset.getCodePage() == m_charset.getCodePage()) return true;
    m_charset.copyFrom(charset);
    return rewriteContentTypeField(log);
}

bool MimeMessage2::setCharsetByName(const char *name, LogBase &log) {
    if (!isValid()) return false;
    _svCharset cs;
    // An unknown name fails here, before the entity is touched.
    return cs.setByName(name) && setCharset(cs, log);
}

bool MimeMessage2::setTransferEncoding(const char *value, LogBase &log) {
    // Only the header and its parsed copy change. The body is held decoded, so its bytes stay as
    // they are.
    return isValid() && setHeaderField("Content-Transfer-Encoding", value, log);
}

bool MimeMessage2::setDisposition(const char *type, const char *filename, LogBase &log) {
    if (!isValid()) return false;
    StringBuffer t(type), f(filename);
    if (t.isEmpty() && f.isEmpty()) return setHeaderField("Content-Disposition", "", log);
    // The name is written as a quoted value because refreshDisposition, which reads the field
    // back, drops blanks outside quotes: an unquoted a b.txt would return as ab.txt.
    if (!f.isEmpty() && (!t.append("; filename=") || !appendQuotedParamValue(f.getString(), t))) return false;
    return setHeaderField("Content-Disposition", t.getString(), log);
}

bool MimeMessage2::setDispositionType(const char *type, LogBase &log) {
    if (!isValid()) return false;
    // An empty type removes the whole field, and the file name goes with it.
    if (!type || !*type) return setHeaderField("Content-Disposition", "", log);
    StringBuffer filename;
    // setDisposition writes the complete field, so the present file name has to be handed in again
    // or it would be lost.
    return filename.setSb(m_filename) && setDisposition(type, filename.getString(), log);
}

bool MimeMessage2::setDispositionFilename(const char *filename, LogBase &log) {
    if (!isValid()) return false;
    StringBuffer type;
    if (!type.setSb(m_disposition)) return false;
    // A file name needs a type in front of it, so attachment is supplied when there is none; an
    // existing type such as inline is kept. With neither a type nor a name the field is removed.
    if (type.isEmpty() && filename && *filename && !type.setString("attachment")) return false;
    return setDisposition(type.getString(), filename, log);
}

bool MimeMessage2::makeMultipartAlternative(LogBase &log) {
    if (!isValid()) return false;
    // Drops the parts, the body and every header field, so anything worth keeping must be taken
    // out beforehand. The rewrite below then puts a Content-Type with a fresh boundary into the
    // empty header.
    clear();
    StringBuffer boundary;
    return generateBoundary(boundary) && m_contentType.m_mediaType.setString("multipart/alternative") &&
           m_contentType.m_boundary.setSb(boundary) && rewriteContentTypeField(log);
}

bool MimeMessage2::appendPart(MimeMessage2 *part) {
    if (!part) return false;
    // Ownership passes in either case, so the caller must not use or delete the part after a false
    // result.
    if (isValid() && m_parts.appendObject(part)) return true;
    delete part;
    return false;
}

bool MimeMessage2::insertFirstPart(MimeMessage2 *part) {
    if (!part) return false;
    if (isValid() && m_parts.insertAt(0, part)) return true;
    delete part;
    return false;
}

void MimeMessage2::replacePart(int index, MimeMessage2 *part) {
    if (!isValid() || index < 0 || index >= m_parts.getSize()) {
        delete part;
        return;
    }
    // removeAt hands the old part over without deleting it, hence the delete. A null replacement
    // just removes the slot, and the later parts move down by one; the same happens when the
    // insertion fails.
    delete static_cast<MimeMessage2 *>(m_parts.removeAt(index));
    if (part && !m_parts.insertAt(index, part)) delete part;
}

MimeMessage2 *MimeMessage2::removePart(int index) {
    if (!isValid()) return nullptr;
    return static_cast<MimeMessage2 *>(m_parts.removeAt(index));
}

void MimeMessage2::deletePartInPlace(int index) {
    MimeMessage2 *part = getPart(index);
    if (!part) return;
    // The slot is emptied before the part is deleted, so the array does not hold a pointer to a
    // dead object.
    m_parts.setAt(index, nullptr);
    delete part;
}

bool MimeMessage2::setBodyBytes(const uint8_t *bytes, uint32_t n) {
    return isValid() && setBytesExactly(m_body, bytes, n);
}

void MimeMessage2::clearBody() {
    if (isValid()) m_body.clear();
}

bool MimeMessage2::setRawPartText(const uint8_t *bytes, uint32_t n) {
    if (!isValid()) return false;
    // The buffer is made on first use and then reused, which spares the many entities without raw
    // text the cost of one.
    if (!m_rawPartText) m_rawPartText.reset(DataBuffer::createNewObject());
    return m_rawPartText && setBytesExactly(*m_rawPartText, bytes, n);
}

const DataBuffer &MimeMessage2::getRawPartText() const {
    // One shared empty buffer stands in when nothing was set, so the returned reference is valid
    // without a null test.
    static const DataBuffer kNone;
    return m_rawPartText ? *m_rawPartText : kNone;
}

bool MimeMessage2::stripAttachmentPaths(LogBase &log) {
    if (!isValid()) return false;
    StringBuffer s;
    if (!s.setSb(m_filename)) return false;
    // The file name can stand in both Content-Disposition and the name parameter of Content-Type,
    // so both are treated. A field is written again only when stripDirectory reports true.
    if (s.stripDirectory() && !setDispositionFilename(s.getString(), log)) return false;
    if (!s.setSb(m_contentType.m_name)) return false;
    if (s.stripDirectory() && !setNameParam(s.getString(), log)) return false;
    // The tree is at most kMaxNesting deep.
    for (int i = 0; i < getNumParts(); ++i) {
        MimeMessage2 *p = getPart(i);
        // A failure ends the walk at once, leaving the parts already visited with their shortened
        // names.
        if (p && !p->stripAttachmentPaths(log)) return false;
    }
    return true;
}

MimeMessage2 *MimeMessage2::removeAppleDoubleDataPart() {
    if (!isValid() || !m_contentType.m_mediaType.equalsIgnoreCase("multipart/appledouble") || getNumParts() < 2)
        return nullptr;
    // AppleDouble puts the Macintosh header part first and the file's data second, so index 1 is
    // the data. The caller owns the part returned.
    return removePart(1);
}

bool MimeMessage2::decodeXUUencodeBody(LogBase &log) {
    // Any other encoding is not an error: there is nothing to do, and the result is true.
    if (!isValid() || !m_transferEncoding.equalsIgnoreCase("X-UUencode")) return true;
    DataBuffer decoded;
    // Text that does not decode stays the part's body as it is.
    if (!uuDecodeBody(m_body, decoded, log)) return true;
    m_body.takeFrom(decoded);
    // The body is now plain bytes, so the label must no longer say X-UUencode. The new label also
    // keeps a second call from decoding the same body again.
    return setTransferEncoding("base64", log);
}

} // namespace sarvik
