/*
 * Wraps a reference-counted Socket2 and keeps an optional transcript of the traffic, in memory, in
 * a file or both. Connecting fills m_connection, either with a new socket or with a shared
 * reference to the SSH tunnel in m_tunnel; sends and receives are then passed on to it, and most
 * of them are also recorded. When a connection is found to be lost it is dropped, so m_connection
 * can become null during a call and is tested before use. The transcript gets a new heading when
 * m_lastDirection changes, so markers must be placed before the bytes they introduce.
 */
#include "sdk/net/loggedsocket2.h"

#include <cstring>

#include "sdk/core/datasource.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace sarvik {

namespace {

const char *const kSendingMarker = "\r\n---- Sending ----\r\n";
const char *const kReceivedMarker = "\r\n---- Received ----\r\n";
const char *const kNotConnectedMarker = "\r\n---- Not Connected ----\r\n";

// Used by readNToOutput both as the largest amount it waits for in one round and as the read size
// it passes to receiveAtLeast.
constexpr uint32_t kReadNChunk = 4096;
constexpr uint32_t kMatchSbReadSize = 2048;
constexpr uint32_t kMatchReadSize = 65536;
constexpr uint32_t kFileCopyBuffer = 20000;
constexpr int kTlsProtocol11Exact = 32;
constexpr int kTlsProtocol12Exact = 33;

} // namespace

// Starting at kNone lets the first marker of any kind be written.
LoggedSocket2::LoggedSocket2()
    : m_sessionLogToFile(false), m_keepSessionLog(false), m_connection(nullptr), m_tunnel(nullptr),
      m_lastDirection(kNone) {}

// m_connection and m_tunnel may point to the same object, but each holds its own reference, so
// both are released.
LoggedSocket2::~LoggedSocket2() {
    dropConnection();
    if (m_tunnel) m_tunnel->decRefCount();
}

// Gives up this object's reference without closing anything itself; closeSocket is the way to an
// orderly close. A tunnel survives this call because m_tunnel still holds a reference.
void LoggedSocket2::dropConnection() {
    if (m_connection) m_connection->decRefCount();
    m_connection = nullptr;
}

void LoggedSocket2::releaseSocket() {
    dropConnection();
}

// ---- the transcript ----

void LoggedSocket2::marker(const char *text, int state) {
    // One heading covers a run of traffic in the same direction: three sends in a row give one
    // "Sending" marker. The state is tracked even when both logs are off.
    if (state == m_lastDirection) return;
    const uint32_t n = static_cast<uint32_t>(std::strlen(text));
    if (m_keepSessionLog) (void)m_sessionLog.append(text, n); // the transcript is a log: it never fails the I/O
    if (m_sessionLogToFile) appendToFile(m_sessionLogFilePath, text, n, nullptr);
    m_lastDirection = state;
}

void LoggedSocket2::record(const uint8_t *bytes, uint32_t n) {
    if (!bytes || n == 0) return;
    if (m_keepSessionLog) (void)m_sessionLog.append(bytes, n);
    if (m_sessionLogToFile) appendToFile(m_sessionLogFilePath, bytes, n, nullptr);
}

void LoggedSocket2::notConnectedMarker() {
    marker(kNotConnectedMarker, kNotConnected);
}

void LoggedSocket2::checkLostAfterSend(LogBase &log) {
    // A failed send may be a mere time-out, so the connection is dropped only when the check says
    // that it is gone. Callers must expect m_connection to be null afterwards.
    if (m_connection && !m_connection->isConnected(true, log)) {
        dropConnection();
        notConnectedMarker();
    }
}

// ---- connection ----

Socket2 *LoggedSocket2::liveTunnel() {
    // A tunnel that no longer reports itself as an SSH tunnel is forgotten here, and later
    // connects then use a new socket of their own.
    if (m_tunnel && !m_tunnel->isSshTunnel()) {
        m_tunnel->decRefCount();
        m_tunnel = nullptr;
    }
    return m_tunnel;
}

// Makes one attempt, replacing whatever connection was held before. On failure m_connection is
// null again, so a half-opened socket is never left behind.
bool LoggedSocket2::connectOnce(const StringBuffer &host, int port, bool useTls, _clsTls &settings,
                                uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    dropConnection();
    // The tunnel's holder closes any channel it still has before it opens the new one.
    if (Socket2 *tunnel = liveTunnel()) {
        // The extra reference belongs to m_connection; without it dropConnection would release the
        // one that m_tunnel relies on.
        tunnel->incRefCount();
        m_connection = tunnel;
    } else {
        m_connection = Socket2::createNewObject();
    }
    if (!m_connection) return false;
    if (m_connection->socket2Connect(host, port, useTls, settings, idleTimeoutMs, sp, log)) return true;
    dropConnection();
    return false;
}

// Tries once and, for two particular failure reasons, once more with another protocol setting. The
// retries call connectOnce, so a second failure ends the attempt instead of looping.
bool LoggedSocket2::connectSocket(const StringBuffer &host, int port, bool useTls, _clsTls &settings,
                                  uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    if (connectOnce(host, port, useTls, settings, idleTimeoutMs, sp, log)) return true;
    if (sp.m_connectFailReason == kCfrCngSignFailed) {
        // The setting keeps the TLS 1.1 value afterwards.
        settings.m_tlsProtocol = kTlsProtocol11Exact;
        return connectOnce(host, port, useTls, settings, idleTimeoutMs, sp, log);
    }
    // Unlike the case above, the caller's protocol setting is put back whether or not the retry
    // succeeds, so later connections are not held to the lower version.
    if (sp.m_connectFailReason == kCfrHrrReadFailed) {
        const int saved = settings.m_tlsProtocol;
        settings.m_tlsProtocol = kTlsProtocol12Exact;
        const bool ok = connectOnce(host, port, useTls, settings, idleTimeoutMs, sp, log);
        settings.m_tlsProtocol = saved;
        return ok;
    }
    return false;
}

// Prepares the tunnel without connecting through it: m_connection stays null until connectSocket
// picks up m_tunnel. An earlier tunnel is released first, and a null transport leaves everything
// as it was.
void LoggedSocket2::attachSshTunnel(SshTransport *transport, int channelNum) {
    if (!transport) return;
    dropConnection();
    if (m_tunnel) m_tunnel->decRefCount();
    m_tunnel = Socket2::createNewObject();
    if (!m_tunnel) return;
    // The reference is added after the allocation has succeeded, so running out of memory leaves
    // the transport's count unchanged.
    transport->incRefCount();
    m_tunnel->attachSshChannel(transport, channelNum);
}

bool LoggedSocket2::closeSocket(bool forceClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase &log,
                                ProgressMonitor *pm, bool quick) {
    if (!m_connection) return true;
    // The caller's wait is replaced by 5 ms for a plain TCP connection; other kinds keep the given
    // time.
    if (m_connection->getConnectionKind() == Socket2::kPlainTcp) maxWaitMs = 5;
    const bool ok = m_connection->closeConnection(forceClose, sendCloseNotify, maxWaitMs, log, pm, quick);
    // Dropped even when the close failed, so the result tells how the close went, not whether a
    // connection is still held.
    dropConnection();
    return ok;
}

bool LoggedSocket2::convertToTls(const StringBuffer &host, _clsTls &settings, uint32_t idleTimeoutMs, SocketParams &sp,
                                 LogBase &log) {
    return m_connection && m_connection->convertToTls(host, settings, idleTimeoutMs, sp, log);
}

bool LoggedSocket2::isConnected(bool checkChannel, LogBase &log) {
    return m_connection && m_connection->isConnected(checkChannel, log);
}

bool LoggedSocket2::getTlsSessionInfo(TlsSessionInfo &info) {
    return m_connection && m_connection->getTlsSessionInfo(info);
}

bool LoggedSocket2::isIdleAndWriteable(SocketParams &sp, LogBase &log) {
    return m_connection && m_connection->isIdleAndWriteable(sp, log);
}

void LoggedSocket2::setIdleTimeoutMs(uint32_t ms) {
    if (m_connection) m_connection->setIdleTimeoutMs(ms);
}

void LoggedSocket2::setSoRcvBuf(uint32_t size, LogBase &log) {
    if (m_connection) m_connection->setSoRcvBuf(size, log);
}

void LoggedSocket2::setSoSndBuf(uint32_t size, LogBase &log) {
    if (m_connection) m_connection->setSoSndBuf(size, log);
}

bool LoggedSocket2::setTcpNoDelay(bool on, LogBase &log) {
    if (m_connection) m_connection->setTcpNoDelay(on, log);
    return true;
}

// Without a connection there is nothing to set, which counts as success.
bool LoggedSocket2::setKeepAlive(bool on, LogBase &log) {
    return m_connection ? m_connection->setKeepAlive(on, log) : true;
}

void LoggedSocket2::setRateMonitoring(bool on) {
    if (m_connection) m_connection->setRateMonitoring(on);
}

void LoggedSocket2::logSocketOptions(LogBase &log) {
    if (m_connection) m_connection->logSocketOptions(log);
}

void LoggedSocket2::beginPerformanceChunk(bool receiving, LogBase &log) {
    if (m_connection) m_connection->beginPerformanceChunk(receiving, log);
}

void LoggedSocket2::endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) {
    if (m_connection) m_connection->endPerformanceChunk(receiving, pm, log);
}

// ---- sending ----

bool LoggedSocket2::writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &io, LogBase &log) {
    if (count == 0) return true;
    if (!m_connection) return false;
    // Recorded before the write, so the transcript shows these bytes even if the write then fails.
    // sendAllBytes and sendBytesLimited record after success instead.
    marker(kSendingMarker, kSending);
    record(bytes, count);
    return m_connection->writeBytes(bytes, count, io, log);
}

bool LoggedSocket2::sendAllBytes(const uint8_t *data, uint32_t length, uint32_t timeoutMs, LogBase &log,
                                 SocketParams &sp) {
    if (length == 0) return true;
    if (!m_connection) return false;
    if (!m_connection->sendAllBytes(data, length, timeoutMs, log, sp)) {
        checkLostAfterSend(log);
        return false;
    }
    marker(kSendingMarker, kSending);
    record(data, length);
    return true;
}

bool LoggedSocket2::sendBytesLimited(const uint8_t *data, uint32_t length, uint32_t chunkSize, uint32_t timeoutMs,
                                     _clsTls &settings, LogBase &log, SocketParams &sp, uint32_t *sentCount) {
    // Cleared before the early returns, so the caller never reads a stale count. After a failed
    // send it is the caller's way to learn how much went out.
    if (sentCount) *sentCount = 0;
    if (length == 0) return true;
    if (!m_connection) return false;
    m_connection->setMaxSendBandwidth(settings.m_maxSendBandwidth);
    if (!m_connection->sendBytesReportPartial(data, length, chunkSize, timeoutMs, log, sp, sentCount)) {
        checkLostAfterSend(log);
        return false;
    }
    marker(kSendingMarker, kSending);
    record(data, length);
    return true;
}

// Streams from the file straight into the connection, so the file's bytes pass neither marker nor
// record and do not appear in the transcript.
bool LoggedSocket2::sendFile(XString &path, int64_t offset, int64_t count, uint32_t readTimeoutMs, _clsTls &settings,
                             LogBase &log, SocketParams &sp) {
    LogContextExitor ctx(log, "sendFile");
    log.logDataX("filePath", path);
    if (!m_connection) {
        log.logError("no socket connection.");
        return false;
    }
    m_connection->setMaxSendBandwidth(settings.m_maxSendBandwidth);
    _svFileDataSource src;
    if (!src.openDataSourceFile(path, log)) return false;
    if (offset != 0 && !src.seekAbsolute(static_cast<uint64_t>(offset), log)) return false;
    // A positive count copies that many bytes through a scratch block owned by buffer; zero or a
    // negative count takes the open-ended copy below.
    if (count > 0) {
        DataBuffer buffer;
        uint8_t *p = buffer.getAppendPtr(kFileCopyBuffer);
        if (!p) return false;
        return src.copyNToOutput(*m_connection, static_cast<uint64_t>(count), p, kFileCopyBuffer, sp, readTimeoutMs,
                                 log);
    }
    uint64_t copied = 0;
    return src.copyToOutput(*m_connection, &copied, sp, readTimeoutMs, log);
}

// ---- receiving ----

void LoggedSocket2::beginReceiving() {
    marker(kReceivedMarker, kReceiving);
}

// Null without a connection. The view belongs to the connection, so it must not be used once that
// is dropped.
DataBufferView *LoggedSocket2::getBufferedInput() {
    return m_connection ? m_connection->getBufferedInput() : nullptr;
}

// Appends to out and records what was added, even when the receive fails after some bytes. It
// places no marker: the match functions do so before they start, and other callers have
// beginReceiving.
bool LoggedSocket2::receiveBytes(DataBuffer &out, uint32_t maxChunk, uint32_t timeoutMs, bool *eofSeen, _svIoParams &io,
                                 LogBase &log) {
    if (eofSeen) *eofSeen = false;
    if (!m_connection) return false;
    // The cast is valid only after isSocketParams. Time-out logging is switched off for this one
    // call and then restored to the caller's value.
    SocketParams *sp = io.isSocketParams() ? static_cast<SocketParams *>(&io) : nullptr;
    const bool savedLogTimeouts = sp ? sp->m_logTimeouts : true;
    if (sp) sp->m_logTimeouts = false;
    // With 100 bytes already in out and 40 arriving, recording starts at offset 100 and covers
    // those 40, so earlier content is not logged twice.
    const uint32_t before = out.getSize();
    const bool ok = m_connection->receiveBytes(out, maxChunk, timeoutMs, eofSeen, io, log);
    if (sp) sp->m_logTimeouts = savedLogTimeouts;
    record(out.getData() + before, out.getSize() - before);
    return ok;
}

bool LoggedSocket2::receiveUntilMatchSb(StringBuffer &match, StringBuffer &out, uint32_t timeoutMs, SocketParams &sp,
                                        LogBase &log) {
    out.clear();
    if (!m_connection) return false;
    marker(kReceivedMarker, kReceiving);
    // Old results must be cleared first, since m_connectionClosed is read after the call to decide
    // on the marker.
    sp.clearResults();
    const bool ok = rumReceiveUntilMatchSb(*this, match, out, kMatchSbReadSize, timeoutMs, 2, nullptr, sp, log);
    if (sp.m_connectionClosed) notConnectedMarker();
    return ok;
}

bool LoggedSocket2::receiveUntilMatch(const char *match, const char *match2, DataBuffer &out, uint32_t timeoutMs,
                                      SocketParams &sp, LogBase &log) {
    out.clear();
    // An empty first pattern is refused, while match2 is optional and goes on with length 0 when
    // null. Lengths come from strlen, so a pattern ends at its first zero byte.
    if (!m_connection || !match || !*match) return false;
    marker(kReceivedMarker, kReceiving);
    sp.clearResults();
    const uint32_t len2 = match2 ? static_cast<uint32_t>(std::strlen(match2)) : 0;
    const bool ok = rumReceiveUntilMatchDb(
        *this, reinterpret_cast<const uint8_t *>(match), static_cast<uint32_t>(std::strlen(match)),
        reinterpret_cast<const uint8_t *>(match2), len2, out, kMatchReadSize, timeoutMs, 2, nullptr, sp, log);
    if (sp.m_connectionClosed) notConnectedMarker();
    return ok;
}

// Delivers count bytes to out, or drops them when discard is set, taking input already buffered
// before reading from the socket. With stopOnClose a lost connection ends the transfer
// successfully even if bytes are still due. The time-out applies to each receive, not to the whole
// transfer.
bool LoggedSocket2::readNToOutput(int64_t count, _svOutput &out, bool discard, bool stopOnClose, uint32_t timeoutMs,
                                  SocketParams &sp, LogBase &log) {
    sp.clearResults();
    if (count <= 0) return true;
    marker(kReceivedMarker, kReceiving);

    if (m_connection) {
        DataBufferView *pending = m_connection->getBufferedInput();
        const uint32_t have = pending->getUnconsumedSize();
        if (have) {
            const uint32_t take = static_cast<int64_t>(have) < count ? have : static_cast<uint32_t>(count);
            if (!discard && !out.writeData(pending->getUnconsumedData(), take, sp, log)) {
                log.logError("Failed to send bytes to the output.");
                return false;
            }
            // If the buffer covers the whole count, just that part is consumed and the rest stays
            // for the next reader. Otherwise all of it was used, and the loop below fetches the
            // remainder.
            if (take == count) {
                pending->consume(take);
                return true;
            }
            pending->clear();
            count -= take;
        }
    }

    DataBuffer work;
    bool lost = false;
    while (count > 0) {
        if (!m_connection) return false;
        // For a count of 10000 the rounds ask for at least 4096, 4096 and 1808 bytes, provided
        // that no round brings extra.
        const uint32_t chunk = count < kReadNChunk ? static_cast<uint32_t>(count) : kReadNChunk;
        const bool readOk = m_connection->receiveAtLeast(work, chunk, kReadNChunk, timeoutMs, sp, log);
        // A failed receive may still have put bytes into work, so the code goes on to deliver them
        // unless the transfer was aborted. Before that the connection is dropped if it is gone or
        // the error was fatal; lost keeps the second check from repeating this.
        if (!readOk) {
            sp.logResults("readNToOutput", log);
            if (!m_connection->isConnected(true, log)) {
                dropConnection();
                notConnectedMarker();
                lost = true;
            }
            if (sp.m_fatalError && !lost) {
                log.logError("Received fatal socket error.  Closing the connection.");
                dropConnection();
                notConnectedMarker();
                lost = true;
            }
            if (sp.m_aborted) return false;
        }
        // Tested before readOk, so a failed last receive still succeeds if it completed the count.
        if (work.getSize() >= count) {
            const uint32_t n = static_cast<uint32_t>(count);
            if (!discard && !out.writeData(work.getData(), n, sp, log)) {
                log.logError("Failed to send received bytes to the output. (2)");
                return false;
            }
            record(work.getData(), n);
            // Bytes beyond the count belong to the next reader: with 100 due and 130 in work, 30
            // are pushed back. The connection may have been dropped above, hence the test.
            if (m_connection && work.getSize() > n) m_connection->pushBackInput(work.getData() + n, work.getSize() - n);
            return true;
        }
        if (!discard && work.getSize() && !out.writeData(work.getData(), work.getSize(), sp, log)) {
            log.logError("Failed to send received bytes to the output.");
            return false;
        }
        record(work.getData(), work.getSize());
        count -= work.getSize();
        work.clear();
        // Must come after the delivery above, so the last bytes before the close are not lost, and
        // before the readOk test, which would report a failure.
        if (stopOnClose && lost) return true;
        if (!readOk) return false;
    }
    return true;
}

// Appends through a sink around out, with stopOnClose off, so a connection lost early gives false;
// bytes that arrived before that remain in out.
bool LoggedSocket2::readNBytes(int64_t count, DataBuffer &out, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    OutputDataBuffer sink(&out);
    return readNToOutput(count, sink, false, false, timeoutMs, sp, log);
}

} // namespace sarvik
