// TlsSessionInfo: what a TLS client keeps of a finished session so that a later connection to the
// same server can resume it (RFC 5246 §7.4.1.2): the session ID, the master secret and the server's
// certificate chain. The HTTP client keeps these records between connections; the TLS engine reads
// one when a connect offers it and fills one from a finished handshake.
#pragma once

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class TlsCertificates;

class TlsSessionInfo : public SarvikObject {
public:
    TlsSessionInfo();
    ~TlsSessionInfo() override;
    TlsSessionInfo(const TlsSessionInfo &) = delete;
    TlsSessionInfo &operator=(const TlsSessionInfo &) = delete;

    // A session can be offered only with both its ID and its master secret.
    bool isResumable() const { return !m_sessionId.isEmpty() && !m_masterSecret.isEmpty(); }
    // Wipes the secrets and drops the chain.
    void clearSessionInfo();
    // Holds one reference of the chain (null drops it).
    void setServerCerts(TlsCertificates *chain);
    TlsCertificates *getServerCerts() const { return m_serverCerts; }

    // Accept the server's resumption without comparing session IDs (nothing here sets it).
    bool m_skipIdCompare;
    DataBuffer m_sessionId;
    DataBuffer m_masterSecret;

private:
    TlsCertificates *m_serverCerts;
};

} // namespace sarvik
