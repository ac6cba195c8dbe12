/*
 * Manages the lifetime of a saved session's secrets and its counted server chain.
 */
#include "sdk/tls/tlssessioninfo.h"

#include "sdk/tls/tlscertmsgs.h"

namespace sarvik {

TlsSessionInfo::TlsSessionInfo() : m_skipIdCompare(false), m_serverCerts(nullptr) {
    m_sessionId.setSecure(true);
    m_masterSecret.setSecure(true);
}

TlsSessionInfo::~TlsSessionInfo() {
    clearSessionInfo();
}

void TlsSessionInfo::clearSessionInfo() {
    m_sessionId.secureClear();
    m_masterSecret.secureClear();
    setServerCerts(nullptr);
}

void TlsSessionInfo::setServerCerts(TlsCertificates *chain) {
    // Taking the new reference first keeps the chain alive when the one already held is passed
    // again.
    if (chain) chain->incRefCount();
    if (m_serverCerts) m_serverCerts->decRefCount();
    m_serverCerts = chain;
}

} // namespace sarvik
