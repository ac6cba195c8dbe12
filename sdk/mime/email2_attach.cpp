// Attachments (RFC 2183 Content-Disposition): parts made from a file or from bytes and hung under a
// multipart/mixed root, and the rules that decide whether an existing part is an attachment.
#include <cstring>

#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/core/log.h"
#include "sdk/core/paths.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimetables.h"

namespace sarvik {

namespace {

// The text after the last '/', else after the last '\', else the whole path.
[[nodiscard]] bool fileNameOfPath(const char *path, StringBuffer &out) {
    const char *slash = std::strrchr(path, '/');
    const char *backslash = std::strrchr(path, '\\');
    // A '/' wins even when a '\' comes after it: "C:\docs\a.txt" gives "a.txt", but "x/y\z.txt"
    // gives "y\z.txt". A path that ends in its separator gives an empty name.
    return out.setString(slash ? slash + 1 : backslash ? backslash + 1 : path);
}

// The content type for a file name's extension, lower-cased first; octet-stream when unknown.
[[nodiscard]] bool contentTypeOfPath(const char *path, const char *given, StringBuffer &out) {
    out.clear();
    if (given && *given) {
        if (!out.setString(given)) return false;
    } else if (const char *dot = std::strrchr(path, '.')) {
        StringBuffer ext(dot + 1);
        ext.toLowerCase();
        contentTypeForExtension(ext.getString(), out);
    }
    out.trimWhitespace();
    // Trimming comes before this test, so a given type made of blanks also ends up as
    // application/octet-stream.
    return !out.isEmpty() || out.setString("application/octet-stream");
}

// A new e-mail part stripped of the message fields, typed and named as an attachment.
Email2 *newAttachmentPart(_svEmailCommon *common, const char *fileName, const StringBuffer &contentType, LogBase &log) {
    // The caller owns the returned part and must insert or delete it. Null means that creating it
    // or setting one of its fields failed, with nothing left to free.
    Email2 *part = Email2::createNewEmail(common);
    if (!part) return nullptr;
    for (const char *name : {"Date", "X-Mailer", "X-Priority", "MIME-Version", "Date", "Message-ID"})
        part->removeHeaderField(name);
    // The chain stops at the first failure, which deletes the half-made part. The transfer
    // encoding follows the type: "text/csv" gets quoted-printable and "application/pdf" gets
    // base64.
    if (!part->setContentTypeFull(contentType.getString(), fileName, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                  log) ||
        !part->setTransferEncoding(contentType.beginsWithNoCase("text") ? "quoted-printable" : "base64", log) ||
        !part->setContentDisposition("attachment", fileName, log)) {
        delete part;
        return nullptr;
    }
    return part;
}

bool endsWithNoCase(const StringBuffer &s, const char *suffix) {
    return s.endsWithNoCase(suffix);
}

} // namespace

// New parts are created from m_common, so both add methods call this before they build one.
bool Email2::canAttach(LogBase &log) const {
    if (isValid() && m_common) return true;
    log.logError("No internal pointer...");
    return false;
}

// Takes over the part in all cases: it is either inserted in the tree or deleted here, so callers
// must not touch it after a false result. A null part means that the factory failed, and makeError
// is then the message logged.
bool Email2::appendAttachmentPart(Email2 *part, const char *makeError, StringBuffer &outContentType, LogBase &log) {
    if (!part) {
        log.logError(makeError);
        return false;
    }
    // A text/plain e-mail is converted to multipart/mixed, with its old content moved to a child.
    // The media type is copied out ahead of the insertion, so that a failed copy can still delete
    // the part.
    if ((!isMultipartMixed() && !convertToMultipartX("multipart/mixed", log)) ||
        !outContentType.setSb(part->m_contentType.m_mediaType)) {
        log.logError("Failed to add the attachment.");
        delete part;
        return false;
    }
    insertSubPart(part, -1);
    return true;
}

bool Email2::addFileAttachmentX(const char *path, const char *contentType, StringBuffer &outContentType, LogBase &log) {
    LogContextExitor ctx(log, "addFileAttachmentX");
    return canAttach(log) && appendAttachmentPart(createEmailAttachmentFromFile(m_common, path, contentType, log),
                                                  "Failed to create attachment from file.", outContentType, log);
}

bool Email2::addDataAttachmentX(const char *name, const uint8_t *bytes, uint32_t n, StringBuffer &outContentType,
                                LogBase &log) {
    LogContextExitor ctx(log, "addDataAttachmentX");
    // The null content type makes the factory derive one from the name: "report.csv" is looked up
    // as "csv".
    return canAttach(log) &&
           appendAttachmentPart(createEmailAttachmentFromBytes(m_common, name, nullptr, bytes, n, log),
                                "Failed to create attachment from data.", outContentType, log);
}

Email2 *Email2::createEmailAttachmentFromFile(_svEmailCommon *common, const char *path, const char *contentType,
                                              LogBase &log) {
    LogContextExitor ctx(log, "createEmailAttachmentFromFile");
    // The file is tested before a part is made, so a wrong path needs no clean-up; a null path
    // ends with the same message.
    if (!path || !checkFileExists(path, &log, nullptr)) {
        log.logError("file does not exist");
        return nullptr;
    }
    StringBuffer type, fileName;
    if (!contentTypeOfPath(path, contentType, type) || !fileNameOfPath(path, fileName)) return nullptr;
    Email2 *part = newAttachmentPart(common, fileName.getString(), type, log);
    if (!part) return nullptr;
    part->m_body.clear();
    bool loaded = false;
    {
        LogContextExitor load(log, "loadIntoAttachmentBody");
        loaded = part->m_body.loadFile(path, &log);
    }
    if (!loaded) {
        delete part;
        log.logError("Failed to load file.");
        return nullptr;
    }
    return part;
}

Email2 *Email2::createEmailAttachmentFromBytes(_svEmailCommon *common, const char *name, const char *contentType,
                                               const uint8_t *bytes, uint32_t n, LogBase &log) {
    // A null or empty name becomes "attach.dat", which also feeds the type look-up when no content
    // type is given.
    const char *given = (name && *name) ? name : "attach.dat";
    StringBuffer type, fileName;
    const char *slash = std::strrchr(given, '/');
    const char *backslash = std::strrchr(given, '\\');
    const char *last = slash > backslash ? slash : backslash;
    if (!contentTypeOfPath(given, contentType, type) || !fileName.setString(last ? last + 1 : given)) return nullptr;
    Email2 *part = newAttachmentPart(common, fileName.getString(), type, log);
    if (!part) return nullptr;
    part->m_body.clear();
    // Null bytes or a zero length are accepted and give an attachment with an empty body.
    if (bytes && n && !part->m_body.append(bytes, n)) {
        delete part;
        return nullptr;
    }
    return part;
}

// ---- the attachment tests ----

bool Email2::isStrictAttachment(LogBase *log) const {
    // addOrReplaceBodyUnder uses this test to leave attachments alone when it looks for a body to
    // replace, and collectAttachments uses it for the children of related and fax parts. A null
    // log is allowed.
    const StringBuffer &media = m_contentType.m_mediaType;
    const bool verbose = log && log->isVerbose();
    if (media.beginsWithNoCase("multipart/") || media.equalsIgnoreCase("message/rfc822")) return false;
    if (media.beginsWith("application/")) {
        // An application type counts as an attachment whatever its disposition, unless its name
        // holds both characters: "page?a=1&b=2" is refused, while "what?.pdf" still passes.
        if (m_contentType.m_name.containsChar('?') && m_contentType.m_name.containsChar('&')) {
            if (verbose) log->logInfo("Not strict attachment because of special chars in name attribute.");
            return false;
        }
        return true;
    }
    if (m_dispositionType.equalsIgnoreCase("attachment")) return true;
    if (verbose) log->logInfo("Not strict attachment because 'attachment' keyword not found in disposition.");
    return false;
}

// Keeps attached texts out of the body list. It differs from isStrictAttachment: application/pdf
// with no disposition and no name is strict but not likely, while text/plain with a name and
// base64 is likely but not strict.
bool Email2::isLikelyAttachment() const {
    const StringBuffer &media = m_contentType.m_mediaType;
    const StringBuffer &name = m_contentType.m_name;
    if (media.beginsWithNoCase("multipart/")) return false;
    if (media.equalsIgnoreCase("message/rfc822")) {
        const StringBuffer &file = m_dispositionFilename.isEmpty() ? name : m_dispositionFilename;
        return m_dispositionType.equalsIgnoreCase("attachment") && file.endsWithNoCase(".mht");
    }
    if (m_dispositionType.equalsIgnoreCase("attachment")) return true;
    if (!name.isEmpty() && m_transferEncoding.equalsIgnoreCase("base64")) return true;
    if (name.endsWithNoCase(".pem")) return true;
    return media.beginsWith("application/") &&
           (media.equals("application/edifact") || media.equals("application/smil"));
}

// The first matching branch decides, so the order of the tests is part of the rule; reason serves
// the verbose log and has no effect on the result. underMixed widens two of the later branches.
bool Email2::isEmailAttachment(bool underMixed, LogBase &log) {
    LogContextExitor ctx(log, "isEmailAttachment", log.isVerbose());
    const StringBuffer &media = m_contentType.m_mediaType;
    const StringBuffer &name = m_contentType.m_name;
    const StringBuffer &file = m_dispositionFilename.isEmpty() ? name : m_dispositionFilename;
    const bool attachment = m_dispositionType.equalsIgnoreCase("attachment");
    const bool inlined = m_dispositionType.equalsIgnoreCase("inline");
    bool result = false;
    const char *reason = nullptr;
    if (media.beginsWithNoCase("multipart/")) {
        reason = "No (multipart enclosure)";
    } else if (media.equalsIgnoreCase("message/rfc822")) {
        result = attachment && endsWithNoCase(file, ".mht");
        reason = result ? "Yes (MHT)" : "No (message/rfc822)";
    } else if (media.containsNoCase("pkcs7-signature")) {
        // This test has to stand ahead of the application/ one, which would otherwise accept
        // "application/pkcs7-signature" even without the disposition.
        result = attachment;
        reason = result ? "Yes (pkcs7-signature AND disposition=attachment)" : "No (pkcs7-signature)";
    } else if (attachment) {
        result = true;
        reason = "Yes (disposition=attachment)";
    } else if (media.beginsWith("application/")) {
        // Since this comes before the inline branch, an inline application/pdf counts as an
        // attachment even with no filename.
        result = true;
        reason = "Yes (content-type=application)";
    } else if (inlined) {
        if (media.beginsWith("multipart")) {
            reason = "No (multipart enclosure)";
        } else if (!file.isEmpty()) {
            // An inline text/plain named "a.txt" is thus an attachment, while a nameless one stays
            // part of the message text.
            result = true;
            reason = "Yes, inline AND has filename";
        } else if (underMixed && (media.beginsWith("image/") || media.beginsWith("application/") ||
                                  media.beginsWith("audio/") || media.beginsWith("video/"))) {
            result = true;
            reason = "Yes, under multipart-mixed AND image/application/audio/video";
        } else if (media.beginsWith("image/") && media.contains("-tiff")) {
            result = true;
            reason = "Yes, image/*-tiff";
        } else {
            reason = "No, inline AND no filename";
        }
    } else if (underMixed && media.equals("text/plain") &&
               m_header.hasFieldMatching("Content-Class", "*content-classes:message*", true, log)) {
        result = true;
        reason = "Yes, because of Content-Class header.";
    } else if (!name.isEmpty() && m_transferEncoding.equalsIgnoreCase("base64")) {
        result = true;
        reason = "Yes, has name attribute and base64 encoding.";
    } else if (name.endsWithNoCase(".pem") || name.endsWithNoCase(".pmi") || name.endsWithNoCase(".gtr")) {
        result = true;
        reason = "Yes, special name file suffixes: pem, pmi, gtr";
    } else {
        reason = "No, attachment is not indicated.";
    }
    if (log.isVerbose()) attachmentReason(log, reason);
    return result;
}

void Email2::attachmentReason(LogBase &log, const char *reason) {
    LogContextExitor ctx(log, "attachmentReason");
    log.logDataSb("contentType", m_contentType.m_mediaType);
    StringBuffer s;
    if (m_header.getMimeFieldUtf8("Subject", s, log) && !s.isEmpty()) log.logDataSb("subject", s);
    s.clear();
    if (getFromFullUtf8(s, log) && !s.isEmpty()) log.logDataSb("from", s);
    if (!m_dispositionType.isEmpty()) log.logDataSb("disposition", m_dispositionType);
    if (!m_dispositionFilename.isEmpty()) log.logDataSb("filename", m_dispositionFilename);
    if (!m_contentType.m_name.isEmpty()) log.logDataSb("name", m_contentType.m_name);
    log.logInfo(reason);
}

// Fills out with pointers to parts that stay in the tree. A part that is not a multipart is judged
// by itself; underMixed affects that test alone, since children are judged by this part's own
// kind.
void Email2::collectAttachments(bool underMixed, ExtPtrArray &out, LogBase &log) {
    if (!isValid()) return;
    if (!isMultipart() && isEmailAttachment(underMixed, log)) {
        out.appendObject(this);
        return;
    }
    const bool mixed = isMixedLike();
    const bool related = isMultipartRelated();
    const bool alternative = isMultipartAlternative();
    const bool fax = isMultipartFaxMessage();
    const bool descend = alternative || m_contentType.m_mediaType.equals("multipart/signed") ||
                         m_contentType.m_mediaType.equals("multipart/encrypted");
    // Once an alternative or related child has gone by, the bodies of a mixed part are taken as
    // complete, and later leaves count as attachments whatever their disposition. For
    // mixed[alternative, text/plain, image/png] both leaves are listed.
    bool passedBodies = false;
    for (int i = 0; i < getNumSubParts(); ++i) {
        Email2 *s = getSubPart(i);
        if (!s) continue;
        // An enclosed message is kept out of this shortcut and goes on to isEmailAttachment, which
        // can accept it for an .mht file.
        if (mixed && passedBodies && !s->isMultipart() &&
            !s->m_contentType.m_mediaType.equalsIgnoreCase("message/rfc822")) {
            if (log.isVerbose()) s->attachmentReason(log, "Yes (follows multipart/mixed)");
            out.appendObject(s);
        } else if (mixed && s->isEmailAttachment(true, log)) {
            out.appendObject(s);
        } else if ((related || fax) && s->isStrictAttachment(&log)) {
            if (log.isVerbose()) s->attachmentReason(log, "Yes (multipart related/fax AND strict attachment)");
            out.appendObject(s);
        } else if (descend || (mixed && (s->isMultipartRelated() || s->isMultipartFaxMessage() || s->isMixedLike() ||
                                         s->isMultipartAlternative()))) {
            // Passing mixed on means that a leaf under an alternative or signed part is tested as
            // not being under mixed.
            s->collectAttachments(mixed, out, log);
        }
        if (s->isMultipartAlternative() || s->isMultipartRelated()) passedBodies = true;
    }
}

int Email2::getNumAttachments(LogBase &log) {
    if (!isValid()) return 0;
    ExtPtrArray list;
    collectAttachments(isMixedLike(), list, log);
    return list.getSize();
}

// Finds a name even for a part that has none: the disposition filename comes first, then the
// content type's name, then a Content-Location that holds a dot, and last a made-up name such as
// "attachedFile.dat". False means an invalid part or a failed string step, not a nameless part.
bool Email2::getAttachmentFilename(StringBuffer &out, LogBase &log) {
    out.clear();
    if (!isValid()) return false;
    StringBuffer location;
    bool ok;
    if (!m_dispositionFilename.isEmpty()) {
        ok = out.setSb(m_dispositionFilename);
    } else if (!m_contentType.m_name.isEmpty()) {
        ok = out.setSb(m_contentType.m_name);
    } else if (m_header.getMimeFieldUtf8("content-location", location, log) && location.containsChar('.')) {
        ok = out.setSb(location);
    } else {
        StringBuffer ext;
        ok = out.setString("attachedFile.") &&
             out.append(extensionForContentType(m_contentType.m_mediaType.getString(), ext) ? ext.getString() : "dat");
    }
    if (!ok) return false;
    // These marks are the middle of an RFC 2047 encoded word such as "=?utf-8?B?...?=", so the
    // name is decoded in place.
    if (out.containsNoCase("?Q?") || out.containsNoCase("?B?")) {
        QB_DecodeToUtf8(out, log);
    } else if (out.contains("\x1b$B") || out.contains("\x1b(B")) {
        DataBuffer utf8;
        EncodingConvert conv;
        // Raw ISO-2022-JP shows itself by its escape sequences: ESC $ B switches to Japanese
        // characters and ESC ( B back to ASCII.
        conv.EncConvert(50222, kCodePageUtf8, reinterpret_cast<const uint8_t *>(out.getString()), out.getSize(), utf8,
                        log);
        out.clear();
        return out.appendN(utf8.getData(), utf8.getSize());
    }
    return true;
}

// True means that nothing failed, not that the type was changed. Three signs are needed together:
// the type text/html, the attachment disposition and a .pdf file name. The change is made to
// m_mediaType alone; the header field is not rebuilt here.
bool Email2::fixPdfContentType(LogBase &log) {
    (void)log;
    if (!isValid()) return false;
    const StringBuffer &file = m_dispositionFilename.isEmpty() ? m_contentType.m_name : m_dispositionFilename;
    if (m_contentType.m_mediaType.equals("text/html") && m_dispositionType.equals("attachment") &&
        file.endsWithNoCase(".pdf"))
        return m_contentType.m_mediaType.setString("application/pdf");
    return true;
}

} // namespace sarvik
