/*
 * Carries a connection's bytes over a plain socket, a TLS channel or a channel of an SSH
 * connection, behind one interface. The plain carrier forwards to its socket. The TLS carrier
 * moves data through its secure channel but reaches socket options and connection state through
 * whatever lies below the channel's endpoint, which may be an SSH channel in turn. The SSH carrier
 * can lose its transport in one thread while another is using it, so its operations first take a
 * counted reference under a lock and give it back when they end.
 */
#include "sdk/net/bytetransport.h"

#include "platform/os/clock.h"
#include "sdk/core/calldeadline.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/net/callgate.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/schannel.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace sarvik {

namespace {

// A channel read or write: the transport's limits, then the call's channel and waits, which also
// bound each packet read and each write of the call.
void channelParams(SshTransport &t, int channelNum, uint32_t timeoutMs, bool noWait, SshReadParams &rp) {
    // Comes first: the assignments after it replace what it fills in with this call's own values.
    t.initReadParams(rp);
    rp.channelNum = channelNum;
    rp.timeoutMs = timeoutMs;
    rp.effectiveWaitMs = rp.idleTimeoutMs = callWaitMs(timeoutMs, noWait);
    // noWait shortens the read waits only, not this one. A time-out of 0 gives a write six hours
    // rather than no time; 5000 stays 5000.
    rp.sendWaitMs = timeoutMs == 0 ? kSixHoursMs : timeoutMs;
}

// A tunnelled connection is up while its SSH transport is and, when asked, while it has a channel.
bool tunnelConnected(SshTransport &t, int channelNum, bool checkChannel, LogBase &log) {
    if (!t.isConnected(log)) {
        if (log.isVerbose()) log.logInfo("SSH tunnel is not connected.");
        return false;
    }
    if (!checkChannel) return true;
    if (log.isVerbose()) log.logInfo("Checking SSH channel...");
    return channelNum != -1;
}

} // namespace

Certificate *ByteTransport::remoteServerCerts(SystemCerts *, LogBase &log) {
    if (log.isVerbose()) log.logError("Connection is not SSL/TLS.");
    return nullptr;
}

// The generic test, for transports whose own socket also carries other traffic.
bool ByteTransport::isIdleAndWriteable(SocketParams &sp, LogBase &log) {
    SarvikSocket *s = underlyingSocket();
    if (!isConnected(true, log) || !s) return false;
    // The poll gets parameters of its own, so a flag it sets does not show up in the caller's;
    // only the progress monitor is shared. A transport without a socket has already been answered
    // as not idle.
    SocketParams probe(sp.getProgressMonitor());
    return !pollDataAvailable(probe, log);
}

// ---- plain TCP ----

bool TcpTransport::sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                             uint32_t *sentCount, SocketParams &sp, LogBase &log) {
    return m_socket.sendBytes(data, length, chunkSize, false, noWait, timeoutMs, sentCount, log, sp);
}

bool TcpTransport::receive(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    uint8_t *p = out.getAppendPtr(maxBytes);
    if (!p) {
        log.logError("Unable to allocate memory for reading the socket.");
        log.logDataUint("bufSize", maxBytes);
        return false;
    }
    uint32_t n = maxBytes;
    const bool ok = m_socket.receiveBytes(p, &n, false, timeoutMs, sp, log);
    // n goes in as the room available and comes back as the count received. It is added before the
    // result is returned, on failure too, so bytes counted before an error still reach the caller.
    out.addToSize(n);
    return ok;
}

bool TcpTransport::pollDataAvailable(SocketParams &sp, LogBase &log) {
    return m_socket.isReadableNow(sp, log);
}

void TcpTransport::interruptReceive() {
    m_socket.interruptReceive();
}

bool TcpTransport::isIdleAndWriteable(SocketParams &, LogBase &) {
    return m_socket.isIdleAndWriteable();
}

// Only the quick flag and the wait matter here: plain TCP has no close-notify message to send, and
// the force flag is not used.
bool TcpTransport::close(bool, bool, uint32_t maxWaitMs, bool quick, ProgressMonitor *pm, LogBase &log) {
    return m_socket.terminateConnection(quick, maxWaitMs, pm, log);
}

bool TcpTransport::isConnected(bool, LogBase &log) {
    return m_socket.isConnected_recv_peek(log);
}

bool TcpTransport::isInvalidSocket() {
    return m_socket.isInvalid();
}

bool TcpTransport::getSockName(StringBuffer &ip, int *port, LogBase &log) {
    return m_socket.getSockName(ip, port, log);
}

void TcpTransport::setTcpNoDelay(bool on, LogBase &log) {
    m_socket.setTcpNoDelay(on, log);
}

bool TcpTransport::setKeepAlive(bool on, LogBase &log) {
    return m_socket.setKeepAlive(on, log);
}

void TcpTransport::setSoSndBuf(uint32_t size, LogBase &log) {
    m_socket.setSoSndBuf(size, log);
}

void TcpTransport::setSoRcvBuf(uint32_t size, LogBase &log) {
    m_socket.setSoRcvBuf(size, log);
}

void TcpTransport::setMaxSendBandwidth(int64_t bytesPerSec) {
    m_socket.setMaxSendBandwidth(bytesPerSec);
}

void TcpTransport::setMaxRecvBandwidth(int64_t bytesPerSec) {
    m_socket.setMaxRecvBandwidth(bytesPerSec);
}

void TcpTransport::setBulkSendBehavior(bool enabled, bool cloudHost) {
    m_socket.setBulkSendBehavior(enabled, cloudHost);
}

void TcpTransport::setRateMonitoring(bool on) {
    m_socket.setRateMonitoring(on);
}

void TcpTransport::beginPerformanceChunk(bool receiving, LogBase &log) {
    m_socket.beginPerformanceChunk(receiving, log);
}

void TcpTransport::endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) {
    m_socket.endPerformanceChunk(receiving, pm, log);
}

void TcpTransport::logSocketOptions(LogBase &log) {
    m_socket.logSocketOptions(log);
}

// ---- TLS ----

namespace {

// Without a transport below there is no socket to set an option on.
bool haveCarrier(const CarrierUse &below, LogBase &log) {
    if (!below) log.logError("No socket connection.");
    return static_cast<bool>(below);
}

} // namespace

const char *TlsTransport::connectionType() {
    // Asked anew on each call, so the answer follows the carrier now below the endpoint.
    return sshTransport() ? "TLS inside SSH Tunnel" : "SSL/TLS";
}

// Polls in slices of at most 10 ms until the other thread is done. The budget counts the slices
// slept, not the clock: 25 ms runs as 10, 10 and 5, then times out. True means the channel was
// seen free; on false, sp tells a time-out from an abort.
bool TlsTransport::waitForRenegotiation(uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    uint32_t budget = callWaitMs(timeoutMs, false);
    while (m_channel->isRenegotiating()) {
        const uint32_t slice = budget < 10 ? budget : 10;
        if (slice) platform::sleepMs(slice);
        // Tested before the subtraction, so the unsigned budget cannot wrap below zero. A budget
        // of 0 skips the sleep and times out at once.
        if (slice >= budget) {
            log.logError("Timeout waiting for another thread to finish renegotiation.");
            sp.m_timedOut = true;
            return false;
        }
        budget -= slice;
        // Checked after each slice, so an abort does not have to wait for the whole budget to run
        // out.
        if (sp.checkAbort(log) || (sp.getProgressMonitor() && sp.getProgressMonitor()->abortCheck(log))) {
            log.logError("Application aborted while waiting for another thread to finish renegotiation.");
            sp.m_aborted = true;
            return false;
        }
    }
    return true;
}

bool TlsTransport::sendBytes(const uint8_t *data, uint32_t length, uint32_t, bool, uint32_t timeoutMs,
                             uint32_t *sentCount, SocketParams &sp, LogBase &log) {
    // The wait for another thread's renegotiation comes out of the send's time.
    const CallDeadline deadline(timeoutMs);
    // With 5000 ms given and 1200 ms spent waiting, about 3800 ms remain for the send. When the
    // wait fails, nothing is handed to the channel.
    return waitForRenegotiation(timeoutMs, sp, log) &&
           m_channel->sendBytes(data, length, deadline.leftMs(), sentCount, log, sp);
}

bool TlsTransport::receive(DataBuffer &out, uint32_t, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    // Both results are needed for the call but go no further; the caller learns the outcome from
    // the return value and sp. The size limit is not passed on either.
    bool renegotiated = false, closeNotify = false;
    return m_channel->scReceiveBytes(out, timeoutMs, false, &renegotiated, sp, log, &closeNotify);
}

bool TlsTransport::pollDataAvailable(SocketParams &sp, LogBase &log) {
    return m_channel->pollDataAvailable(sp, log);
}

void TlsTransport::interruptReceive() {
    m_channel->interruptReceive();
}

// Idle means no TLS input read ahead either: over the endpoint's own socket the endpoint knows
// it; over a tunnel the channel's own poll does.
bool TlsTransport::isIdleAndWriteable(SocketParams &sp, LogBase &log) {
    TlsEndpoint &ep = m_channel->getEndpoint();
    // The generic test calls back into this class for the connection check, the socket and the
    // poll, so the poll it makes is the TLS channel's.
    if (ep.getTunnelSocket()) return ByteTransport::isIdleAndWriteable(sp, log);
    return ep.isIdleAndWriteable();
}

bool TlsTransport::close(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, bool quick, ProgressMonitor *pm,
                         LogBase &log) {
    // A quick close skips the TLS shutdown and its wait, and reports success whatever state the
    // connection was in.
    if (quick) {
        m_channel->closeAbortive(log, true);
        return true;
    }
    const bool ok = m_channel->shutdownChannel(forceClose, sendCloseNotify, maxWaitMs, log, pm);
    // The orderly shutdown comes first, since nothing can be sent once the connection is torn
    // down. The result returned is the shutdown's. With forceClose this second step is left out.
    if (!forceClose) m_channel->closeAbortive(log, true);
    return ok;
}

bool TlsTransport::isConnected(bool checkChannel, LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), false);
    return below && below->isConnected(checkChannel, log);
}

bool TlsTransport::isInvalidSocket() {
    return m_channel->isInvalidSocket();
}

SarvikSocket *TlsTransport::underlyingSocket() {
    return m_channel->getEndpoint().getOrCreateSocket();
}

bool TlsTransport::getSockName(StringBuffer &ip, int *port, LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), false);
    return below && below->getSockName(ip, port, log);
}

SshTransport *TlsTransport::sshTransport() {
    // The pointer carries no added reference, so it is good only while something else keeps the
    // SSH transport alive.
    CarrierUse below(m_channel->getEndpoint(), false);
    return below ? below->sshTransport() : nullptr;
}

int TlsTransport::sshChannelNum() {
    CarrierUse below(m_channel->getEndpoint(), false);
    // 0 means no carrier here, whereas an SSH carrier that has no channel reports -1. A caller has
    // to ask for the transport before it trusts the number.
    return below ? below->sshChannelNum() : 0;
}

Certificate *TlsTransport::remoteServerCerts(SystemCerts *certs, LogBase &log) {
    return m_channel->getRemoteServerCerts(certs, log);
}

bool TlsTransport::tlsSessionInfo(TlsSessionInfo &info) {
    return m_channel->getTlsSessionInfo(info);
}

void TlsTransport::setTcpNoDelay(bool on, LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), true);
    if (haveCarrier(below, log)) below->setTcpNoDelay(on, log);
}

// A missing carrier shows in the result here, while the void setters that use haveCarrier can only
// log it.
bool TlsTransport::setKeepAlive(bool on, LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), false);
    return below && below->setKeepAlive(on, log);
}

void TlsTransport::setSoSndBuf(uint32_t size, LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), true);
    if (haveCarrier(below, log)) below->setSoSndBuf(size, log);
}

void TlsTransport::setSoRcvBuf(uint32_t size, LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), true);
    if (haveCarrier(below, log)) below->setSoRcvBuf(size, log);
}

void TlsTransport::setMaxSendBandwidth(int64_t bytesPerSec) {
    CarrierUse below(m_channel->getEndpoint(), false);
    // Without a carrier the limit is skipped and nothing is logged; it is not kept for a carrier
    // that comes later.
    if (below) below->setMaxSendBandwidth(bytesPerSec);
}

void TlsTransport::setMaxRecvBandwidth(int64_t bytesPerSec) {
    CarrierUse below(m_channel->getEndpoint(), false);
    if (below) below->setMaxRecvBandwidth(bytesPerSec);
}

void TlsTransport::setBulkSendBehavior(bool enabled, bool cloudHost) {
    CarrierUse below(m_channel->getEndpoint(), true);
    if (below) below->setBulkSendBehavior(enabled, cloudHost);
}

void TlsTransport::setRateMonitoring(bool on) {
    CarrierUse below(m_channel->getEndpoint(), true);
    if (below) below->setRateMonitoring(on);
}

void TlsTransport::setIdleTimeoutMs(uint32_t ms) {
    CarrierUse below(m_channel->getEndpoint(), false);
    if (below) below->setIdleTimeoutMs(ms);
}

void TlsTransport::beginPerformanceChunk(bool receiving, LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), true);
    if (below) below->beginPerformanceChunk(receiving, log);
}

void TlsTransport::endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), true);
    if (below) below->endPerformanceChunk(receiving, pm, log);
}

void TlsTransport::logSocketOptions(LogBase &log) {
    CarrierUse below(m_channel->getEndpoint(), true);
    if (haveCarrier(below, log)) below->logSocketOptions(log);
}

// ---- SSH channel ----

// The transport for the length of one operation, with a reference of its own.
class SshChannelTransport::Held {
public:
    explicit Held(SshChannelTransport &owner) : m_transport(owner.acquire(m_channel)) {}
    ~Held() {
        // When the transport was dropped during the operation, this may be the last reference, so
        // nothing may use the transport after it.
        if (m_transport) m_transport->decRefCount();
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    explicit operator bool() const { return m_transport != nullptr; }
    SshTransport *operator->() const { return m_transport; }
    SshTransport &operator*() const { return *m_transport; }
    int channel() const { return m_channel; }

private:
    // Must stay declared before m_transport. Members are initialised in this order, and acquire
    // writes the channel number here while m_transport is being set; the other way round, the -1
    // would overwrite it.
    int m_channel = -1;
    SshTransport *m_transport;
};

SshChannelTransport::~SshChannelTransport() {
    drop();
}

// Loading the pointer and counting the reference happen under the lock that attaching and dropping
// also take. Otherwise a drop in between could give back the last reference and leave a dead
// pointer to count on. The channel number is read under the same lock so that it belongs to this
// transport.
SshTransport *SshChannelTransport::acquire(int &channelNum) {
    std::lock_guard<std::mutex> lock(m_lock);
    SshTransport *t = m_transport.load();
    if (t) t->incRefCount();
    channelNum = m_channelNum;
    return t;
}

SshTransport *SshChannelTransport::takeTransport() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_channelNum = -1;
    // The count is left alone: the reference moves to the caller. The exchange leaves null behind,
    // so of two threads that drop at once only one gets the pointer and the reference is released
    // once.
    return m_transport.exchange(nullptr);
}

void SshChannelTransport::attach(SshTransport *transport, int channelNum) {
    SshTransport *replaced = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        SshTransport *old = m_transport.exchange(transport);
        // Attaching the transport already held releases nothing, and the single reference goes on.
        // A caller that only changes the channel must not bring a second one, as it would not be
        // given back.
        if (old && old != transport) replaced = old;
        m_channelNum = transport ? channelNum : -1;
        // An earlier interruptReceive applied to the old channel; left set, the flag would stop
        // reads on the new one too.
        m_receiveStopped = false;
    }
    // Done outside the lock, because the last release may tear the transport down and acquire in
    // other threads would wait for it.
    if (replaced) replaced->decRefCount();
}

void SshChannelTransport::setChannelNum(int channelNum) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Without a transport the number stays -1, so a channel is not recorded for a connection that
    // is gone.
    m_channelNum = m_transport.load() ? channelNum : -1;
    m_receiveStopped = false;
}

void SshChannelTransport::drop() {
    // May be repeated: a second call finds null and does nothing.
    if (SshTransport *t = takeTransport()) t->decRefCount();
}

SshTransport *SshChannelTransport::detach() {
    // The caller now owes the decRefCount; the destructor will find nothing to release.
    return takeTransport();
}

bool SshChannelTransport::closeChannel(SshReadParams &rp, SocketParams &sp, LogBase &log) {
    Held t(*this);
    const int num = t.channel();
    // Nothing to close counts as success, so closing twice is harmless.
    if (!t || num == -1) return true;
    bool disconnected = false;
    const bool ok = t->closeChannel(num, &disconnected, rp, sp, log);
    // Marked even when the close failed, so the connection can still reclaim the channel.
    t->markChannelForRelease(num);
    // Resets the number only if it is still the channel just closed. If channel 3 was closed while
    // another thread set 7, the 7 stays.
    int expected = num;
    (void)m_channelNum.compare_exchange_strong(expected, -1);
    if (disconnected) {
        log.logError("SSH server disconnected.");
        // The reference in t keeps the transport valid until this method returns, even after the
        // drop.
        drop();
    }
    return ok;
}

void SshChannelTransport::release() {
    int num = -1;
    SshTransport *t = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Number and transport leave under one lock, so a concurrent acquire sees both or neither.
        num = m_channelNum.exchange(-1);
        t = m_transport.exchange(nullptr);
    }
    if (!t) return;
    LogNull quiet;
    t->tidyChannels(quiet);
    if (num != -1) t->markChannelForRelease(num);
    // Last, because the tidying and the marking above need the transport alive. An operation still
    // running in another thread has its own reference and is not cut off by this.
    t->decRefCount();
}

bool SshChannelTransport::sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait,
                                    uint32_t timeoutMs, uint32_t *sentCount, SocketParams &sp, LogBase &log) {
    // Set before the first exit, so a send without a tunnel reports 0 instead of whatever the
    // caller had there.
    if (sentCount) *sentCount = 0;
    Held t(*this);
    if (!t) {
        log.logError("No SSH tunnel for sending.");
        return false;
    }
    // The call's own time-outs, whatever another channel of the connection waits.
    SshReadParams rp;
    channelParams(*t, t.channel(), timeoutMs, noWait, rp);
    // The channel's count holds on failure too: a layer above may take back only what never left.
    uint32_t handedOn = 0;
    const bool ok = t->channelSendData2(t.channel(), data, length, chunkSize, handedOn, rp, sp, log);
    // If 4096 of 10000 bytes were handed on before an error, the caller gets false together with
    // 4096.
    if (sentCount) *sentCount = handedOn;
    return ok;
}

bool SshChannelTransport::receive(DataBuffer &out, uint32_t, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    Held t(*this);
    if (!t || t.channel() == -1) {
        // (Its channel closed, or the connection lost its tunnel.)
        log.logError("No SSH channel for reading.");
        // Lets the caller tell a lost connection from a read that merely timed out.
        sp.setConnectionClosed();
        return false;
    }
    SshReadParams rp;
    channelParams(*t, t.channel(), timeoutMs, false, rp);
    rp.output = &out;
    // The read is given the flag itself, not a copy, so interruptReceive in another thread can
    // reach a read already under way.
    rp.stopped = &m_receiveStopped;
    bool ok = t->readChannelData(t.channel(), rp, sp, log);
    sp.m_sshChannelEof = rp.endOfData;
    sp.m_sshChannelClosed = rp.channelClosed;
    // End of data alone keeps the transport: in SSH it ends one direction only, and this side may
    // still send.
    if (rp.endOfData) log.logInfo("Received EOF on SSH channel.");
    if (rp.channelClosed) {
        log.logInfo("Received Close on SSH channel.");
        // The result is left as it was, so data that arrived ahead of the close is still
        // delivered; the next receive then fails for want of a transport. A disconnect or a
        // vanished channel below turns the result to false instead. Several of these may hold at
        // once, as dropping again does nothing.
        drop();
    }
    if (rp.disconnected) {
        log.logInfo("Disconnected from SSH server.");
        drop();
        ok = false;
    }
    if (rp.channelGone) {
        log.logInfo("Channel no longer exists..");
        drop();
        ok = false;
    }
    return ok;
}

bool SshChannelTransport::pollDataAvailable(SocketParams &sp, LogBase &log) {
    Held t(*this);
    // No channel number is passed, so the question goes to the connection and not to this channel
    // alone.
    return t && t->pollDataAvailable(sp, log);
}

void SshChannelTransport::interruptReceive() {
    // Set before the wake: a reader woken first could find the flag clear and go back to waiting.
    // It stays set until attach or setChannelNum clears it.
    m_receiveStopped = true;
    Held t(*this);
    if (t) t->wakeReaders();
}

bool SshChannelTransport::close(bool, bool, uint32_t maxWaitMs, bool, ProgressMonitor *pm, LogBase &log) {
    SshReadParams rp;
    {
        // This reference serves only to fetch the limits. closeChannel takes its own, and reports
        // success if the transport has gone in the meantime.
        Held t(*this);
        if (!t) return true;
        t->initReadParams(rp);
    }
    // The close's own bound, not the connection's idle time-out.
    rp.idleTimeoutMs = maxWaitMs;
    SocketParams sp(pm);
    return closeChannel(rp, sp, log);
}

bool SshChannelTransport::isConnected(bool checkChannel, LogBase &log) {
    Held t(*this);
    return t && tunnelConnected(*t, t.channel(), checkChannel, log);
}

bool SshChannelTransport::isInvalidSocket() {
    Held t(*this);
    // No transport counts as an invalid socket.
    return !t || t->isInvalidSocket();
}

SarvikSocket *SshChannelTransport::underlyingSocket() {
    Held t(*this);
    // The reference ends with this method, so the socket pointer is usable only while something
    // else keeps the transport.
    return t ? t->getSocket() : nullptr;
}

bool SshChannelTransport::getSockName(StringBuffer &ip, int *port, LogBase &log) {
    Held t(*this);
    return t && t->getLocalAddress(ip, port, log);
}

// The SSH connection batches its own packets and carries every channel of the tunnel: a channel
// may ask for no delay, but never turns Nagle's algorithm on for all (a bulk send's packets would
// each wait for the server's ACK).
void SshChannelTransport::setTcpNoDelay(bool on, LogBase &log) {
    Held t(*this);
    if (t && on) t->setTcpNoDelay(true, log);
}

bool SshChannelTransport::setKeepAlive(bool on, LogBase &log) {
    Held t(*this);
    // Set on the shared connection, so the other channels of the tunnel get it as well; the same
    // holds for the buffer sizes and bandwidth limits below.
    return t && t->setKeepAlive(on, log);
}

void SshChannelTransport::setSoSndBuf(uint32_t size, LogBase &log) {
    Held t(*this);
    if (t) t->setSoSndBuf(size, log);
}

void SshChannelTransport::setSoRcvBuf(uint32_t size, LogBase &log) {
    Held t(*this);
    if (t) t->setSoRcvBuf(size, log);
}

void SshChannelTransport::setMaxSendBandwidth(int64_t bytesPerSec) {
    Held t(*this);
    if (t) t->setMaxSendBandwidth(bytesPerSec);
}

void SshChannelTransport::setMaxRecvBandwidth(int64_t bytesPerSec) {
    Held t(*this);
    if (t) t->setMaxRecvBandwidth(bytesPerSec);
}

void SshChannelTransport::setBulkSendBehavior(bool enabled, bool cloudHost) {
    Held t(*this);
    if (t) t->setBulkSendBehavior(enabled, cloudHost);
}

void SshChannelTransport::setRateMonitoring(bool on) {
    Held t(*this);
    if (t) t->setPerformanceMonitoring(on);
}

void SshChannelTransport::setIdleTimeoutMs(uint32_t ms) {
    Held t(*this);
    // Changes the connection's own setting. sendBytes and receive put the call's wait in its place
    // in their parameters, and close puts its maximum wait there.
    if (t) t->setIdleTimeout(ms);
}

void SshChannelTransport::beginPerformanceChunk(bool receiving, LogBase &log) {
    Held t(*this);
    if (t) t->beginPerformanceChunk(receiving, log);
}

void SshChannelTransport::endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) {
    Held t(*this);
    // Start and end each acquire the transport separately, so when it was dropped in between, the
    // end is skipped.
    if (t) t->endPerformanceChunk(receiving, pm, log);
}

void SshChannelTransport::logSocketOptions(LogBase &log) {
    Held t(*this);
    if (t) t->logSocketOptions(log);
}

} // namespace sarvik
