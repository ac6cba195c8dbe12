/*
 * Holds one process-wide function pointer that makes transports, and gives the base transport the
 * answers of a connection that is not there. createNew calls whatever setFactory installed last,
 * so a factory must be set before the first transport is wanted. The fallback operations fail but
 * still fill in their results, so callers can read those after a false return.
 */
#include "sdk/net/sshseam.h"

#include <atomic>

#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

std::atomic<SshTransport::Factory> g_sshTransportFactory{nullptr};

} // namespace

SshTransport::Factory SshTransport::setFactory(Factory factory) {
    return g_sshTransportFactory.exchange(factory);
}

SshTransport *SshTransport::createNew() {
    Factory f = g_sshTransportFactory.load();
    SshTransport *t = f ? f() : nullptr;
    // This reference belongs to the caller, who has to release it.
    if (t) t->incRefCount();
    return t;
}

SshReadParams::~SshReadParams() {
    m_pHandler = nullptr;
}

void SshTransport::initReadParams(SshReadParams &rp) {
    // Read once because another thread may change the atomic meanwhile; the marker test and the
    // assignment must see the same value. Since 0 already stands for six hours, polling needs its
    // own marker: 30000 stays 30000, 0 becomes kSixHoursMs, the marker becomes 0.
    const uint32_t idle = m_idleTimeoutMs;
    if (idle == kSshIdlePollMarker)
        rp.idleTimeoutMs = 0;
    else
        rp.idleTimeoutMs = idle ? idle : kSixHoursMs;
    rp.timeoutMs = rp.effectiveWaitMs = rp.idleTimeoutMs;
    rp.m_totalTimeoutMs_wf = m_maxWaitMs;
}

bool SshTransport::readChannelData(int, SshReadParams &rp, SocketParams &, LogBase &) {
    rp.disconnected = true;
    return false;
}

bool SshTransport::channelSendData2(int, const uint8_t *, uint32_t, uint32_t, uint32_t &sentCount, SshReadParams &,
                                    SocketParams &, LogBase &) {
    sentCount = 0;
    return false;
}

bool SshTransport::closeChannel(int, bool *disconnected, SshReadParams &, SocketParams &, LogBase &) {
    if (disconnected) *disconnected = true;
    return false;
}

bool SshTransport::sshAuthenticatePw(XString &, XString &, int &resultCode, SocketParams &, LogBase &,
                                     bool &passwordChangeRequested) {
    resultCode = 0;
    passwordChangeRequested = false;
    return false;
}

bool SshTransport::sshAuthenticatePk(XString &, const char *, _svPublicKey &, int &resultCode, SocketParams &,
                                     LogBase &) {
    resultCode = 0;
    return false;
}

bool SshTransport::openDirectTcpChannel(const char *, int, uint32_t, SshReadParams &, SocketParams &, LogBase &,
                                        int &clientChannel, uint32_t &failCode, StringBuffer &failReason,
                                        bool &disconnected) {
    clientChannel = -1;
    failCode = 0;
    failReason.clear();
    disconnected = true;
    return false;
}

bool SshTransport::getLocalAddress(StringBuffer &ip, int *port, LogBase &) {
    ip.clear();
    if (port) *port = 0;
    return false;
}

} // namespace sarvik
