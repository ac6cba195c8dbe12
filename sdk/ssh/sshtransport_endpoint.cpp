/*
 * Closes the transport's connection, passes socket settings to its endpoint and stores values such
 * as host, port and expected fingerprint for later use. Most setters hold the object's own lock,
 * and those that need the socket itself borrow it for one block. Closing works under m_mutex
 * instead and depends on whether another thread is in a read: it either shuts down at once or
 * takes the reader's seat and waits with that mutex released.
 */
#include "sdk/ssh/sshtransport.h"

#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// A tunnel closes quickly: its caller is already giving up on the connection.
const uint32_t kTunnelCloseWaitMs = 500;

// The endpoint's socket, made when missing, kept in use for the length of a block.
class SocketUse {
public:
    explicit SocketUse(TlsEndpoint &ep) : m_ep(ep), m_socket(ep.acquireSocket()) {}
    ~SocketUse() {
        // Without a socket no use was counted, so there is none to give back. Callers test get()
        // for the same reason.
        if (m_socket) m_ep.releaseUse();
    }
    // A copy would release the same use twice.
    SocketUse(const SocketUse &) = delete;
    SocketUse &operator=(const SocketUse &) = delete;
    SarvikSocket *get() const { return m_socket; }

private:
    TlsEndpoint &m_ep;
    SarvikSocket *m_socket;
};

} // namespace

void SshTransportImpl::terminateConnection(SocketParams &sp, LogBase &log) {
    closeConnection(m_idleTimeoutMs, sp.getProgressMonitor(), log);
}

void SshTransportImpl::closeTunnelConnection(LogBase &log) {
    closeConnection(kTunnelCloseWaitMs, nullptr, log);
}

void SshTransportImpl::closeConnection(uint32_t maxWaitMs, ProgressMonitor *pm, LogBase &log) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Another thread holds the reader's seat, so this one cannot also wait on the socket; the
    // close is done under the mutex without that wait.
    if (m_readerBusy) {
        closeConnectionLocked(log);
        return;
    }
    // No read begins on a connection being closed; the wait for the server's FIN holds no lock.
    m_readerBusy = true;
    lock.unlock();
    (void)m_endpoint.terminateEndpoint(maxWaitMs, pm, log, false);
    // The seat is given up under m_mutex, the same mutex it was taken under.
    lock.lock();
    leaveSeatLocked(log);
}

bool SshTransportImpl::getLocalAddress(StringBuffer &ip, int *port, LogBase &log) {
    CritSecExitor lock(*this);
    return m_endpoint.getSockName(ip, port, log);
}

bool SshTransportImpl::isConnected(LogBase &log) {
    // A recorded reason for closing outweighs the endpoint: from then on the answer is false, even
    // if the socket still looks open.
    return !m_closedBecause && m_endpoint.isConnected(log);
}

bool SshTransportImpl::isInvalidSocket() {
    return m_endpoint.isInvalidSocket();
}

// No lock: a caller may switch Nagle off while another thread sits in a read.
void SshTransportImpl::setTcpNoDelay(bool on, LogBase &log) {
    m_endpoint.setTcpNoDelay(on, log);
}

bool SshTransportImpl::setKeepAlive(bool on, LogBase &log) {
    CritSecExitor lock(*this);
    return m_endpoint.setKeepAlive(on, log);
}

void SshTransportImpl::setMaxRecvBandwidth(int64_t bytesPerSec) {
    CritSecExitor lock(*this);
    m_endpoint.setMaxRecvBandwidth(bytesPerSec);
}

void SshTransportImpl::setMaxSendBandwidth(int64_t bytesPerSec) {
    CritSecExitor lock(*this);
    m_endpoint.setMaxSendBandwidth(bytesPerSec);
}

void SshTransportImpl::setSoRcvBuf(uint32_t size, LogBase &log) {
    CritSecExitor lock(*this);
    // Declared after the lock, so the socket is given back before the lock is released. The
    // methods below rely on the same order.
    SocketUse s(m_endpoint);
    if (s.get()) s.get()->setSoRcvBuf(size, log);
}

void SshTransportImpl::setSoSndBuf(uint32_t size, LogBase &log) {
    CritSecExitor lock(*this);
    SocketUse s(m_endpoint);
    if (s.get()) s.get()->setSoSndBuf(size, log);
}

void SshTransportImpl::setBulkSendBehavior(bool enabled, bool cloudHost) {
    CritSecExitor lock(*this);
    SocketUse s(m_endpoint);
    if (s.get()) s.get()->setBulkSendBehavior(enabled, cloudHost);
}

void SshTransportImpl::beginPerformanceChunk(bool receiving, LogBase &log) {
    CritSecExitor lock(*this);
    SocketUse s(m_endpoint);
    if (s.get()) s.get()->beginPerformanceChunk(receiving, log);
}

void SshTransportImpl::endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) {
    CritSecExitor lock(*this);
    SocketUse s(m_endpoint);
    if (s.get()) s.get()->endPerformanceChunk(receiving, pm, log);
}

void SshTransportImpl::setPerformanceMonitoring(bool on) {
    CritSecExitor lock(*this);
    SocketUse s(m_endpoint);
    if (s.get()) s.get()->setRateMonitoring(on);
}

void SshTransportImpl::logSocketOptions(LogBase &log) {
    CritSecExitor lock(*this);
    SocketUse s(m_endpoint);
    if (s.get()) s.get()->logSocketOptions(log);
}

void SshTransportImpl::setHostname(const char *hostUtf8) {
    CritSecExitor lock(*this);
    (void)m_hostname.setString(hostUtf8 ? hostUtf8 : "");
}

void SshTransportImpl::setPort(int port) {
    CritSecExitor lock(*this);
    // Read by connectRoute, so a change takes effect at the next connect and leaves an open
    // connection alone.
    m_port = port;
}

void SshTransportImpl::setKeepAliveInterval(uint32_t ms) {
    CritSecExitor lock(*this);
    m_keepAliveMs = ms;
}

void SshTransportImpl::setExpectedHostKeyFingerprint(const char *fingerprint) {
    // Null is stored as an empty string, which turns off the comparison in takeReplyAndVerify.
    CritSecExitor lock(*this);
    (void)m_expectedHostKeyFingerprint.setString(fingerprint ? fingerprint : "");
}

} // namespace sarvik
