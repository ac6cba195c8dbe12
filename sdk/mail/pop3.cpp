// POP3 commands and replies: one command line out, one reply in, within the line and response caps;
// the RETR and TOP bodies read straight into a buffer up to their terminator.
#include "sdk/mail/pop3.h"

#include <cstring>

#include "platform/os/clock.h"
#include "sdk/core/bufferview.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/mailproto.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// Six hours in milliseconds (6 * 3600 * 1000). It stands in for an idle timeout of zero or less,
// because a limit of 0 would make the elapsed-time test in readPop3Body() fail before the first
// wait.
constexpr uint32_t kPop3NoLimitMs = 21600000;
constexpr uint32_t kRetrPiece = 65536;
// Counts bytes and cuts only the copy made for the log and the events; the caller's reply keeps
// its full length.
constexpr uint32_t kLoggedReplyMax = 500;
constexpr char kMultiLineEnd[] = "\r\n.\r\n";

// The text that stands for a command in the log and the events: never a password.
void shownCommand(const StringBuffer &cmd, const char *logText, StringBuffer &shown) {
    // The caller's text wins over the command itself. Only PASS is masked here without being
    // asked, so a caller that sends a digest or a token has to pass its own logText.
    if (logText) {
        (void)shown.setString(logText);
    } else if (cmd.beginsWithNoCase("PASS ")) {
        (void)shown.setString("PASS ****");
    } else {
        (void)shown.setSb(cmd);
        shown.trimWhitespace();
    }
}

// One line and its CRLF: a control byte before the end could smuggle in a second command.
bool isOneCommandLine(const StringBuffer &cmd) {
    const uint32_t n = cmd.getSize();
    if (n < 2 || !cmd.endsWith("\r\n")) return false;
    // The bound leaves out the closing CRLF, which the control-byte test would otherwise refuse. A
    // bare "\r\n" (n = 2) skips the loop and passes; finishXoauth2() relies on that for its empty
    // answer. Bytes from 0x80 up are let through.
    for (uint32_t i = 0; i + 2 < n; ++i) {
        const uint8_t c = static_cast<uint8_t>(cmd.charAt(i));
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool isPop3Ok(const StringBuffer &reply) {
    return reply.beginsWithNoCase("+OK");
}

// The terminator "\n.\r\n" matched byte by byte; a body starts as if after a line end, so an empty
// body (a lone "." line) ends at once. State 4 is the whole terminator.
int terminatorStep(int state, uint8_t c) {
    // After a mismatch only a line feed can begin a new match, so it leads to state 1 and other
    // bytes to 0. A dot-stuffed line "\n..\r\n" runs through 1, 2, 0, 0, 1 and so does not end the
    // body.
    switch (state) {
    case 1:
        return c == '.' ? 2 : (c == '\n' ? 1 : 0);
    case 2:
        return c == '\r' ? 3 : (c == '\n' ? 1 : 0);
    case 3:
        return c == '\n' ? 4 : 0;
    default:
        return c == '\n' ? 1 : 0;
    }
}

// The limits are in the line, so the reader of the log knows what the server exceeded.
void logPop3TooLarge(LogBase &log) {
    StringBuffer line("POP3 reply too large (limits: ");
    // If the full text cannot be built, the shorter fixed line replaces whatever part of it was
    // appended.
    if (!line.appendUint(kPop3MaxLineBytes) || !line.append(" bytes a line, ") ||
        !line.appendUint(kPop3MaxResponseBytes) || !line.append(" bytes a reply); the connection is closed."))
        (void)line.setString("POP3 reply too large; the connection is closed.");
    log.logError(line.getString());
}

} // namespace

Pop3Read readPop3Line(ReadUntilMatchSrc &src, StringBuffer &out, uint32_t timeoutMs, _svIoParams &io, LogBase &log) {
    StringBuffer line;
    bool tooLong = false;
    // The line is read into a local first, so out is unchanged when the read fails or a cap is
    // exceeded. The flag tooLong is what separates a line over its cap from a failed read.
    if (!readMailLine(src, line, kPop3MaxLineBytes, timeoutMs, &tooLong, io, log))
        return tooLong ? Pop3Read::TooLarge : Pop3Read::Failed;
    if (out.getSize() + line.getSize() > kPop3MaxResponseBytes) return Pop3Read::TooLarge;
    return out.appendSb(line) ? Pop3Read::Complete : Pop3Read::Failed;
}

bool pop3ReplyComplete(const StringBuffer &out, const char *match) {
    // The first test covers a reply whose very first line is the lone dot, with no CRLF before it.
    // After a status line the second test is enough: "+OK\r\n" followed by ".\r\n" ends with the
    // whole terminator.
    if (std::strcmp(match, kMultiLineEnd) == 0) return out.beginsWith(".\r\n") || out.endsWith(kMultiLineEnd);
    return out.endsWith(match);
}

Pop3Read readPop3Body(ReadUntilMatchSrc &src, DataBuffer &body, uint32_t timeoutMs, _svIoParams &io, LogBase &log) {
    DataBufferView *queue = src.getBufferedInput();
    if (!queue) return Pop3Read::Failed;
    // Declared outside the loop so that a terminator split between two receives is still
    // recognized: the match goes on with the next bytes from the state reached so far.
    int state = 1;
    uint32_t waitStart = platform::getTickCount();
    for (;;) {
        const uint8_t *p = queue->getUnconsumedData();
        const uint32_t n = p ? queue->getUnconsumedSize() : 0;
        uint32_t take = 0;
        // Stops right behind the terminator, so take never covers bytes of a following reply. With
        // "Hi\r\n.\r\n+OK" queued, 'H' gives state 0, the jump to the line feed gives take = 4 and
        // state 1, and the next three bytes give take = 7 and state 4; "+OK" stays queued.
        while (take < n && state != 4) {
            if (state == 0) {
                // Inside a line only its end matters: jump to it.
                const void *lf = std::memchr(p + take, '\n', n - take);
                take = lf ? static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - p) + 1 : n;
                state = lf ? 1 : 0;
                continue;
            }
            state = terminatorStep(state, p[take++]);
        }
        // The cap is tested before the append, so body never grows past it. The bytes are consumed
        // only after they have been copied, since p points into the queue.
        if (body.getSize() + take > kPop3MaxResponseBytes) return Pop3Read::TooLarge;
        if (take && !body.append(p, take)) return Pop3Read::Failed;
        queue->consume(take);
        if (state == 4) return Pop3Read::Complete;
        // Unsigned subtraction stays right when the tick counter wraps. The test below also keeps
        // timeoutMs - elapsed above zero for the receive.
        const uint32_t elapsed = platform::getTickCount() - waitStart;
        if (elapsed >= timeoutMs) {
            io.setTimedOut();
            return Pop3Read::Failed;
        }
        DataBuffer piece;
        bool eof = false;
        const bool ok = src.receiveBytes(piece, kRetrPiece, timeoutMs - elapsed, &eof, io, log);
        // Bytes that arrived are used even if the same call reported a failure or the end of the
        // stream, because they may complete the terminator. They also restart the wait, so the
        // limit bounds silence and not the whole transfer.
        if (piece.getSize()) {
            if (!queue->appendDb(piece)) return Pop3Read::Failed;
            waitStart = platform::getTickCount();
            continue;
        }
        if (!ok || eof) {
            // A reason is recorded only when the receive left none, so that getRetrResponse() can
            // tell a lost connection from a pure timeout.
            if (!io.isTimedOut() && !io.hasAnyError()) io.setConnectionClosed();
            return Pop3Read::Failed;
        }
    }
}

PercentSuppressed::PercentSuppressed(ProgressMonitor *pm) : m_pm(pm) {
    if (!m_pm) return;
    // The former flag is kept instead of assuming false, so nested scopes on the same monitor
    // unwind correctly.
    m_saved = m_pm->getSuppressPercent();
    m_pm->setSuppressPercent(true);
}

PercentSuppressed::~PercentSuppressed() {
    if (m_pm) m_pm->setSuppressPercent(m_saved);
}

Pop3::Pop3() = default;

Pop3::~Pop3() {
    deleteUidlMap();
    m_socket.releaseSocket();
}

bool Pop3::setPassword(XString &password, LogBase &log) {
    return m_password.setString(m_secretKey, password.getUtf8(), log);
}

bool Pop3::getPassword(XString &out, LogBase &log) {
    return m_password.getString(m_secretKey, out, log);
}

void Pop3::setSoSndBuf(int size, LogBase &log) {
    if (size > 0 && !m_socket.hasNoSocket()) m_socket.setSoSndBuf(static_cast<uint32_t>(size), log);
}

void Pop3::setSoRcvBuf(int size, LogBase &log) {
    if (size > 0 && !m_socket.hasNoSocket()) m_socket.setSoRcvBuf(static_cast<uint32_t>(size), log);
}

uint32_t Pop3::idleTimeout() const {
    return m_idleTimeoutMs > 0 ? static_cast<uint32_t>(m_idleTimeoutMs) : kPop3NoLimitMs;
}

bool Pop3::sendCommand(const StringBuffer &cmd, LogBase &log, SocketParams &sp, const char *logText) {
    if (m_socket.hasNoSocket()) {
        log.logError("no connection.");
        return false;
    }
    // Tested before a byte goes out, so a refused command leaves the session in step with the
    // server.
    if (!isOneCommandLine(cmd)) {
        log.logError("The POP3 command is not one CRLF-ended line without control characters; nothing was sent.");
        return false;
    }
    StringBuffer shown;
    shownCommand(cmd, logText, shown);
    if (!m_socket.sendAllBytes(reinterpret_cast<const uint8_t *>(cmd.getString()), cmd.getSize(), idleTimeout(), log,
                               sp)) {
        log.logError("Failed to send command");
        log.logDataSb("command", shown);
        return false;
    }
    ProgressMonitor *pm = sp.getProgressMonitor();
    // A true result from the monitor means the application aborted. The command has already been
    // sent by then, so a false return from this method does not prove that the server saw nothing.
    if (pm && m_cmdProgressAmount != 0 && pm->consumeProgressWithPercent(m_cmdProgressAmount, log)) {
        log.logError("POP3 command aborted by application");
        return false;
    }
    if (pm) pm->progressInfo("PopCmdSent", shown.getString());
    log.logDataSb("PopCmdSent", shown);
    return true;
}

bool Pop3::consumeReplyProgress(SocketParams &sp, LogBase &log) {
    ProgressMonitor *pm = sp.getProgressMonitor();
    // Returns true to go on: without a monitor, with an amount of 0, or when the monitor did not
    // ask to abort.
    if (!pm || m_replyProgressAmount == 0 || !pm->consumeProgressWithPercent(m_replyProgressAmount, log)) return true;
    log.logError("POP3 command aborted by application");
    return false;
}

// Appends one reply line. A line or a reply over its cap leaves the protocol out of step, so the
// connection is closed.
bool Pop3::readLine(StringBuffer &out, const char *tag, SocketParams &sp, LogBase &log) {
    const Pop3Read r = readPop3Line(m_socket, out, idleTimeout(), sp, log);
    if (r == Pop3Read::Complete) return true;
    if (r == Pop3Read::TooLarge) {
        logPop3TooLarge(log);
        forgetSession();
    } else if (sp.hasAnyError()) {
        sp.logResults(tag, log);
    }
    return false;
}

bool Pop3::getResponse(const char *match, StringBuffer &out, LogBase &log, SocketParams &sp, bool checkStatus,
                       bool statusFirst) {
    out.clear();
    if (m_socket.hasNoSocket()) {
        log.logError("no connection.");
        return false;
    }
    // Drops the timeout and error flags of an earlier exchange, which would otherwise be taken for
    // the outcome of this one.
    sp.clearResults();
    m_socket.beginReceiving();
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (statusFirst) {
        if (!readLine(out, "pop3_getResponse1", sp, log)) {
            log.logError("Failed to receive 1st line of response from POP3 server");
            return false;
        }
        if (pm) pm->progressInfo("PopCmdResp", out.getString());
        log.logDataSb("PopCmdResp", out);
        // Has to stop here: a refusal is a single line, and the loop below would wait for a
        // terminator that does not come.
        if (!isPop3Ok(out)) {
            log.logError("Non-success POP3 response status line.");
            return false;
        }
    }
    const char *tag = std::strcmp(match, kMultiLineEnd) == 0 ? "pop3_getResponseN" : "pop3_getResponseN2";
    // At least one more line is read after the status line, so a one-line reply must be asked for
    // with statusFirst false. The match is tested only at line ends, since out grows by whole
    // lines.
    do {
        if (m_socket.hasNoSocket()) return false;
        if (!readLine(out, tag, sp, log)) {
            log.logError("Failed to received remainder of POP3 multi-line response.");
            log.logDataStr("matchStr", match);
            return false;
        }
    } while (!pop3ReplyComplete(out, match));
    if (!consumeReplyProgress(sp, log)) return false;
    if (!statusFirst) {
        StringBuffer shown;
        (void)shown.appendN(out.getString(), out.getSize() > kLoggedReplyMax ? kLoggedReplyMax : out.getSize());
        if (out.getSize() > kLoggedReplyMax) (void)shown.append("...\r\n");
        if (pm) pm->progressInfo("PopCmdResp", shown.getString());
        log.logDataSb("PopCmdResp", shown);
    }
    // A bare continuation "+ \r\n" passes, but "+ " followed by data fails the check. Callers that
    // expect such data either pass checkStatus as false or look at out after the failure.
    if (!checkStatus || isPop3Ok(out) || out.equals("+ \r\n")) return true;
    log.logError(out.beginsWithNoCase("* OK") ? "This seems to be an IMAP server, and not a POP3 server..."
                                              : "POP3 response indicates failure.");
    return false;
}

bool Pop3::getOneLineResponse(StringBuffer &out, LogBase &log, SocketParams &sp, bool checkStatus) {
    return getResponse("\r\n", out, log, sp, checkStatus, false);
}

bool Pop3::getMultiLineResponse(StringBuffer &out, LogBase &log, SocketParams &sp, bool statusFirst,
                                const char *match) {
    return getResponse(match, out, log, sp, true, statusFirst);
}

bool Pop3::getRetrResponse(StringBuffer &status, DataBuffer &body, LogBase &log, SocketParams &sp) {
    status.clear();
    body.clear();
    if (m_socket.hasNoSocket()) {
        log.logError("no connection.");
        return false;
    }
    sp.clearResults();
    m_socket.beginReceiving();
    if (!readLine(status, "pop3_getRetrResponse1", sp, log)) {
        log.logError("Failed to receive 1st line of response from POP3 server");
        return false;
    }
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (pm) pm->progressInfo("PopCmdResp", status.getString());
    log.logDataSb("PopCmdResp", status);
    if (!isPop3Ok(status)) {
        log.logError("Non-success POP3 response status line");
        return false;
    }
    if (m_socket.hasNoSocket()) return false;
    const Pop3Read r = readPop3Body(m_socket, body, idleTimeout(), sp, log);
    if (!consumeReplyProgress(sp, log)) return false;
    if (r == Pop3Read::Complete) return true;
    if (r == Pop3Read::TooLarge) {
        logPop3TooLarge(log);
        forgetSession();
        return false;
    }
    // Some servers end a last line that ends in '>' with ".\r\n" and no line break of its own.
    if (sp.isTimeoutOnly() && body.endsWithStr(">.\r\n")) {
        sp.m_timedOut = false;
        // Rebuilds the normal ending: "</p>.\r\n" loses its last 3 bytes and gains 5, giving
        // "</p>\r\n.\r\n", so callers find the same terminator as in any other body.
        body.shorten(3);
        return body.append(kMultiLineEnd, 5);
    }
    sp.logResults("pop3_getRetrResponse2", log);
    log.logError("Receive until matching . failed");
    return false;
}

bool Pop3::timedSend(const StringBuffer &cmd, LogBase &log, SocketParams &sp) {
    const uint32_t start = platform::getTickCount();
    const bool ok = sendCommand(cmd, log, sp, nullptr);
    if (log.isVerbose()) log.logElapsedMs("sendCommand", start);
    return ok;
}

bool Pop3::cmdOneLine(const StringBuffer &cmd, LogBase &log, SocketParams &sp, StringBuffer &out) {
    // When the send fails no reply is read and out keeps its former content, so a caller must not
    // take it for an answer to this command.
    if (!timedSend(cmd, log, sp)) return false;
    const uint32_t start = platform::getTickCount();
    const bool ok = getOneLineResponse(out, log, sp, true);
    if (log.isVerbose()) log.logElapsedMs("getOneLineResponse", start);
    return ok;
}

bool Pop3::cmdMultiLine(const StringBuffer &cmd, LogBase &log, SocketParams &sp, StringBuffer &out, bool statusFirst,
                        const char *match) {
    if (!timedSend(cmd, log, sp)) return false;
    const uint32_t start = platform::getTickCount();
    const bool ok = getMultiLineResponse(out, log, sp, statusFirst, match);
    if (log.isVerbose()) log.logElapsedMs("getMultiLineResponse", start);
    return ok;
}

bool Pop3::cmdRetr(const StringBuffer &cmd, LogBase &log, SocketParams &sp, StringBuffer &status, DataBuffer &body) {
    // getRetrResponse() clears body too, but is not reached when the send fails; clearing here
    // keeps an earlier message from being taken for this one.
    body.clear();
    if (!timedSend(cmd, log, sp)) {
        log.logError("Failed to send command to POP3 server");
        return false;
    }
    // The reply is read even after an abort, so the protocol stays in step.
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (pm && pm->isAborted(log)) log.logInfo("Application aborted POP3 operation.");
    const uint32_t start = platform::getTickCount();
    const bool ok = getRetrResponse(status, body, log, sp);
    if (log.isVerbose()) log.logElapsedMs("getRetrResponse", start);
    return ok;
}

} // namespace sarvik
