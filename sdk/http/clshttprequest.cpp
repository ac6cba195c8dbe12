#include "sdk/http/clshttprequest.h"

#include <new>

namespace sarvik {

ClsHttpRequest *ClsHttpRequest::createNewObject() {
    return new (std::nothrow) ClsHttpRequest();
}

bool ClsHttpRequest::setFromUrl(const char *url, bool keepQuery, bool clearParams, LogBase &log) {
    CritSecExitor lock(this);
    return m_request.setFromUrl(url, keepQuery, clearParams, log);
}

bool ClsHttpRequest::addParam(const char *name, const char *value, LogBase &) {
    CritSecExitor lock(this);
    return name && m_request.addParam(name, value);
}

void ClsHttpRequest::logRequest(LogBase &log) {
    CritSecExitor lock(this);
    m_request.httpRequest(log);
}

} // namespace sarvik
