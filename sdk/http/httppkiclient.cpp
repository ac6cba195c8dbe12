/*
 * Adapts a ClsHttp object to the PkiHttpClient interface by forwarding each call to it. The
 * adapter keeps one counted reference from construction to destruction, so a fresh object and an
 * application's own take the same path. Credentials set through the adapter stay on the object for
 * later requests until the adapter is destroyed.
 */
#include "sdk/http/httppkiclient.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

PkiHttpClient *HttpPkiClient::create() {
    ClsHttp *http = ClsHttp::createNewObject();
    if (!http) return nullptr;
    HttpPkiClient *client = new (std::nothrow) HttpPkiClient(http);
    // The reference from createNewObject passes to the client, so without a client it is given
    // back here.
    if (!client) http->decRefCount();
    return client;
}

PkiHttpClient *HttpPkiClient::wrap(ClsHttp &http) {
    http.incRefCount();
    HttpPkiClient *client = new (std::nothrow) HttpPkiClient(&http);
    if (!client) http.decRefCount();
    return client;
}

HttpPkiClient::~HttpPkiClient() {
    // Credentials this client never set are the application's, and stay.
    if (m_setCredentials) {
        XString empty;
        m_http->setLogin(empty);
        m_http->setPassword(empty);
    }
    m_http->decRefCount();
}

void HttpPkiClient::setLogin(XString &login) {
    m_setCredentials = true;
    m_http->setLogin(login);
}

void HttpPkiClient::setPassword(XString &password) {
    m_setCredentials = true;
    m_http->setPassword(password);
}

bool HttpPkiClient::binaryRequest(const char *verb, XString &url, const DataBuffer &body, const char *contentType,
                                  int *status, DataBuffer &reply, SocketParams *sp, LogBase &log) {
    // The lock spans the whole request, because the size cap below changes a setting of the shared
    // object.
    CritSecExitor lock(m_http);
    // The bound holds for this request only; an application's own setting is put back.
    ResponseSizeCap cap(m_http->m_control, kMaxReplySize);
    HttpResult result;
    const bool ok = m_http->binaryRequest(verb, url, nullptr, body, contentType, false, false, result, reply,
                                          sp ? sp->getProgressMonitor() : nullptr, log);
    *status = result.getStatusCode();
    return ok;
}

SystemCertsHolder &HttpPkiClient::getSystemCerts() {
    return *m_http;
}

} // namespace sarvik
