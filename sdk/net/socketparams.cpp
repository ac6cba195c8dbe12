/*
 * Holds the outcome of a network call as flags plus a numeric connect-failure reason, and turns
 * both into answers and log lines. Lower layers set the flags on the shared object, and callers
 * read them once the step returns. The flags add up until clearResults wipes them, so a new
 * connect or handshake clears them first to keep an old failure from being taken for its own. An
 * abort can come from the log or from the progress monitor, and the two abort checks differ in
 * which of these they ask.
 */
#include "sdk/net/socketparams.h"

#include "sdk/core/log.h"
#include "sdk/core/progress.h"

namespace sarvik {

bool SocketDataReceiver::dataReceived(const uint8_t *, uint32_t, bool *abort, SocketParams &, LogBase &) {
    if (abort) *abort = false;
    return true;
}

SocketParams::SocketParams(ProgressMonitor *pm)
    : _svIoParams(pm), m_connectionKind(1), m_dataReceiver(nullptr), m_timedOut(false), m_aborted(false),
      m_fatalError(false), m_connectionClosed(false), m_sendWouldBlock(false), m_sshChannelClosed(false),
      m_sshChannelEof(false), m_closeNotifyReceived(false), m_sessionRenegotiated(false), m_reuseSession(false),
      m_sessionToReuse(nullptr), m_connectFailReason(0), m_nameResolutionFailed(false), m_logTimeouts(true) {
    m_isSocketParams = true;
}

SocketParams::~SocketParams() {
    clearResults();
    m_closeNotifyReceived = m_sessionRenegotiated = m_reuseSession = false;
}

bool SocketParams::hasAnyError() {
    return m_timedOut || hasNonTimeoutError();
}

// A send that would block and the two SSH channel flags do not count as errors here; a caller that
// cares about them must test them itself.
bool SocketParams::hasNonTimeoutError() const {
    return m_aborted || m_fatalError || m_connectionClosed || m_nameResolutionFailed;
}

// False when a time-out came together with, say, a closed connection, since waiting longer would
// not help then.
bool SocketParams::isTimeoutOnly() const {
    return m_timedOut && !hasNonTimeoutError();
}

// The request moves from the log into m_aborted, so a second call still returns true until
// clearResults runs.
bool SocketParams::checkAbort(LogBase &log) {
    if (log.isAbortCurrent()) {
        log.setAbortCurrent(false);
        m_aborted = true;
    }
    return m_aborted;
}

void SocketParams::clearResults() {
    m_timedOut = m_aborted = m_fatalError = m_connectionClosed = false;
    m_sendWouldBlock = m_sshChannelClosed = m_sshChannelEof = m_nameResolutionFailed = false;
    m_connectFailReason = 0;
}

bool SocketParams::isAsyncCall() const {
    ProgressEvent *ev = m_progressMonitor ? m_progressMonitor->getProgressEvent() : nullptr;
    return ev && ev->isAsync();
}

// Unlike checkAbort, this leaves m_aborted unchanged.
bool SocketParams::abortRequested(LogBase &log) {
    if (log.isAbortCurrent()) return true;
    return m_progressMonitor && m_progressMonitor->abortCheck(log);
}

// The flags are independent, so one call can write several lines. m_logTimeouts silences the
// time-out line alone.
void SocketParams::logResults(const char *tag, LogBase &log) {
    if (m_timedOut && m_logTimeouts) log.logData(tag, "Socket operation timeout.");
    if (m_aborted) log.logData(tag, "Socket operation aborted by application.");
    if (m_connectionClosed) log.logData(tag, "Socket connection closed.");
    if (m_fatalError) log.logData(tag, "Socket fatal error.");
    if (m_sshChannelEof) log.logData(tag, "SSH channel EOF.");
    if (m_sshChannelClosed) log.logData(tag, "SSH channel closed.");
    if (m_sendWouldBlock) log.logData(tag, "Socket send would block on poll.");
}

namespace {

struct ReasonText {
    int32_t code;
    const char *text;
};

const ReasonText kReasonTexts[] = {
    {0, "0"},
    {1, "Empty hostname"},
    {2, "DNS lookup failed"},
    {3, "DNS timeout"},
    {4, "App aborted in event callback"},
    {5, "Internal error"},
    {6, "Timeout"},
    {7, "Connection rejected"},
    {104, "No server certificate"},
    {106, "Server certificate validation failed"},
    {108, "App-defined server certificate requirements failure"},
};

const char *const kTimeoutHints[] = {
    "A few possible causes for a connection timeout are:",
    "- The remote host is not reachable (perhaps a firewall is blocking the connection on the remote end).",
    "- Your ISP is blocking the outbound connection (this is common for SMTP port 25).",
    "- If your timeout is too short, then maybe the server is just too slow to accept the connection.",
};

const char *const kRejectedHints[] = {
    "A few possible causes for a connection being rejected are:",
    "- A firewall (software or hardware), such as Windows Firewall, is blocking the connection .",
    "- Nothing is listening at the remote host:port",
};

} // namespace

// A code missing from the table is written as its number: 6 gives "Timeout" and its hints, while
// 103 gives just "103".
void logConnectFailReason(int32_t code, LogBase &log) {
    const char *text = nullptr;
    for (const auto &r : kReasonTexts) {
        if (r.code == code) text = r.text;
    }
    if (text) {
        log.logData("ConnectFailReason", text);
    } else {
        StringBuffer sb;
        (void)sb.appendInt(code);
        log.logData("ConnectFailReason", sb.getString());
    }
    if (code == kCfrConnectTimeout) {
        for (const char *line : kTimeoutHints)
            log.logError(line);
    } else if (code == kCfrConnectRejected) {
        for (const char *line : kRejectedHints)
            log.logError(line);
    }
}

} // namespace sarvik
