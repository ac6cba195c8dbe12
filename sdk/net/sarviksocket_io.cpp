// The socket's waits, sends, receives and closes. Every wait runs in poll slices of the monitor's
// heartbeat (at least 50 ms), or 333 ms for reads and 50 ms for writes without one, so abort checks
// and progress events keep flowing.
#include <cstring>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/calldeadline.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

using platform::INVALID_SOCKET;

namespace {

// Lengths of a single poll. A short slice notices an abort sooner but wakes more often; the 66 ms
// value serves asynchronous calls whose monitor gives no heartbeat.
constexpr uint32_t kMinSliceMs = 50;
constexpr uint32_t kAsyncSliceMs = 66;
constexpr uint32_t kReadSliceMs = 333;
constexpr uint32_t kMaxRecvChunk = 1048576;
// The amount receiveBytes books with the download throttle before it knows how much will arrive;
// the difference is settled after the read.
constexpr uint32_t kThrottleCharge = 4096;
constexpr uint32_t kMaxCloseWaitMs = 30000;
// How long a closer gives the threads it woke to leave the handle (in 1 ms slices).
constexpr int kUsersLeaveSlices = 2000;

const char *const kClosingText = "Another thread is closing this socket.";
const char *const kStoppedText = "Another thread closed this socket or stopped its receiving.";

// Zero stands both for no monitor and for a monitor without a heartbeat; each wait then picks its
// own slice.
uint32_t heartbeatOf(SocketParams &sp) {
    ProgressMonitor *pm = sp.getProgressMonitor();
    return pm ? pm->getHeartbeatMs() : 0;
}

uint32_t minU(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

} // namespace

// ---- svFdSet ----

bool svFdSet::addSocket(platform::SOCKET s) {
    // Adding a socket twice keeps one entry, so it is polled once. Negative handles are refused.
    if (s < 0) return false;
    for (int i = 0; i < m_count; ++i) {
        if (m_fds[i].fd == s) return true;
    }
    if (m_count >= kMaxSockets) return true;
    m_fds[m_count].fd = s;
    m_fds[m_count].events = 0;
    m_fds[m_count].revents = 0;
    ++m_count;
    return true;
}

// Polls all entries for the same events but hands back the result bits of the first one only,
// which is enough for callers that add a single socket. Returns a negative number on error, 0 when
// the time ran out; a timeout of 0 just looks.
int svFdSet::wait(short events, int timeoutMs, short *revents) {
    for (int i = 0; i < m_count; ++i) {
        m_fds[i].events = events;
        m_fds[i].revents = 0;
    }
    const int r = platform::sockPoll(m_fds, static_cast<nfds_t>(m_count), timeoutMs);
    *revents = m_count ? m_fds[0].revents : 0;
    return r;
}

// ---- waits ----

bool SarvikSocket::closedElsewhere(bool receive, SocketParams &sp, LogBase &log) {
    // True when the socket is being closed, is already gone or, for a receiver, had its receiving
    // stopped by interruptReceive. A true answer also replaces the results in sp, marking the
    // connection closed; the clearing must come before the mark.
    if (!m_closing.load() && !isInvalid() && !(receive && m_receiveStopped.load())) return false;
    log.logError(kStoppedText);
    sp.clearResults();
    sp.setConnectionClosed();
    return true;
}

// Waits until the socket can take data or a connect has finished. On false, sp usually tells why:
// m_timedOut, m_aborted, m_fatalError or a closed connection. A rejected connect sets none of
// them, which connect() reads as a rejection.
bool SarvikSocket::waitWriteable(uint32_t timeoutMs, bool poll, bool forConnect, SocketParams &sp, LogBase &log) {
    sp.clearResults();
    const uint32_t limit = poll ? 1 : (timeoutMs == 0 ? kSixHoursMs : timeoutMs);
    uint32_t heartbeat = heartbeatOf(sp);
    if (heartbeat == 0 && sp.isAsyncCall()) heartbeat = kAsyncSliceMs;
    if (isInvalid()) {
        log.logError("invalid socket, not ready for writing.");
        sp.m_fatalError = true;
        return false;
    }
    // A heartbeat of 20 ms is raised to 50, one of 200 is kept, and none at all gives 50.
    const uint32_t slice = heartbeat > kMinSliceMs ? heartbeat : kMinSliceMs;
    uint32_t waited = 0;
    for (;;) {
        if (!forConnect && closedElsewhere(false, sp, log)) return false;
        // The last slice is cut to what remains: a limit of 120 with slices of 50 gives waits of
        // 50, 50 and 20. A poll passes 0 and returns at once.
        const uint32_t ms = poll ? 0 : minU(minU(slice, limit - waited), limit);
        svFdSet set;
        set.addSocket(m_sock);
        short revents = 0;
        const int r = set.wait(POLLOUT, static_cast<int>(ms), &revents);
        // The object may have been destroyed during the poll, so this test comes before any
        // further use of its members.
        if (!tagValid()) return false;
        if (r < 0) {
            logLastSocketError(log);
            log.logDataLong("socketNum", m_sock);
            log.logDataUint("timeoutMs", timeoutMs);
            log.logDataBool("bPoll", poll);
            log.logDataBool("bForConnect", forConnect);
            log.logError("Socket select for writeable returned an error;");
            // A connect cannot be trusted after a failed wait; a send finds the error itself.
            if (forConnect) return false;
            return true;
        }
        // Error or hang-up bits mean a failed connect. For a send they count as writeable, and the
        // next sockSend reports the actual error.
        if (r > 0 && forConnect && (revents & (POLLERR | POLLHUP))) {
            log.logInfo("Connection attempt failed.");
            log.logDataUint("maxWaitTimeMs", limit);
            // The hint appears only if the system gave up near 21 seconds while the caller's own
            // limit had not yet run out.
            if (waited < limit && waited >= 20000 && waited <= 22000) {
                log.logInfo("The Windows TCP/IP stack has a system wide retry delay and retry count for the initial "
                            "connection.");
                log.logInfo("The default settings result in an overall 21 second timeout.");
                log.logInfo("If you see this error message 21 seconds after the connection attempt is initiated, it "
                            "usually means one of two things:");
                log.logInfo("(1) The server is not there (not listening for connection attempts on the specified IP "
                            "address and port).");
                log.logInfo("(2) A firewall is blocking your connection attempt from reaching the server.");
            }
            log.logDataUint("totalMsWaitedSoFar", waited);
            return false;
        }
        if (r > 0) return true;
        if (poll) {
            sp.m_timedOut = true;
            return false;
        }
        waited += ms;
        // The limit is tested before the abort, so a wait whose time is used up is reported as a
        // timeout.
        if (waited >= limit) break;
        if (sp.abortRequested(log)) {
            sp.m_aborted = true;
            log.logError("socket write aborted by application..");
            return false;
        }
    }
    if (forConnect) {
        log.logError("timeout waiting for connect to complete;");
        log.logDataUint("timeoutMs", timeoutMs);
    } else {
        log.logDataLong("socketNum", m_sock);
        log.logDataUint("timeoutMs", timeoutMs);
        log.logDataBool("bPoll", poll);
        log.logDataBool("bForConnect", false);
        log.logError("socket is not ready for writing;");
    }
    sp.m_timedOut = true;
    return false;
}

// Waits until there is something to read, which includes the peer's close. kNoWaitTimeout shortens
// the wait to a single poll of 1 ms, and a limit of 0 means kReceiveForeverMs.
bool SarvikSocket::waitReadableSocket(uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    const bool poll = timeoutMs == kNoWaitTimeout;
    uint32_t limit = poll ? 1 : timeoutMs;
    sp.clearResults();
    if (isInvalid()) {
        log.logError("Invalid socket.");
        sp.m_fatalError = true;
        return false;
    }
    uint32_t slice = heartbeatOf(sp);
    if (slice != 0 && slice < kMinSliceMs) slice = kMinSliceMs;
    if (limit == 0) limit = kReceiveForeverMs;
    if (slice == 0 && sp.isAsyncCall()) slice = kAsyncSliceMs;
    uint32_t waited = 0;
    for (bool first = true;; first = false) {
        // A socket closed under the wait is polled no more (its handle may already serve another).
        if (closedElsewhere(true, sp, log)) return false;
        uint32_t ms = slice ? slice : kReadSliceMs;
        ms = minU(ms, limit - waited);
        // The first slice is halved but never falls to 0. With no heartbeat and a limit of 1000
        // the waits are 166, 333, 333 and 168 ms.
        if (first) ms = ms / 2 ? ms / 2 : 1;
        ms = minU(ms, limit);
        svFdSet set;
        set.addSocket(m_sock);
        short revents = 0;
        const int r = set.wait(POLLIN, static_cast<int>(ms), &revents);
        // No result flag is set for a poll error; waitForReceive takes the missing flags as the
        // sign to log a failure.
        if (r < 0) {
            LogContextExitor ctx(log, "waitReadableSocket");
            return false;
        }
        if (r > 0) return true;
        if (poll) {
            sp.m_timedOut = true;
            return false;
        }
        waited += ms;
        // A remainder of 1 ms counts as used up, which spares one more very short poll.
        if (waited + 1 >= limit) {
            sp.m_timedOut = true;
            return false;
        }
        if (sp.abortRequested(log)) {
            sp.m_aborted = true;
            log.logError("socket operation aborted by application");
            return false;
        }
    }
}

// Looks without waiting. False with m_timedOut means that nothing has arrived yet; false without
// any flag means that the poll failed. True can also mean that the peer closed, which the next
// receive will find out.
bool SarvikSocket::isReadableNow(SocketParams &sp, LogBase &log) {
    sp.clearResults();
    if (sp.abortRequested(log)) {
        sp.m_aborted = true;
        log.logError("Wait for data on socket aborted by app");
        return false;
    }
    if (isInvalid()) {
        log.logError("Cannot wait for socket data: not connected (invalid socket)");
        sp.m_fatalError = true;
        return false;
    }
    svFdSet set;
    set.addSocket(m_sock);
    short revents = 0;
    const int r = set.wait(POLLIN, 0, &revents);
    if (r > 0) return true;
    if (r == 0) sp.m_timedOut = true;
    return false;
}

// Polls only for readability: true means connected, with no bytes waiting and no error, hang-up or
// close from the peer. Whether the send buffer has room is not asked, whatever the name suggests.
// Unread bytes make it false as well.
bool SarvikSocket::isIdleAndWriteable() {
    if (isInvalid() || !m_connected || m_closing.load()) return false;
    svFdSet set;
    set.addSocket(m_sock);
    short revents = 0;
    if (set.wait(POLLIN, 0, &revents) < 0) return false;
    return (revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// ---- bulk-send pacing ----

bool isCloudServiceHost(const char *host) {
    static const char *const kDomains[] = {".core.windows.net", "amazonaws.com",  "graph.microsoft.com",
                                           "googleapis.com",    "firebaseio.com", "upload.box.com",
                                           "dropboxapi.com"};
    // Matches the listed text anywhere in the name, without regard to case, so
    // "bucket.s3.AmazonAWS.com" counts. A null host is no match.
    if (!host) return false;
    const StringBuffer sb(host);
    for (const char *d : kDomains) {
        if (sb.containsNoCase(d)) return true;
    }
    return false;
}

// A call that does not change the on/off state is ignored, along with its cloudHost value; to
// change that flag, switch pacing off first. The zeroed byte count makes paceBeforeChunk take a
// new start time at the next chunk.
void SarvikSocket::setBulkSendBehavior(bool enabled, bool cloudHost) {
    if (m_bulkSend.m_enabled == enabled) return;
    if (enabled) m_bulkSend.m_bytesSent = 0;
    m_bulkSend.m_enabled = enabled;
    m_bulkSend.m_cloudHost = cloudHost;
}

// Called before each chunk while pacing is on. The first 64 KiB go out unhindered; up to 256 KiB a
// cloud host gets a fixed ceiling as long as no send has blocked; after that the learned rate
// applies. False means the application aborted.
bool SarvikSocket::paceBeforeChunk(uint32_t n, ProgressMonitor *pm, LogBase &log) {
    _svSockBulkSendBehavior &b = m_bulkSend;
    uint32_t now = platform::getTickCount();
    if (b.m_bytesSent == 0) b.m_startTick = now;
    if (b.m_bytesSent <= 65536) return true;
    if (b.m_bytesSent <= 262144 && b.m_wouldBlockCount == 0 && b.m_cloudHost) {
        // The millisecond counter is 32 bits wide and wraps after about 49.7 days. A start that
        // lies ahead of now would give a meaningless rate, so pacing is switched off instead.
        if (now < b.m_startTick || b.m_startTick == 0) {
            b.m_enabled = false;
            return true;
        }
        // At most about 2 MB/s during the first quarter megabyte to a cloud host.
        while (now > b.m_startTick && b.m_bytesSent / (now - b.m_startTick) > 2048) {
            // Bytes per elapsed millisecond are compared with 2048, so time alone brings the rate
            // down: with 100000 bytes sent after 10 ms, the loop sleeps until 49 ms have passed,
            // when 100000 / 49 gives 2040.
            platform::sleepMs(1);
            now = platform::getTickCount();
        }
        return true;
    }
    // No limit exists until a blocked send has let paceAfterWouldBlock measure one.
    const int64_t limit = b.m_pacingThrottle.getMaxBytesPerSec();
    if (limit == 0) return true;
    if (b.m_pacingStartTick == 0 || now < b.m_pacingStartTick) b.m_pacingStartTick = now;
    // Every five seconds the limit grows by one part in 59, so 59000000 becomes 60000000, and
    // never stays under 10485760. A rate lowered by one congested moment can thus recover.
    if (now - b.m_pacingStartTick >= 5000) {
        const int64_t raised = limit * 60 / 59;
        b.m_pacingThrottle.setMaxBytesPerSec(raised < 10485760 ? 10485760 : raised);
        b.m_pacingStartTick = now;
    }
    if (b.m_pacingThrottle.waitForBytes(n, pm, log)) {
        log.logError("Aborted by application while upload throttling (1c)");
        return false;
    }
    return true;
}

// Learns a rate from a send that filled the socket buffer. Even below 64 KiB the count is raised,
// which ends the fixed cloud ceiling in paceBeforeChunk.
void SarvikSocket::paceAfterWouldBlock() {
    _svSockBulkSendBehavior &b = m_bulkSend;
    ++b.m_wouldBlockCount;
    if (b.m_bytesSent < 65536) return;
    const uint32_t now = platform::getTickCount();
    if (now < b.m_startTick || b.m_startTick == 0) {
        b.m_enabled = false;
        return;
    }
    const uint32_t elapsed = now - b.m_startTick;
    // A zero elapsed time would divide by zero, and a rate of 128 bytes per millisecond or less
    // sets no limit.
    if (elapsed == 0 || b.m_bytesSent / elapsed <= 128) return;
    // The factor 972 instead of 1000 puts the limit slightly under the measured rate: 60000000
    // bytes in 3000 ms give 20000 per ms and a limit of 19440000. With 10000000 bytes in 2000 ms
    // the result is 4860000, which the floor lifts to 10485760.
    const int64_t rate = b.m_bytesSent / elapsed * 972;
    b.m_pacingThrottle.setMaxBytesPerSec(rate < 10485760 ? 10485760 : rate);
    b.m_pacingStartTick = now;
}

// ---- sending ----

bool SarvikSocket::receiveWhileSending(uint32_t chunkSize, uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    // Reads what the peer sends between two chunks and hands it to the data receiver, so that both
    // sides do not block with full buffers. Without a receiver, or for other connection kinds, it
    // does nothing. False stops the send.
    if (!sp.m_dataReceiver || sp.m_connectionKind != 1) return true;
    {
        // The look uses its own results object: nothing to read is the normal case here, and its
        // timeout mark must not appear in the send's results.
        SocketParams probe(sp.getProgressMonitor());
        if (!isReadableNow(probe, log)) return true;
    }
    DataBuffer buf;
    uint8_t *p = buf.getAppendPtr(chunkSize);
    if (!p) {
        log.logError("Unable to allocate memory for reading the socket.");
        log.logDataUint("bufSize", chunkSize);
        return !sp.hasNonTimeoutError();
    }
    uint32_t n = chunkSize;
    // The send holds the sending guard; receiving here takes the receiving guard as usual.
    if (!receiveBytes(p, &n, false, idleTimeoutMs, sp, log)) {
        // A timeout only means that the data was gone or late, so the send continues. If the peer
        // has closed, passiveClose sees the sending guard and leaves the closing to sendBytes.
        if (sp.hasNonTimeoutError()) {
            log.logError("Failed to receive TCP data while sending.");
            return false;
        }
        return true;
    }
    bool abort = false;
    // The buffer is local and is released when this method returns, so the receiver must copy
    // whatever it wants to keep.
    sp.m_dataReceiver->dataReceived(p, n, &abort, sp, log);
    if (abort) {
        log.logError("Aborting the TLS send..");
        return false;
    }
    return true;
}

bool SarvikSocket::sendBytes(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool limitChunk, bool noWait,
                             uint32_t idleTimeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp) {
    sp.clearResults();
    if (sentCount) *sentCount = 0;
    if (isInvalid()) {
        log.logError("No socket exists for sending.");
        return false;
    }
    // This early test only gives a quick message. Two threads can both pass it; the guard below
    // decides which one sends.
    if (m_sending.load()) {
        log.logError("Another thread is already sending on this socket.");
        return false;
    }
    if (m_closing.load()) {
        log.logError(kClosingText);
        return false;
    }
    bool ok;
    {
        // The inner block frees the sending guard before closeAfterPeer runs. passiveClose marks
        // the close as owed and then looks at m_sending, while the sender does the reverse, so
        // whichever comes second sees the other's mark and the socket does get closed.
        SocketGuard guard(m_sending);
        if (!guard.held()) {
            log.logError("Another thread is already sending on this socket.");
            return false;
        }
        ok = sendGuarded(data, length, chunkSize, limitChunk, noWait, idleTimeoutMs, sentCount, log, sp);
    }
    // The peer closed while this send was under way: its bytes left whole, and the socket closes now.
    (void)closeAfterPeer(true, log);
    return ok;
}

bool SarvikSocket::sendGuarded(const uint8_t *data, uint32_t length, uint32_t chunkSize, bool limitChunk, bool noWait,
                               uint32_t idleTimeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp) {
    // Normalises the limits: no idle limit means six hours, chunk size 0 means the default, 500
    // becomes 1024, and limitChunk caps larger sizes at the default. A length of 0 succeeds even
    // with null data.
    if (idleTimeoutMs == 0 && !noWait) idleTimeoutMs = kSixHoursMs;
    if (chunkSize == 0) chunkSize = kDefaultChunkSize;
    if (chunkSize < 1024) chunkSize = 1024;
    if (limitChunk && chunkSize > kDefaultChunkSize) chunkSize = kDefaultChunkSize;
    if (length == 0) return true;
    if (!data) return false;

    ProgressMonitor *pm = sp.getProgressMonitor();
    uint32_t offset = 0;
    // One round sends at most one chunk and advances by what the kernel accepted, so a partial
    // send resumes at the right byte. The idle limit applies to each wait for buffer space, not to
    // the whole transfer.
    while (offset < length) {
        const uint32_t n = minU(chunkSize, length - offset);
        if (pm && pm->abortCheck(log)) {
            sp.m_aborted = true;
            log.logError("Socket SendBytes2 aborted by application. (1a)");
            return false;
        }
        if (m_sendThrottle.waitForBytes(n, pm, log)) {
            sp.m_aborted = true;
            log.logError("Aborted by application while upload throttling (1b)");
            return false;
        }
        // Tested again because the throttle may have slept for a while, and a closer waits for
        // this thread to leave.
        if (m_closing.load()) {
            log.logError(kClosingText);
            return false;
        }
        if (!receiveWhileSending(chunkSize, idleTimeoutMs, sp, log)) return false;
        if (m_bulkSend.m_enabled && !paceBeforeChunk(n, pm, log)) return false;

        const long r = platform::sockSend(m_sock, data + offset, n);
        if (r < 0) {
            const int err = platform::wsaGetLastError();
            if (err != platform::WSAEWOULDBLOCK) {
                log.logError("Error sending on socket (1)");
                logSocketError(err, log);
                log.logDataUint("send_size", n);
                // A hard error ends the connection at once. closeSocketNow waits for receivers
                // only; waiting for senders here would mean waiting for this very thread.
                closeSocketNow();
                return false;
            }
            // The caller learns from sentCount how much went out, and can continue from there
            // later.
            if (noWait) {
                sp.m_sendWouldBlock = true;
                return false;
            }
            if (m_bulkSend.m_enabled) paceAfterWouldBlock();
            if (!waitWriteable(idleTimeoutMs, false, false, sp, log)) {
                if (sp.m_aborted) {
                    log.logError("Socket send aborted by application");
                } else if (sp.m_timedOut) {
                    log.logDataUint("idleTimeoutMs_wf", idleTimeoutMs);
                    log.logError("Socket send idle timeout");
                } else {
                    log.logError("Socket send failed.");
                }
                return false;
            }
            continue;
        }
        const uint32_t sent = static_cast<uint32_t>(r);
        if (sent > 0) {
            if (m_rateMonitoring) m_sendRateMonitor.updatePerformance(sent, pm, log);
            if (sentCount) *sentCount += sent;
            // Asked after sentCount has grown, so an abort at this point still reports these bytes
            // as sent.
            if (m_reportSendProgress && pm && pm->consumeProgress(sent, log)) {
                sp.m_aborted = true;
                log.logError("Socket send aborted by application");
                return false;
            }
            offset += sent;
            // Tells the next receiveBytes that an answer has probably not arrived yet, so that it
            // waits before its first read.
            m_sentSinceReceive.store(true, std::memory_order_relaxed);
            if (m_bulkSend.m_enabled) m_bulkSend.m_bytesSent += sent;
        } else {
            // The kernel took nothing yet reported no error; the short sleep keeps the loop from
            // spinning.
            platform::sleepMs(1);
        }
    }
    return true;
}

bool SarvikSocket::sendSb(const StringBuffer &text, uint32_t chunkSize, bool noWait, uint32_t idleTimeoutMs,
                          LogBase &log, SocketParams &sp) {
    // The count stays local, so after a failure the caller cannot tell how much of the text went
    // out; sendDb is the one that passes it on.
    uint32_t sent = 0;
    return sendBytes(reinterpret_cast<const uint8_t *>(text.getString()), text.getSize(), chunkSize, true, noWait,
                     idleTimeoutMs, &sent, log, sp);
}

bool SarvikSocket::sendDb(const DataBuffer &bytes, uint32_t chunkSize, bool limitChunk, bool noWait,
                          uint32_t idleTimeoutMs, uint32_t *sentCount, LogBase &log, SocketParams &sp) {
    sp.clearResults();
    if (sentCount) *sentCount = 0;
    // An empty buffer is a failure here, although sendBytes itself accepts a length of 0.
    if (bytes.isEmpty()) return false;
    return sendBytes(bytes.getData(), bytes.getSize(), chunkSize, limitChunk, noWait, idleTimeoutMs, sentCount, log,
                     sp);
}

// ---- receiving ----

bool SarvikSocket::receiveBytes(uint8_t *buffer, uint32_t *length, bool poll, uint32_t timeoutMs, SocketParams &sp,
                                LogBase &log) {
    // One receive of up to *length bytes, which may return fewer. On return *length holds the
    // bytes received; it is zeroed before the first check of the socket, so it is 0 after a
    // failure.
    if (timeoutMs == kNoWaitTimeout) poll = true;
    if (!buffer || !length) return false;
    sp.clearResults();
    const uint32_t wanted = *length;
    *length = 0;
    if (isInvalid()) {
        log.logError("This socket is not connected");
        sp.m_fatalError = true;
        m_connected = false;
        return false;
    }
    if (m_receiving.load()) {
        log.logError("Another thread is already receiving on this socket.");
        return false;
    }
    if (m_closing.load()) {
        log.logError(kClosingText);
        return false;
    }
    // Held until the method returns, which covers the close after the peer's end as well. A closer
    // on another thread waits for this guard before it gives up the handle.
    SocketGuard guard(m_receiving);
    if (!guard.held()) {
        log.logError("Another thread is already receiving on this socket.");
        return false;
    }
    if (wanted == 0) return true;
    if (timeoutMs == 0) timeoutMs = kReceiveForeverMs;

    ProgressMonitor *pm = sp.getProgressMonitor();
    // Since the size is unknown in advance, 4096 bytes are charged now and corrected after the
    // read: 10000 received bytes add 5904, and 100 give back 3996.
    if (m_recvThrottle.waitForBytes(kThrottleCharge, pm, log)) {
        sp.m_aborted = true;
        log.logError("Aborted by application while download throttling (2)");
        return false;
    }
    // The throttle may have slept, and another thread may have begun or finished closing
    // meanwhile, so both states are checked afresh.
    if (m_closing.load()) {
        log.logError(kClosingText);
        return false;
    }
    if (isInvalid()) {
        log.logError("The socket is already closed.  Cannot recv.");
        return false;
    }
    const uint32_t ask = minU(wanted, kMaxRecvChunk);
    // After a send, reading at once would mostly find nothing, so the wait comes first. In poll
    // mode the flag is neither read nor cleared and stays for the next waiting receive.
    if (!poll && m_sentSinceReceive.exchange(false, std::memory_order_relaxed) && !waitForReceive(timeoutMs, sp, log))
        return false;
    // Two passes at most: read, wait if it would block, then read again. A second would-block
    // after a successful wait counts as a timeout rather than starting another full wait.
    for (int pass = 1;; ++pass) {
        // (A wait that another thread's close ended is no readable socket.)
        if (closedElsewhere(true, sp, log)) return false;
        const long r = platform::sockRecv(m_sock, buffer, ask, 0);
        if (r > 0) {
            const uint32_t n = static_cast<uint32_t>(r);
            *length = n;
            m_recvThrottle.adjustCurrent(static_cast<int64_t>(n) - kThrottleCharge);
            if (m_rateMonitoring) m_recvRateMonitor.updatePerformance(n, pm, log);
            if (m_reportRecvProgress && pm) pm->consumeProgressNoHeartbeat(n, log);
            return true;
        }
        // (The end a closer made by stopping the receiving is no close by the peer.)
        if (r == 0 && closedElsewhere(true, sp, log)) return false;
        if (r == 0) {
            if (log.isVerbose()) {
                log.logDataUint("maxToReceive", ask);
                log.logError("Connection closed by peer.");
            }
            // This thread still holds the receiving guard, which is why passiveClose does not wait
            // for receivers: it would be waiting for itself.
            passiveClose(log);
            sp.m_connectionClosed = true;
            return false;
        }
        const int err = platform::wsaGetLastError();
        if (err != platform::WSAEWOULDBLOCK) {
            logSocketError(err, log);
            log.logDataUint("maxToReceive", ask);
            log.logError("Failed to receive data on the TCP socket");
            // The handle stays open after a hard error; only the state is marked, and a later
            // terminate or a new connect closes it.
            sp.m_fatalError = true;
            m_connected = false;
            return false;
        }
        if (pass > 1 || poll) {
            sp.m_timedOut = true;
            return false;
        }
        if (!waitForReceive(timeoutMs, sp, log)) return false;
    }
}

bool SarvikSocket::waitForReceive(uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    // Checked before the first slice, so an abort that is already pending does not cost a wait.
    if (sp.abortRequested(log)) {
        sp.m_aborted = true;
        log.logError("Socket recv aborted by application");
        return false;
    }
    if (waitReadableSocket(timeoutMs, sp, log)) return true;
    // A timeout or a closed connection is left unlogged here, because the flags in sp already tell
    // the caller.
    if (sp.m_aborted)
        log.logError("Socket recv aborted by application");
    else if (!sp.m_timedOut && !sp.m_connectionClosed)
        log.logError("Socket recv failed.");
    return false;
}

bool SarvikSocket::receiveExactly(uint8_t *buffer, uint32_t *length, bool poll, uint32_t timeoutMs, SocketParams &sp,
                                  LogBase &log) {
    if (!buffer || !length) return false;
    const uint32_t wanted = *length;
    *length = 0;
    if (wanted == 0) return true;
    // One deadline covers the whole block: each receive gets the time that is left, so a peer
    // sending single bytes cannot extend the limit.
    const CallDeadline deadline(timeoutMs);
    bool ok = true;
    while (*length < wanted) {
        uint32_t n = wanted - *length;
        ok = receiveBytes(buffer + *length, &n, poll, deadline.leftMs(), sp, log);
        // Polling applies to the first read only. Once part of the block is here the rest is
        // waited for, since stopping would split the block. *length holds what did arrive, also on
        // failure.
        poll = false;
        *length += n;
        if (!ok || sp.m_aborted) break;
    }
    return ok;
}

// Takes the start time from the caller, so that several reads can share one budget: with totalMs
// 5000 and a call made 1200 ms after startTick, the first wait is 3800. Unlike receiveExactly, it
// does not report a partial count.
bool SarvikSocket::receiveExactlyWithin(uint8_t *buffer, uint32_t length, uint32_t startTick, uint32_t totalMs,
                                        SocketParams &sp, LogBase &log) {
    const bool bounded = totalMs != 0 && totalMs != kNoWaitTimeout;
    for (uint32_t got = 0; got < length;) {
        uint32_t waitMs = totalMs;
        if (bounded) {
            // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 10 it
            // gives 16.
            const uint32_t used = platform::getTickCount() - startTick;
            if (used >= totalMs) {
                sp.m_timedOut = true; // the caller names what it was reading
                return false;
            }
            waitMs = totalMs - used;
        }
        uint32_t n = length - got;
        if (!receiveBytes(buffer + got, &n, false, waitMs, sp, log) || sp.m_aborted) return false;
        if (n == 0 && !bounded) return false; // nothing came and no time is left to wait for it
        got += n;
    }
    return true;
}

// Appends to out up to and including the blank line; out is not cleared first, and keeps the
// partial text on failure. Reading byte by byte is slow but takes nothing beyond the blank line,
// so the body remains for the next reader.
bool SarvikSocket::receiveUntilBlankLine(DataBuffer &out, uint32_t startTick, uint32_t totalMs, SocketParams &sp,
                                         LogBase &log) {
    sp.clearResults();
    if (m_closing.load()) {
        log.logError(kClosingText);
        return false;
    }
    ProgressMonitor *pm = sp.getProgressMonitor();
    bool lineHasText = false;
    for (uint32_t count = 0;; ++count) {
        if (count >= kMaxHeaderBlock) {
            log.logError("No blank line within the first 64 KiB; giving up.");
            return false;
        }
        if (pm && pm->abortCheck(log)) return false;
        uint8_t b = 0;
        if (!receiveExactlyWithin(&b, 1, startTick, totalMs, sp, log)) return false;
        if (!out.appendByte(b)) {
            log.logError("Out of memory for the received header.");
            return false;
        }
        // A line feed ends the header if its line held nothing but carriage returns, so both
        // "\r\n\r\n" and "\n\n" work. In "A: 1\r\n\r\n" the first line feed resets the flag and
        // the second returns. A blank first line ends it at once.
        if (b == '\n') {
            if (!lineHasText) return true;
            lineHasText = false;
        } else if (b != '\r') {
            lineHasText = true;
        }
    }
}

// ---- closing ----

void SarvikSocket::releaseOtherUsers(bool senders) {
    // Called with m_closing held, so new sends and receives turn away while the present ones are
    // woken by the shutdown. After 2000 slices it goes on even if a thread has not left.
    const auto busy = [&] { return m_receiving.load() || (senders && m_sending.load()); };
    if (!busy()) return;
    // A send wakes only when the sending direction shuts (its FIN then goes).
    const bool sending = senders && m_sending.load();
    platform::sockShutdown(m_sock, sending ? platform::SD_BOTH : platform::SD_RECEIVE);
    // Shutting both directions has sent the FIN already; the mark makes terminateConnection skip
    // its own and the wait for the peer.
    if (sending) m_finSent = true;
    for (int i = 0; i < kUsersLeaveSlices && busy(); ++i)
        platform::sleepMs(1);
}

bool SarvikSocket::passiveClose(LogBase &log) {
    if (isInvalid()) return true;
    m_connected = false;
    // A send under way, of another thread or of this one (which reads between its chunks), is not
    // cut: its sender closes the socket as it leaves.
    m_closeOwed = true;
    // The order of these two steps matters: marking the close first ensures that a sender leaving
    // at this moment either finds the mark or is no longer seen as sending.
    if (m_sending.load()) return true;
    return closeAfterPeer(false, log);
}

// Does the close that passiveClose left owing. The exchange lets just one caller act on the mark,
// and if another thread is already closing, the work is left to that thread.
bool SarvikSocket::closeAfterPeer(bool otherReceivers, LogBase &log) {
    if (!m_closeOwed.load() || !m_closeOwed.exchange(false) || isInvalid()) return true;
    SocketGuard guard(m_closing);
    if (!guard.held()) return true;
    LogContextExitor ctx(log, "passiveClose");
    // sendBytes asks for this, as another thread may still be receiving. passiveClose does not,
    // since its caller is usually the receiver itself.
    if (otherReceivers) releaseOtherUsers(false);
    platform::sleepMs(1);
    if (platform::sockShutdown(m_sock, platform::SD_BOTH) != 0) {
        if (log.isVerbose()) {
            log.logError("error on socket shutdown.");
            logLastSocketError(log);
        }
        closeHandle();
        return false;
    }
    bool ok = true;
    if (platform::sockClose(m_sock) != 0) {
        log.logError("error on closesocket.");
        logLastSocketError(log);
        ok = false;
    }
    m_sock = INVALID_SOCKET;
    m_connected = false;
    if (log.isVerbose()) log.logInfo(ok ? "Passive socket closing complete." : "Passive socket closing finished.");
    return ok;
}

// Half-closes the connection: the peer sees the end of the data, while this side can go on
// receiving. With no socket, or with the FIN already sent, it succeeds without doing anything.
bool SarvikSocket::sendFinOnly(LogBase &log) {
    LogContextExitor ctx(log, "sendFinOnly");
    if (isInvalid()) return true;
    if (m_finSent) {
        log.logError("Already sent FIN.");
        return true;
    }
    platform::sleepMs(1);
    const int r = platform::sockShutdown(m_sock, platform::SD_SEND);
    m_finSent = true;
    if (r == 0) return true;
    // The guard keeps two threads from closing the same handle; if another closer holds it, that
    // one finishes the job.
    SocketGuard guard(m_closing);
    if (guard.held()) {
        log.logError("error on socket shutdown(SD_SEND).");
        logLastSocketError(log);
        closeHandle();
    }
    return false;
}

// Ends the connection: wakes other users, sends the FIN, waits a bounded time for the peer's and
// closes. True also comes back when there is no socket or another thread is closing. It must not
// be called from inside a send or receive of the same thread, for example from a data receiver, as
// it would wait for its own guard to clear.
bool SarvikSocket::terminateConnection(bool abortive, uint32_t maxWaitMs, ProgressMonitor *, LogBase &log) {
    LogContextExitor ctx(log, "terminateConnection");
    if (isInvalid()) return true;
    SocketGuard guard(m_closing);
    if (!guard.held()) return true;
    releaseOtherUsers(true);
    // No pause before the FIN: the kernel sends it after every byte queued before it.
    bool ok = true;
    if (!abortive && !m_finSent) {
        m_finSent = true;
        if (platform::sockShutdown(m_sock, platform::SD_SEND) != 0) {
            log.logError("error on socket shutdown.");
            logLastSocketError(log);
            closeHandle();
            return false;
        }
        // Waits for the peer's close in poll slices, dropping whatever it still sends.
        if (maxWaitMs == 0 || maxWaitMs > kMaxCloseWaitMs) maxWaitMs = kMaxCloseWaitMs;
        const uint32_t start = platform::getTickCount();
        uint32_t waited = 0;
        ok = false;
        for (;;) {
            const uint32_t now = platform::getTickCount();
            const uint32_t clockWaited = now < start ? 0 : now - start;
            // Takes the larger of the summed polls and the clock. The sum still ends the wait if
            // the clock steps back, and the clock covers rounds where data arrived, which add
            // nothing to the sum.
            const uint32_t used = waited > clockWaited ? waited : clockWaited;
            if (used >= maxWaitMs) break;
            const uint32_t ms = maxWaitMs - used;
            svFdSet set;
            set.addSocket(m_sock);
            short revents = 0;
            const int r = set.wait(POLLIN, static_cast<int>(ms), &revents);
            if (r < 0) break;
            if (r == 0) {
                waited += ms;
                continue;
            }
            // Incoming bytes are discarded 32 at a time. They must be read, because the peer's end
            // of stream shows only after everything queued before it.
            uint8_t scratch[32];
            const long n = platform::sockRecv(m_sock, scratch, sizeof scratch, 0);
            if (n == 0) {
                // Only here does the close count as clean: the peer has answered with its own end
                // of stream.
                ok = true;
                if (log.isVerbose()) log.logInfo("TCP connection cleanly closed by peer.");
                break;
            }
            // A would-block answer after a positive poll is a false alarm, so the loop polls again
            // until the time is used up.
            if (n < 0 && platform::wsaGetLastError() != platform::WSAEWOULDBLOCK) break;
        }
    }
    if (log.hasUncommonOption("AbortiveClose")) {
        // Linger on with zero seconds makes the close send a reset and drop unsent data. It
        // depends on the log's option alone; the abortive argument just skips the FIN and the
        // wait.
        const linger lg{1, 0};
        platform::sockSetOpt(m_sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    if (platform::sockClose(m_sock) != 0) {
        log.logError("error on closesocket.");
        logLastSocketError(log);
        ok = false;
    }
    m_sock = INVALID_SOCKET;
    m_connected = false;
    if (log.isVerbose()) log.logInfo(ok ? "Cleanly terminated TCP connection." : "Terminated TCP connection.");
    return ok;
}

void SarvikSocket::interruptReceive() {
    // Set before the shutdown: the woken receiver reads 0 bytes, and closedElsewhere must already
    // find this mark, or the end would be taken for a close by the peer. It stays set until
    // another socket is installed.
    m_receiveStopped.store(true);
    // The handle stays open (nobody reuses its number under the receiver) and its receiving ends;
    // a closer already at work wakes the receiver itself.
    SocketGuard guard(m_closing);
    if (guard.held() && !isInvalid()) platform::sockShutdown(m_sock, platform::SD_RECEIVE);
}

// Drops the connection without a FIN exchange or a wait for the peer. Other receivers are still
// woken first, so that none of them goes on using a handle number the system may hand out again.
void SarvikSocket::closeSocketNow() {
    if (isInvalid()) return;
    SocketGuard guard(m_closing);
    if (!guard.held()) return;
    // (A failed send of this thread, or a new connection, calls this.)
    releaseOtherUsers(false);
    platform::sockClose(m_sock);
    m_sock = INVALID_SOCKET;
    m_finSent = m_connected = false;
}

bool SarvikSocket::isConnected_recv_peek(LogBase &log) {
    if (isInvalid()) m_connected = false;
    if (!m_connected || m_closing.load()) return false;
    // Another thread is using the socket and will discover a lost connection itself, so no probe
    // is made and the connection counts as alive.
    if (m_receiving.load() || m_sending.load()) return true;
    uint8_t b = 0;
    // MSG_PEEK leaves the byte in the queue for the next receive, and the non-blocking socket
    // makes the call return at once. If the peer has closed but unread bytes remain, the answer is
    // still true; once they are read, 0 reveals the close.
    const long r = platform::sockRecv(m_sock, &b, 1, MSG_PEEK);
    if (r > 0) return true;
    if (r == 0) {
        passiveClose(log);
        return false;
    }
    const int err = platform::wsaGetLastError();
    if (err == platform::WSAEWOULDBLOCK) return true;
    LogContextExitor ctx(log, "isConnected_recv_peek");
    // On other errors the answer is false, but the socket is left open for the caller to close.
    logSocketError(err, log);
    return false;
}

} // namespace sarvik
