/*
 * Forwards the public mail calls to an e-mail object and a mail session. Text arguments are
 * converted to XString first, and an implementation method runs only if the conversion worked.
 * Methods returning bool set the last-call flag to false at the start, so every early exit reads
 * as a failure, and pass the final result through storeResult. SendEmail is where the two wrappers
 * meet: the session receives the implementation object behind the e-mail wrapper.
 */
#include "sdk/api/svmail.h"

#include "sdk/api/pevcallbackrouter.h"
#include "sdk/api/svstring.h"
#include "sdk/core/xstring.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"

namespace sarvik {

SvEmail::SvEmail() : SvMultiByteBase(svCreate(ClsEmail::createNewObject)) {}

ClsEmail *SvEmail::impl() const {
    return static_cast<ClsEmail *>(validBase());
}

void SvEmail::put_Body(const char *text) {
    ClsEmail *e = impl();
    if (!e) return;
    XString x;
    // A failed conversion skips the call, so the earlier body stays. As a void setter it gives the
    // caller no sign of this; the From and Subject setters work the same way.
    if (toXString(text, x)) e->Body(x);
}

void SvEmail::put_From(const char *from) {
    ClsEmail *e = impl();
    if (!e) return;
    XString x;
    if (toXString(from, x)) e->put_From(x);
}

void SvEmail::put_Subject(const char *subject) {
    ClsEmail *e = impl();
    if (!e) return;
    XString x;
    if (toXString(subject, x)) e->put_Subject(x);
}

bool SvEmail::AddFileAttachment(const char *path, SvString &contentType) {
    ClsEmail *e = impl();
    if (!e) return false;
    e->setLastCallSucceeded(false);
    // The place for the content type is checked before anything is attached, so a false return
    // from here leaves the e-mail unchanged.
    XString *out = contentType.getXString();
    if (!out) return false;
    XString x;
    if (!toXString(path, x)) return false;
    return storeResult(e, e->AddFileAttachment(x, *out));
}

bool SvEmail::AddDataAttachment(const char *fileName, SvByteData &data, SvString &contentType) {
    ClsEmail *e = impl();
    if (!e) return false;
    e->setLastCallSucceeded(false);
    XString *out = contentType.getXString();
    // Points at the caller's own buffer rather than a copy; it is only read through this pointer.
    const DataBuffer *bytes = data.getDataBuffer();
    if (!out || !bytes) return false;
    XString x;
    if (!toXString(fileName, x)) return false;
    return storeResult(e, e->AddDataAttachment(x, *bytes, *out));
}

bool SvEmail::AddHtmlAlternativeBody(const char *html) {
    ClsEmail *e = impl();
    if (!e) return false;
    e->setLastCallSucceeded(false);
    XString x;
    if (!toXString(html, x)) return false;
    return storeResult(e, e->AddHtmlAlternativeBody(x));
}

bool SvEmail::AddTo(const char *name, const char *address) {
    ClsEmail *e = impl();
    if (!e) return false;
    e->setLastCallSucceeded(false);
    XString xName, xAddress;
    // AddTo is reached only with both texts converted, so a recipient is not added with half of
    // its data.
    if (!toXString(name, xName) || !toXString(address, xAddress)) return false;
    return storeResult(e, e->AddTo(xName, xAddress));
}

SvMailMan::SvMailMan() : SvClassWithCallbacks(svCreate(ClsMailMan::createNewObject)) {}

ClsMailMan *SvMailMan::impl() const {
    return static_cast<ClsMailMan *>(validBase());
}

void SvMailMan::put_SmtpHost(const char *host) {
    ClsMailMan *m = impl();
    if (!m) return;
    XString x;
    if (toXString(host, x)) m->put_SmtpHost(x);
}

void SvMailMan::put_SmtpUsername(const char *user) {
    ClsMailMan *m = impl();
    if (!m) return;
    XString x;
    if (toXString(user, x)) m->put_SmtpUsername(x);
}

void SvMailMan::put_SmtpPassword(const char *password) {
    ClsMailMan *m = impl();
    if (!m) return;
    XString x;
    // Must come before the conversion, so that the string is already marked secure when the
    // password is written into it.
    x.setSecure(true);
    if (toXString(password, x)) m->put_SmtpPassword(x);
}

void SvMailMan::put_SmtpPort(int port) {
    // Tests only for null and casts m_impl directly instead of going through impl().
    if (m_impl) static_cast<ClsMailMan *>(m_impl)->put_SmtpPort(port);
}

void SvMailMan::put_SmtpSsl(bool on) {
    if (m_impl) static_cast<ClsMailMan *>(m_impl)->put_SmtpSsl(on);
}

void SvMailMan::put_RequireSslCertVerify(bool on) {
    ClsMailMan *m = impl();
    if (!m) return;
    CritSecExitor lock(m);
    m->m_requireSslCertVerify = on;
}

void SvMailMan::put_SslAllowedCiphers(const char *ciphers) {
    ClsMailMan *m = impl();
    if (!m) return;
    XString x;
    if (!toXString(ciphers, x)) return;
    // Taken after the conversion, so the lock covers just the assignment to the session's field.
    CritSecExitor lock(m);
    m->m_allowedCiphers.copyFromX(x);
}

bool SvMailMan::SendEmail(SvEmail &email) {
    ClsMailMan *m = impl();
    if (!m) return false;
    m->setLastCallSucceeded(false);
    PevCallbackRouter router(m_callbackHolder, m_callbackKind);
    // Yields the implementation object behind the wrapper; without one the method ends before the
    // session is asked to send anything.
    ClsBase *e = getImpl(&email);
    if (!e) return false;
    // Keeps its hold on the e-mail object until sendEmailOrQueue has returned.
    _clsBaseHolder hold;
    hold.setObject(e);
    return storeResult(m, m->sendEmailOrQueue(static_cast<ClsEmail *>(e), m_callbackHolder ? &router : nullptr));
}

bool SvMailMan::CloseSmtpConnection() {
    ClsMailMan *m = impl();
    if (!m) return false;
    m->setLastCallSucceeded(false);
    PevCallbackRouter router(m_callbackHolder, m_callbackKind);
    // Closing can raise events too, so it gets a router on the same terms as sending: null when no
    // callback holder is set.
    return storeResult(m, m->closeSmtpConnectionEntry(m_callbackHolder ? &router : nullptr));
}

// Leaves the last-call flag alone, so asking for the word does not disturb the success state of
// the SMTP call it describes.
const char *SvMailMan::smtpStatusWord() {
    ClsMailMan *m = impl();
    // A slot is taken from the ring only for a valid session, so a failed call does not use up one
    // that holds an earlier text.
    SvString *slot = m ? m_ring.next() : nullptr;
    if (!slot || !slot->getXString()) return nullptr;
    m->get_SmtpStatusWord(*slot->getXString());
    return resultText(slot);
}

} // namespace sarvik
