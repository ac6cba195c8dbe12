// ClsHttpResponse: what a client method returns for one request: the result (status, response
// header, request head as sent, redirect marks), the body as received (un-gzipped), and the host
// the request went to.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/http/httpresult.h"

namespace sarvik {

class ClsHttpResponse : public ClsBase {
public:
    static constexpr int kClassId = 10;

    static ClsHttpResponse *createNewObject(); // one reference for the caller; null when memory runs out
    ~ClsHttpResponse() override = default;

    // For the one client method that fills them; not locked.
    HttpResult &getResult() { return m_result; }
    DataBuffer &getBody() { return m_body; }

    // The URL's host becomes the domain; an invalid URL leaves it as it was.
    void setDomainFromUrl(const char *url, LogBase &log);
    void setDomain(const char *domain);
    void get_Domain(XString &out);
    int get_StatusCode();
    bool copyBodyTo(DataBuffer &out);
    // The first field of that name (ignoring case) in UTF-8; empty when there is none.
    void getHeaderField(const char *name, StringBuffer &out);
    // The response fields as CRLF-terminated "name: value" lines.
    bool Header(XString &out);
    // The body as UTF-8 text by its content type and charset; the body keeps its bytes.
    bool BodyStr(XString &out);
    bool getBodyStr(XString &out, LogBase &log);

private:
    ClsHttpResponse() = default;

    HttpResult m_result;
    DataBuffer m_body;
    XString m_domain;
};

} // namespace sarvik
