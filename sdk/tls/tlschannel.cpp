#include "sdk/tls/tlschannel.h"

#include <cstring>
#include <new>

#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/tls/tlscertmsgs.h"

// Every connection object takes its channel from the installed factory. Nothing calls into this
// file, so the build names sarvikTlsChannelLinked on every link line that uses the library (an
// undefined-symbol option on the sarvik target); that keeps the linker from dropping it.
extern "C" {
int sarvikTlsChannelLinked = 1;
}

namespace sarvik {

namespace {

SChannelSarvik *newTlsChannel() {
    return new (std::nothrow) TlsChannel();
}

const bool g_factoryInstalled = (SChannelSarvik::setFactory(newTlsChannel), true);

void fireHandshake(SocketParams &sp, const char *value) {
    if (ProgressMonitor *pm = sp.getProgressMonitor()) pm->progressInfo("SslHandshake", value);
}

} // namespace

TlsChannel::TlsChannel() : m_serverCertVerified(false) {
    (void)g_factoryInstalled;
}

TlsChannel::~TlsChannel() {
    LogNull quiet;
    m_endpoint.terminateEndpoint(300, nullptr, quiet, false);
}

void TlsChannel::setTls13Enabled(bool on) {
    m_engine.m_tls13Enabled = on;
    m_engine.m_tls13DisabledForGood = !on;
    if (on) m_engine.setFallbackRetry(false);
}

void TlsChannel::startOver(LogBase &log) {
    m_serverCertVerified = false;
    m_endpoint.terminateEndpoint(300, nullptr, log, false);
    m_engine.resetEngine(true, log);
}

bool TlsChannel::checkAfterHandshake(_clsTls &settings, int which, SocketParams &sp, LogBase &log) {
    if (!checkServerCert(settings.m_requireSslCertVerify, settings, sp, log)) {
        StringBuffer line;
        (void)(line.append("Server certificate verification failed. (") && line.appendInt(which) &&
               line.appendChar(')'));
        log.logError(line.getString());
        return false;
    }
    if (!checkServerCertRequirement(settings, sp, log)) {
        StringBuffer line;
        (void)(line.append("Server certificate did not have the user-specified requirement. (") &&
               line.appendInt(which) && line.appendChar(')'));
        log.logError(line.getString());
        return false;
    }
    return true;
}

bool TlsChannel::connectImplicitSsl(const StringBuffer &host, int port, _clsTls &settings, uint32_t idleTimeoutMs,
                                    SocketParams &sp, LogBase &log) {
    if (!isAlive()) return false;
    LogContextExitor ctx(log, "connectImplicitSsl");
    startOver(log);
    sp.clearResults();
    SarvikSocket *s = m_endpoint.acquireSocket();
    const bool connected = s && s->connectSocket(host, port, settings, sp, log);
    if (s) m_endpoint.releaseUse();
    if (!connected) {
        if (log.isVerbose()) log.logError("pmConnect failed.");
        return false;
    }
    fireHandshake(sp, "Starting");
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, idleTimeoutMs, sp, log)) {
        log.logError("Client handshake failed. (3)");
        return false;
    }
    fireHandshake(sp, "Finished");
    if (!checkAfterHandshake(settings, 3, sp, log)) return false;
    if (log.isVerbose()) log.logInfo("SSL/TLS Channel Established.");
    return true;
}

bool TlsChannel::convertToTls(const StringBuffer &host, _clsTls &settings, SarvikSocket &connected,
                              uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    if (!isAlive()) return false;
    LogContextExitor ctx(log, "convertToTls");
    sp.clearResults();
    startOver(log);
    SarvikSocket *s = m_endpoint.acquireSocket();
    if (s == nullptr) {
        log.logError("No socket connection.");
        return false;
    }
    s->takeOver(connected);
    m_endpoint.releaseUse();
    fireHandshake(sp, "Starting");
    m_engine.applyTls13Options(log);
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, idleTimeoutMs, sp, log)) {
        log.logError("Client handshake failed. (1)");
        log.logDataBool("connectionClosed", sp.m_connectionClosed);
        return false;
    }
    fireHandshake(sp, "Finished");
    if (m_engine.wasSessionReused()) {
        // The resumed session was checked when it was first made.
        if (log.diag(LogDiag::TlsHandshake))
            log.logInfo("No server certificate to check because this session was re-used.");
    } else if (!checkAfterHandshake(settings, 1, sp, log)) {
        return false;
    }
    if (log.isVerbose()) log.logInfo("Secure Channel Established.");
    return true;
}

bool TlsChannel::connectTlsThroughSsh(const StringBuffer &host, _clsTls &settings, Socket2 *tunnel,
                                      uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    if (!isAlive()) return false;
    LogContextExitor ctx(log, "connectTlsThroughSsh");
    sp.clearResults();
    startOver(log);
    m_endpoint.setTunnelSocket(tunnel);
    fireHandshake(sp, "Starting");
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, idleTimeoutMs, sp, log)) {
        log.logError("Client handshake failed. (2)");
        return false;
    }
    if (!isAlive()) return false;
    fireHandshake(sp, "Finished");
    if (!checkAfterHandshake(settings, 2, sp, log)) return false;
    log.logInfo("Secure Channel through SSH Established.");
    return true;
}

bool TlsChannel::sendBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, uint32_t *sentCount, LogBase &log,
                           SocketParams &sp) {
    if (sentCount) *sentCount = 0;
    if (data == nullptr || length == 0) return true;
    if (!m_engine.sendApplicationData(data, length, m_endpoint, timeoutMs, sp, log)) return false;
    if (sentCount) *sentCount = length;
    return true;
}

bool TlsChannel::scReceiveBytes(DataBuffer &out, uint32_t idleTimeoutMs, bool stopAfterRenegotiation,
                                bool *renegotiated, SocketParams &sp, LogBase &log, bool *closeNotifyReceived) {
    LogContextExitor ctx(log, "scReceiveBytes", log.diag(LogDiag::TlsHandshake));
    bool reneg = false;
    const bool ok =
        m_engine.receiveApplicationData(m_endpoint, out, idleTimeoutMs, stopAfterRenegotiation, reneg, sp, log);
    if (renegotiated) *renegotiated = reneg;
    if (closeNotifyReceived) *closeNotifyReceived = m_engine.m_closeNotifyReceived;
    return ok;
}

bool TlsChannel::shutdownChannel(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log,
                                 ProgressMonitor *pm) {
    LogContextExitor ctx(log, "shutdownChannel");
    if (m_endpoint.isInvalidSocket()) return true;
    SocketParams sp(pm);
    bool result = true;
    if (sendCloseNotify) {
        const bool verbose = log.isVerbose();
        if (verbose) log.logInfo("sending close notify...");
        if (!m_engine.sendCloseNotify(m_endpoint, maxWaitMs, sp, log))
            log.logError("Failed to send SSL/TLS close notify.");
        if (forceClose) m_endpoint.sendFinOnly(log);
        if (verbose || log.diag(LogDiag::TlsHandshake)) {
            LogContextExitor readCtx(log, "readTlsCloseNotify");
            log.logInfo("reading TLS close notify...");
            result = m_engine.readCloseNotify(m_endpoint, maxWaitMs, sp, log);
        } else {
            LogNull quiet;
            result = m_engine.readCloseNotify(m_endpoint, maxWaitMs, sp, quiet);
        }
        if (!result && verbose) log.logInfo("Did not receive SSL/TLS close notify (this is common and not an error).");
    }
    if (forceClose) {
        if (log.isVerbose()) log.logInfo("(bForceClose) socket shutdown..");
        m_endpoint.terminateEndpoint(300, pm, log, false);
        m_engine.resetEngine(true, log);
    }
    return result;
}

void TlsChannel::closeAbortive(LogBase &log, bool abortive) {
    m_endpoint.terminateEndpoint(300, nullptr, log, abortive);
    m_engine.resetEngine(true, log);
}

RefCountedObject *TlsChannel::getRemoteServerCerts(LogBase &) {
    return m_engine.serverCertificates();
}

// ---------------------------------------------------------------------------------------------
// The server's certificate

bool TlsChannel::checkServerCert(bool requireVerify, _clsTls &, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "checkServerCert");
    if (!requireVerify) {
        if (log.isVerbose()) {
            log.logInfo("Not verifying server certificate...");
            log.logInfo("Set the RequireSslCertVerify property to enable verification.");
        }
        return true;
    }
    if (m_engine.numServerCerts() == 0) {
        log.logError("No server certificate is available.");
        sp.m_connectFailReason = 104;
        m_endpoint.terminateEndpoint(300, sp.getProgressMonitor(), log, false);
        return false;
    }
    m_serverCertVerified = false;
    log.logError("Server certificates cannot be verified without the certificate layer.");
    log.logError("SSL server certificate verification failed.");
    sp.m_connectFailReason = 106;
    return false;
}

bool TlsChannel::checkServerCertRequirement(_clsTls &settings, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "checkServerCertRequirement");
    if (m_engine.numServerCerts() == 0) {
        sp.m_connectFailReason = 104;
        log.logError("No server cert.");
        return false;
    }
    if (settings.m_requiredCertPropName.isEmpty() || settings.m_requiredCertPropValue.isEmpty()) return true;
    log.logDataSb("reqName", settings.m_requiredCertPropName);
    log.logDataSb("reqValue", settings.m_requiredCertPropValue);
    log.logError("Server certificate requirements cannot be checked without the certificate layer.");
    sp.m_connectFailReason = 108;
    return false;
}

namespace {

// '*' matches any run (empty included); every other character matches itself.
bool wildcardMatch(const char *p, const char *t) {
    const char *star = nullptr, *resume = nullptr;
    while (*t) {
        if (*p == '*') {
            star = p++;
            resume = t;
        } else if (*p == *t) {
            ++p;
            ++t;
        } else if (star) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    return *p == 0;
}

} // namespace

bool TlsChannel::matchRequirementValue(const char *pattern, const char *text) {
    if (pattern == nullptr || text == nullptr) return false;
    if (wildcardMatch(pattern, text)) return true;
    return std::strncmp(pattern, "*.", 2) == 0 && std::strcmp(pattern + 2, text) == 0;
}

} // namespace sarvik
