// The HTTP client behind the certificate code's time-stamp and OCSP posts: a fresh client object
// per request, or an application's own object wrapped for the time-stamp requests of its options.
#pragma once

#include "sdk/pki/cert/pkihttpclient.h"

namespace sarvik {

class ClsHttp;

class HttpPkiClient : public PkiHttpClient {
public:
    // The factory the start-up installs; null when memory runs out.
    static PkiHttpClient *create();
    // A client over the application's object, holding a reference of its own (the application's
    // stays the application's); null when memory runs out.
    static PkiHttpClient *wrap(ClsHttp &http);
    ~HttpPkiClient() override;
    HttpPkiClient(const HttpPkiClient &) = delete;
    HttpPkiClient &operator=(const HttpPkiClient &) = delete;

    void setLogin(XString &login) override;
    void setPassword(XString &password) override;
    bool binaryRequest(const char *verb, XString &url, const DataBuffer &body, const char *contentType, int *status,
                       DataBuffer &reply, SocketParams *sp, LogBase &log) override;
    SystemCertsHolder &getSystemCerts() override;

private:
    explicit HttpPkiClient(ClsHttp *http) : m_http(http), m_setCredentials(false) {}

    ClsHttp *m_http;       // one reference
    bool m_setCredentials; // a login or password was set through this client: cleared with it
};

} // namespace sarvik
