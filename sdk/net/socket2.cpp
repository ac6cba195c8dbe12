/*
 * Moves bytes over whichever transport is active, and activeTransport makes that choice again at
 * each use, so sends, receives, options and status queries follow a change of connection. Sends
 * funnel through sendPrimitive under the send gate, and receives through receiveToBuffer under the
 * receive gate; reads that must not be interleaved hold the receive gate around several such
 * calls. Errors and time-outs come back in the caller's SocketParams. Input pushed back waits in
 * m_pendingInput under its own lock, while m_readAhead serves the byte-source reads and is used
 * under the receive gate. Closing goes from the inside out: TLS within a tunnel, then the SSH
 * channel.
 */
#include "sdk/net/socket2.h"

#include <cstring>
#include <new>

#include "sdk/core/calldeadline.h"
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
// Replaces a time-out of 0 in receiveBytes once a poll has seen input, so that the receive proper
// runs with a real limit.
constexpr uint32_t kQuickReceiveWaitMs = 30000;

// Callers return right after this, since their cast to SocketParams is valid only when
// isSocketParams() said so.
void logInvalidParams(LogBase &log) {
    log.logError("Internal error: Socket/IO params not valid. Report this to the Quorvel maintainers with the log.");
}

} // namespace

// Members are built in the order of their declaration, so the TLS channel and the socket exist
// before the transports that take them. The channel may be null here; createNewObject checks for
// that.
Socket2::Socket2()
    : m_tlsChannel(SChannelSarvik::createNewObject()), m_tcp(m_socket), m_tls(m_tlsChannel), m_tcpNoDelay(false),
      m_idleTimeoutMs(30000), m_connectionKind(kPlainTcp) {}

Socket2 *Socket2::createNewObject() {
    Socket2 *s = new (std::nothrow) Socket2();
    if (!s) return nullptr;
    // The kind is still plain TCP at this point, so the destructor's close does not reach the null
    // channel.
    if (!s->m_tlsChannel) {
        delete s;
        return nullptr;
    }
    s->incRefCount();
    return s;
}

// The close comes before the delete because m_tls works on m_tlsChannel. Through a tunnel,
// closeConnection ends only the channel, so the transport reference is given up separately by
// release(). The close may wait 60 ms and sends no close_notify.
Socket2::~Socket2() {
    if (validObject()) {
        LogNull quiet;
        closeConnection(true, false, 60, quiet, nullptr, false);
        m_sshChannel.release();
    }
    delete m_tlsChannel;
    m_tlsChannel = nullptr;
}

// The SSH channel is tested first, so while it holds a transport it wins whatever m_connectionKind
// says. TLS running inside a tunnel is the other case: there m_sshChannel holds nothing and m_tls
// is chosen by the kind.
ByteTransport &Socket2::activeTransport() {
    if (m_sshChannel.hasTransport()) return m_sshChannel;
    if (m_connectionKind == kTls) return m_tls;
    return m_tcp;
}

// ---- sending ----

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
    // Zeroed before the gate, so a send that never gets its turn reports 0 bytes.
    if (sentCount) *sentCount = 0;
    sp.m_connectionKind = m_connectionKind;
    bool ok;
    {
        // Another thread's send keeps its bytes whole; this one waits for it no longer than it may,
        // and sends in what is left of its time.
        const CallDeadline deadline(timeoutMs);
        // With a time-out of 5000 ms and 2000 ms spent waiting here, about 3000 ms remain for the
        // send itself. A noWait send passes its time-out on unchanged.
        CallGatePass pass(m_sendGate, callWaitMs(timeoutMs, noWait), sp, log);
        if (!pass.entered()) return false;
        const uint32_t left = noWait ? timeoutMs : deadline.leftMs();
        ok = activeTransport().sendBytes(data, length, chunkSize, noWait, left, sentCount, sp, log);
    }
    // The gate is already released, so the application's abort callback does not hold up another
    // thread's send. An abort turns a successful send into a failure, but sentCount keeps the
    // bytes already handed on.
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (ok && pm && pm->abortCheck(log)) {
        log.logError(abortMessage);
        return false;
    }
    return ok;
}

bool Socket2::sendAllBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, LogBase &log, SocketParams &sp) {
    if (length == 0) return true;
    // Short limits are raised, for example 500 ms to 3000 ms; 0 is passed on as it is.
    if (timeoutMs >= 1 && timeoutMs < 3000) timeoutMs = 3000;
    uint32_t sent = 0;
    const bool ok = sendBytes(data, length, kSendAllChunk, false, timeoutMs, &sent, log, sp);
    // The count decides first: a short send fails even if the transport reported success. With all
    // bytes sent, the result can still be false, as after an abort by the application.
    if (sent != length) {
        log.logError("Did not send all of the bytes.");
        log.logDataUint("numBytesToSend", length);
        log.logDataUint("numActuallySent", sent);
        return false;
    }
    return ok;
}

bool Socket2::sendBytesReportPartial(const uint8_t *data, uint32_t length, uint32_t chunkSize, uint32_t timeoutMs,
                                     LogBase &log, SocketParams &sp, uint32_t *sentCount) {
    // A local count lets the partial send be logged even when the caller passes no sentCount.
    uint32_t sent = 0;
    const bool ok = sendBytes(data, length, chunkSize, false, timeoutMs, &sent, log, sp);
    if (sentCount) *sentCount = sent;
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
    // With a very short idle time-out, a send that timed out part way gets one more try with a
    // full time-out. If 4096 of 10,000 bytes went out within 1000 ms, the second call starts at
    // bytes + 4096 with the remaining 5904, so nothing is sent twice. Other errors, and time-outs
    // with nothing sent, are not retried.
    if (!ok && sent > 0 && sent < count && sp.isTimeoutOnly() && m_idleTimeoutMs >= 1 && m_idleTimeoutMs <= 1499) {
        uint32_t more = 0;
        return sendBytes(bytes + sent, count - sent, kSinkChunk, false, m_idleTimeoutMs, &more, log, sp);
    }
    return ok;
}

// ---- receiving ----

bool Socket2::receiveToBuffer(DataBuffer &out, uint32_t maxBytes, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    // Cleared before the gate, so a failure to enter it is not mixed with results of an earlier
    // call.
    sp.clearResults();
    // A wait for another thread's receive comes out of this one's time.
    const CallDeadline deadline(timeoutMs);
    CallGatePass pass(m_receiveGate, callWaitMs(timeoutMs, false), sp, log);
    if (!pass.entered()) return false;
    // The reference is kept because the receive itself may make the channel drop its transport;
    // afterwards activeTransport() would name a different one. Success does not promise new bytes,
    // so callers that need some check the size of out.
    ByteTransport &transport = activeTransport();
    const bool ok = transport.receive(out, maxBytes, deadline.leftMs(), sp, log);
    // A channel the server closed or lost leaves the connection without a transport.
    if (&transport == &m_sshChannel && !m_sshChannel.hasTransport()) m_connectionKind = kPlainTcp;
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
        // The poll reports into its own SocketParams, which leaves sp untouched when nothing is
        // waiting.
        if (!pollDataAvailable(probe, log)) return false;
        timeoutMs = kQuickReceiveWaitMs;
    }
    // The buffer may already hold data, so progress is measured against its size on entry: with 10
    // bytes present, the loop ends at 11 or more.
    const uint32_t before = out.getSize();
    const CallDeadline deadline(timeoutMs);
    bool ok = receiveToBuffer(out, maxBytes, timeoutMs, sp, log);
    while (ok && out.getSize() == before) {
        if (deadline.over()) {
            log.logError("Timed out......");
            // Set by hand, because the last receiveToBuffer succeeded without data and so left no
            // time-out in sp.
            sp.m_timedOut = true;
            return false;
        }
        ok = receiveToBuffer(out, maxBytes, deadline.leftMs(), sp, log);
    }
    if (!ok) return false;
    // Reported only along with received bytes; after a failure eofSeen stays false.
    if (eofSeen) *eofSeen = sp.m_sshChannelEof;
    return ok;
}

bool Socket2::receiveAtLeast(DataBuffer &out, uint32_t minSize, uint32_t maxPerRead, uint32_t timeoutMs,
                             SocketParams &sp, LogBase &log) {
    // minSize is the total size of out, not an amount to add: with 3 bytes present and minSize 8,
    // at least 5 more are read, and possibly beyond 8, as a single read is limited only by
    // maxPerRead. If out is already large enough, nothing is read and sp is not cleared. The gate
    // is taken per read, so a caller that needs the bytes unbroken must hold it already.
    const CallDeadline deadline(timeoutMs);
    bool ok = true;
    for (bool first = true; out.getSize() < minSize && ok; first = false) {
        // The first read is tried even when the time is used up, for instance after a long wait at
        // a caller's gate.
        if (!first && deadline.over()) {
            sp.m_timedOut = true;
            return false;
        }
        ok = receiveToBuffer(out, maxPerRead, deadline.leftMs(), sp, log);
    }
    return ok;
}

bool Socket2::receiveUntilMatchSb(StringBuffer &match, StringBuffer &out, uint32_t timeoutMs, SocketParams &sp,
                                  LogBase &log) {
    sp.clearResults();
    const CallDeadline deadline(timeoutMs);
    // Held over the whole search, so another thread cannot take bytes between two reads. The reads
    // below enter the same gate again on this thread, so it has to admit nested passes.
    CallGatePass pass(m_receiveGate, callWaitMs(timeoutMs, false), sp, log);
    return pass.entered() &&
           rumReceiveUntilMatchSb(*this, match, out, kReadUntilMatchSize, deadline.leftMs(), 2, nullptr, sp, log);
}

void Socket2::pushBackInput(const uint8_t *data, uint32_t length) {
    CritSecExitor lock(m_pendingInputLock);
    // Goes behind whatever is already pending. getBufferedInput hands this buffer out, while
    // receiveToBuffer and the byte-source reads do not look at it.
    m_pendingInput.append(data, length);
}

void Socket2::clearBufferedInput() {
    CritSecExitor lock(m_pendingInputLock);
    m_pendingInput.clear();
}

bool Socket2::pollDataAvailable(SocketParams &sp, LogBase &log) {
    return activeTransport().pollDataAvailable(sp, log);
}

bool Socket2::isIdleAndWriteable(SocketParams &sp, LogBase &log) {
    // Pushed-back bytes make the connection count as busy, whatever the transport says.
    return m_pendingInput.getUnconsumedSize() == 0 && activeTransport().isIdleAndWriteable(sp, log);
}

// ---- byte source ----

bool Socket2::readIntoAhead(SocketParams &sp, uint32_t timeoutMs, LogBase &log) {
    // A minimum of 1 means that leftovers satisfy the call at once, without touching the
    // transport.
    return receiveAtLeast(m_readAhead, 1, kSourceReadSize, timeoutMs, sp, log);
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
    const CallDeadline deadline(timeoutMs);
    CallGatePass pass(m_receiveGate, callWaitMs(timeoutMs, false), sp, log);
    // The gate stays held through the copy and removal below, as m_readAhead has no lock of its
    // own. A failure of either kind is reported to the caller as end of data.
    if (!pass.entered() || !readIntoAhead(sp, deadline.leftMs(), log)) {
        sp.logResults("receiveBytesFailure", log);
        log.logDataUint("numBytesInBufferAfterFail", m_readAhead.getSize());
        if (eof) *eof = true;
        return false;
    }
    // The rest stays for the next call: if 4096 bytes arrived and maxLen is 100, 100 are returned
    // and 3996 remain.
    const uint32_t n = m_readAhead.getSize() < maxLen ? m_readAhead.getSize() : maxLen;
    std::memcpy(buffer, m_readAhead.getData(), n);
    m_readAhead.removeFirst(n);
    if (numRead) *numRead = n;
    if (eof) *eof = sp.hasAnyError();
    return true;
}

// The unnamed parameter is the maximum length, which is not applied. eof is written only when the
// receive itself fails, so the caller has to initialise it.
bool Socket2::readSourceDb(DataBuffer &out, bool *eof, _svIoParams &io, uint32_t, uint32_t timeoutMs, LogBase &log) {
    if (!io.isSocketParams()) {
        logInvalidParams(log);
        return false;
    }
    SocketParams &sp = static_cast<SocketParams &>(io);
    const CallDeadline deadline(timeoutMs);
    CallGatePass pass(m_receiveGate, callWaitMs(timeoutMs, false), sp, log);
    if (!pass.entered()) return false;
    // Leftovers of readSourceBytes come first, or the stream would be out of order. They are
    // cleared only after a successful append, so running out of memory does not lose them.
    if (!m_readAhead.isEmpty()) {
        if (!out.appendDb(m_readAhead)) {
            log.logError("Out of memory for the received data.");
            return false;
        }
        m_readAhead.clear();
        return true;
    }
    // One more than the present size means waiting for at least one new byte: 501 when out holds
    // 500.
    if (receiveAtLeast(out, out.getSize() + 1, kSourceReadSize, deadline.leftMs(), sp, log)) return true;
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
    // Remembered in the object as well, because the call below reaches only the transport active
    // now.
    m_tcpNoDelay = on;
    activeTransport().setTcpNoDelay(on, log);
}

bool Socket2::setKeepAlive(bool on, LogBase &log) {
    return activeTransport().setKeepAlive(on, log);
}

void Socket2::setSoSndBuf(uint32_t size, LogBase &log) {
    // A size of 0 leaves the present buffer size alone.
    if (size) activeTransport().setSoSndBuf(size, log);
}

void Socket2::setSoRcvBuf(uint32_t size, LogBase &log) {
    if (size) activeTransport().setSoRcvBuf(size, log);
}

void Socket2::setMaxSendBandwidth(int64_t bytesPerSec) {
    activeTransport().setMaxSendBandwidth(bytesPerSec);
}

void Socket2::setMaxRecvBandwidth(int64_t bytesPerSec) {
    activeTransport().setMaxRecvBandwidth(bytesPerSec);
}

void Socket2::setBulkSendBehavior(bool enabled, bool cloudHost) {
    activeTransport().setBulkSendBehavior(enabled, cloudHost);
}

void Socket2::setRateMonitoring(bool on) {
    // The own socket keeps the setting for a later plain connection.
    m_socket.setRateMonitoring(on);
    ByteTransport &t = activeTransport();
    // m_tcp runs on m_socket, which already has the setting.
    if (&t != &m_tcp) t.setRateMonitoring(on);
}

void Socket2::setIdleTimeoutMs(uint32_t ms) {
    // This is also the limit that writeBytes uses for its sends.
    m_idleTimeoutMs = ms;
    activeTransport().setIdleTimeoutMs(ms);
}

void Socket2::beginPerformanceChunk(bool receiving, LogBase &log) {
    activeTransport().beginPerformanceChunk(receiving, log);
}

void Socket2::endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) {
    activeTransport().endPerformanceChunk(receiving, pm, log);
}

void Socket2::logSocketOptions(LogBase &log) {
    activeTransport().logSocketOptions(log);
}

// ---- status ----

bool Socket2::isConnected(bool checkChannel, LogBase &log) {
    return activeTransport().isConnected(checkChannel, log);
}

bool Socket2::isSshTunnel() {
    // Covers both layouts: a channel held directly by this object, and one lying under its TLS
    // channel.
    return m_sshChannel.hasTransport() || m_tlsChannel->isSshTunnel();
}

SshTransport *Socket2::getSshTransport() {
    return validObject() ? activeSshTransport() : nullptr;
}

int Socket2::getSshChannelNum() {
    return activeTransport().sshChannelNum();
}

bool Socket2::isInvalidSocket() {
    return activeTransport().isInvalidSocket();
}

SarvikSocket *Socket2::getUnderlyingSocket() {
    return activeTransport().underlyingSocket();
}

bool Socket2::getSockName(StringBuffer &ip, int *port, LogBase &log) {
    return activeTransport().getSockName(ip, port, log);
}

Certificate *Socket2::getRemoteServerCerts(SystemCerts *certs, LogBase &log) {
    return activeTransport().remoteServerCerts(certs, log);
}

bool Socket2::getTlsSessionInfo(TlsSessionInfo &info) {
    return activeTransport().tlsSessionInfo(info);
}

void Socket2::logConnectionType(LogBase &log) {
    log.logData("ConnectionType", activeTransport().connectionType());
}

// ---- closing ----

bool Socket2::closeConnection(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log,
                              ProgressMonitor *pm, bool quick, uint32_t channelWaitMs) {
    // TLS inside an SSH channel ends first, as over TCP: its close_notify goes, and a thread reading
    // it is woken. The two share the close's wait.
    const CallDeadline deadline(maxWaitMs);
    // The result is dropped because the channel close below decides what is returned. TLS without
    // a tunnel skips this and is closed once, at the end.
    if (m_connectionKind == kTls && m_tlsChannel->isSshTunnel())
        (void)m_tls.close(forceClose, sendCloseNotify, maxWaitMs, quick, pm, log);
    // Through an SSH tunnel only the channel closes: the tunnel stays for the next channel.
    if (SshTransport *t = activeSshTransport()) {
        SshReadParams rp;
        t->initReadParams(rp);
        // An explicit channelWaitMs wins. Otherwise the channel gets the remainder: with maxWaitMs
        // 1000 and 300 ms spent on the TLS close, about 700 ms.
        rp.idleTimeoutMs = channelWaitMs ? channelWaitMs : deadline.leftMs();
        // A fresh object, as this call has no SocketParams from its caller; only the progress
        // monitor is passed on.
        SocketParams sp(pm);
        return sshCloseChannel(rp, sp, log);
    }
    return activeTransport().close(forceClose, sendCloseNotify, maxWaitMs, quick, pm, log);
}

bool Socket2::closeConnectionQuietly(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, ProgressMonitor *pm) {
    LogNull quiet;
    // Caps the wait, so 5000 becomes 100 while 60 stays 60. Since channelWaitMs is left at 0, the
    // cap also covers the wait for an SSH channel to close.
    return closeConnection(forceClose, sendCloseNotify, maxWaitMs > 100 ? 100 : maxWaitMs, quiet, pm, false);
}

} // namespace sarvik
