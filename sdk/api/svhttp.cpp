/*
 * Implements thin public wrappers for HTTP requests, byte blocks and wide-text building on top of
 * internal objects that the constructors create through svCreate. A call first fetches its
 * implementation object and gives up if there is no valid one. Calls that report success mark the
 * object as failed, convert their arguments, forward the work and then record the real outcome.
 * The HTTP property setters instead write fields of the ClsHttp object directly, under that
 * object's lock.
 */
#include "sdk/api/svhttp.h"

#include "sdk/api/pevcallbackrouter.h"
#include "sdk/api/svstring.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsglobal.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/xstring.h"
#include "sdk/http/clshttp.h"

namespace sarvik {

SvBinData::SvBinData() : SvMultiByteBase(svCreate(ClsBinData::createNewObject)) {}

bool SvBinData::GetBinary(SvByteData &out) {
    ClsBinData *bd = static_cast<ClsBinData *>(validBase());
    if (!bd) return false;
    // Cleared before the buffer test, so the early return below leaves the object reporting
    // failure rather than the result of an older call.
    bd->setLastCallSucceeded(false);
    DataBuffer *db = out.getDataBuffer();
    if (!db) return false;
    return storeResult(bd, bd->GetBinary(*db));
}

SvHttp::SvHttp() : SvClassWithCallbacks(svCreate(ClsHttp::createNewObject)) {}

ClsHttp *SvHttp::impl() const {
    return static_cast<ClsHttp *>(validBase());
}

bool SvHttp::QuickGetBd(const char *url, SvBinData &bd) {
    ClsHttp *http = impl();
    if (!http) return false;
    http->setLastCallSucceeded(false);
    // Lives on the stack for this one request. Its address is passed only when a callback holder
    // is set; otherwise the client gets null.
    PevCallbackRouter router(m_callbackHolder, m_callbackKind);
    XString x;
    if (!toXString(url, x)) return false;
    ClsBase *target = getImpl(&bd);
    if (!target) return false;
    // Declared at method scope so that the hold on the target lasts until the request has
    // returned.
    _clsBaseHolder hold;
    hold.setObject(target);
    return storeResult(http,
                       http->QuickGetBd(x, *static_cast<ClsBinData *>(target), m_callbackHolder ? &router : nullptr));
}

void SvHttp::put_RequireSslCertVerify(bool on) {
    ClsHttp *http = impl();
    if (!http) return;
    CritSecExitor lock(http);
    http->m_requireSslCertVerify = on;
}

void SvHttp::put_SslAllowedCiphers(const char *ciphers) {
    ClsHttp *http = impl();
    if (!http) return;
    XString x;
    if (!toXString(ciphers, x)) return;
    CritSecExitor lock(http);
    http->m_allowedCiphers.copyFromX(x);
}

void SvHttp::put_MaxUrlLen(int n) {
    ClsHttp *http = impl();
    if (!http) return;
    CritSecExitor lock(http);
    // Stored exactly as given, with no clamping of zero or negative values, unlike the two limits
    // below.
    http->m_control.m_maxUrlLen = n;
}

void SvHttp::put_MaxResponseSize(int64_t n) {
    ClsHttp *http = impl();
    if (!http) return;
    CritSecExitor lock(http);
    http->m_control.m_maxResponseSize = n > 0 ? n : 0;
}

void SvHttp::put_HeartbeatMs(int ms) {
    ClsHttp *http = impl();
    if (!http) return;
    CritSecExitor lock(http);
    // The sign test comes before the cast because a negative value would turn into a huge unsigned
    // interval; -5 is stored as 0.
    http->m_heartbeatMs = ms > 0 ? static_cast<uint32_t>(ms) : 0;
}

void SvHttp::put_RefuseHttpsToHttpRedirect(bool on) {
    ClsHttp *http = impl();
    if (!http) return;
    CritSecExitor lock(http);
    http->m_control.m_refuseHttpsToHttpRedirect = on;
}

SvStringBuilderW::SvStringBuilderW() : SvWideCharBase(svCreate(ClsStringBuilder::createNewObject)) {}

ClsStringBuilder *SvStringBuilderW::impl() const {
    return m_impl && m_impl->isValidObject() ? static_cast<ClsStringBuilder *>(m_impl) : nullptr;
}

bool SvStringBuilderW::Append(const char16_t *text) {
    ClsStringBuilder *sb = impl();
    if (!sb) return false;
    sb->setLastCallSucceeded(false);
    XString x;
    // A null pointer is treated as empty text, so it is not an error.
    if (!x.setFromWideStr(text ? text : u"")) return false;
    const bool ok = sb->Append(x);
    sb->setLastCallSucceeded(ok);
    return ok;
}

bool SvStringBuilderW::Encode(const char16_t *encoding, const char16_t *charset) {
    ClsStringBuilder *sb = impl();
    if (!sb) return false;
    sb->setLastCallSucceeded(false);
    XString xEncoding, xCharset;
    // Both names are converted before Encode runs, so a failed conversion leaves the content as it
    // was.
    if (!xEncoding.setFromWideStr(encoding ? encoding : u"") || !xCharset.setFromWideStr(charset ? charset : u""))
        return false;
    const bool ok = sb->Encode(xEncoding, xCharset);
    sb->setLastCallSucceeded(ok);
    return ok;
}

const char16_t *SvStringBuilderW::getAsString() {
    ClsStringBuilder *sb = impl();
    if (!sb) return nullptr;
    sb->setLastCallSucceeded(false);
    // The text is written into a ring slot and the returned pointer refers to that slot, not to
    // the builder's own storage.
    SvString *slot = m_ring.next();
    if (!slot || !slot->getXString()) return nullptr;
    XString &text = *slot->getXString();
    const bool ok = sb->getAsString(text);
    // A UTF-16 form that could not be made is a failure, not an empty text.
    const char16_t *wide = ok ? text.getUtf16() : nullptr;
    // An empty wide result counts only if the text itself is empty: "ab" with an empty UTF-16 form
    // gives null, an empty builder gives a pointer to an empty string.
    const bool made = wide && (*wide || text.isEmpty());
    sb->setLastCallSucceeded(made);
    return made ? wide : nullptr;
}

SvGlobal::SvGlobal() : SvMultiByteBase(svCreate(ClsGlobal::createNewObject)) {}

} // namespace sarvik
