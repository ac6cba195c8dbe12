// ClsHttpRequest: a request an application prepares (a URL, parameters) and hands to a client
// method, which works on the request object inside it.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/http/httprequest.h"

namespace sarvik {

class ClsHttpRequest : public ClsBase {
public:
    static constexpr int kClassId = 0;

    static ClsHttpRequest *createNewObject(); // verb "GET", path "/"; null when memory runs out
    ~ClsHttpRequest() override = default;

    bool setFromUrl(const char *url, bool keepQuery, bool clearParams, LogBase &log);
    bool addParam(const char *name, const char *value, LogBase &log);
    bool addFileItem(const char *name, const char *filePath, const char *contentType, LogBase &log);
    bool addItemHeader(const char *itemName, const char *fieldName, const char *value, LogBase &log);
    bool setBodyFileRange(const char *filePath, int64_t offset, int64_t length, LogBase &log);
    void logRequest(LogBase &log);

    // For the client method that sends it; the caller holds the lock.
    _svHttpRequest &request() { return m_request; }

private:
    ClsHttpRequest() = default;

    _svHttpRequest m_request;
};

} // namespace sarvik
