/*
 * Provides a TLS channel that has no engine of its own: connecting, receiving and sending data
 * fail with a logged error. Socket options, tunnel queries and closing still work, by way of
 * m_endpoint. Code that needs a channel calls createNewObject, which prefers the factory installed
 * through setFactory and otherwise builds this class.
 */
#include "sdk/net/schannel.h"

#include <atomic>
#include <new>

#include "sdk/core/log.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace sarvik {

namespace {

std::atomic<SChannelSarvik::Factory> g_tlsChannelFactory{nullptr};

// Runs an operation on the socket under the endpoint, with its use count held.
template <class Fn> void withSocket(TlsEndpoint &ep, LogBase *log, Fn fn) {
    // A null result means there is nothing to release; otherwise releaseUse must follow fn to
    // balance the acquire.
    SarvikSocket *s = ep.acquireSocket();
    if (!s) {
        if (log) log->logError("No socket connection.");
        return;
    }
    fn(*s);
    ep.releaseUse();
}

} // namespace

SChannelSarvik::SChannelSarvik() : m_tls13Enabled(true) {}

SChannelSarvik::~SChannelSarvik() {
    LogNull quiet;
    m_endpoint.terminateEndpoint(300, nullptr, quiet, false);
}

SChannelSarvik *SChannelSarvik::createNewObject() {
    // One load into a local keeps the null test and the call on the same pointer, even if another
    // thread swaps the factory in between.
    Factory f = g_tlsChannelFactory.load();
    return f ? f() : new (std::nothrow) SChannelSarvik();
}

SChannelSarvik::Factory SChannelSarvik::setFactory(Factory factory) {
    // Returns the previous factory in the same atomic step, so a caller can restore it later; null
    // brings back the built-in class.
    return g_tlsChannelFactory.exchange(factory);
}

bool SChannelSarvik::noEngine(LogBase &log) {
    log.logError("No TLS engine is available.");
    return false;
}

bool SChannelSarvik::connectImplicitSsl(const StringBuffer &, int, _clsTls &, uint32_t, SocketParams &sp,
                                        LogBase &log) {
    sp.m_connectFailReason = 100;
    return noEngine(log);
}

bool SChannelSarvik::convertToTls(const StringBuffer &, _clsTls &, SarvikSocket &, uint32_t, SocketParams &sp,
                                  LogBase &log) {
    sp.m_connectFailReason = 100;
    return noEngine(log);
}

bool SChannelSarvik::connectTlsThroughSsh(const StringBuffer &, _clsTls &, Socket2 *, uint32_t, SocketParams &sp,
                                          LogBase &log) {
    sp.m_connectFailReason = 100;
    return noEngine(log);
}

bool SChannelSarvik::sendBytes(const uint8_t *, uint32_t length, uint32_t, uint32_t *sentCount, LogBase &log,
                               SocketParams &) {
    if (sentCount) *sentCount = 0;
    // An empty send succeeds without an engine. With length 5 the result is false, an error is
    // logged and sentCount is 0.
    return length == 0 || noEngine(log);
}

bool SChannelSarvik::scReceiveBytes(DataBuffer &, uint32_t, bool, bool *renegotiated, SocketParams &, LogBase &log,
                                    bool *closeNotifyReceived) {
    // The optional flags are written before failing, so callers don't read stale values.
    if (renegotiated) *renegotiated = false;
    if (closeNotifyReceived) *closeNotifyReceived = false;
    return noEngine(log);
}

bool SChannelSarvik::shutdownChannel(bool forceClose, bool, uint32_t, LogBase &log, ProgressMonitor *) {
    // Without forceClose the endpoint is left untouched, and the result is still true.
    if (forceClose) m_endpoint.terminateEndpoint(300, nullptr, log, false);
    return true;
}

void SChannelSarvik::closeAbortive(LogBase &log, bool abortive) {
    m_endpoint.terminateEndpoint(300, nullptr, log, abortive);
}

void SChannelSarvik::setTcpNoDelay(bool on, LogBase &log) {
    withSocket(m_endpoint, &log, [&](SarvikSocket &s) { s.setTcpNoDelay(on, log); });
}

SshTransport *SChannelSarvik::getSshTransport() {
    Socket2 *t = m_endpoint.getTunnelSocket();
    return t ? t->getSshTransport() : nullptr;
}

int SChannelSarvik::getTunnelChannelNumber() {
    Socket2 *t = m_endpoint.getTunnelSocket();
    // 0 is also the answer when there is no tunnel socket.
    return t ? t->getSshChannelNum() : 0;
}

void SChannelSarvik::setSocketValue(int64_t value) {
    // The null log makes a missing socket pass silently; the tunnel socket, if there is one, still
    // gets the value.
    withSocket(m_endpoint, nullptr, [&](SarvikSocket &s) { s.setSocketValue(value); });
    if (Socket2 *t = m_endpoint.getTunnelSocket()) t->setSocketValue(value);
}

SshTransport *SChannelSarvik::sshTlsCloseChannel(SshReadParams &rp, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sshTlsCloseChannel");
    return m_endpoint.sshTlsEndpointCloseChannel(rp, sp, log);
}

bool SChannelSarvik::sshTlsCloseTunnel(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sshTlsCloseTunnel");
    return m_endpoint.sshTlsEndpointCloseTunnel(sp, log);
}

} // namespace sarvik
