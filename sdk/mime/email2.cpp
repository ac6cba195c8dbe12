// E-mail parts: construction and the default header of a new e-mail (RFC 5322 section 3.6), header
// fields kept in step with their parsed copies, recipients, From and Reply-To.
#include "sdk/mime/email2.h"

#include <new>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/datetext.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/certificate.h"

namespace sarvik {

namespace {

// A value as header fields hold it: without CR and LF.
[[nodiscard]] bool withoutLineBreaks(const char *value, StringBuffer &out) {
    if (!out.setString(value)) return false;
    // Either character left in a value would end the field early and turn the rest into a header
    // line of its own. Nothing is put in their place: "a\r\n b" becomes "a b", because the blank
    // that starts the folded line stays.
    out.removeCharOccurrences('\r');
    out.removeCharOccurrences('\n');
    return true;
}

// Trims a copy, so the caller's text is untouched; text made only of whitespace counts as blank.
bool isBlank(const char *s) {
    StringBuffer t(s);
    t.trimWhitespace();
    return t.isEmpty();
}

} // namespace

// ---- _svEmailCommon ----

_svEmailCommon::_svEmailCommon() {
    // With ownership on, removeAllObjects() in copyFrom frees the entries it drops. m_signingCert
    // is not in a list and is counted by reference instead, through setSigningCert.
    m_signerCerts.setOwnsObjects(true);
    m_signingTimes.setOwnsObjects(true);
    m_decryptCerts.setOwnsObjects(true);
    m_encryptCerts.setOwnsObjects(true);
}

_svEmailCommon::~_svEmailCommon() {
    // Gives back the one reference that m_signingCert may hold.
    setSigningCert(nullptr);
}

void _svEmailCommon::setSigningCert(Certificate *cert) {
    if (cert == m_signingCert) return;
    // The new reference is taken before the old one is released, so a certificate that only the
    // old one keeps alive is not destroyed in between.
    if (cert) cert->incRefCount();
    if (m_signingCert) m_signingCert->decRefCount();
    m_signingCert = cert;
}

_svEmailCommon *_svEmailCommon::createNewObject() {
    return new (std::nothrow) _svEmailCommon();
}

void _svEmailCommon::copyFrom(const _svEmailCommon &other) {
    // Without this test, copying a record onto itself would empty each list just before reading
    // it.
    if (&other == this) return;
    m_charset.copyFrom(other.m_charset);
    m_preferredCharset.copyFromX(other.m_preferredCharset);
    m_pop3MessageNumber = other.m_pop3MessageNumber;
    m_unwrapped = other.m_unwrapped;
    m_signaturesValid = other.m_signaturesValid;
    m_decrypted = other.m_decrypted;
    m_numSignatures = other.m_numSignatures;
    m_numDecryptions = other.m_numDecryptions;
    m_sendSigned = other.m_sendSigned;
    m_sendEncrypted = other.m_sendEncrypted;
    m_signerCerts.removeAllObjects();
    cloneCertHolderList(other.m_signerCerts, m_signerCerts);
    m_signingTimes.removeAllObjects();
    for (int i = 0; i < other.m_signingTimes.getSize(); ++i) {
        // A null entry is copied as an empty text, so the entries after it keep their index.
        StringBuffer *sb = other.m_signingTimes.sbAt(i);
        m_signingTimes.appendString(sb ? sb->getString() : "");
    }
    m_decryptCerts.removeAllObjects();
    cloneCertHolderList(other.m_decryptCerts, m_decryptCerts);
    m_encryptCerts.removeAllObjects();
    cloneCertHolderList(other.m_encryptCerts, m_encryptCerts);
    // The signing certificate is shared, not cloned: both records then hold a reference to the
    // same object.
    setSigningCert(other.m_signingCert);
}

// ---- construction ----

Email2::Email2(_svEmailCommon *common) : m_validity(kValidity), m_common(common), m_attachmentCodePage(0) {
    // A new record starts at count 0, so the first part that takes it raises the count to 1. Each
    // part made with the record holds its own reference, and the record lives until the last of
    // them is destroyed.
    if (m_common) m_common->incRefCount();
    m_subParts.setOwnsObjects(true);
    m_header.m_control.m_emailHeader = true;
    // A part has a usable date from the start, even when it has no Date field; setDate replaces it
    // later.
    m_date.setToCurrentUtc();
}

Email2::~Email2() {
    // The sub-parts go first, while this part still counts as valid and still holds its reference
    // to the shared record.
    m_subParts.removeAllObjects();
    // From here on isValid() is false, and the methods that test it return early.
    m_validity = 0;
    if (m_common) m_common->decRefCount();
    m_common = nullptr;
}

Email2 *Email2::createNewObject(_svEmailCommon *common) {
    Email2 *e = new (std::nothrow) Email2(common);
    if (e) e->compactBuffers();
    return e;
}

Email2 *Email2::createNewEmail(_svEmailCommon *common) {
    Email2 *e = new (std::nothrow) Email2(common);
    if (!e) return nullptr;
    if (!e->writeDefaultFields()) {
        delete e;
        return nullptr;
    }
    e->compactBuffers();
    return e;
}

bool Email2::writeDefaultFields() {
    LogNull log;
    m_header.replaceMimeFieldUtf8("MIME-Version", "1.0", log);
    StringBuffer date;
    if (!generateCurrentLocalDateRFC822(date)) return false;
    // setDate fills m_date from the same text that it writes to the field, so the two agree.
    setDate(date.getString(), log, true);
    // Without random bytes the e-mail starts without a Message-ID.
    (void)generateMessageId(log);
    // These go through the setters, not straight to m_header, so that m_contentType and
    // m_transferEncoding match the fields. With no media type stored and no charset set yet, the
    // part is plain text in us-ascii.
    if (!setContentTypeFull("text/plain", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, log) ||
        !setTransferEncoding("7bit", log))
        return false;
    m_header.replaceMimeFieldUtf8("X-Priority", "3 (Normal)", log);
    return true;
}

void Email2::compactBuffers() {
    for (StringBuffer *sb : {&m_dispositionType, &m_transferEncoding, &m_contentId, &m_dispositionFilename})
        sb->shrinkToFit();
}

// ---- header access ----

bool Email2::setHeaderFieldEx(const char *name, const char *value, bool prepend, LogBase &log) {
    // Fields that have a parsed copy in this part are sent to the setter that changes both; the
    // rest change in m_header alone. The recipient lists are not touched from here: they are
    // filled through addRecipient and addRecipientList. The prepend flag counts only for
    // Content-Type and for the names handled in the last branch.
    if (!isValid() || !name || !*name || !isValidHeaderName(name)) return false;
    StringBuffer v;
    if (!withoutLineBreaks(value, v)) return false;
    StringBuffer n(name);
    n.trimWhitespace();
    if (n.equalsIgnoreCase("Date")) {
        setDate(v.getString(), log, true);
    } else if (n.equalsIgnoreCase("From")) {
        // A value with '@' is parsed as an address, and its name and address are both stored. One
        // without it, such as "Sales Desk", becomes the display name, and the field is then
        // written as exactly that text in place of what setFromName built.
        if (v.containsChar('@')) return setFromAddress(v.getString(), log);
        if (!setFromName(v.getString(), log)) return false;
        m_header.replaceMimeFieldUtf8("From", v.getString(), log);
    } else if (n.equalsIgnoreCase("Reply-To")) {
        return setReplyTo(v.getString(), log);
    } else if (n.equalsIgnoreCase("Content-ID")) {
        return setContentId(v.getString(), log);
    } else if (n.equalsIgnoreCase("Content-Type")) {
        // The field keeps the text as given, and the parsed copy is read from it. The text is put
        // into the form of writeHeaderValue only when rebuildContentTypeField next runs.
        m_header.replaceMimeFieldEx(n.getString(), v.getString(), prepend, false, log);
        _svCharset cs;
        m_contentType.loadFromHeaderValue(v.getString(), cs, log);
        // The shared charset is taken from this value only while the e-mail has none. If one part
        // has set 65001, a later part that names another charset does not change it.
        if (getEmailCodePage() == 0 && cs.getCodePage() != 0 && m_common) m_common->m_charset.copyFrom(cs);
    } else if (n.equalsIgnoreCase("Content-Transfer-Encoding")) {
        return setTransferEncoding(v.getString(), log);
    } else {
        return m_header.replaceMimeFieldEx(n.getString(), v.getString(), prepend, true, log);
    }
    return true;
}

bool Email2::setHeaderField(const char *name, const char *value, LogBase &log) {
    return setHeaderFieldEx(name, value, false, log);
}

bool Email2::addHeaderField(const char *name, const char *value, bool prepend, LogBase &log) {
    if (!isValid() || !name || !*name || !isValidHeaderName(name)) return false;
    StringBuffer v;
    if (!withoutLineBreaks(value, v)) return false;
    StringBuffer n(name);
    n.trimWhitespace();
    // These fields are replaced, not repeated, since a second one would contradict the first and
    // the parsed copy holds a single value. Names that pass this test and the From test are added
    // beside fields of the same name.
    if (n.equalsIgnoreCase("Date") || n.equalsIgnoreCase("Reply-To") || n.equalsIgnoreCase("Content-ID") ||
        n.equalsIgnoreCase("Content-Transfer-Encoding") || n.equalsIgnoreCase("Content-Type"))
        return setHeaderFieldEx(n.getString(), v.getString(), prepend, log);
    // Unlike setHeaderFieldEx, this takes no bare display name: a From text that does not parse as
    // one address gives false.
    if (n.equalsIgnoreCase("From")) return setFromAddress(v.getString(), log);
    return m_header.addMimeField(n.getString(), v.getString(), prepend, log);
}

bool Email2::copyHeaderFieldsExcept(const MimeHeader &other, LogBase &log) {
    for (int i = 0; i < other.getNumFields(); ++i) {
        const MimeField *f = other.getMimeFieldAt(i);
        // The transfer encoding and disposition describe the source's own body, which is not
        // copied here, so this part keeps its own.
        if (!f || f->mfNameEquals("Disposition-Notification-To") || f->mfNameEquals("Content-Transfer-Encoding") ||
            f->mfNameEquals("Content-Disposition"))
            continue;
        // The result is ignored on purpose: a field that is refused does not stop the ones after
        // it.
        addHeaderField(f->m_mfName.getString(), f->m_value.getString(), false, log);
    }
    return true;
}

void Email2::removeHeaderField(const char *name) {
    if (!isValid() || !name || !*name) return;
    // The parsed copies below have to go with the field. A sender left in m_from, for example,
    // would still be returned by getFromFullUtf8 and written back by the next rewriteFromField.
    m_header.removeMimeField(name, true);
    StringBuffer n(name);
    if (n.equalsIgnoreCase("To")) {
        // The lists exist only once a recipient was added, hence the null test.
        if (m_recipients) m_recipients->to.removeAllObjects();
    } else if (n.equalsIgnoreCase("Cc")) {
        if (m_recipients) m_recipients->cc.removeAllObjects();
    } else if (n.equalsIgnoreCase("From")) {
        m_from.reset();
    } else if (n.equalsIgnoreCase("Content-ID")) {
        m_contentId.clear();
    } else if (n.equalsIgnoreCase("Content-Type")) {
        m_contentType.clear();
    } else if (n.equalsIgnoreCase("Content-Disposition")) {
        m_dispositionType.clear();
        m_dispositionFilename.clear();
    } else if (n.equalsIgnoreCase("Content-Transfer-Encoding")) {
        m_transferEncoding.clear();
    }
}

bool Email2::hasHeaderField(const char *name, LogBase &log) const {
    return isValid() && m_header.hasField(name, log);
}

bool Email2::getHeaderFieldUtf8(const char *name, StringBuffer &out, LogBase &log) const {
    return isValid() && m_header.getMimeFieldUtf8(name, out, log);
}

bool Email2::getSubjectUtf8(StringBuffer &out, LogBase &log) const {
    return getHeaderFieldUtf8("Subject", out, log);
}

bool Email2::getUidl(StringBuffer &out, LogBase &log) const {
    return getHeaderFieldUtf8("X-UIDL", out, log);
}

// ---- content header setters ----

bool Email2::setContentTypeFull(const char *mediaType, const char *name, const char *protocol, const char *micalg,
                                int codePage, const char *boundary, const char *smimeType, const char *typeParam,
                                LogBase &log) {
    if (!isValid()) return false;
    // The arguments may point into this part's own fields.
    StringBuffer media(mediaType), nameCopy(name), protocolCopy(protocol), micalgCopy(micalg), boundaryCopy(boundary),
        smimeCopy(smimeType), typeCopy(typeParam);
    bool ok = true;
    // The media type falls back from the argument to the one already stored and then to
    // text/plain. The stored one must be read here, before clear() below wipes it.
    if (media.isEmpty()) ok = media.setSb(m_contentType.m_mediaType);
    if (ok && media.isEmpty()) ok = media.setString("text/plain");
    if (!ok) return false;
    // Everything is dropped first, so a null argument removes a parameter and does not keep it:
    // setContentType("text/html") on a part with a name and a boundary loses both.
    m_contentType.clear();
    media.trimWhitespace();
    media.toLowerCase();
    ok = m_contentType.m_mediaType.setSb(media);
    if (ok && typeParam && !media.contains("multipart")) {
        typeCopy.trimWhitespace();
        typeCopy.toLowerCase();
        ok = m_contentType.m_type.setSb(typeCopy);
    }
    // The charset belongs to the whole e-mail, so a code page passed along with, say, an image
    // type must not change it. Code page 0 leaves it as it is.
    if (codePage != 0 && m_common &&
        (media.beginsWith("text") || m_contentType.m_type.beginsWith("text") || media.contains("multipart/signed") ||
         media.beginsWith("message")))
        m_common->m_charset.setByCodePage(codePage);
    // Stores the copy, since the given pointer may lead to text that clear() has just emptied; the
    // pointer itself only tells whether the parameter was given.
    auto store = [](const char *given, StringBuffer &copy, StringBuffer &field) {
        if (!given) return true;
        copy.trimWhitespace();
        return field.setSb(copy);
    };
    ok = ok && store(name, nameCopy, m_contentType.m_name) && store(protocol, protocolCopy, m_contentType.m_protocol) &&
         store(micalg, micalgCopy, m_contentType.m_micalg) && store(smimeType, smimeCopy, m_contentType.m_smimeType) &&
         store(boundary, boundaryCopy, m_contentType.m_boundary);
    return ok && rebuildContentTypeField(log);
}

bool Email2::setContentType(const char *mediaType, LogBase &log) {
    return setContentTypeFull(mediaType, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, log);
}

bool Email2::isStrictTextAttachment() const {
    return m_contentType.m_mediaType.beginsWithNoCase("text/") && isStrictAttachment(nullptr);
}

bool Email2::rebuildContentTypeField(LogBase &log) {
    if (!isValid()) return false;
    StringBuffer value;
    if (isStrictTextAttachment()) {
        // A text attachment keeps its own charset, never the e-mail's, and is never flowed.
        _svCharset own;
        // Without a code page of its own the attachment gets no charset parameter at all, because
        // the us-ascii default is switched off in the call below.
        if (m_attachmentCodePage) own.setByCodePage(m_attachmentCodePage);
        m_contentType.m_formatFlowed = false;
        m_contentType.writeHeaderValue(value, own, false, true, log);
    } else {
        _svCharset none;
        // Here the default is on: a text part of an e-mail without a charset is written as
        // us-ascii. The last flag keeps charset off types such as image or application.
        m_contentType.writeHeaderValue(value, m_common ? m_common->m_charset : none, true, true, log);
    }
    return m_header.replaceMimeFieldUtf8("Content-Type", value.getString(), log);
}

bool Email2::setContentDisposition(const char *type, const char *filename, LogBase &log) {
    if (!isValid()) return false;
    if (!m_dispositionType.setString(type) || !withoutLineBreaks(filename, m_dispositionFilename)) return false;
    StringBuffer value(type);
    // An empty filename gives the type alone. Otherwise the name is quoted and escaped: type
    // attachment with the name a"b.txt gives attachment; filename="a\"b.txt".
    if (!m_dispositionFilename.isEmpty() &&
        !(value.append("; filename=") && appendQuotedParamValue(m_dispositionFilename.getString(), value)))
        return false;
    return m_header.replaceMimeFieldUtf8("Content-Disposition", value.getString(), log);
}

bool Email2::setTransferEncoding(const char *value, LogBase &log) {
    if (!isValid() || !m_transferEncoding.setString(value)) return false;
    // The parsed copy is trimmed for later comparisons; the field is written from the value as
    // passed.
    m_transferEncoding.trimWhitespace();
    return m_header.replaceMimeFieldUtf8("Content-Transfer-Encoding", value, log);
}

bool Email2::setTransferEncodingForCodePage(int codePage, LogBase &log) {
    if (codePage == kCodePageUsAscii) return setTransferEncoding("7bit", log);
    // Code pages 932, 936 and 54936 fall in these ranges and get base64; 1252 and 65001 lie
    // outside and get quoted-printable. Quoted-printable spends three characters on a non-ASCII
    // byte, base64 four on three bytes, so text made mostly of such bytes is shorter in base64.
    if ((codePage >= 932 && codePage <= 950) || (codePage >= 50220 && codePage <= 54936))
        return setTransferEncoding("base64", log);
    return setTransferEncoding("quoted-printable", log);
}

bool Email2::isTextOrEdifact() const {
    return m_contentType.m_mediaType.beginsWithNoCase("text/") || m_contentType.m_mediaType.containsNoCase("edifact");
}

bool Email2::setTransferEncodingIfText(const char *value, LogBase &log) {
    // A part that is not text is left alone and counts as success, but its sub-parts are still
    // visited. The first failure ends the walk.
    bool ok = !isTextOrEdifact() || setTransferEncoding(value, log);
    for (int i = 0; ok && i < getNumSubParts(); ++i)
        if (Email2 *p = getSubPart(i)) ok = p->setTransferEncodingIfText(value, log);
    return ok;
}

bool Email2::setTransferEncodingTree(const char *value, LogBase &log) {
    if (!isValid() || !m_transferEncoding.setString(value)) return false;
    m_transferEncoding.trimWhitespace();
    // The part this is called on remembers the value even when it is not text, but its field
    // changes only when it is. For a multipart/mixed holding text/plain and image/png, only the
    // text/plain part gets a new field.
    if (isTextOrEdifact() && !m_header.replaceMimeFieldUtf8("Content-Transfer-Encoding", value, log)) return false;
    bool ok = true;
    for (int i = 0; ok && i < getNumSubParts(); ++i)
        if (Email2 *p = getSubPart(i)) ok = p->setTransferEncodingIfText(value, log);
    return ok;
}

bool Email2::setContentId(const char *value, LogBase &log) {
    return isValid() && m_contentId.setString(value) && m_header.replaceMimeFieldUtf8("Content-ID", value, log);
}

bool Email2::setMicalg(const char *value, LogBase &log) {
    if (!isValid() || !m_contentType.m_micalg.setString(value)) return false;
    m_contentType.m_micalg.trimWhitespace();
    // The value has no field of its own: it is a parameter of Content-Type, so that field is
    // written again.
    return rebuildContentTypeField(log);
}

// ---- recipients, From, Reply-To, Date ----

bool Email2::prefersQEncoding(int codePage) {
    // Text in these code pages consists largely of bytes that the Q form must write as three
    // characters each, so Q would come out longer than base64.
    switch (codePage) {
    case 932:
    case 936:
    case 949:
    case 950:
    case 874:
    case 1361:
    case 52936:
    case 1200:
    case 1201:
    case 1256:
    case 20866:
    case 21866:
    case 28596:
        return false;
    default:
        // The limits are exclusive: 50220 and 54936 give false, while 65001 lies above the range
        // and gives true. So does 0, the value for an e-mail without a charset.
        return !(codePage > 50000 && codePage < 65000);
    }
}

Email2::Recipients::Recipients() {
    for (ExtPtrArray *list : {&to, &cc, &bcc})
        list->setOwnsObjects(true);
}

const ExtPtrArray *Email2::recipientList(int kind) const {
    // One shared empty list stands in while there are no recipients, so readers need no null test
    // and a const call creates nothing. Any kind other than Cc and Bcc selects the To list.
    static const ExtPtrArray kNone;
    if (!m_recipients) return &kNone;
    const Recipients &r = *m_recipients;
    return kind == kRecipientCc ? &r.cc : kind == kRecipientBcc ? &r.bcc : &r.to;
}

ExtPtrArray *Email2::editableRecipientList(int kind) {
    if (!m_recipients) m_recipients.reset(new (std::nothrow) Recipients());
    if (!m_recipients) return nullptr;
    Recipients &r = *m_recipients;
    return kind == kRecipientCc ? &r.cc : kind == kRecipientBcc ? &r.bcc : &r.to;
}

bool Email2::formatRecipientField(int kind, StringBuffer &out, LogBase &log) const {
    const int cp = getEmailCodePage();
    return _svEmailAddress::emitAsMimeField(*recipientList(kind), cp, true, true, prefersQEncoding(cp), out, log);
}

bool Email2::rewriteRecipientField(int kind, const char *fieldName, LogBase &log) {
    StringBuffer value;
    // The field is rebuilt from the whole list, so text that was put under this name with
    // setHeaderField is replaced.
    return formatRecipientField(kind, value, log) && m_header.replaceMimeFieldUtf8(fieldName, value.getString(), log);
}

bool Email2::addRecipient(int kind, const char *name, const char *address, LogBase &log) {
    if (!isValid()) return false;
    StringBuffer addr(address);
    addr.trimWhitespace();
    // The address goes into header lines, where a CR or LF would start a new line. The test comes
    // after trimming, so a line end behind the address does no harm.
    if (addr.isEmpty() || hasControlByte(addr.getString())) return false;
    _svEmailAddress *a = _svEmailAddress::createNewObject();
    if (!a) return false;
    if (name) {
        StringBuffer n(name);
        n.trimWhitespace();
        a->m_name.setFromSbUtf8(n);
    }
    a->m_addr.setFromSbUtf8(addr);
    ExtPtrArray *list = editableRecipientList(kind);
    // The address belongs to the list only once it has been appended; until then it has to be
    // deleted here.
    if (!list || !list->appendObject(a)) {
        delete a;
        return false;
    }
    if (kind == kRecipientTo) return rewriteRecipientField(kind, "To", log);
    if (kind == kRecipientCc) return rewriteRecipientField(kind, "Cc", log);
    // Blind copies are normally kept in the list alone, since a field would show them to every
    // reader of the message. Only the UseBccHeader option writes them out.
    if (kind == kRecipientBcc && log.hasUncommonOption("UseBccHeader")) return rewriteRecipientField(kind, "Bcc", log);
    return true;
}

int Email2::addRecipientList(int kind, const char *text, LogBase &log) {
    if (!isValid() || !text) return 0;
    ExtPtrArray parsed;
    parsed.setOwnsObjects(true);
    _svEmailAddress::parseEmailAddressList(text, parsed, 0, log);
    ExtPtrArray *list = editableRecipientList(kind);
    if (!list) return 0;
    int added = 0;
    // Each entry is taken out of parsed before it is handled, so it ends up either owned by the
    // recipient list or deleted here, never both.
    while (parsed.getSize() > 0) {
        _svEmailAddress *a = static_cast<_svEmailAddress *>(parsed.removeAt(0));
        if (!a) continue;
        // A bad entry is logged and skipped, and the rest still count: three entries of which the
        // second has no address give 2.
        if (a->m_addr.isEmpty() || hasControlByte(a->m_addr.getUtf8())) {
            log.logError("invalid email address");
            log.logDataX("address", a->m_addr);
            delete a;
            continue;
        }
        if (!list->appendObject(a)) {
            delete a;
            break;
        }
        ++added;
    }
    // A header that no longer lists the recipients counts as nothing added.
    if (kind == kRecipientTo && !rewriteRecipientField(kind, "To", log)) return 0;
    if (kind == kRecipientCc && !rewriteRecipientField(kind, "CC", log)) return 0;
    return added;
}

void Email2::clearRecipients(int kind) {
    if (!isValid()) return;
    // The test avoids creating the three lists just to empty one of them.
    if (m_recipients) editableRecipientList(kind)->removeAllObjects();
    // The field is removed even when the list was empty, because setHeaderField can write it
    // without filling the list.
    m_header.removeMimeField(kind == kRecipientCc ? "Cc" : kind == kRecipientBcc ? "bcc" : "To", true);
}

bool Email2::copyRecipientsFrom(Email2 &other) {
    if (!isValid() || !other.isValid()) return false;
    LogNull log;
    StringBuffer text;
    // Recipients travel as header text that is parsed again, so they are added to those already
    // here and this part's To and Cc fields are rewritten. Text that yields no recipient counts as
    // failure.
    for (int kind : {kRecipientTo, kRecipientCc}) {
        text.clear();
        if (!other.formatRecipientField(kind, text, log)) return false;
        if (!text.isEmpty() && addRecipientList(kind, text.getString(), log) == 0) return false;
    }
    text.clear();
    if (!other.formatRecipientField(kRecipientBcc, text, log)) return false;
    if (text.isEmpty()) return true;
    // Bcc is parsed straight into the list, so no field is written for it.
    ExtPtrArray *bcc = editableRecipientList(kRecipientBcc);
    return bcc && _svEmailAddress::parseEmailAddressList(text.getString(), *bcc, 0, log);
}

int Email2::getNumRecipients(int kind) const {
    return isValid() ? recipientList(kind)->getSize() : 0;
}

bool Email2::getRecipientAddress(int kind, int index, StringBuffer &out) const {
    _svEmailAddress *a = static_cast<_svEmailAddress *>(recipientList(kind)->elementAt(index));
    // The address is appended to what out already holds; here and in getRecipientFullAddress
    // nothing is cleared first.
    return a && out.append(a->m_addr.getUtf8());
}

bool Email2::getRecipientFullAddress(int kind, int index, StringBuffer &out, LogBase &) const {
    _svEmailAddress *a = static_cast<_svEmailAddress *>(recipientList(kind)->elementAt(index));
    if (!a) return false;
    if (a->m_name.isEmpty()) return out.append(a->m_addr.getUtf8());
    return out.append(a->m_name.getUtf8()) && out.append3(" <", a->m_addr.getUtf8(), ">");
}

bool Email2::setFromAddress(const char *text, LogBase &log) {
    if (!isValid() || !text) return false;
    _svEmailAddress parsed;
    // Parsing goes into a local object, so text that is refused leaves the present sender as it
    // was.
    if (!parsed.loadSingleEmailAddr(text, 0, log)) return false;
    if (hasControlByte(parsed.m_addr.getUtf8())) return false;
    _svEmailAddress *from = fromAddress();
    if (!from) return false;
    from->copyFrom(parsed);
    return rewriteFromField(log);
}

bool Email2::setFromName(const char *text, LogBase &log) {
    if (!isValid()) return false;
    StringBuffer name;
    _svEmailAddress *from = withoutLineBreaks(text, name) ? fromAddress() : nullptr;
    if (!from) return false;
    from->m_name.setFromSbUtf8(name);
    return name.isEmpty() || rewriteFromField(log);
}

_svEmailAddress *Email2::fromAddress() {
    if (!m_from) m_from.reset(_svEmailAddress::createNewObject());
    return m_from.get();
}

bool Email2::rewriteFromField(LogBase &log) {
    const int cp = getEmailCodePage();
    StringBuffer value;
    _svEmailAddress *from = fromAddress();
    if (!from || !from->emitSingleAsMimeField(cp, true, true, prefersQEncoding(cp), value, log) ||
        !m_header.replaceMimeFieldUtf8("From", value.getString(), log))
        return false;
    // Added only when absent, so it keeps the first From address when the sender changes later.
    if (!m_header.hasField("SVX-Bounce-Address", log) && !from->m_addr.isEmpty())
        return m_header.addMimeField("SVX-Bounce-Address", from->m_addr.getUtf8(), false, log);
    return true;
}

bool Email2::getFromFullUtf8(StringBuffer &out, LogBase &log) {
    if (!isValid()) return false;
    // A sender with a name but no address is not enough to show, so the header text is used.
    if (!m_from || m_from->m_addr.isEmpty()) {
        m_header.getMimeFieldUtf8("From", out, log);
    } else {
        StringBuffer display;
        if (!m_from->emitSingleAsMimeField(kCodePageUtf8, true, false, false, display, log)) return false;
        if (display.isEmpty()) m_header.getMimeFieldUtf8("From", display, log);
        if (!out.appendSb(display)) return false;
    }
    // This runs over the whole of out, including text the caller had there before.
    out.removeCharOccurrences('\r');
    out.removeCharOccurrences('\n');
    return true;
}

bool Email2::getFromName(StringBuffer &out) {
    _svEmailAddress *from = isValid() ? fromAddress() : nullptr;
    if (!from) return false;
    // Nothing is known about the sender yet, so the name is cut from the raw field and kept in
    // m_from for later calls. A stored address with no name skips this and gives an empty name.
    if (from->m_name.isEmpty() && from->m_addr.isEmpty()) {
        LogNull log;
        StringBuffer raw;
        if (m_header.getMimeFieldUtf8("From", raw, log)) {
            // For a field that reads "Ann Lee" and then an address in angle brackets, the cut and
            // the trim leave "Ann Lee" in quotes, and the next two steps take one quote off each
            // end.
            raw.chopAtFirstChar('<');
            raw.trimWhitespace();
            if (raw.beginsWith("\"")) raw.removeChunk(0, 1);
            if (raw.lastChar() == '"') raw.shorten(1);
            from->m_name.setFromSbUtf8(raw);
        }
    }
    return out.append(from->m_name.getUtf8());
}

bool Email2::getFromAddress(StringBuffer &out) {
    if (!isValid()) return false;
    // Reads the stored sender only: without one nothing is appended and the result is still true.
    // The header is not consulted, unlike in getFromName.
    StringBuffer addr(m_from ? m_from->m_addr.getUtf8() : nullptr);
    addr.removeCharOccurrences('\r');
    addr.removeCharOccurrences('\n');
    return out.appendSb(addr);
}

bool Email2::setReplyTo(const char *text, LogBase &log) {
    if (!isValid()) return false;
    _svEmailAddress parsed;
    // Null, blank or unparsable text removes the field and counts as success. The null test must
    // come first, as isBlank reads the text. No parsed copy is kept, so the field is the only
    // record of this address.
    if (!text || isBlank(text) || !parsed.loadSingleEmailAddr(text, 0, log)) {
        m_header.removeMimeField("Reply-To", true);
        return true;
    }
    const int cp = getEmailCodePage();
    StringBuffer value;
    return parsed.emitSingleAsMimeField(cp, true, true, prefersQEncoding(cp), value, log) &&
           m_header.replaceMimeFieldUtf8("Reply-To", value.getString(), log);
}

void Email2::setDate(const char *text, LogBase &log, bool writeField) {
    if (!isValid() || !text) return;
    parseRfc822Date(text, m_date, log);
    // The field gets the text as given, not a form rebuilt from m_date; without writeField only
    // m_date is involved.
    if (writeField) m_header.replaceMimeFieldUtf8("Date", text, log);
}

// ---- e-mail-wide settings ----

void Email2::setEmailCodePage(int codePage) {
    // This changes the charset for all parts that share the record. Fields already written are not
    // touched: a Content-Type shows the new charset only after rebuildContentTypeField runs on its
    // part.
    if (isValid() && m_common && codePage != 0) m_common->m_charset.setByCodePage(codePage);
}

void Email2::setPop3MessageNumber(int n) {
    if (isValid() && m_common) m_common->m_pop3MessageNumber = n;
}

void Email2::recordSmimeUnwrap(bool unwrapped, bool signaturesValid, bool decrypted, int addSignatures,
                               int addDecryptions) {
    if (!isValid() || !m_common || !unwrapped) return;
    _svEmailCommon &c = *m_common;
    c.m_unwrapped = true;
    // The first layer sets each outcome; later layers can only clear it.
    if (c.m_numSignatures == 0)
        c.m_signaturesValid = signaturesValid;
    else if (!signaturesValid)
        c.m_signaturesValid = false;
    if (c.m_numDecryptions == 0)
        c.m_decrypted = decrypted;
    else if (!decrypted)
        c.m_decrypted = false;
    // The counts rise last, because the tests above need the numbers from before this layer. Three
    // layers with one signature each and the results true, false, true leave m_signaturesValid at
    // true, false, false. A layer that adds no signature to a count of 0 leaves the next layer
    // free to set the outcome.
    c.m_numSignatures += addSignatures;
    c.m_numDecryptions += addDecryptions;
}

} // namespace sarvik
