// The HTTP client behind the certificate code's time-stamp and OCSP posts: a fresh client object
// per request, its credentials wiped with it.
#pragma once

#include "sdk/pki/pkihttpclient.h"

namespace sarvik {

class ClsHttp;

class HttpPkiClient : public PkiHttpClient {
public:
    // The factory the start-up installs; null when memory runs out.
    static PkiHttpClient *create();
    ~HttpPkiClient() override;
    HttpPkiClient(const HttpPkiClient &) = delete;
    HttpPkiClient &operator=(const HttpPkiClient &) = delete;

    void setLogin(XString &login) override;
    void setPassword(XString &password) override;
    bool binaryRequest(const char *verb, XString &url, const DataBuffer &body, const char *contentType, int *status,
                       DataBuffer &reply, ProgressMonitor *pm, LogBase &log) override;

private:
    explicit HttpPkiClient(ClsHttp *http) : m_http(http) {}

    ClsHttp *m_http; // one reference
};

} // namespace sarvik
