// Session resumption on the client (RFC 5246 §7.3, §7.4.1.2): the session a finished handshake
// leaves for a later connection, the session a ClientHello offers, the server's acceptance of
// it, and the forgetting of the session when the server asks for a renegotiation. TLS 1.3
// sessions are never resumed here.

#include "sdk/tls/tlsprotocol.h"

#include "sdk/core/log.h"
#include "sdk/net/socketparams.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlssessioninfo.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

void TlsProtocol::setServerCerts(TlsCertificates *chain) {
    if (chain) chain->incRefCount();
    if (m_serverCerts) m_serverCerts->decRefCount();
    m_serverCerts = chain;
}

void TlsProtocol::dropServerSession() {
    setServerCerts(nullptr);
    m_sessionId.clear();
}

bool TlsProtocol::getSessionInfo(TlsSessionInfo &out) const {
    out.clearSessionInfo();
    const bool resumable =
        !negotiatedTls13() && m_masterSecretReady && m_masterSecret.getSize() == 48 && !m_sessionId.isEmpty();
    if (!resumable) return false;
    if (!out.m_sessionId.appendDb(m_sessionId) || !out.m_masterSecret.appendDb(m_masterSecret)) {
        out.clearSessionInfo();
        return false;
    }
    out.setServerCerts(m_serverCerts);
    return true;
}

bool TlsProtocol::offerSessionForReuse(SocketParams &sp, DataBuffer &sessionId, LogBase &log) {
    sessionId.clear();
    if (!sp.m_reuseSession || sp.m_sessionToReuse == nullptr || log.hasUncommonOption("TlsNoReuseSession")) return true;
    const TlsSessionInfo &session = *sp.m_sessionToReuse;
    if (!session.isResumable()) {
        sp.m_reuseSession = false;
        return true;
    }
    if (log.isVerbose()) {
        log.logInfo("Attempting to re-use SSL/TLS session.");
        log.logDataDb("sessionId", session.m_sessionId);
    }
    return sessionId.appendDb(session.m_sessionId);
}

bool TlsProtocol::resumeOfferedSession(const TlsHandshakeState &hs, SocketParams &sp, LogBase &log) {
    const TlsServerHello *hello = hs.serverHello;
    // Without room for the ID the session is only not offered again.
    m_sessionId.clear();
    if (hello) (void)m_sessionId.appendDb(hello->sessionId);
    m_sessionReused = false;
    // TLS 1.3 replaces session IDs with tickets, which this client does not use.
    if (negotiatedTls13()) sp.m_reuseSession = false;
    TlsSessionInfo *session = sp.m_sessionToReuse;
    log.logDataBool("reuseSession_ifPossible", sp.m_reuseSession);
    log.logDataBool("haveSessionInfo", session != nullptr);
    if (!sp.m_reuseSession || session == nullptr || hello == nullptr) return true;
    if (!session->isResumable()) {
        if (log.isVerbose()) log.logInfo("Server will NOT allow for re-using the session.");
        return true;
    }
    if (log.diag(LogDiag::TlsHandshake)) {
        log.logDataDb("serverHelloSessionId", hello->sessionId);
        log.logDataDb("thisSessionId", session->m_sessionId);
    }
    if (!session->m_skipIdCompare && !hello->sessionId.equals(session->m_sessionId)) {
        log.logInfo("Session ID from server hello does not match, won't reuse TLS session...");
        return true;
    }
    if (log.isVerbose()) log.logInfo("Reusing SSL/TLS session...");
    if (!restoreMasterSecret(session->m_masterSecret)) {
        log.logError("The saved session has no usable master secret.");
        return false;
    }
    setServerCerts(session->getServerCerts());
    m_sessionReused = true;
    return true;
}

void TlsProtocol::beginRenegotiation(SocketParams &sp, LogBase &log) {
    // A renegotiation is a full handshake under TLS 1.2 rules: no TLS 1.3 and no resumption.
    m_tls13Enabled = false;
    m_tls13DisabledForGood = true;
    log.logInfo("Not re-using the session for re-negotiation...");
    sp.m_reuseSession = false;
    if (sp.m_sessionToReuse) sp.m_sessionToReuse->clearSessionInfo();
}

} // namespace sarvik
