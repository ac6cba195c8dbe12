// Bodies and alternatives (RFC 2046 sections 5.1.3 and 5.1.4, RFC 2387): where a text or HTML body
// goes in the tree, the enclosures made for it, the one charset of the e-mail chosen and switched
// as texts arrive, and an HTML body's META charset kept in agreement with it.
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/htmlcharset.h"
#include "sdk/codecs/unicodeinfo.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimecharset.h"
#include "sdk/mime/mimeids.h"

namespace sarvik {

namespace {

bool convertsTo(const uint8_t *utf8, uint32_t n, int codePage) {
    return convertsFromUtf8Exactly(utf8, n, codePage);
}

// False means that the string could not be stored; a wrong type is replaced, not refused. A body
// is a single leaf, so "multipart/mixed" becomes "text/plain" for a text.
[[nodiscard]] bool substituteMultipartType(StringBuffer &contentType, bool isText, LogBase &log) {
    if (!contentType.beginsWithNoCase("multipart/")) return true;
    log.logError("Invalid body content type.");
    return contentType.setString(isText ? "text/plain" : "application/octet-stream");
}

} // namespace

// The first case that fits decides the place: an HTML body already there, an alternative
// enclosure, for HTML a related enclosure, the children of a multipart, and last this part itself.
// The caller's body and contentType can both change on the way: the bytes are moved out and a
// multipart type is replaced.
bool Email2::setBody(DataBuffer &body, bool isText, StringBuffer &contentType, Email2 **out, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "setBody");
    const bool verbose = log.isVerbose();
    if (verbose) {
        log.logDataSb("content-type", contentType);
        log.logDataBool("isText", isText);
    }
    // Comes before the code page is read, because the transfer encoding set later depends on the
    // charset that this text settles.
    if (isText) chooseCharsetIfNecessary(body.getData(), body.getSize(), log);
    const int codePage = getEmailCodePage();
    if (out) *out = nullptr;
    const bool html = isText && contentType.equalsIgnoreCase("text/html");
    if (html) {
        if (Email2 *existing = findHtmlBodyPart()) {
            if (verbose) log.logInfo("Found existing HTML body.");
            if (out) *out = existing;
            return replaceBody(existing, body, isText, codePage, contentType, log);
        }
    }
    if (!substituteMultipartType(contentType, isText, log)) return false;
    if (findEnclosure(kMultipartAlternative)) {
        if (verbose) log.logInfo("Found multipart/alternative enclosure.");
        return addAlternativeBody(body, isText, contentType, out, log);
    }
    if (html) {
        if (findEnclosure(kMultipartRelated)) {
            if (verbose) log.logInfo("Found multipart/related enclosure.");
            return addAlternativeBody(body, isText, contentType, out, log);
        }
        // HTML is prepared here for the paths that follow; the two calls above leave that to
        // addAlternativeBody, which prepares it itself.
        if (!prepHtmlBody(body, log)) return false;
    }
    if (isMultipart()) {
        Email2 *first = getSubPart(0);
        if (contentType.equalsIgnoreCase("text/html") && m_contentType.m_mediaType.equals("multipart/mixed") && first &&
            first->m_contentType.m_mediaType.equalsIgnoreCase("text/plain")) {
            if (!first->m_body.isEmpty()) return addAlternativeBody(body, isText, contentType, out, log);
            // An empty plain part becomes the HTML part.
            if (out) *out = first;
            return replaceBody(first, body, isText, codePage, contentType, log);
        }
        if (verbose) log.logInfo("Inserting new MIME part...");
        return addOrReplaceBodyUnder(this, false, body, isText, contentType, out, log);
    }
    if (out) *out = this;
    return replaceBody(this, body, isText, codePage, contentType, log);
}

// Puts a body in an alternative enclosure and makes one when there is none. HTML is the exception:
// when a related enclosure is present it goes there, beside the parts it may refer to.
bool Email2::addAlternativeBody(DataBuffer &body, bool isText, StringBuffer &contentType, Email2 **out, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "addAlternativeBody");
    const bool verbose = log.isVerbose();
    if (out) *out = nullptr;
    if (!substituteMultipartType(contentType, isText, log)) return false;
    if (isText) {
        chooseCharsetIfNecessary(body.getData(), body.getSize(), log);
        if (contentType.equalsIgnoreCase("text/html")) {
            if (!prepHtmlBody(body, log)) return false;
            if (Email2 *related = findEnclosure(kMultipartRelated)) {
                if (verbose) log.logInfo("Adding/replacing HTML body under pre-existing RELATED enclosure.");
                // The true flag puts new HTML first, since the root of a multipart/related is by
                // default its first part.
                return addOrReplaceBodyUnder(related, true, body, isText, contentType, out, log);
            }
        }
    }
    if (verbose) log.logInfo("Looking for an existing ALTERNATIVE enclosure.");
    Email2 *alt = findEnclosure(kMultipartAlternative);
    if (!alt) {
        if (verbose) log.logInfo("Did not find an existing ALTERNATIVE enclosure, adding one..");
        addAlternativeEnclosure(log);
        // The enclosure is searched for again, since it can be a new child or this part itself; a
        // failed addition shows up here as a null.
        alt = findEnclosure(kMultipartAlternative);
        if (!alt) {
            log.logError("Failed to find alternative enclosure after just adding it.");
            return false;
        }
    }
    return addOrReplaceBodyUnder(alt, false, body, isText, contentType, out, log);
}

// A mixed e-mail keeps its type and gets an empty enclosure as its first child, without moving the
// parts it has into it. Another type is turned into the enclosure itself, with its old content
// moved to a child.
bool Email2::addAlternativeEnclosure(LogBase &log) {
    if (!isValid() || !m_common) return false;
    LogContextExitor ctx(log, "addAlternativeEnclosure");
    const bool verbose = log.isVerbose();
    if (verbose) log.logInfo("Adding an alternative MIME enclosure...");
    if (isMultipartMixed()) {
        if (verbose) log.logInfo("Adding a new alternative MIME enclosure beneath the multipart/mixed");
        Email2 *alt = createAlternativeEnclosure(m_common, log);
        if (!alt) return false;
        insertSubPart(alt, 0);
        return true;
    }
    return convertToMultipartX("multipart/alternative", log);
}

// The caller owns the result and must insert or delete it. A multipart needs a boundary to
// separate its children, so the enclosure is given up when none can be generated.
Email2 *Email2::createAlternativeEnclosure(_svEmailCommon *common, LogBase &log) {
    Email2 *alt = createNewObject(common);
    if (!alt) return nullptr;
    StringBuffer boundary;
    if (!generateBoundary(boundary) || !alt->setContentTypeFull("multipart/alternative", nullptr, nullptr, nullptr, 0,
                                                                boundary.getString(), nullptr, nullptr, log)) {
        delete alt;
        return nullptr;
    }
    return alt;
}

// Turns this part into an enclosure and moves its old content to a new child. The object stays the
// same, so pointers to it now refer to the enclosure: a text/plain "hi" made mixed becomes
// mixed[text/plain "hi"].
bool Email2::convertToMultipartX(const char *mediaType, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "convertToMultipartX");
    if (log.isVerbose()) {
        log.logDataStr("multipartContentType", mediaType);
        log.logDataSb("m_contentType", m_contentType.m_mediaType);
    }
    if (!m_common) return false;
    // Everything that can fail comes before the content moves, so a failure leaves the part as it was.
    StringBuffer boundary;
    Email2 *child = createNewObject(m_common);
    if (!child) return false;
    if (!child->m_contentType.copyFrom(m_contentType) || !generateBoundary(boundary) ||
        !child->rebuildContentTypeField(log) ||
        (!m_transferEncoding.isEmpty() && !child->setTransferEncoding(m_transferEncoding.getString(), log))) {
        log.logError("Out of memory.");
        delete child;
        return false;
    }
    if (child->isMultipart())
        child->m_subParts.transferAllFrom(m_subParts);
    else
        child->m_body.takeFrom(m_body);
    // An empty text/plain leaves nothing to wrap, so the child is dropped and a blank e-mail
    // becomes an enclosure with no children. m_contentType still has the old type here; the new
    // one must not be set before this test.
    if (m_contentType.m_mediaType.equalsIgnoreCase("text/plain") && child->m_body.isEmpty())
        delete child;
    else
        insertSubPart(child, -1);
    const bool ok =
        setContentTypeFull(mediaType, nullptr, nullptr, nullptr, 0, boundary.getString(), nullptr, nullptr, log);
    // The encoding described the old body and now stands on the child.
    removeHeaderField("Content-Transfer-Encoding");
    return ok;
}

// On false the part is not inserted and still belongs to the caller, unlike in
// appendAttachmentPart, which deletes it.
bool Email2::addSubPartAsMixed(Email2 *part, StringBuffer &contentType, LogBase &log) {
    contentType.clear();
    if (!isValid() || !part) return false;
    if (!m_contentType.m_mediaType.equalsIgnoreCase("multipart/mixed") && !convertToMultipartX("multipart/mixed", log))
        return false;
    if (!contentType.setSb(part->m_contentType.m_mediaType)) return false;
    insertSubPart(part, -1);
    return true;
}

// Turns mixed[text/plain, image/png] into mixed[alternative[text/plain], image/png]. Nothing
// happens when an alternative enclosure is found or the first child is not text/plain.
void Email2::moveMtMixedPlainTextToAlt(LogBase &log) {
    if (!isValid()) return;
    LogContextExitor ctx(log, "moveMtMixedPlainTextToAlt");
    if (!isMultipartMixed() || findEnclosure(kMultipartAlternative)) return;
    Email2 *first = getSubPart(0);
    if (!first) return;
    if (log.isVerbose()) log.logDataSb("sbCt", first->m_contentType.m_mediaType);
    if (!first->m_contentType.m_mediaType.equals("text/plain")) return;
    // The plain part is taken out before the enclosure is added, because that goes in at index 0
    // as well. Until it is inserted again, this pointer is what holds it.
    Email2 *plain = removeSubPart(0);
    if (log.isVerbose()) log.logInfo("Did not find an existing ALTERNATIVE enclosure, adding one...");
    addAlternativeEnclosure(log);
    Email2 *alt = findEnclosure(kMultipartAlternative);
    // Without an enclosure the plain part goes back where it was rather than being lost.
    if (alt)
        alt->insertSubPart(plain, -1);
    else
        insertSubPart(plain, 0);
}

bool Email2::addOrReplaceBodyUnder(Email2 *enclosure, bool htmlFirst, DataBuffer &body, bool isText,
                                   StringBuffer &contentType, Email2 **out, LogBase &log) {
    if (out) *out = nullptr;
    if (!enclosure) return false;
    const bool plain = contentType.equalsIgnoreCase("text/plain");
    for (int i = 0; i < enclosure->getNumSubParts(); ++i) {
        Email2 *sub = enclosure->getSubPart(i);
        // Strict attachments are skipped, so an attached text/plain file is not overwritten by a
        // text body. Application types normally count as strict too, so a body of such a type is
        // added as a new part.
        if (!sub || !sub->m_contentType.m_mediaType.equalsIgnoreCase(contentType.getString()) ||
            sub->isStrictAttachment(&log))
            continue;
        sub->m_body.takeFrom(body);
        bool ok = true;
        if (isText) {
            const int cp = getEmailCodePage();
            // Code page 0 means that no charset has been chosen yet, and the sub-part then keeps
            // its encoding.
            if (cp) ok = sub->setTransferEncodingForCodePage(cp, log);
            if (plain) sub->m_contentType.m_formatFlowed = !noFormatFlowed();
        } else {
            ok = sub->setTransferEncoding("base64", log);
        }
        if (out) *out = sub;
        return ok;
    }
    Email2 *part = createNewObject(m_common);
    if (!part) return false;
    // The part is filled before it is inserted, so a failure deletes a loose object and leaves the
    // tree unchanged.
    if (!replaceBody(part, body, isText, getEmailCodePage(), contentType, log)) {
        delete part;
        return false;
    }
    // RFC 2046 orders alternatives from the plainest to the richest, and a reader shows the last
    // one it can handle. Plain text therefore goes first and HTML to the end, except as the root
    // of a related enclosure.
    if (plain || (htmlFirst && contentType.equalsIgnoreCase("text/html")))
        enclosure->insertSubPart(part, 0);
    else
        enclosure->insertSubPart(part, -1);
    if (out) *out = part;
    return true;
}

// The part may be outside the tree; this e-mail supplies the format-flowed setting. The body is
// taken last, so on false the caller's bytes and the part's old body are both intact, although the
// type and encoding may have changed.
bool Email2::replaceBody(Email2 *part, DataBuffer &body, bool isText, int codePage, StringBuffer &contentType,
                         LogBase &log) {
    LogContextExitor ctx(log, "replaceBody", log.isVerbose());
    if (!part) return false;
    if (!contentType.isEmpty()) {
        if (!part->m_contentType.m_mediaType.setSb(contentType)) return false;
        part->m_contentType.m_mediaType.trimWhitespace();
        part->m_contentType.m_mediaType.toLowerCase();
    }
    bool ok = true;
    if (!isText)
        ok = part->setTransferEncoding("base64", log);
    else if (codePage != 0)
        ok = part->setTransferEncodingForCodePage(codePage, log);
    part->m_contentType.m_formatFlowed = contentType.equalsIgnoreCase("text/plain") && !noFormatFlowed();
    if (!ok || !part->rebuildContentTypeField(log)) return false;
    part->m_body.takeFrom(body);
    return true;
}

// Makes the charset in the HTML's META tag agree with that of the e-mail. The work is done on a
// copy, and html is replaced at the very end, so an early return leaves it as it came.
bool Email2::prepHtmlBody(DataBuffer &html, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "prepHtmlBody");
    StringBuffer work;
    if (!work.appendN(html.getData(), html.getSize())) {
        log.logError("Out of memory.");
        return false;
    }
    const bool added = _svHtmlHelp::ensureHtmlSkeleton(work);
    StringBuffer meta;
    _svHtmlHelp::getHtmlCharset(work, meta);
    if (log.isVerbose() && !meta.isEmpty()) log.logDataSb("existingHtmlMetaCharset", meta);
    int cp = getEmailCodePage();
    if (cp == 0 || !m_common) {
        chooseCharsetIfNecessary(html.getData(), html.getSize(), log);
        cp = getEmailCodePage();
    }
    if (log.isVerbose()) log.logDataLong("emailCodePage", cp);
    if (meta.isEmpty()) {
        // With no tag, a 7-bit text reads the same in all these charsets and needs none: the HTML
        // stays untouched, and a skeleton added to the copy is dropped. Under a code page outside
        // these ranges, such as 932, the same text gets a tag.
        const bool sevenBit = isSevenBit(html.getData(), html.getSize());
        if (cp == kCodePageUsAscii ||
            (sevenBit && (cp == kCodePageUtf8 || (cp >= 1250 && cp <= 1257) || (cp >= 28591 && cp <= 28605))))
            return true;
        _svHtmlHelp::addCharsetMetaTag(work, getEmailCharsetName(), log);
    } else {
        StringBuffer metaName;
        if (!metaName.setSb(meta)) {
            log.logError("Out of memory.");
            return false;
        }
        // The comparison is by code page and not by name, so two names of one charset agree. An
        // agreeing tag changes nothing unless the skeleton had to be added.
        if (charsetNameToCodePage(metaName) == cp) {
            if (!added) return true;
        } else {
            log.logInfo("Replacing HTML charset META tag with charset that agrees with actual character encoding.");
            // Old tags go before the new one is added, as removal afterwards would take that away
            // too.
            _svHtmlHelp::removeCharsetMetaTags(work, log);
            _svHtmlHelp::addCharsetMetaTag(work, getEmailCharsetName(), log);
        }
    }
    DataBuffer prepared;
    if (!prepared.appendSb(work)) {
        log.logError("Out of memory.");
        return false;
    }
    html.takeFrom(prepared);
    return true;
}

// Settles one charset for the whole e-mail: it lives in m_common, not in the part, so a choice
// made for one text also applies to later ones and has to be tested against them.
void Email2::chooseCharsetIfNecessary(const uint8_t *utf8, uint32_t n, LogBase &log) {
    if (!isValid() || !m_common) return;
    _svCharset &charset = m_common->m_charset;
    int cp = charset.getCodePage();
    const bool sevenBit = isSevenBit(utf8, n);
    // Us-ascii may have been chosen for an earlier 7-bit text, so the preferred charset gets its
    // chance now: "hello" sets us-ascii, and a later "é" with iso-8859-1 preferred moves the
    // e-mail to 28591.
    if (cp == kCodePageUsAscii && !sevenBit && !m_common->m_preferredCharset.isEmpty()) {
        _svCharset preferred;
        if (preferred.setByName(m_common->m_preferredCharset.getUtf8()) && preferred.getCodePage() != 0)
            cp = preferred.getCodePage();
    }
    if (cp == kCodePageUtf16LE || cp == kCodePageUtf16BE || cp == kCodePageUtf8) return;
    if (cp != 0) {
        // The charset in force is kept when the text fits: an e-mail in iso-8859-1 takes "é", but
        // a Polish "ł" moves all its texts to utf-8.
        if (convertsTo(utf8, n, cp)) {
            charset.setByCodePage(cp);
            return;
        }
        log.logInfo("Unable to convert text body to existing code page.  Choosing utf-8 for all text bodies...");
        charset.setByCodePage(kCodePageUtf8);
        return;
    }
    // An empty text says nothing about the charset and leaves the choice to the next one.
    if (n == 0) return;
    if (sevenBit) {
        charset.setByCodePage(kCodePageUsAscii);
        return;
    }
    LogContextExitor ctx(log, "chooseCharsetIfNecessary");
    const bool verbose = log.isVerbose();
    const int detected = m_header.m_codePage;
    if (detected > 0) {
        if (verbose) log.logDataLong("cpDetectedInHeader", detected);
        if (convertsTo(utf8, n, detected)) {
            log.logInfo("Setting charset to what was detected in the MIME header.");
            charset.setByCodePage(detected);
            return;
        }
        log.logInfo("Charset detected in header not sufficient for this text body...");
    }
    XString text;
    text.setFromUtf8N(reinterpret_cast<const char *>(utf8), n);
    UnicodeInfo info;
    // getSizeUtf16 counts bytes and countScripts takes 16-bit units, so "abc" is passed as 6 / 2 =
    // 3.
    info.countScripts(text.getUtf16(), static_cast<int32_t>(text.getSizeUtf16() / 2));
    DataBuffer bytes;
    if (!bytes.append(utf8, n)) {
        // utf-8 holds any text, so it stays correct when the text cannot be examined.
        log.logError("Out of memory examining the text; choosing utf-8.");
        charset.setByCodePage(kCodePageUtf8);
        return;
    }
    const char *preferred = m_common->m_preferredCharset.isEmpty() ? nullptr : m_common->m_preferredCharset.getUtf8();
    if (verbose && preferred) log.logDataStr("preferredCharset", preferred);
    _svCharset suggested;
    info.SuggestCharset(suggested, preferred, bytes, log);
    if (suggested.getCodePage() != 0) {
        if (verbose) log.logDataStr("examineUnicodeChosenCharset", suggested.getName());
        charset.copyFrom(suggested);
        return;
    }
    // Reached when no charset was suggested. Of the texts that get this far, "é" fits 28591, "ł"
    // needs 28592, and a Cyrillic text fits neither and gets utf-8.
    if (convertsTo(utf8, n, 28591)) {
        log.logInfo("Choosing iso-8859-1 because conversion was success.");
        charset.setByCodePage(28591);
    } else if (convertsTo(utf8, n, 28592)) {
        log.logInfo("Choosing iso-8859-2 because conversion was success.");
        charset.setByCodePage(28592);
    } else {
        log.logInfo("Choosing utf-8 as fallback for 8bit text.");
        charset.setByCodePage(kCodePageUtf8);
    }
}

// Without the early return, chooseCharsetIfNecessary would set us-ascii for a 7-bit text.
void Email2::checkCharsetForText(XString &text, LogBase &log) {
    // A 7-bit text leaves the charset alone: the choice waits for text that needs one.
    if (text.is7bit()) return;
    const StringBuffer &utf8 = text.getUtf8Sb();
    chooseCharsetIfNecessary(reinterpret_cast<const uint8_t *>(utf8.getString()), utf8.getSize(), log);
}

// ---- body look-ups ----

bool Email2::hasPlainTextBody() {
    // Follows first children down to an alternative part or a leaf: in mixed[alternative[plain,
    // html], pdf] the alternative is searched. A plain text that comes second in a mixed part is
    // not seen.
    for (Email2 *p = this; p && p->isValid(); p = p->getSubPart(0)) {
        if (p->isMultipartAlternative()) return p->findTextBodyIndex("text/plain") >= 0;
        if (!p->isMultipart()) return p->m_contentType.m_mediaType.equalsIgnoreCase("text/plain");
    }
    return false;
}

Email2 *Email2::findHtmlBodyPart() {
    // The same walk as in hasPlainTextBody, so setBody replaces an HTML body when it lies on the
    // path of first children.
    for (Email2 *p = this; p && p->isValid(); p = p->getSubPart(0)) {
        if (p->isMultipartAlternative()) return p->findHtmlBody();
        if (!p->isMultipart()) return p->m_contentType.m_mediaType.equalsIgnoreCase("text/html") ? p : nullptr;
    }
    return nullptr;
}

void Email2::addTextBodyIfNewType(Email2 *part, ExtPtrArray &list) {
    if (!part) return;
    // The list keeps one part per media type and the first to arrive wins, so the order in which
    // collectFrom visits the parts decides which of two HTML bodies is used.
    for (int i = 0; i < list.getSize(); ++i) {
        const Email2 *e = static_cast<const Email2 *>(list.elementAt(i));
        if (e == part || (e && e->m_contentType.m_mediaType.equalsIgnoreCaseSb(part->m_contentType.m_mediaType)))
            return;
    }
    list.appendObject(part);
}

namespace {

bool isTextLeafCandidate(const Email2 &p) {
    return !p.isLikelyAttachment() && p.getContentType().beginsWith("text/");
}

void collectFrom(Email2 *p, ExtPtrArray &out) {
    if (!p || !p->isValid()) return;
    const int n = p->getNumSubParts();
    // Four passes rank the children: related, alternative, nested mixed, then loose text leaves.
    // As the first of a type wins, mixed[text/html, related[text/html]] lists the HTML of the
    // related part.
    if (p->isMultipartMixed()) {
        for (int i = 0; i < n; ++i)
            if (Email2 *s = p->getSubPart(i); s && s->isMultipartRelated()) collectFrom(s, out);
        for (int i = 0; i < n; ++i)
            if (Email2 *s = p->getSubPart(i); s && s->isMultipartAlternative()) collectFrom(s, out);
        for (int i = 0; i < n; ++i)
            if (Email2 *s = p->getSubPart(i); s && s->isMultipartMixed()) collectFrom(s, out);
        for (int i = 0; i < n; ++i) {
            Email2 *s = p->getSubPart(i);
            if (s && !s->isMultipartAlternative() && !s->isMultipartRelated() && !s->isMultipartMixed() &&
                isTextLeafCandidate(*s))
                Email2::addTextBodyIfNewType(s, out);
        }
        return;
    }
    if (p->getContentType().equalsIgnoreCase("multipart/signed")) {
        for (int i = 0; i < n; ++i) {
            Email2 *s = p->getSubPart(i);
            // The first child that is not a pkcs7 part is taken as the signed content, and the
            // others are ignored.
            if (s && !s->getContentType().containsNoCase("pkcs7")) {
                collectFrom(s, out);
                return;
            }
        }
        return;
    }
    if ((p->isMultipartAlternative() || p->isMultipartRelated()) && n > 0) {
        for (int i = 0; i < n; ++i) {
            Email2 *s = p->getSubPart(i);
            if (!s) continue;
            if (s->isMultipartAlternative() || s->isMultipartRelated())
                collectFrom(s, out);
            else if (!s->isMultipart() && isTextLeafCandidate(*s))
                Email2::addTextBodyIfNewType(s, out);
        }
        // A mixed part inside an alternative is searched after the other children, so its texts
        // can fill in types still missing.
        if (p->isMultipartAlternative())
            for (int i = 0; i < n; ++i)
                if (Email2 *s = p->getSubPart(i); s && s->isMultipartMixed()) collectFrom(s, out);
        return;
    }
    if (n == 0 && isTextLeafCandidate(*p)) Email2::addTextBodyIfNewType(p, out);
}

} // namespace

void Email2::collectTextBodies(Email2 *root, ExtPtrArray &out) {
    if (!root || !root->isValid()) return;
    // MIME's default for a part without a content type is plain text, so such a root counts as a
    // body although its type does not start with "text/".
    if (root->m_contentType.m_mediaType.isEmpty() && root->m_dispositionType.isEmpty()) addTextBodyIfNewType(root, out);
    collectFrom(root, out);
}

int Email2::findTextBodyIndex(const char *contentType) {
    ExtPtrArray list;
    collectTextBodies(this, list);
    // The index counts collected text bodies, not sub-parts; -1 means that none has this type.
    for (int i = 0; i < list.getSize(); ++i) {
        const Email2 *e = static_cast<const Email2 *>(list.elementAt(i));
        if (e && e->m_contentType.m_mediaType.equalsIgnoreCase(contentType)) return i;
    }
    return -1;
}

Email2 *Email2::findHtmlBody() {
    ExtPtrArray list;
    collectTextBodies(this, list);
    for (int i = 0; i < list.getSize(); ++i) {
        Email2 *e = static_cast<Email2 *>(list.elementAt(i));
        if (e && e->m_contentType.m_mediaType.equalsIgnoreCase("text/html")) return e;
    }
    return nullptr;
}

// ---- loading fixes ----

void Email2::detectAndSetCharset(LogBase &log) {
    if (!isValid() || !m_common) return;
    LogContextExitor ctx(log, "detectAndSetCharset");
    const uint8_t *p = m_body.getData();
    // C2 or C3 followed by a high byte is how UTF-8 writes U+0080 to U+00FF, as in C3 A9 for "é",
    // so the body is taken as utf-8 already. Writing i + 1 < size keeps an empty body out, where
    // size - 1 would wrap around.
    for (uint32_t i = 0; i + 1 < m_body.getSize(); ++i) {
        if ((p[i] == 0xC2 || p[i] == 0xC3) && p[i + 1] >= 0x80) {
            if (getEmailCodePage() == 0) m_common->m_charset.setByCodePage(kCodePageUtf8);
            return;
        }
    }
    const int detected = m_header.m_codePage;
    // The first success ends the chain, having already replaced the body. A body that none of them
    // converts is left alone and labelled utf-8 if the e-mail has no charset yet.
    if ((detected > 0 && convertBodyFromCodePage(detected, log)) || convertBodyFromCodePage(28591, log) ||
        convertBodyFromCodePage(28592, log))
        return;
    if (getEmailCodePage() == 0) m_common->m_charset.setByCodePage(kCodePageUtf8);
}

bool Email2::convertBodyFromCodePage(int codePage, LogBase &log) {
    if (!isValid()) return false;
    DataBuffer utf8;
    EncodingConvert conv;
    if (!conv.EncConvert(codePage, kCodePageUtf8, m_body.getData(), m_body.getSize(), utf8, log)) return false;
    m_body.takeFrom(utf8);
    // The charset records the code page the text came in, although the body now holds utf-8; one
    // already set is not changed.
    if (codePage != 0 && m_common && getEmailCodePage() == 0) m_common->m_charset.setByCodePage(codePage);
    return true;
}

// Returns true in all cases, so a body that resists conversion does not stop the caller. A named
// attachment is skipped and keeps its bytes as they came.
bool Email2::normalizeTextBody(LogBase &log) {
    if (!isValid() || !m_contentType.m_mediaType.beginsWithNoCase("text/")) return true;
    if (m_dispositionType.equals("attachment") && !m_dispositionFilename.isEmpty()) return true;
    if (m_body.getSize() > 2 && m_body.byteAt(0) == 0xFF && m_body.byteAt(1) == 0xFE) {
        log.logInfo("Converting text email body from utf16 to utf-8...");
        DataBuffer utf8;
        // Two bytes that look like a byte-order mark do not make the rest UTF-16: a body that does
        // not convert (odd length, broken surrogates) stays as it came rather than failing the mail.
        if (!m_body.utf16ToUtf8Db(utf8)) {
            log.logError("Failed to convert the body to utf-8.");
            return true;
        }
        m_body.takeFrom(utf8);
    } else if (getEmailCodePage() == kCodePageUtf8) {
        m_body.replaceByte(0, ' ');
    }
    return true;
}

// True also means that there was nothing to do. Unlike in normalizeTextBody, a failed conversion
// is reported as false.
bool Email2::fixUtf16HtmlBody(LogBase &log) {
    if (!isValid() || !m_common || !m_contentType.m_mediaType.equals("text/html") || getEmailCodePage() != 0 ||
        m_dispositionType.equals("attachment"))
        return true;
    StringBuffer name;
    if (!getAttachmentFilename(name, log)) return false;
    if (name.containsNoCase(".doc") || name.containsNoCase(".pdf")) return true;
    // In little-endian UTF-16 "<" is 3C 00 and ">" is 3E 00, and both pairs must occur. The length
    // 2 is given because each pattern holds a NUL.
    if (!m_body.findBytes("<\0", 2) || !m_body.findBytes(">\0", 2)) return true;
    log.logInfo("Converting email body from utf-16 to utf-8...");
    DataBuffer utf8;
    // The charset changes only with the body, so a failure leaves the two in agreement.
    if (!m_body.utf16ToUtf8Db(utf8)) {
        log.logError("Failed to convert the body to utf-8.");
        return false;
    }
    m_common->m_charset.setByCodePage(kCodePageUtf8);
    m_body.takeFrom(utf8);
    return true;
}

} // namespace sarvik
