#include "sdk/net/socket2.h"

#include <cstring>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/net/schannel.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace sarvik {

namespace {

constexpr uint32_t kSinkChunk = 4096;
constexpr uint32_t kSourceReadSize = 4096;
constexpr uint32_t kSendAllChunk = 2048;
constexpr uint32_t kReadUntilMatchSize = 2048;
constexpr uint32_t kQuickReceiveWaitMs = 30000;

void logInvalidParams(LogBase &log) {
    log.logError("Internal error: Socket/IO params not valid. Report this to the Quorvel maintainers with the log.");
}

// The effective wait of an SSH channel operation.
uint32_t channelWait(uint32_t timeoutMs, bool noWait) {
    if (noWait || timeoutMs == kNoWaitTimeout) return 0;
    return timeoutMs == 0 ? kSixHoursMs : timeoutMs;
}

} // namespace

Socket2::Socket2()
    : m_tlsChannel(SChannelSarvik::createNewObject()), m_tcpNoDelay(false), m_idleTimeoutMs(30000),
      m_sshTransport(nullptr), m_sshChannelNum(-1), m_connectionKind(kPlainTcp) {}

Socket2 *Socket2::createNewObject() {
    Socket2 *s = new (std::nothrow) Socket2();
    if (!s) return nullptr;
    if (!s->m_tlsChannel) {
        delete s;
        return nullptr;
    }
    s->incRefCount();
    return s;
}

Socket2::~Socket2() {
    if (validObject()) {
        LogNull quiet;
        closeConnection(true, false, 60, quiet, nullptr, false);
        if (m_sshTransport) {
            m_sshTransport->tidyChannels(quiet);
            if (m_sshChannelNum != -1) m_sshTransport->markChannelForRelease(m_sshChannelNum);
            dropSshTransport();
        }
    }
    delete m_tlsChannel;
    m_tlsChannel = nullptr;
}

// ---- the SSH channel ----

void Socket2::attachSshChannel(SshTransport *transport, int channelNum) {
    if (m_sshTransport && m_sshTransport != transport) m_sshTransport->decRefCount();
    m_sshTransport = transport;
    m_sshChannelNum = transport ? channelNum : -1;
    m_connectionKind = transport ? kSshChannel : kPlainTcp;
}

void Socket2::dropSshTransport() {
    if (m_sshTransport) m_sshTransport->decRefCount();
    m_sshTransport = nullptr;
    m_sshChannelNum = -1;
    m_connectionKind = kPlainTcp;
}

SshTransport *Socket2::detachSshTransport() {
    SshTransport *t = m_sshTransport;
    m_sshTransport = nullptr;
    m_sshChannelNum = -1;
    return t;
}

bool Socket2::sshCloseChannel(SshReadParams &rp, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sshCloseChannel");
    if (m_connectionKind == kTls && m_tlsChannel->isSshTunnel()) {
        dropSshTransport();
        m_sshTransport = m_tlsChannel->sshTlsCloseChannel(rp, sp, log);
        m_connectionKind = kPlainTcp;
        return true;
    }
    if (!m_sshTransport) {
        log.logError("No SSH connection exists.");
        return false;
    }
    if (m_sshChannelNum == -1) return true;
    bool disconnected = false;
    const bool ok = m_sshTransport->closeChannel(m_sshChannelNum, &disconnected, rp, sp, log);
    m_sshTransport->markChannelForRelease(m_sshChannelNum);
    m_sshChannelNum = -1;
    if (disconnected) {
        log.logError("SSH server disconnected.");
        dropSshTransport();
    }
    return ok;
}

SshTransport *Socket2::activeSshTransport() {
    if (m_sshTransport) return m_sshTransport;
    return m_connectionKind == kTls ? m_tlsChannel->getSshTransport() : nullptr;
}

// ---- sending ----

bool Socket2::waitForRenegotiation(uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (m_sshTransport || m_connectionKind != kTls || !m_tlsChannel->isRenegotiating()) return true;
    uint32_t budget = timeoutMs == kNoWaitTimeout ? 0 : timeoutMs == 0 ? kSixHoursMs : timeoutMs;
    while (m_tlsChannel->isRenegotiating()) {
        const uint32_t slice = budget < 10 ? budget : 10;
        if (slice) platform::sleepMs(slice);
        if (slice >= budget) {
            log.logError("Timeout waiting for another thread to finish renegotiation.");
            return false;
        }
        budget -= slice;
        if (sp.checkAbort(log) || (sp.getProgressMonitor() && sp.getProgressMonitor()->abortCheck(log))) {
            log.logError("Application aborted while waiting for another thread to finish renegotiation.");
            return false;
        }
    }
    return true;
}

bool Socket2::sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                        uint32_t *sentCount, LogBase &log, SocketParams &sp) {
    return sendPrimitive(data, length, chunkSize, noWait, timeoutMs, sentCount,
                         "Socket SendBytes2 aborted by application.", log, sp);
}

bool Socket2::sendBytesDb(const DataBuffer &db, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                          uint32_t *sentCount, LogBase &log, SocketParams &sp) {
    return sendPrimitive(db.getData(), db.getSize(), chunkSize, noWait, timeoutMs, sentCount,
                         "Socket SendBytes aborted by application.", log, sp);
}

bool Socket2::sendPrimitive(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                            uint32_t *sentCount, const char *abortMessage, LogBase &log, SocketParams &sp) {
    if (sentCount) *sentCount = 0;
    sp.m_connectionKind = m_connectionKind;
    bool ok;
    if (m_sshTransport) {
        SshReadParams rp;
        rp.channelNum = m_sshChannelNum;
        rp.timeoutMs = timeoutMs;
        rp.effectiveWaitMs = channelWait(timeoutMs, noWait);
        CritSecExitor lock(m_receiveLock);
        m_sshTransport->setIdleTimeout(timeoutMs);
        ok = m_sshTransport->channelSendData2(m_sshChannelNum, data, length, chunkSize, rp, sp, log);
        if (ok && sentCount) *sentCount = length;
    } else if (m_connectionKind == kTls) {
        CritSecExitor lock(m_sendLock);
        if (!waitForRenegotiation(timeoutMs, sp, log)) return false;
        ok = m_tlsChannel->sendBytes(data, length, timeoutMs, sentCount, log, sp);
    } else {
        CritSecExitor lock(m_sendLock);
        ok = m_socket.sendBytes(data, length, chunkSize, false, noWait, timeoutMs, sentCount, log, sp);
    }
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (ok && pm && pm->abortCheck(log)) {
        log.logError(abortMessage);
        return false;
    }
    return ok;
}

bool Socket2::sendAllBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, LogBase &log, SocketParams &sp) {
    if (length == 0) return true;
    if (timeoutMs >= 1 && timeoutMs < 3000) timeoutMs = 3000;
    uint32_t sent = 0;
    const bool ok = sendBytes(data, length, kSendAllChunk, false, timeoutMs, &sent, log, sp);
    if (sent != length) {
        log.logError("Did not send all of the bytes.");
        log.logDataUint("numBytesToSend", length);
        log.logDataUint("numActuallySent", sent);
        return false;
    }
    return ok;
}

bool Socket2::sendBytesReportPartial(const uint8_t *data, uint32_t length, uint32_t chunkSize, uint32_t timeoutMs,
                                     LogBase &log, SocketParams &sp) {
    uint32_t sent = 0;
    const bool ok = sendBytes(data, length, chunkSize, false, timeoutMs, &sent, log, sp);
    if (!ok && sent > 0 && sp.isTimeoutOnly()) {
        log.logError("Timeout after partial send.");
        log.logDataUint("numBytesSent", sent);
        log.logDataUint("numBytesUnsent", length - sent);
    }
    return ok;
}

bool Socket2::writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) {
    if (!io.isSocketParams()) {
        logInvalidParams(log);
        return false;
    }
    SocketParams &sp = static_cast<SocketParams &>(io);
    uint32_t sent = 0;
    const bool ok = sendBytes(bytes, count, kSinkChunk, false, m_idleTimeoutMs, &sent, log, sp);
    if (!ok && sent > 0 && sent < count && sp.isTimeoutOnly() && m_idleTimeoutMs >= 1 && m_idleTimeoutMs <= 1499) {
        uint32_t more = 0;
        return sendBytes(bytes + sent, count - sent, kSinkChunk, false, m_idleTimeoutMs, &more, log, sp);
    }
    return ok;
}

// ---- receiving ----

bool Socket2::receiveFromChannel(DataBuffer &out, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (m_sshChannelNum == -1) {
        log.logError("No SSH channel for reading.");
        return false;
    }
    SshReadParams rp;
    rp.channelNum = m_sshChannelNum;
    rp.timeoutMs = timeoutMs;
    rp.effectiveWaitMs = channelWait(timeoutMs, false);
    rp.output = &out;
    bool ok = m_sshTransport->channelRead(m_sshChannelNum, rp, sp, log);
    sp.m_sshChannelEof = rp.endOfData;
    sp.m_sshChannelClosed = rp.channelClosed;
    if (rp.endOfData) log.logInfo("Received EOF on SSH channel.");
    if (rp.channelClosed) {
        log.logInfo("Received Close on SSH channel.");
        dropSshTransport();
    }
    if (rp.disconnected) {
        log.logInfo("Disconnected from SSH server.");
        dropSshTransport();
        ok = false;
    }
    if (rp.channelGone) {
        log.logInfo("Channel no longer exists..");
        dropSshTransport();
        ok = false;
    }
    return ok;
}

bool Socket2::receiveToBuffer(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(m_receiveLock);
    sp.clearResults();
    if (m_sshTransport) return receiveFromChannel(out, timeoutMs, sp, log);
    if (m_connectionKind == kTls) {
        bool renegotiated = false, closeNotify = false;
        return m_tlsChannel->scReceiveBytes(out, timeoutMs, false, &renegotiated, sp, log, &closeNotify);
    }
    uint8_t *p = out.getAppendPtr(maxBytes);
    if (!p) {
        log.logError("Unable to allocate memory for reading the socket.");
        log.logDataUint("bufSize", maxBytes);
        return false;
    }
    uint32_t n = maxBytes;
    const bool ok = m_socket.receiveBytes(p, &n, false, timeoutMs, sp, log);
    out.addToSize(n);
    return ok;
}

bool Socket2::receiveBytes(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, bool *eofSeen, _svIoParams &io,
                           LogBase &log) {
    if (eofSeen) *eofSeen = false;
    if (!io.isSocketParams()) {
        logInvalidParams(log);
        return false;
    }
    SocketParams &sp = static_cast<SocketParams &>(io);
    if (timeoutMs == 0) {
        // Nothing waiting is not a time-out of this call.
        SocketParams probe(sp.getProgressMonitor());
        if (!pollDataAvailable(probe, log)) return false;
        timeoutMs = kQuickReceiveWaitMs;
    }
    const uint32_t before = out.getSize();
    bool ok = receiveToBuffer(out, maxBytes, timeoutMs, sp, log);
    if (!ok) return false;
    if (out.getSize() == before) {
        const uint32_t start = platform::getTickCount();
        do {
            ok = receiveToBuffer(out, maxBytes, timeoutMs, sp, log);
            const uint32_t now = platform::getTickCount();
            if (now < start) return false;
            if (now - start >= timeoutMs) {
                log.logError("Timed out......");
                sp.m_timedOut = true;
                return false;
            }
        } while (ok && out.getSize() == before);
    }
    if (eofSeen) *eofSeen = sp.m_sshChannelEof;
    return ok;
}

bool Socket2::receiveAtLeast(DataBuffer &out, uint32_t minSize, uint32_t maxPerRead, uint32_t timeoutMs,
                             SocketParams &sp, LogBase &log) {
    bool ok = true;
    while (out.getSize() < minSize && ok)
        ok = receiveToBuffer(out, maxPerRead, timeoutMs, sp, log);
    return ok;
}

bool Socket2::receiveUntilMatchSb(StringBuffer &match, StringBuffer &out, uint32_t timeoutMs, SocketParams &sp,
                                  LogBase &log) {
    CritSecExitor lock(m_receiveLock);
    sp.clearResults();
    return rumReceiveUntilMatchSb(*this, match, out, kReadUntilMatchSize, timeoutMs, 2, nullptr, sp, log);
}

void Socket2::pushBackInput(const uint8_t *data, uint32_t length) {
    CritSecExitor lock(m_pendingInputLock);
    m_pendingInput.append(data, length);
}

void Socket2::clearBufferedInput() {
    CritSecExitor lock(m_pendingInputLock);
    m_pendingInput.clear();
}

bool Socket2::pollDataAvailable(SocketParams &sp, LogBase &log) {
    if (m_sshTransport) return m_sshTransport->pollDataAvailable(sp, log);
    if (m_connectionKind == kTls) return m_tlsChannel->pollDataAvailable(sp, log);
    return m_socket.isReadableNow(sp, log);
}

// ---- byte source ----

bool Socket2::readIntoAhead(SocketParams &sp, uint32_t timeoutMs, LogBase &log) {
    bool ok = true;
    while (m_readAhead.isEmpty() && ok)
        ok = receiveToBuffer(m_readAhead, kSourceReadSize, timeoutMs, sp, log);
    return ok;
}

bool Socket2::readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, _svIoParams &io,
                              uint32_t timeoutMs, LogBase &log) {
    if (numRead) *numRead = 0;
    if (!io.isSocketParams()) {
        logInvalidParams(log);
        return false;
    }
    if (!buffer || maxLen == 0) return false;
    SocketParams &sp = static_cast<SocketParams &>(io);
    CritSecExitor lock(m_receiveLock);
    if (!readIntoAhead(sp, timeoutMs, log)) {
        sp.logResults("receiveBytesFailure", log);
        log.logDataUint("numBytesInBufferAfterFail", m_readAhead.getSize());
        if (eof) *eof = true;
        return false;
    }
    const uint32_t n = m_readAhead.getSize() < maxLen ? m_readAhead.getSize() : maxLen;
    std::memcpy(buffer, m_readAhead.getData(), n);
    m_readAhead.removeFirst(n);
    if (numRead) *numRead = n;
    if (eof) *eof = sp.hasAnyError();
    return true;
}

bool Socket2::readSourceDb(DataBuffer &out, bool *eof, _svIoParams &io, uint32_t, uint32_t timeoutMs, LogBase &log) {
    if (!io.isSocketParams()) {
        logInvalidParams(log);
        return false;
    }
    SocketParams &sp = static_cast<SocketParams &>(io);
    CritSecExitor lock(m_receiveLock);
    if (!m_readAhead.isEmpty()) {
        if (!out.appendDb(m_readAhead)) {
            log.logError("Out of memory for the received data.");
            return false;
        }
        m_readAhead.clear();
        return true;
    }
    const uint32_t before = out.getSize();
    bool ok = true;
    while (out.getSize() == before && ok)
        ok = receiveToBuffer(out, kSourceReadSize, timeoutMs, sp, log);
    if (ok) return true;
    if (log.isVerbose()) sp.logResults("_readSourceDb", log);
    if (eof) *eof = true;
    return false;
}

bool Socket2::endOfStream() {
    LogNull quiet;
    return !isConnected(true, quiet);
}

// ---- options ----

void Socket2::setTcpNoDelay(bool on, LogBase &log) {
    m_tcpNoDelay = on;
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->setTcpNoDelay(on, log);
    else if (m_connectionKind == kTls)
        m_tlsChannel->setTcpNoDelay(on, log);
    else
        m_socket.setTcpNoDelay(on, log);
}

bool Socket2::setKeepAlive(bool on, LogBase &log) {
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr) return t->setKeepAlive(on, log);
    if (m_connectionKind == kTls) return m_tlsChannel->setKeepAlive(on, log);
    return m_socket.setKeepAlive(on, log);
}

void Socket2::setSoSndBuf(uint32_t size, LogBase &log) {
    if (size == 0) return;
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->setSoSndBuf(size, log);
    else if (m_connectionKind == kTls)
        m_tlsChannel->setSoSndBuf(size, log);
    else
        m_socket.setSoSndBuf(size, log);
}

void Socket2::setSoRcvBuf(uint32_t size, LogBase &log) {
    if (size == 0) return;
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->setSoRcvBuf(size, log);
    else if (m_connectionKind == kTls)
        m_tlsChannel->setSoRcvBuf(size, log);
    else
        m_socket.setSoRcvBuf(size, log);
}

void Socket2::setMaxSendBandwidth(int64_t bytesPerSec) {
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->setMaxSendBandwidth(bytesPerSec);
    else if (m_connectionKind == kTls)
        m_tlsChannel->setMaxSendBandwidth(bytesPerSec);
    else
        m_socket.setMaxSendBandwidth(bytesPerSec);
}

void Socket2::setMaxRecvBandwidth(int64_t bytesPerSec) {
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->setMaxRecvBandwidth(bytesPerSec);
    else if (m_connectionKind == kTls)
        m_tlsChannel->setMaxRecvBandwidth(bytesPerSec);
    else
        m_socket.setMaxRecvBandwidth(bytesPerSec);
}

void Socket2::setBulkSendBehavior(bool enabled, bool cloudHost) {
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->setBulkSendBehavior(enabled, cloudHost);
    else if (m_connectionKind == kTls)
        m_tlsChannel->setBulkSendBehavior(enabled, cloudHost);
    else
        m_socket.setBulkSendBehavior(enabled, cloudHost);
}

void Socket2::setRateMonitoring(bool on) {
    m_socket.setRateMonitoring(on);
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->setPerformanceMonitoring(on);
    else if (m_connectionKind == kTls)
        m_tlsChannel->setRateMonitoring(on);
}

void Socket2::setIdleTimeoutMs(uint32_t ms) {
    m_idleTimeoutMs = ms;
    if (SshTransport *t = activeSshTransport()) t->setIdleTimeout(ms);
}

void Socket2::beginPerformanceChunk(bool receiving, LogBase &log) {
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->beginPerformanceChunk(receiving, log);
    else if (m_connectionKind == kTls)
        m_tlsChannel->beginPerformanceChunk(receiving, log);
    else
        m_socket.beginPerformanceChunk(receiving, log);
}

void Socket2::endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) {
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->endPerformanceChunk(receiving, pm, log);
    else if (m_connectionKind == kTls)
        m_tlsChannel->endPerformanceChunk(receiving, pm, log);
    else
        m_socket.endPerformanceChunk(receiving, pm, log);
}

void Socket2::logSocketOptions(LogBase &log) {
    if (SshTransport *t = validObject() ? activeSshTransport() : nullptr)
        t->logSocketOptions(log);
    else if (m_connectionKind == kTls)
        m_tlsChannel->logSocketOptions(log);
    else
        m_socket.logSocketOptions(log);
}

// ---- status ----

bool Socket2::isConnected(bool checkChannel, LogBase &log) {
    if (!m_sshTransport && m_connectionKind != kTls) return m_socket.isConnected_recv_peek(log);
    SshTransport *t = activeSshTransport();
    if (!t) return m_tlsChannel->isConnected(log);
    if (!t->isConnected(log)) {
        if (log.isVerbose()) log.logInfo("SSH tunnel is not connected.");
        return false;
    }
    if (!checkChannel) return true;
    if (log.isVerbose()) log.logInfo("Checking SSH channel...");
    return m_sshTransport ? m_sshChannelNum != -1 : m_tlsChannel->getTunnelChannelNumber() != -1;
}

bool Socket2::isSshTunnel() {
    return m_sshTransport || m_tlsChannel->isSshTunnel();
}

SshTransport *Socket2::getSshTransport() {
    return validObject() ? activeSshTransport() : nullptr;
}

int Socket2::getSshChannelNum() {
    if (m_sshTransport) return m_sshChannelNum;
    if (m_connectionKind == kTls) return m_tlsChannel->getTunnelChannelNumber();
    return 0;
}

bool Socket2::isInvalidSocket() {
    if (m_connectionKind == kTls) return m_tlsChannel->isInvalidSocket();
    if (m_sshTransport) return m_sshTransport->isInvalidSocket();
    return m_socket.isInvalid();
}

SarvikSocket *Socket2::getUnderlyingSocket() {
    if (m_connectionKind == kTls) return m_tlsChannel->getEndpoint().getOrCreateSocket();
    if (m_sshTransport) return m_sshTransport->getSocket();
    return &m_socket;
}

bool Socket2::getSockName(StringBuffer &ip, int *port, LogBase &log) {
    if (SshTransport *t = activeSshTransport()) return t->getLocalAddress(ip, port, log);
    if (m_connectionKind == kTls) return m_tlsChannel->getSockName(ip, port, log);
    return m_socket.getSockName(ip, port, log);
}

RefCountedObject *Socket2::getRemoteServerCerts(LogBase &log) {
    if (m_connectionKind == kTls) return m_tlsChannel->getRemoteServerCerts(log);
    if (log.isVerbose()) log.logError("Connection is not SSL/TLS.");
    return nullptr;
}

bool Socket2::getTlsSessionInfo(TlsSessionInfo &info) {
    return m_connectionKind == kTls && m_tlsChannel->getTlsSessionInfo(info);
}

void Socket2::logConnectionType(LogBase &log) {
    const char *text = "Unencrypted TCP/IP";
    if (m_connectionKind == kTls)
        text = m_tlsChannel->isSshTunnel() ? "TLS inside SSH Tunnel" : "SSL/TLS";
    else if (m_sshTransport)
        text = "TCP inside SSH Tunnel";
    log.logData("ConnectionType", text);
}

// ---- closing ----

bool Socket2::closeConnection(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log,
                              ProgressMonitor *pm, bool quick) {
    if (SshTransport *t = activeSshTransport()) {
        SshReadParams rp;
        t->initReadParams(rp);
        SocketParams sp(pm);
        return sshCloseChannel(rp, sp, log);
    }
    if (m_connectionKind == kTls) {
        if (quick) {
            m_tlsChannel->closeAbortive(log, true);
            return true;
        }
        const bool ok = m_tlsChannel->shutdownChannel(forceClose, sendCloseNotify, maxWaitMs, log, pm);
        if (!forceClose) m_tlsChannel->closeAbortive(log, true);
        return ok;
    }
    return m_socket.terminateConnection(quick, maxWaitMs, pm, log);
}

bool Socket2::closeConnectionQuietly(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, ProgressMonitor *pm) {
    LogNull quiet;
    return closeConnection(forceClose, sendCloseNotify, maxWaitMs > 100 ? 100 : maxWaitMs, quiet, pm, false);
}

} // namespace sarvik
