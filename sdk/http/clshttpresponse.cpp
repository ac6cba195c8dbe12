/*
 * Hands out the parts of one response, its result, body and domain, as copies made under the
 * object's lock. Texts are rebuilt on each call, so the stored bytes stay as received.
 */
#include "sdk/http/clshttpresponse.h"

#include <new>

#include "sdk/core/log.h"
#include "sdk/http/urlobject.h"

namespace sarvik {

ClsHttpResponse *ClsHttpResponse::createNewObject() {
    return new (std::nothrow) ClsHttpResponse();
}

void ClsHttpResponse::setDomainFromUrl(const char *url, LogBase &log) {
    UrlObject u;
    // Parsed into a local before locking, so a bad URL changes nothing.
    if (!u.urlObject_loadUrl(url, log)) return;
    CritSecExitor lock(this);
    m_domain.setFromSbUtf8(u.m_host);
}

void ClsHttpResponse::setDomain(const char *domain) {
    CritSecExitor lock(this);
    m_domain.setFromUtf8(domain);
}

void ClsHttpResponse::get_Domain(XString &out) {
    CritSecExitor lock(this);
    out.copyFromX(m_domain);
}

int ClsHttpResponse::get_StatusCode() {
    CritSecExitor lock(this);
    return m_result.getStatusCode();
}

bool ClsHttpResponse::copyBodyTo(DataBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    return out.appendDb(m_body);
}

void ClsHttpResponse::getHeaderField(const char *name, StringBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    // Drops whatever a failed lookup may have left in out.
    if (!m_result.responseHeader().getHeaderField(name, out)) out.clear();
}

bool ClsHttpResponse::Header(XString &out) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "Header");
    out.clear();
    StringBuffer text;
    if (!m_result.responseHeader().getHeaderText(text, 65001, getLog())) return false;
    text.toCRLF();
    if (!text.endsWith("\r\n") && !text.append("\r\n")) return false;
    return out.setFromSbUtf8(text);
}

bool ClsHttpResponse::BodyStr(XString &out) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "BodyStr");
    out.clear();
    return getBodyStr(out, getLog());
}

bool ClsHttpResponse::getBodyStr(XString &out, LogBase &log) {
    // BodyStr already holds this lock when it calls here, so the lock has to be re-entrant. This
    // method appends; BodyStr clears out first.
    CritSecExitor lock(this);
    DataBuffer copy;
    if (!copy.appendDb(m_body)) return false;
    XString text;
    (void)convertResponseBodyToUtf8(copy, m_result, text, log); // always gives the text
    const char *p = text.getUtf8();
    // Skips a UTF-8 byte order mark. The tests stop at the first mismatch, so a shorter text is
    // not read past its terminator.
    if (static_cast<uint8_t>(p[0]) == 0xEF && static_cast<uint8_t>(p[1]) == 0xBB && static_cast<uint8_t>(p[2]) == 0xBF)
        p += 3;
    return out.appendUtf8(p);
}

} // namespace sarvik
