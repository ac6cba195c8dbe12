/*
 * Stores a text and gives it back through an encrypted member. Both calls pass the same m_key
 * under the lock, so secret and key stay matched.
 */
#include "sdk/core/clssecurestring.h"

#include <new>

#include "sdk/core/xstring.h"

namespace sarvik {

ClsSecureString::ClsSecureString() {
    // Marked before the first setString call can use the buffer.
    m_key.setSecure(true);
}

ClsSecureString *ClsSecureString::createNewObject() {
    return new (std::nothrow) ClsSecureString();
}

bool ClsSecureString::setStringValue(const char *utf8, LogBase &log) {
    CritSecExitor lock(this);
    return m_secret.setString(m_key, utf8, log);
}

bool ClsSecureString::getStringValue(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    return m_secret.getString(m_key, out, log);
}

} // namespace sarvik
