/*
 * Passes each call on a request object to the inner request while holding the object's lock, so
 * that two threads cannot change it at once. The answers are those of the inner request, except
 * that addParam turns down a null name itself.
 */
#include "sdk/http/clshttprequest.h"

#include <new>

namespace sarvik {

ClsHttpRequest *ClsHttpRequest::createNewObject() {
    // A failed allocation gives null here instead of an exception.
    return new (std::nothrow) ClsHttpRequest();
}

bool ClsHttpRequest::setFromUrl(const char *url, bool keepQuery, bool clearParams, LogBase &log) {
    CritSecExitor lock(this);
    return m_request.setFromUrl(url, keepQuery, clearParams, log);
}

bool ClsHttpRequest::addParam(const char *name, const char *value, LogBase &) {
    CritSecExitor lock(this);
    // The && keeps a null name from reaching the inner request.
    return name && m_request.addParam(name, value);
}

bool ClsHttpRequest::addFileItem(const char *name, const char *filePath, const char *contentType, LogBase &log) {
    CritSecExitor lock(this);
    return m_request.addFileItem(name, filePath, contentType, log);
}

bool ClsHttpRequest::addItemHeader(const char *itemName, const char *fieldName, const char *value, LogBase &log) {
    CritSecExitor lock(this);
    return m_request.addItemHeader(itemName, fieldName, value, log);
}

bool ClsHttpRequest::setBodyFileRange(const char *filePath, int64_t offset, int64_t length, LogBase &log) {
    CritSecExitor lock(this);
    return m_request.setBodyFileRange(filePath, offset, length, log);
}

void ClsHttpRequest::logRequest(LogBase &log) {
    CritSecExitor lock(this);
    m_request.httpRequest(log);
}

} // namespace sarvik
