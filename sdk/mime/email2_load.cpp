// Loading an e-mail from MIME text (RFC 5322, RFC 2045-2049; RFC 1939 for POP3 replies): the text
// is parsed into a MimeMessage2 tree, normalised, stripped of its S/MIME layers and converted part
// by part into Email2 parts sharing one _svEmailCommon. Decoded bodies are moved, not copied.
#include <cstring>

#include "sdk/codecs/uu.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/datetext.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimeids.h"
#include "sdk/mime/mimemessage2.h"

namespace sarvik {

namespace {

// uuencoded files are looked for in the first bytes of a body only.
constexpr uint32_t kUuProbe = 50000;
// The code page the charset name "x-user-defined" stands for.
constexpr int kCodePageUserDefined = 50000;

bool probeHas(const DataBuffer &b, const char *s) {
    const uint32_t n = b.getSize() < kUuProbe ? b.getSize() : kUuProbe;
    return DataBuffer::findBytesIn(b.getData(), n, s, std::strlen(s)) != nullptr;
}

bool hasUuBeginLine(const DataBuffer &b) {
    return probeHas(b, "begin 6") && (probeHas(b, "begin 666") || probeHas(b, "begin 600") ||
                                      probeHas(b, "begin 664") || probeHas(b, "begin 644"));
}

void reportUnwrap(UnwrapInfo &info, Email2 &e, LogBase &log) {
    e.recordSmimeUnwrap(info.unwrapped, info.signaturesValid, info.decrypted, info.numSigned, info.numEncrypted);
    if (!info.unwrapped) return;
    if (_svEmailCommon *c = e.getCommon()) {
        // Out of memory leaves a list short; the counts and flags above stay right.
        (void)c->m_signerCerts.transferAllFrom(info.signerCerts);
        (void)c->m_signingTimes.transferAllFrom(info.signingTimes);
        (void)c->m_decryptCerts.transferAllFrom(info.decryptCerts);
    }
    if (info.numEncrypted && info.numSigned)
        log.logInfo("A signed and encrypted email was received");
    else if (info.numEncrypted)
        log.logInfo("An encrypted email was received");
    else
        log.logInfo("A digitally signed email was received");
    if (!info.signaturesValid)
        log.logError("Not all signatures were valid");
    else if (info.numSigned)
        log.logInfo("All signatures are valid");
    if (!info.decrypted)
        log.logError("Not all data was decrypted");
    else if (info.numEncrypted)
        log.logInfo("All data successfully decrypted");
    if (info.numSigned) log.logDataLong("num_parts_signed", info.numSigned);
    if (info.numEncrypted) log.logDataLong("num_parts_encrypted", info.numEncrypted);
}

// A message that is nothing but an attachment becomes multipart/mixed holding an empty text part
// and the attachment. False when memory runs out.
bool wrapLoneAttachment(MimeMessage2 &m, LogBase &log) {
    MimeMessage2 *text = MimeMessage2::createNewObject();
    MimeMessage2 *file = MimeMessage2::createNewObject();
    // Both are handed to m at once, so that an early failure deletes them here.
    auto failed = [&]() {
        delete text;
        delete file;
        return false;
    };
    if (!text || !file || !text->setMediaType("text/plain", true, log) ||
        !file->setMediaType(m.getMediaType().getString(), true, log))
        return failed();
    if (!m.getContentType().m_name.isEmpty() && !file->setNameParam(m.getContentType().m_name.getString(), log))
        return failed();
    StringBuffer charsetName;
    if (!m.getTextCharset(charsetName)) return failed();
    if (!charsetName.isEmpty()) {
        // A name that is not a known charset leaves the attachment without one.
        _svCharset cs;
        if (cs.setByName(charsetName.getString()) && !file->setCharset(cs, log)) return failed();
    } else if (m.getHeaderCodePage() != 0) {
        _svCharset cs;
        cs.setByCodePage(m.getHeaderCodePage());
        if (!file->setCharset(cs, log) || !text->setCharset(cs, log)) return failed();
    }
    if (!file->setDisposition("attachment", m.getFilename().getString(), log)) return failed();
    if (!m.getTransferEncoding().isEmpty() && !file->setTransferEncoding(m.getTransferEncoding().getString(), log))
        return failed();
    const DataBuffer &body = m.getBodyBuffer();
    if (!file->setMimeBodyRaw(body.getData(), body.getSize(), file->getCharset().getCodePage(),
                              m.getMediaType().beginsWith("text/")))
        return failed();
    const bool added = m.appendPart(text);
    if (!m.appendPart(file) || !added) return false;
    StringBuffer boundary;
    m.clearBody();
    return generateBoundary(boundary) && m.setBoundary(boundary.getString(), log) &&
           m.setMediaType("multipart/mixed", true, log) && m.setHeaderField("Content-Transfer-Encoding", "", log) &&
           m.setHeaderField("Content-Disposition", "", log) && m.setNameParam("", log);
}

bool isBodyCandidate(const MimeMessage2 &p, const char *mediaType) {
    return !p.isAttachment() && !p.isMultipart() && p.getMediaType().equalsIgnoreCase(mediaType) &&
           p.getFilename().isEmpty();
}

} // namespace

// The message as it was: the terminator line removed and every line's stuffed dot undone, the
// first line's included (RFC 1939 stuffs every line that begins with a dot), in one pass in place.
void undoPop3Stuffing(DataBuffer &body) {
    if (body.equalsBytes(".\r\n", 3)) {
        body.clear();
        return;
    }
    if (body.endsWithStr("\r\n.\r\n")) body.shorten(3);
    uint8_t *p = body.getData();
    const uint32_t n = body.getSize();
    uint32_t in = 0, out = 0;
    while (in < n) {
        if (in + 1 < n && p[in] == '.' && p[in + 1] == '.') ++in; // the stuffed dot of a line
        const void *lf = std::memchr(p + in, '\n', n - in);
        const uint32_t end = lf ? static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - p) + 1 : n;
        if (out != in) std::memmove(p + out, p + in, end - in);
        out += end - in;
        in = end;
    }
    body.shorten(n - out);
}

bool loadFromMimeTextProcessing(MimeMessage2 &m, LogBase &log) {
    LogContextExitor ctx(log, "loadFromMimeTextProcessing", log.isVerbose());
    for (const char *name : {"to", "cc", "bcc"})
        if (!m.collapseMultiple(name, log)) return false;
    // The test is case-sensitive: "Attachment" is left alone.
    if (m.getDisposition().equals("attachment")) {
        StringBuffer media;
        if (!media.setSb(m.getMediaType())) return false;
        media.toLowerCase();
        if (!media.beginsWith("multipart") && !media.contains("pkcs7") && !media.contains("edifact") &&
            !wrapLoneAttachment(m, log))
            return false;
    }
    if (!m.isMultipartMixed()) return true;
    bool plain = false, html = false;
    for (int i = 0; i < m.getNumParts(); ++i) {
        const MimeMessage2 *p = m.getPart(i);
        if (!p) continue;
        plain = plain || isBodyCandidate(*p, "text/plain");
        html = html || isBodyCandidate(*p, "text/html");
    }
    return !(plain && html) || groupTextBodiesAsAlternative(m, log);
}

bool groupTextBodiesAsAlternative(MimeMessage2 &m, LogBase &log) {
    if (m.getNumParts() == 2) return m.setMediaType("multipart/alternative", true, log);
    MimeMessage2 *alt = MimeMessage2::createNewObject();
    if (!alt || !alt->makeMultipartAlternative(log)) {
        delete alt;
        return false;
    }
    bool plain = false, html = false, moved = true;
    for (int i = 0; i < m.getNumParts();) {
        const MimeMessage2 *p = m.getPart(i);
        const bool candidate = p && !p->isAttachment() && !p->isMultipart();
        if (candidate && !plain && p->getMediaType().equalsIgnoreCase("text/plain")) {
            plain = true;
        } else if (candidate && !html && p->getMediaType().equalsIgnoreCase("text/html")) {
            html = true;
        } else {
            ++i;
            continue;
        }
        moved = alt->appendPart(m.removePart(i)) && moved;
    }
    return m.insertFirstPart(alt) && moved;
}

Email2 *Email2::createFromMimeText(_svEmailCommon *common, StringBuffer &mime, bool releaseSource, bool unwrapSecurity,
                                   SystemCerts *certs, LogBase &log, bool assumeUtf8) {
    LogContextExitor ctx(log, "createFromMimeText");
    if (!mime.isValidObject()) return nullptr;
    MimeMessage2 *m = MimeMessage2::createNewObject();
    if (!m) return nullptr;
    const bool loaded = m->loadMimeCompleteSb(mime, log, assumeUtf8);
    if (releaseSource) {
        mime.clear();
        mime.shrinkToFit();
    }
    Email2 *e = nullptr;
    if (loaded && loadFromMimeTextProcessing(*m, log))
        e = createFromMimeObject(common, *m, true, unwrapSecurity, log, certs);
    delete m;
    return e;
}

Email2 *Email2::createFromPop3(_svEmailCommon *common, DataBuffer &mime, bool unwrapSecurity, SystemCerts *certs,
                               LogBase &log) {
    LogContextExitor ctx(log, "createFromPop3");
    undoPop3Stuffing(mime);
    MimeMessage2 *m = MimeMessage2::createNewObject();
    if (!m) return nullptr;
    Email2 *e = nullptr;
    if (m->loadMimeCompleteDb(mime, log) && m->stripAttachmentPaths(log))
        e = createFromMimeObject(common, *m, true, unwrapSecurity, log, certs);
    delete m;
    if (e && !e->isValid()) return nullptr;
    return e;
}

namespace {

// The uuencoded files of a body (looked for in its first 50,000 bytes only), unless the body is an
// embedded message or its lines claim more bytes than they hold.
void findUuFiles(DataBuffer &body, bool noContentType, bool msHasAttach, ExtPtrArray &files, ExtPtrArray &names,
                 LogBase &log) {
    if (body.isEmpty()) return;
    bool candidate = false;
    const char *info = nullptr;
    if (!noContentType) {
        candidate = hasUuBeginLine(body);
        info = "UU decoding MIME body and adding as attachment...";
    } else if (msHasAttach) {
        candidate = probeHas(body, "begin 6") && probeHas(body, "<<");
        info = "UU decoding MIME body and adding as attachment.";
    } else {
        candidate = hasUuBeginLine(body);
        info = "UU decoding MIME body and adding as attachment..";
    }
    if (!candidate) return;
    if (!uuClaimsFit(body.getData(), body.getSize())) {
        log.logError("uuencoded lines claim more bytes than they hold.");
        return;
    }
    log.logInfo(info);
    Uu uu;
    uu.extractFiles(body, files, names, log);
}

} // namespace

bool Email2::loadHeaderFromMime(MimeMessage2 &m, LogBase &log) {
    StringBuffer value;
    bool present = false;
    if (!m.readFieldDecoded("From", value, present, log)) return false;
    // A From field without an address leaves the e-mail without a sender.
    if (present) {
        _svEmailAddress *from = fromAddress();
        if (!from) return false;
        from->loadSingleEmailAddr(value.getString(), 0, log);
    }
    static const struct {
        int kind;
        const char *field;
    } kLists[] = {{kRecipientTo, "To"}, {kRecipientCc, "Cc"}, {kRecipientBcc, "Bcc"}};
    for (const auto &l : kLists) {
        if (!m.header().hasField(l.field, log)) continue;
        ExtPtrArray *list = editableRecipientList(l.kind);
        if (!list || !m.getAddressListField(l.field, *list, log)) return false;
    }
    _svCharset charset;
    {
        LogContextExitor header(log, "headerProcessing", log.isVerbose());
        StringBuffer text, noClue;
        if (!m.getHeaderText(text, log) || !text.append("\r\n\r\n")) return false;
        m_header.m_control.m_charset = &charset;
        m_header.m_control.m_contentType = &m_contentType;
        const bool loaded = m_header.loadMimeHeaderText(text.getString(), nullptr, 0, noClue, log);
        m_header.m_control.m_charset = nullptr;
        m_header.m_control.m_contentType = nullptr;
        if (!loaded) return false;
    }
    if (!m_dispositionType.setSb(m.getDisposition()) || !m_transferEncoding.setSb(m.getTransferEncoding()) ||
        !m_contentId.setSb(m.getContentId()))
        return false;
    if (isStrictAttachment(&log)) {
        if (charset.getCodePage() != 0) m_attachmentCodePage = charset.getCodePage();
    } else if (m_common && m_common->m_charset.getCodePage() == 0) {
        m_common->m_charset.copyFrom(charset);
    }
    // The date comes after the header, whose parse would drop a Date field written before it.
    for (const char *name : {"Date", "Delivery-Date"}) {
        value.clear();
        if (!m.readFieldDecoded(name, value, present, log)) return false;
        if (present) {
            setDate(value.getString(), log, true);
            return true;
        }
    }
    value.clear();
    if (!m.readFieldDecoded("Received", value, present, log)) return false;
    if (!present || !value.containsChar(';')) return true;
    // A date taken from Received writes no Date field.
    StringBuffer date;
    if (!date.append(value.findLastChar(';') + 1)) return false;
    date.trimWhitespace();
    log.logDataSb("date_from_Received", date);
    SarvikSysTime t;
    if (parseRfc822Date(date.getString(), t, log)) m_date.copyFrom(t);
    return true;
}

namespace {

// Adds the part under the e-mail as a multipart/mixed sub-part; false, the part deleted, when it
// cannot be added.
bool addAsMixed(Email2 &e, Email2 *part, LogBase &log) {
    StringBuffer type;
    if (!part) return false;
    if (e.addSubPartAsMixed(part, type, log)) return true;
    delete part;
    return false;
}

} // namespace

bool Email2::loadAttachmentOnlyBody(MimeMessage2 &m, LogBase &log) {
    log.logInfo("This email has no body and is simply an attachment...");
    DataBuffer bytes;
    m.takeBody(bytes);
    StringBuffer name;
    if (!name.setSb(m_dispositionFilename)) return false;
    Email2 *attachment =
        createEmailAttachmentFromBytes(m_common, name.getString(), nullptr, bytes.getData(), bytes.getSize(), log);
    if (!attachment) return false;
    removeHeaderField("Content-Disposition");
    removeHeaderField("Content-Transfer-Encoding");
    if (setContentType("text/plain", log)) return addAsMixed(*this, attachment, log);
    delete attachment;
    return false;
}

bool Email2::loadUuFiles(const DataBuffer &body, ExtPtrArray &files, ExtPtrArray &names, LogBase &log) {
    // An absent Content-Type is text/plain: as such the body part is not kept as an empty part.
    if (m_contentType.m_mediaType.isEmpty() && !setContentType("text/plain", log)) return false;
    for (int i = 0; i < files.getSize(); ++i) {
        const DataBuffer *file = static_cast<const DataBuffer *>(files.elementAt(i));
        const StringBuffer *name = static_cast<const StringBuffer *>(names.elementAt(i));
        Email2 *attachment = createEmailAttachmentFromBytes(m_common, name ? name->getString() : nullptr, nullptr,
                                                            file->getData(), file->getSize(), log);
        if (!addAsMixed(*this, attachment, log)) return false;
    }
    // The text before the first file is the body, unless it holds a zero byte.
    const uint8_t *begin = DataBuffer::findBytesIn(body.getData(), body.getSize(), "begin 6", 7);
    const uint32_t before = begin ? static_cast<uint32_t>(begin - body.getData()) : body.getSize();
    if (std::memchr(body.getData(), 0, before)) return true;
    DataBuffer text;
    if (!setBytesExactly(text, body.getData(), before)) return false;
    StringBuffer plain("text/plain");
    return setBody(text, true, plain, nullptr, log);
}

Email2 *Email2::createFromMimeObject(_svEmailCommon *common, MimeMessage2 &m, bool takeBody, bool unwrapSecurity,
                                     LogBase &log, SystemCerts *certs) {
    if (!m.isValid()) return nullptr;
    if (unwrapSecurity && m.isMultipartMixed()) unwrapSecurity = false;
    const bool embedded = m.getMediaType().equalsIgnoreCase("message/rfc822");
    Email2 *e = createNewObject(common);
    if (!e) return nullptr;
    if (unwrapSecurity && !embedded) {
        LogContextExitor unwrap(log, "unwrapSecurity");
        if (log.isVerbose()) {
            StringBuffer value;
            m.getHeaderFieldDecoded("From", value, log);
            log.logDataSb("FromHeader", value);
            value.clear();
            m.getHeaderFieldDecoded("To", value, log);
            log.logDataSb("ToHeader", value);
        }
        UnwrapInfo info;
        m.unwrapMessage(info, false, certs, log);
        reportUnwrap(info, *e, log);
    }
    // Memory running out anywhere gives no e-mail rather than part of one.
    auto failed = [&]() {
        log.logError("Out of memory while loading the email.");
        delete e;
        return nullptr;
    };
    if (!e->loadHeaderFromMime(m, log)) return failed();

    DataBuffer &body = m.getBodyBuffer();
    ExtPtrArray files, names;
    files.setOwnsObjects(true);
    names.setOwnsObjects(true);
    const bool msHasAttach = e->m_header.hasFieldWithValue("X-MS-Has-Attach", "yes");
    if (!embedded) findUuFiles(body, e->m_contentType.m_mediaType.isEmpty(), msHasAttach, files, names, log);
    if (!e->m_contentType.copyFrom(m.getContentType())) return failed();
    // "default" and "x-user-defined" stand for no charset at all: the e-mail is read as if it
    // declared none.
    if (common && (common->m_charset.getCodePage() == kCodePageUserDefined ||
                   strICmpNullSafe(common->m_charset.getName(), "default") == 0 ||
                   strICmpNullSafe(common->m_charset.getName(), "x-user-defined") == 0))
        common->m_charset.clear();
    if (!e->m_dispositionFilename.setSb(m.getFilename())) return failed();
    if (files.getSize() == 0 && msHasAttach && !e->m_contentType.m_mediaType.contains("pkcs7-mime") &&
        e->m_dispositionType.equals("attachment") && !e->m_dispositionFilename.isEmpty() &&
        !e->loadAttachmentOnlyBody(m, log))
        return failed();
    if (common) {
        common->m_sendSigned = false;
        common->m_sendEncrypted = false;
    }
    e->setPop3MessageNumber(-1);

    if (files.getSize() > 0) {
        if (!e->loadUuFiles(body, files, names, log)) return failed();
    } else {
        if (takeBody) {
            m.takeBody(e->m_body);
        } else {
            if (log.isVerbose()) log.logInfo("copyMimeBody...");
            if (!m.copyBody(e->m_body)) return failed();
        }
        if (!e->normalizeTextBody(log)) return failed();
    }
    if (!e->fixUtf16HtmlBody(log) || !e->fixPdfContentType(log)) return failed();

    const StringBuffer &media = e->m_contentType.m_mediaType;
    StringBuffer declared;
    if (!e->m_dispositionType.equalsIgnoreCase("attachment") && e->getNumSubParts() == 0 &&
        (media.isEmpty() || media.containsNoCase("text/")) && !e->m_body.is7bit(0) && !e->m_body.containsByte(0) &&
        !e->m_header.getFieldAttribute("Content-Type", "charset", declared, log))
        e->detectAndSetCharset(log);

    for (int i = 0; i < m.getNumParts(); ++i) {
        MimeMessage2 *sub = m.getPart(i);
        if (!sub) continue;
        if (sub->getMediaType().equalsIgnoreCase("multipart/appledouble")) {
            // The data fork stands in for the pair; the resource fork goes with the container.
            MimeMessage2 *data = sub->removeAppleDoubleDataPart();
            if (data) {
                m.replacePart(i, data);
                sub = data;
                if (!data->setDispositionType("attachment", log)) return failed();
            }
        }
        if (!sub->decodeXUUencodeBody(log)) return failed();
        // The parsed tree is at most MimeMessage2::kMaxNesting deep, and so is this recursion.
        Email2 *child = createFromMimeObject(common, *sub, takeBody, unwrapSecurity, log, certs);
        if (!child) return failed();
        // A part whose body was taken is spent: freed now, the parsed tree and the e-mail are never
        // both held whole (a mail of many small parts would take twice the memory).
        if (takeBody) m.deletePartInPlace(i);
        // A part that cannot be added is deleted there.
        const int parts = e->getNumSubParts();
        e->insertSubPart(child, -1);
        if (e->getNumSubParts() == parts) return failed();
    }
    return e;
}

} // namespace sarvik
