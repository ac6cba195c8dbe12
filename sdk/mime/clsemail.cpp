// The public e-mail object: composition methods, the mail session's helpers, and the object's text
// form. Addresses holding control bytes are refused at every entry and again when the envelope is
// read, so nothing can end an SMTP command line early.
#include "sdk/mime/clsemail.h"

#include <new>

#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/core/keyedcollections.h"
#include "sdk/core/lightmethod.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/crypto/hashalg.h"

namespace sarvik {

namespace {

// A field of the current local time replaces each impossible field; an impossible day becomes 1.
void repairSysTimeFields(SarvikSysTime &t) {
    // One reading of the clock serves as the source for the replaced fields, so two repaired
    // fields come from the same instant.
    SarvikSysTime now;
    now.setToCurrentLocal();
    // Both ends count as possible: 1960 and 5000 are kept, while 1959 and 5001 become the current
    // year.
    if (t.m_year < 1960 || t.m_year > 5000) t.m_year = now.m_year;
    if (t.m_month == 0 || t.m_month > 12) t.m_month = now.m_month;
    if (t.m_dayOfWeek > 6) t.m_dayOfWeek = now.m_dayOfWeek;
    if (t.m_hour > 23) t.m_hour = now.m_hour;
    if (t.m_minute >= 60) t.m_minute = now.m_minute;
    if (t.m_second >= 60) t.m_second = now.m_second;
    if (t.m_milliseconds > 9999) t.m_milliseconds = now.m_milliseconds;
    // The day is tested last because the length of the month depends on the year and month as
    // repaired above. Day 31 with month 4 becomes 1, as does day 0; 29 February stays only in a
    // leap year.
    if (t.m_day == 0 || t.m_day > daysInMonth(t.m_year, t.m_month)) t.m_day = 1;
}

} // namespace

// Takes over the e-mail, which the destructor deletes, and adds its own count to the common
// record, which the destructor gives back. The common pointer must not be null, since it is used
// at once.
ClsEmail::ClsEmail(_svEmailCommon *common, Email2 *email) : m_common(common), m_email(email) {
    m_common->incRefCount();
    // The list frees its StringPair objects itself; setReplacePattern hands each new pair over and
    // keeps no other record of it.
    m_replacePatterns.setOwnsObjects(true);
}

// The e-mail goes before the count on the common record is released, because the e-mail was made
// with that record and may still need it while it is being destroyed.
ClsEmail::~ClsEmail() {
    CritSecExitor lock(this);
    if (isValidObject()) {
        // An e-mail that fails its own validity test is not deleted; its pointer is merely
        // dropped, as checkedEmail does too.
        if (m_email && m_email->isValid()) delete m_email;
        m_email = nullptr;
        m_replacePatterns.removeAllObjects();
    }
    if (m_common) m_common->decRefCount();
    m_common = nullptr;
}

// Returns an object with a fresh e-mail and a fresh common record, or nullptr if one of the three
// allocations fails.
ClsEmail *ClsEmail::createNewObject() {
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    if (!common) return nullptr;
    // Held while the e-mail is made: a failed e-mail then cannot release the record under us.
    common->incRefCount();
    Email2 *email = Email2::createNewEmail(common);
    ClsEmail *obj = email ? new (std::nothrow) ClsEmail(common, email) : nullptr;
    // Without a wrapper the e-mail has no owner, so it is deleted here, while the common record is
    // still held. If the e-mail itself could not be made, this deletes a null pointer, which does
    // nothing.
    if (!obj) delete email;
    // Gives back only the local hold. On success the count taken by the constructor keeps the
    // record alive; on failure this drops the hold that protected it during the clean-up.
    common->decRefCount();
    return obj;
}

// Wraps an existing e-mail and shares its common record instead of making a new one. A null
// e-mail, or one without a common record, yields a new empty object and is not adopted. A nullptr
// result also means that the e-mail was not taken over.
ClsEmail *ClsEmail::createFromEmail2(Email2 *email) {
    if (!email || !email->getCommon()) return createNewObject();
    return new (std::nothrow) ClsEmail(email->getCommon(), email);
}

// Gate for the methods that change the e-mail. A missing e-mail gives nullptr with no log entry,
// so callers that want a message test m_email first. A corrupt one is logged once and its pointer
// cleared without a delete, so later calls find no e-mail. The result is borrowed.
Email2 *ClsEmail::checkedEmail(LogBase &log) {
    if (!m_email) return nullptr;
    if (!m_email->isValid()) {
        m_email = nullptr;
        log.logError("Internal email object is corrupt.");
        return nullptr;
    }
    return m_email;
}

// ---- the dispatcher's methods ----

void ClsEmail::put_Subject(XString &subject) {
    CritSecExitor lock(this);
    if (!m_email) return;
    LightMethod method(this, "put_Subject");
    LogBase &log = getLog();
    Email2 *e = checkedEmail(log);
    if (!e) return;
    e->setHeaderField("Subject", subject.getUtf8(), log);
    e->checkCharsetForText(subject, log);
}

void ClsEmail::put_From(XString &from) {
    CritSecExitor lock(this);
    if (!m_email) return;
    LightMethod method(this, "put_From");
    LogBase &log = getLog();
    Email2 *e = checkedEmail(log);
    if (!e) return;
    log.logDataX("fromStr", from);
    StringBuffer text(from.getUtf8());
    if (hasControlByte(text.getString())) {
        log.logError("invalid email address");
        return;
    }
    // Encoded words are decoded before the comma test, so a comma that was hidden inside one also
    // leads to the quoting below.
    if (text.contains("=?")) QB_DecodeToUtf8(text, log);
    // A display name holding a comma stays one name.
    if (text.containsChar(',') && text.containsChar('<')) {
        const char *lt = text.findChar('<');
        StringBuffer name, rebuilt;
        if (!name.appendN(text.getString(), static_cast<size_t>(lt - text.getString()))) {
            log.logError("Out of memory.");
            return;
        }
        name.trimWhitespace();
        name.removeCharOccurrences('"');
        if (!rebuilt.append3("\"", name.getString(), "\" ") || !rebuilt.append(lt)) {
            log.logError("Out of memory.");
            return;
        }
        // lt points into the buffer of text, so text may be replaced only after the address part
        // has been copied into rebuilt.
        text.takeSb(rebuilt);
    }
    if (!e->setFromAddress(text.getString(), log)) log.logError("invalid email address");
    XString x;
    x.setFromSbUtf8(text);
    e->checkCharsetForText(x, log);
}

// Stores bytes in the given charset as the text body, after bringing them to UTF-8. m_email is
// used without a test, so the caller must have passed checkedEmail first, as Body does.
bool ClsEmail::setMbTextBody(const char *charset, const uint8_t *bytes, uint32_t n, StringBuffer &mediaType,
                             LogBase &log) {
    LogContextExitor ctx(log, "setMbTextBody");
    log.logDataStr("incomingCharset", charset);
    DataBuffer utf8;
    if (StringBuffer(charset).equalsIgnoreCase("utf-8")) {
        if (!utf8.append(bytes, n)) {
            log.logError("Out of memory.");
            return false;
        }
    } else {
        EncodingConvert conv;
        conv.convertFromCharsetName(charset, kCodePageUtf8, bytes, n, utf8, log);
        // An empty result counts as a failure only for inputs of five bytes or more. Four bytes
        // that convert to nothing are accepted and give an empty body.
        if (utf8.isEmpty() && n > 4) {
            log.logError("Failed to convert to internal utf-8 representation.");
            return false;
        }
    }
    // The charset choice looks at the UTF-8 form, so it has to wait for the conversion, and it is
    // made before the body is stored.
    m_email->chooseCharsetIfNecessary(utf8.getData(), utf8.getSize(), log);
    return m_email->setBody(utf8, true, mediaType, nullptr, log);
}

void ClsEmail::Body(XString &text) {
    LightMethod method(this, "Body");
    LogBase &log = getLog();
    if (!m_email) {
        log.logError("No internal email object");
        return;
    }
    Email2 *e = checkedEmail(log);
    if (!e) return;
    // Either the present content type or the text itself can make the body HTML. Plain "Hello" set
    // on a text/html e-mail stays text/html, and "<body>Hello" turns a text/plain e-mail into
    // text/html.
    const bool html = e->getContentType().equalsIgnoreCase("text/html") || text.containsIgnoreCaseUtf8("<html>") ||
                      text.containsIgnoreCaseUtf8("<body>");
    // When the body is not HTML, another text type survives: text/calendar is kept, whereas
    // multipart/mixed or an empty type becomes text/plain.
    const StringBuffer &current = e->getContentType();
    StringBuffer media, micalg;
    bool ok;
    if (html)
        ok = media.setString("text/html");
    else if (current.beginsWithNoCase("text/"))
        ok = media.setSb(current);
    else
        ok = media.setString("text/plain");
    // The micalg is copied before the body is replaced and set again afterwards, so that the
    // change of body does not lose it. If the copy fails, the old body is left alone.
    if (!ok || !micalg.setSb(e->getMicalg())) {
        log.logError("Out of memory.");
        return;
    }
    const StringBuffer &utf8 = text.getUtf8Sb();
    setMbTextBody("utf-8", reinterpret_cast<const uint8_t *>(utf8.getString()), utf8.getSize(), media, log);
    if (!micalg.isEmpty() && !e->setMicalg(micalg.getString(), log)) log.logError("Failed to restore the micalg.");
}

bool ClsEmail::AddTo(XString &name, XString &address) {
    LightMethod method(this, "AddTo");
    LogBase &log = getLog();
    if (!m_email) {
        log.logError("No internal email object");
        return false;
    }
    Email2 *e = checkedEmail(log);
    if (!e) return false;
    StringBuffer n(name.getUtf8()), a(address.getUtf8());
    n.trimWhitespace();
    a.trimWhitespace();
    // A name that merely repeats the address adds nothing, so it is dropped and the recipient is
    // stored with the address alone. Both sides are trimmed first, so stray blanks do not hide the
    // match.
    if (n.equalsSb(a)) n.clear();
    e->checkCharsetForText(name, log);
    log.logDataSb("name", n);
    log.logDataSb("address", a);
    if (a.isEmpty()) {
        log.logError("No Email Address was provided");
        return false;
    }
    if (e->addRecipient(kRecipientTo, n.getString(), a.getString(), log)) return true;
    log.logError("invalid email address");
    log.logDataSb("name", n);
    log.logDataSb("address", a);
    return false;
}

// Common frame of the attachment methods: it takes the lock, opens the log context, checks the
// e-mail and reports the outcome, while the callback does the actual adding. outContentType is
// emptied first and filled only on success, so a failed call never leaves an older type in it.
bool ClsEmail::addAttachment(const char *method, XString &outContentType,
                             const std::function<bool(Email2 &, StringBuffer &, LogBase &)> &add) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, method);
    LogBase &log = getLog();
    outContentType.clear();
    if (!m_email) {
        log.logError("No internal email object");
        return false;
    }
    Email2 *e = checkedEmail(log);
    if (!e) return false;
    StringBuffer type;
    // The callback runs with the lock held and a checked e-mail, so it needs neither step itself.
    const bool ok = add(*e, type, log);
    if (ok) {
        outContentType.setFromSbUtf8(type);
        log.logDataSb("contentType", type);
    }
    logSuccessFailure(ok);
    return ok;
}

bool ClsEmail::AddFileAttachment(XString &path, XString &outContentType) {
    // Capturing by reference is sound because addAttachment runs the callback before it returns
    // and does not keep it.
    return addAttachment("AddFileAttachment", outContentType, [&](Email2 &e, StringBuffer &type, LogBase &log) {
        log.logDataX("path", path);
        if (e.addFileAttachmentX(path.getUtf8(), nullptr, type, log)) return true;
        log.logError("Failed to add file attachment");
        return false;
    });
}

bool ClsEmail::AddDataAttachment(XString &fileName, const DataBuffer &data, XString &outContentType) {
    return addAttachment("AddDataAttachment", outContentType, [&](Email2 &e, StringBuffer &type, LogBase &log) {
        log.logDataX("fileName", fileName);
        if (e.addDataAttachmentX(fileName.getUtf8(), data.getData(), data.getSize(), type, log)) return true;
        log.logError("Failed to add data attachment");
        return false;
    });
}

bool ClsEmail::addAlternativeBodyBytes(const uint8_t *bytes, uint32_t n, bool isText, const char *contentType,
                                       LogBase &log) {
    // AddHtmlAlternativeBody already holds this lock when it calls here, so the lock must let the
    // same thread enter twice.
    CritSecExitor lock(this);
    if (!m_email) return false;
    DataBuffer body;
    if (!body.append(bytes, n)) {
        log.logError("Out of memory.");
        return false;
    }
    StringBuffer type(contentType);
    return m_email->addAlternativeBody(body, isText, type, nullptr, log);
}

bool ClsEmail::AddHtmlAlternativeBody(XString &html) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "AddHtmlAlternativeBody");
    LogBase &log = getLog();
    Email2 *e = checkedEmail(log);
    bool ok = false;
    if (e) {
        // The existing plain-text body is rearranged before the HTML is added, so that the two can
        // stand side by side as alternatives. The order of the two calls matters.
        if (e->hasPlainTextBody()) e->moveMtMixedPlainTextToAlt(log);
        const StringBuffer &utf8 = html.getUtf8Sb();
        ok = addAlternativeBodyBytes(reinterpret_cast<const uint8_t *>(utf8.getString()), utf8.getSize(), true,
                                     "text/html", log);
    }
    logSuccessFailure(ok);
    return ok;
}

// ---- the mail session's helpers ----

Email2 *ClsEmail::getInternalEmail() {
    // The pointer is borrowed: this object still owns the e-mail and deletes it in the destructor.
    return isValidObject() ? m_email : nullptr;
}

// Keeps at most one entry per key. Setting {name} to Ann and then to Bob leaves one pair holding
// Bob. A null or empty key is refused, and a null replacement turns an existing value into the
// empty string.
bool ClsEmail::setReplacePattern(const char *key, const char *replacement) {
    CritSecExitor lock(this);
    if (!key || !*key) return false;
    for (int i = 0; i < m_replacePatterns.getSize(); ++i) {
        StringPair *p = static_cast<StringPair *>(m_replacePatterns.elementAt(i));
        if (!p || !StringBuffer(p->getKey()).equals(key)) continue;
        StringBuffer *value = p->getValueBuf();
        return value && value->setString(replacement ? replacement : "");
    }
    StringPair *p = StringPair::createNewObject(key, replacement);
    // Once appended, the pair belongs to the list. If it could not be appended it is still ours
    // and is deleted below.
    if (p && m_replacePatterns.appendObject(p)) return true;
    delete p;
    return false;
}

Email2 *ClsEmail::cloneWithReplacements(bool borrowBinaryBodies, LogBase &log) {
    if (!isValidObject() || !m_email) return nullptr;
    LogContextExitor ctx(log, "cloneWithReplacements");
    // This loop only logs the pairs; the replacing itself happens in cloneAndReplace. That is why
    // a failed append to the log line is ignored.
    for (int i = 0; i < m_replacePatterns.getSize(); ++i) {
        const StringPair *p = static_cast<const StringPair *>(m_replacePatterns.elementAt(i));
        if (!p) continue;
        StringBuffer line("Replacing [");
        (void)(line.append3(p->getKey(), "] with [", p->getValue()) && line.appendChar(']'));
        log.logInfo(line.getString());
    }
    return m_email->cloneAndReplace(borrowBinaryBodies, &m_replacePatterns, log);
}

bool ClsEmail::getSmtpReversePath(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!m_email || !m_email->getSmtpReversePath(out, log)) return false;
    // The patterns are applied before the control-byte test because setReplacePattern does not
    // check its values: a replacement holding a line break would otherwise reach the envelope. On
    // refusal out is emptied, so the caller cannot go on with the bad address.
    applyReplacementPatterns(&m_replacePatterns, out);
    if (!hasControlByte(out.getString())) return true;
    log.logError("invalid email address");
    out.clear();
    return false;
}

bool ClsEmail::getAllRecipientAddresses(ExtPtrArraySb &out, LogBase &log) {
    CritSecExitor lock(this);
    // The patterns go along so that the envelope recipients receive the same replacements as the
    // reverse path.
    return m_email && m_email->getAllRecipientAddressesA(out, &m_replacePatterns, log);
}

uint32_t ClsEmail::getApproxSendSize() {
    CritSecExitor lock(this);
    // Adds half again to the approximate size. The product is formed in 64 bits because
    // 2,000,000,000 * 3 no longer fits in 32, although the result, 3,000,000,000, does. Without an
    // e-mail the size is 0.
    return m_email ? static_cast<uint32_t>(static_cast<uint64_t>(m_email->getApproxSize()) * 3 / 2) : 0;
}

void ClsEmail::clearTo() {
    CritSecExitor lock(this);
    if (m_email) m_email->clearRecipients(kRecipientTo);
}

void ClsEmail::clearCc() {
    CritSecExitor lock(this);
    if (m_email) m_email->clearRecipients(kRecipientCc);
}

void ClsEmail::clearBcc() {
    CritSecExitor lock(this);
    if (m_email) m_email->clearRecipients(kRecipientBcc);
}

// Shared by the To and Bcc variants, which hold the lock and have passed checkedEmail; m_email is
// not tested again here.
bool ClsEmail::addMultipleRecipients(int kind, XString &addresses) {
    LogBase &log = getLog();
    StringBuffer list(addresses.getUtf8());
    list.trimWhitespace();
    if (!list.containsChar(',') && list.containsChar(';')) list.replaceChar(';', ',');
    log.logDataSb("addresses", list);
    if (list.isEmpty()) {
        log.logError("No email addresses.");
        return false;
    }
    // One accepted address is enough for success, so true does not mean that the whole list was
    // taken.
    if (m_email->addRecipientList(kind, list.getString(), log) > 0) return true;
    log.logError("No valid email addresses found.");
    return false;
}

bool ClsEmail::AddMultipleTo(XString &addresses) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "AddMultipleTo");
    LogBase &log = getLog();
    if (!m_email) {
        log.logError("No internal email object");
        return false;
    }
    // The order matters: checkedEmail clears a corrupt pointer and stops the expression, so
    // addMultipleRecipients never uses a null m_email.
    const bool ok = checkedEmail(log) && addMultipleRecipients(kRecipientTo, addresses);
    logSuccessFailure(ok);
    return ok;
}

bool ClsEmail::AddMultipleBcc(XString &addresses) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "AddMultipleBcc");
    LogBase &log = getLog();
    if (!m_email) {
        log.logError("No internal email object");
        return false;
    }
    const bool ok = checkedEmail(log) && addMultipleRecipients(kRecipientBcc, addresses);
    logSuccessFailure(ok);
    return ok;
}

bool ClsEmail::hasHeaderField(const char *name, LogBase &log) {
    return m_email && m_email->hasHeaderField(name, log);
}

// The name is trimmed before the lookup, so " Subject " finds Subject. The early refusals leave
// out as it was; callers must go by the result and not by an empty string.
bool ClsEmail::getHeaderField(const char *name, StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    if (!name) {
        log.logError("Field name is missing");
        return false;
    }
    if (!m_email) {
        log.logError("This is an empty email object.");
        return false;
    }
    StringBuffer n(name);
    n.trimWhitespace();
    if (n.isEmpty()) {
        log.logError("Field name is missing");
        return false;
    }
    if (m_email->getHeaderFieldUtf8(n.getString(), out, log)) return true;
    log.logError("Header field does not exist");
    log.logDataSb("fieldName", n);
    return false;
}

bool ClsEmail::getHeaderFieldQuiet(const char *name, StringBuffer &out) {
    if (!isValidObject()) return false;
    // The null log swallows the "does not exist" error, for callers to whom an absent field is an
    // ordinary answer.
    LogNull quiet;
    return getHeaderField(name, out, quiet);
}

bool ClsEmail::getHeaderFieldX(const char *name, XString &out, LogBase &log) {
    StringBuffer value;
    // The value goes through a local buffer, so out keeps its old content when the field is
    // absent.
    if (!getHeaderField(name, value, log)) return false;
    return out.setFromSbUtf8(value);
}

bool ClsEmail::addHeaderField(const char *name, const char *value, LogBase &log) {
    if (!m_email || !name) return false;
    // The trimmed copy serves the two name comparisons, so blanks around a special name do not let
    // it slip past its own handling.
    StringBuffer n(name);
    n.trimWhitespace();
    // An application-set bounce address is an envelope address: it is refused, not cleaned.
    if (n.equalsIgnoreCase("SVX-Bounce-Address") && hasControlByte(value)) {
        log.logError("invalid email address");
        return false;
    }
    XString v;
    v.setFromUtf8(value);
    m_email->checkCharsetForText(v, log);
    // This field is not stored as plain text: the call has to change how the parts are encoded, so
    // it goes to the e-mail's own method instead of setHeaderFieldEx.
    if (n.equalsIgnoreCase("content-transfer-encoding")) return m_email->setTransferEncodingTree(value, log);
    return m_email->setHeaderFieldEx(name, value, m_prependHeaders, log);
}

void ClsEmail::removeHeaderField(const char *name) {
    if (m_email) m_email->removeHeaderField(name);
}

void ClsEmail::getBounceAddress(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    StringBuffer value;
    // Reads the field directly with a null log, since having no bounce address is normal; out is
    // then simply empty.
    LogNull quiet;
    if (m_email && m_email->getHeaderFieldUtf8("SVX-Bounce-Address", value, quiet)) out.setFromSbUtf8(value);
}

void ClsEmail::getUidl(StringBuffer &out) {
    CritSecExitor lock(this);
    LogNull quiet;
    // out is not cleared here, so without an e-mail it keeps what the caller had in it.
    if (isValidObject() && m_email) m_email->getUidl(out, quiet);
}

void ClsEmail::getSigningHashAlgName(XString &out) {
    CritSecExitor lock(this);
    if (!isValidObject()) return;
    StringBuffer keyword;
    hashAlgIdToKeyword(m_signingHashAlg, keyword);
    out.setFromSbUtf8(keyword);
}

// ---- what the bundle and the POP3 code read ----

bool ClsEmail::addBccRecipient(const char *name, const char *address, LogBase &log) {
    if (!m_email) {
        log.logError("No internal email object");
        return false;
    }
    Email2 *e = checkedEmail(log);
    if (!e) return false;
    // Unlike in AddTo, a name equal to the address is passed on as it is, and the name takes no
    // part in the charset choice.
    StringBuffer n(name), a(address);
    n.trimWhitespace();
    a.trimWhitespace();
    log.logDataSb("name", n);
    log.logDataSb("address", a);
    if (a.isEmpty()) {
        log.logError("No Email Address was provided");
        return false;
    }
    if (e->addRecipient(kRecipientBcc, n.getString(), a.getString(), log)) return true;
    log.logError("invalid email address");
    log.logDataSb("name", n);
    log.logDataSb("address", a);
    return false;
}

void ClsEmail::getSubjectUtf8(StringBuffer &out) {
    out.clear();
    LogNull quiet;
    if (m_email) m_email->getSubjectUtf8(out, quiet);
}

bool ClsEmail::getFromFullUtf8(StringBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    LogNull quiet;
    return m_email && m_email->getFromFullUtf8(out, quiet);
}

bool ClsEmail::getFromName(StringBuffer &out) {
    CritSecExitor lock(this);
    return m_email && m_email->getFromName(out);
}

bool ClsEmail::getFromAddress(StringBuffer &out) {
    CritSecExitor lock(this);
    return m_email && m_email->getFromAddress(out);
}

void ClsEmail::getToFullAddress(int index, StringBuffer &out) {
    LogNull quiet;
    if (m_email) m_email->getRecipientFullAddress(kRecipientTo, index, out, quiet);
}

void ClsEmail::get_LocalDate(SarvikSysTime &out) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "get_LocalDate");
    LogBase &log = getLog();
    if (m_email) {
        m_email->getDate(out);
        if (log.isVerbose()) log.logDataDateTime("rawSysTime", out);
        // Conversion comes before the repair, because the repair fills gaps from the current local
        // time; the other way round, those local values would be shifted once more.
        out.toLocalTime();
        if (log.isVerbose()) log.logDataDateTime("localSysTime", out);
    } else {
        out.setToCurrentLocal();
    }
    repairSysTimeFields(out);
}

uint64_t ClsEmail::getTotalSize() {
    if (!m_email) return 0;
    LogNull quiet;
    StringBuffer size;
    // A size recorded in this header field wins over the estimate: "52000" gives 52000. A field
    // with zero or a negative number gives 0 and does not fall back to the estimate.
    if (m_email->getHeaderFieldUtf8("svx-imap-totalSize", size, quiet)) {
        const int n = size.intValue();
        return n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    return m_email->getMimeSizeEstimate(quiet);
}

// ---- the MIME text and the options ----

bool ClsEmail::assembleMimeSb(StringBuffer &out, const char *excludedPrefix, LogBase &log) {
    CritSecExitor lock(this);
    // No e-mail means an empty text, not a failure; out is left untouched.
    if (!m_email) return true;
    // Encodings are settled first, as they affect both the size estimated next and the text
    // written at the end.
    if (!m_email->fixTransferEncodings(log)) return false;
    // An estimate of 0xF0000000 (4,026,531,840) bytes or more is not reserved at all, which also
    // keeps the cast below lossless where size_t has 32 bits.
    const uint64_t estimate = m_email->getMimeSizeEstimate(log);
    // The estimate only saves regrowth: without the room the text still grows as it is written.
    if (estimate < 0xF0000000u && !out.ensureRoom(static_cast<size_t>(estimate)))
        log.logInfo("Could not reserve room for the whole MIME text.");
    _svIoParams io(nullptr);
    return m_email->assembleMimeBody(out, nullptr, false, excludedPrefix, io, log, 0, false);
}

bool ClsEmail::getAsString(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    StringBuffer mime;
    LogNull quiet;
    if (!assembleMimeSb(mime, nullptr, quiet)) return false;
    StringBuffer charset;
    if (!getCharsetName(charset)) return false;
    // Text that passes as 7-bit reads the same as UTF-8, so it is taken over directly, as is text
    // without a charset name. Otherwise the bytes are in the e-mail's code page and need
    // converting: an ISO-8859-1 é is the single byte 0xE9, which is not valid UTF-8 by itself.
    if (mime.is7bit(k7bitProbe) || charset.isEmpty()) return out.takeSbUtf8(mime);
    DataBuffer bytes;
    if (!bytes.takeSb(mime)) return false;
    return out.setFromCodePageDb(m_email->getEmailCodePage(), bytes, &quiet);
}

void ClsEmail::put_UncommonOptions(XString &options) {
    ClsBase::put_UncommonOptions(options);
    // The flag is reset on each call, so an option string without the keyword switches the option
    // off again.
    setNoFormatFlowed(false);
    if (!StringBuffer(options.getUtf8()).containsNoCase("NO_FORMAT_FLOWED")) return;
    // The flag must be set before the Content-Type field is rebuilt, so that the new field can
    // reflect it.
    setNoFormatFlowed(true);
    LogNull quiet;
    if (m_email && m_email->isValid() && !m_email->rebuildContentTypeField(quiet))
        getLog().logError("Failed to rewrite the Content-Type field.");
}

bool ClsEmail::getCharsetName(StringBuffer &out) {
    // The name comes from the common record, so objects sharing that record report the same
    // charset. Without a record it is empty, which getAsString treats as UTF-8.
    return out.setString(m_common ? m_common->m_charset.getName() : "");
}

} // namespace sarvik
