/*
 * Opens, reuses and closes one HTTP connection, sends the request head over it and reads the
 * response head. Opening either keeps the idle socket or closes it and connects anew, directly, to
 * a proxy, or to the server through a proxy tunnel. Reads stop exactly at the end of the head:
 * surplus bytes go back to the socket's buffer, where the next read takes them first. Failures in
 * sending or reading are sorted through the flags in SocketParams, which decide
 * m_closedBeforeAnswer, and then close the socket. Both close methods also empty m_host, which
 * marks the connection as not open.
 */
#include "sdk/http/httpconnection.h"

#include <cstring>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/bufferview.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/tls/tlssessioninfo.h"

namespace sarvik {

namespace {

// The size asked for in one receive. It may reach past the head into the body, which is why the
// surplus is pushed back.
constexpr uint32_t kHeadReadPiece = 16384;
constexpr uint32_t kLoggedHeadBytes = 2000;
constexpr uint32_t kQuickCloseWaitMs = 10;

// The receive side of a socket stops counting progress while framing bytes pass.
class FramingBytes {
public:
    explicit FramingBytes(Socket2 &s) : m_socket(s.getUnderlyingSocket()) {
        if (m_socket) m_socket->setReportProgress(true, false);
    }
    ~FramingBytes() {
        // Sets both flags to true instead of restoring earlier values, so with nested guards
        // counting would resume when the inner one ends.
        if (m_socket) m_socket->setReportProgress(true, true);
    }
    FramingBytes(const FramingBytes &) = delete;
    FramingBytes &operator=(const FramingBytes &) = delete;

private:
    // Borrowed from the socket wrapper and possibly null, in which case both ends of the guard do
    // nothing.
    SarvikSocket *m_socket;
};

// The offset just after the earliest terminator in [from, size), 0 when none.
uint32_t findTerminator(const DataBuffer &buf, uint32_t from, const char *t1, const char *t2) {
    // from must not exceed the buffer's size, or the unsigned subtraction below wraps to a huge
    // length.
    const uint8_t *base = buf.getData() + from;
    const size_t n = buf.getSize() - from;
    uint32_t best = 0;
    for (const char *t : {t1, t2}) {
        if (!t) continue;
        const size_t len = std::strlen(t);
        const uint8_t *hit = DataBuffer::findBytesIn(base, n, t, len);
        if (!hit) continue;
        // Measured from the start of the buffer, not from base. For a 15-byte status line followed
        // by CRLF CRLF the hit is at 15 and end is 19.
        const uint32_t end = static_cast<uint32_t>(hit - buf.getData() + len);
        // 0 can stand for "none" because a match of a non-empty terminator ends at offset 1 or
        // later.
        if (best == 0 || end < best) best = end;
    }
    return best;
}

// Counts LF bytes, so CRLF and bare LF endings weigh the same. A status line, two fields and the
// empty line give 4.
uint32_t countLines(const DataBuffer &head) {
    uint32_t lines = 0;
    for (uint32_t i = 0; i < head.getSize(); ++i)
        lines += head.byteAt(i) == '\n';
    return lines;
}

} // namespace

// A time-out or an abort outweighs the other flags: with m_timedOut and m_connectionClosed both
// set the answer is still false.
bool provesClosed(const SocketParams &sp) {
    return !sp.m_timedOut && !sp.m_aborted &&
           (sp.m_connectionClosed || sp.m_fatalError || sp.m_closeNotifyReceived || sp.m_sshChannelEof ||
            sp.m_sshChannelClosed);
}

// Alternates between draining the socket's buffered input, searching what has been gathered, and
// receiving more. On failure out keeps the partial bytes, which readResponseHeader needs to tell
// silence from a broken head and to log what came.
bool readUntilTerminator(LoggedSocket2 &sock, const char *term1, const char *term2, uint32_t maxBytes, DataBuffer &out,
                         uint32_t timeoutMs, SocketParams &sp, bool *tooLong, LogBase &log) {
    out.clear();
    *tooLong = false;
    sp.clearResults();
    Socket2 *s = sock.getSocket2();
    if (!s) return false;
    sock.beginReceiving();
    FramingBytes framing(*s);
    // A time-out of 0 means waiting without a practical limit, not returning at once.
    if (timeoutMs == 0) timeoutMs = kReceiveForeverMs;
    DataBufferView *pending = s->getBufferedInput();
    // The length of CRLF CRLF, the longest terminator the callers pass. A notably longer one would
    // need a larger value, or a match split between two receives could be missed.
    const uint32_t longest = 4;
    uint32_t scanned = 0;
    for (;;) {
        if (const uint32_t n = pending->getUnconsumedSize()) {
            if (!out.append(pending->getUnconsumedData(), n)) return false;
            pending->consume(n);
        }
        // Steps back over the end of the searched part, so a split terminator is found without
        // searching everything again. With 100 bytes scanned that end in CR LF CR and an LF
        // arriving next, the search starts at 96, matches at 97 and gives end 101.
        const uint32_t from = scanned > longest ? scanned - longest : 0;
        const uint32_t end = findTerminator(out, from, term1, term2);
        // The limit applies to the head alone, not to body bytes received with it; a head of
        // exactly maxBytes is accepted.
        if (end > maxBytes) {
            *tooLong = true;
            return false;
        }
        if (end) {
            // Must run before out is shortened, since the surplus is read from its tail. With a
            // 19-byte head in 50 bytes, 31 go back to the socket and the same 31 are then cut off.
            if (end < out.getSize()) s->pushBackInput(out.getData() + end, out.getSize() - end);
            out.shorten(out.getSize() - end);
            return true;
        }
        scanned = out.getSize();
        // No terminator yet and already over the limit: stop here, so a server that never ends its
        // head cannot make the buffer grow on.
        if (out.getSize() > maxBytes) {
            *tooLong = true;
            return false;
        }
        bool eof = false;
        if (!sock.receiveBytes(out, kHeadReadPiece, timeoutMs, &eof, sp, log) || eof) return false;
    }
}

HttpConnectionRc *HttpConnectionRc::createNewObject() {
    return new (std::nothrow) HttpConnectionRc();
}

HttpConnectionRc::HttpConnectionRc()
    : m_validity(kValidity), m_port(80), m_tls(false), m_tunnel(true), m_lastActivityMs(0), m_closedBeforeAnswer(false),
      m_requestBytesSent(false), m_newlyConnected(false), m_tlsSession(nullptr) {}

HttpConnectionRc::~HttpConnectionRc() {
    m_host.clear();
    delete m_tlsSession;
    m_tlsSession = nullptr;
    m_validity = 0;
    m_socket.releaseSocket();
}

bool HttpConnectionRc::checkValid(int calledFrom, LogBase &log) const {
    if (isValidConnection()) return true;
    log.logError("Invalid HTTP connection object found.");
    log.logDataLong("calledFrom", calledFrom);
    return false;
}

TlsSessionInfo *HttpConnectionRc::takeTlsSession() {
    TlsSessionInfo *s = m_tlsSession;
    // Cleared so that the destructor does not delete a session the caller now owns.
    m_tlsSession = nullptr;
    return s;
}

void HttpConnectionRc::setTlsSession(TlsSessionInfo *session) {
    // Without this test, setting the session already held would delete it and then store the
    // dangling pointer.
    if (session == m_tlsSession) return;
    delete m_tlsSession;
    m_tlsSession = session;
}

void HttpConnectionRc::setSessionLogPath(XString &path) {
    m_socket.m_sessionLogFilePath.copyFromX(path);
    // An empty path turns logging to a file off.
    m_socket.m_sessionLogToFile = !path.isEmpty();
}

// Hands outcome back unchanged, so callers can wrap their return value in it. The flag is reset so
// that a later call with the same sp does not drop a newer session.
bool HttpConnectionRc::dropTlsSessionIfRenegotiated(bool outcome, SocketParams &sp) {
    if (sp.m_sessionRenegotiated) {
        delete m_tlsSession;
        m_tlsSession = nullptr;
        sp.m_sessionRenegotiated = false;
    }
    return outcome;
}

// The reuse path returns before host, port or tls is looked at, so the caller must already have
// picked a connection that matches them. On the other path, failures return false with the socket
// closed and m_newlyConnected still false.
bool HttpConnectionRc::openHttpConnection(HttpControl &control, _clsTls &settings, const char *hostIn, int port,
                                          bool tls, bool ipv6, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "openHttpConnection");
    sp.clearResults();
    m_newlyConnected = false;
    ProgressMonitor *pm = sp.getProgressMonitor();
    // Bytes that arrived while the connection sat idle belong to no request: a connection holding
    // them would give the next request a wrong answer, so it is closed like one the server closed.
    if (!m_socket.hasNoSocket() && m_socket.isIdleAndWriteable(sp, log)) {
        log.logInfo("Using existing connection.");
        return true;
    }
    quickCloseHttpConnection(pm, false, log);
    control.m_usingConnectTunnel = false;

    StringBuffer host(hostIn);
    // The order matters: lower case first so the scheme matches, and the scheme removed before the
    // cut at the slash, which would otherwise leave only "https:". "Host:8443/a" becomes
    // "host:8443" and then "host"; the port comes from the argument alone.
    host.toLowerCase();
    host.replaceAllOccurrences("http://", "");
    host.replaceAllOccurrences("https://", "");
    host.chopAtFirstChar('/');
    // An IPv6 address contains colons itself, so this cut would destroy it.
    if (!ipv6) host.chopAtFirstChar(':');
    host.trimWhitespace();
    m_port = port;
    m_tls = tls;
    m_tunnel = false;
    // The user's proxy setting, when asked for, is read once into the client's own settings, so
    // the transport below and this connection agree on it.
    StringBuffer proxyHost;
    int proxyPort = 80;
    if (!settings.getHttpProxyHostPort(tls, proxyHost, &proxyPort, log)) return false;
    copyHttpProxySettings(settings);

    // Both port checks only log; the connection is still attempted as asked.
    if (!tls && port == 443)
        log.logError("No SSL on port 443 is probably incorrect!  Normally HTTP on port 80 is non-SSL and port 443 is "
                     "for SSL.");
    if (tls && port == 80)
        log.logError("SSL on port 80 is probably incorrect!  Normally HTTP on port 80 is non-SSL and port 443 is for "
                     "SSL.");
    if (!proxyHost.isEmpty()) {
        log.logInfo("Opening connection through an HTTP proxy.");
        log.logDataSb("proxyDomain", proxyHost);
        log.logDataLong("proxyPort", proxyPort);
    } else {
        log.logInfo("Opening connection directly to HTTP server.");
    }
    log.logDataSb("httpHostname", host);
    log.logDataLong("httpPort", port);
    log.logDataBool("tls", tls);
    if (!settings.m_clientIpAddr.isEmpty()) log.logDataSb("bindIp", settings.m_clientIpAddr);

    const bool viaProxy = !proxyHost.isEmpty();
    // TLS through a proxy needs a tunnel because the handshake must reach the server itself. Plain
    // HTTP goes to the proxy without one unless the proxy's authentication needs CONNECT.
    if (viaProxy && (tls || httpProxyAuthNeedsConnect())) {
        if (log.isVerbose()) log.logInfo("Using a CONNECT tunnel...");
        control.m_usingConnectTunnel = true;
        m_tunnel = true;
    }
    if (tls && m_tlsSession && m_tlsSession->isResumable()) {
        sp.m_reuseSession = true;
        sp.m_sessionToReuse = m_tlsSession;
    }
    const uint32_t timeoutMs = static_cast<uint32_t>(control.m_readTimeoutMs);
    bool ok;
    // tls is false on this branch, since TLS through a proxy has already set m_tunnel. The other
    // branch names the final server even when tunnelling, and the proxy is found through settings.
    if (viaProxy && !m_tunnel) {
        log.logInfo("Connecting to the HTTP proxy without using a CONNECT tunnel.");
        ok = m_socket.connectSocket(proxyHost, proxyPort, tls, settings, timeoutMs, sp, log);
    } else {
        ok = m_socket.connectSocket(host, port, tls, settings, timeoutMs, sp, log);
    }
    // sp only borrowed the session. The pointer is dropped whatever the outcome, because this
    // object may delete or replace the session later.
    sp.m_reuseSession = false;
    sp.m_sessionToReuse = nullptr;
    if (!ok) {
        sp.logResults("connect", log);
        quickCloseHttpConnection(pm, false, log);
        return false;
    }
    // The pool finds this connection again by its host: one without it must not be kept.
    if (!m_host.setSb(host) || (tls && !m_tlsSessionHost.setSb(host))) {
        log.logError("Out of memory for the host name.");
        quickCloseHttpConnection(pm, false, log);
        return false;
    }
    if (tls) {
        // Running out of memory here is tolerated: the connection works, there is just no session
        // to offer next time.
        if (!m_tlsSession) m_tlsSession = new (std::nothrow) TlsSessionInfo();
        // If the new session cannot be read, the old contents are cleared so that they are not
        // offered again.
        if (m_tlsSession && !m_socket.getTlsSessionInfo(*m_tlsSession)) m_tlsSession->clearSessionInfo();
    }
    if (settings.m_soRcvBuf > 0) m_socket.setSoRcvBuf(static_cast<uint32_t>(settings.m_soRcvBuf), log);
    if (settings.m_soSndBuf > 0) m_socket.setSoSndBuf(static_cast<uint32_t>(settings.m_soSndBuf), log);
    (void)m_socket.setKeepAlive(true, log);
    (void)m_socket.setTcpNoDelay(true, log);
    m_socket.setRateMonitoring(true);
    if (log.isVerbose()) m_socket.logSocketOptions(log);
    m_newlyConnected = true;
    log.logInfo(tls ? "HTTPS secure channel established." : "HTTP connection succeeded.");
    return true;
}

bool HttpConnectionRc::sendRequestHeader(const void *head, uint32_t size, uint32_t idleTimeoutMs, _clsTls &settings,
                                         SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sendRequestHeader");
    const uint32_t start = platform::getTickCount();
    uint32_t sent = 0;
    const bool ok = m_socket.sendBytesLimited(static_cast<const uint8_t *>(head), size, kHeadPiece, idleTimeoutMs,
                                              settings, log, sp, &sent);
    log.logElapsedMs("sendHeaderElapsedMs", start);
    // Raised even when the send fails part way: 4096 of 6000 bytes sent still means that the
    // server may have seen the request. Nothing here lowers it again.
    if (sent > 0) m_requestBytesSent = true;
    if (!ok) {
        m_closedBeforeAnswer = provesClosed(sp);
        log.logError("Failed to send HTTP request header.");
        quickCloseHttpConnection(sp.getProgressMonitor(), false, log);
    }
    return ok;
}

bool HttpConnectionRc::readResponseHeader(HttpControl &control, DataBuffer &header, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "readResponseHeader");
    if (!checkValid(1, log)) return false;
    ProgressMonitor *pm = sp.getProgressMonitor();
    bool tooLong = false;
    const bool read = readUntilTerminator(m_socket, "\r\n\r\n", "\n\n", kMaxResponseHead, header,
                                          static_cast<uint32_t>(control.m_readTimeoutMs), sp, &tooLong, log);
    // Every line becomes a field to parse and keep, so short lines are bounded by their number too.
    const bool tooManyLines = read && countLines(header) > kMaxResponseHeadLines;
    const bool ok = read && !tooManyLines;
    if (ok) {
        if (log.isVerbose() || pm) {
            StringBuffer text;
            (void)text.appendN(header.getData(), header.getSize()); // only shown: logged and reported as progress
            if (log.isVerbose()) log.logDataSb("responseHdr", text);
            if (pm) pm->progressInfo("ResponseHeader", text.getString());
        }
        return dropTlsSessionIfRenegotiated(true, sp);
    }
    // The header is empty only if no byte of an answer came, so a single received byte rules this
    // out. The flags in sp belong to this read alone, as readUntilTerminator clears them first.
    m_closedBeforeAnswer = header.isEmpty() && !tooLong && provesClosed(sp);
    if (tooManyLines) {
        log.logError("The response header has more than 1000 lines.");
    } else if (tooLong) {
        log.logError("The response header is larger than 64 KB.");
    } else if (sp.isTimeoutOnly()) {
        StringBuffer msg("The server did not respond in ");
        (void)(msg.appendInt(control.m_readTimeoutMs) && msg.append(" milliseconds."));
        log.logError(msg.getString());
        log.logError("Try increasing the value of your Http.ReadTimeout property.");
    } else {
        log.logError("Failed to read response header.");
    }
    // After a failed head the position in the stream is unknown, so the socket cannot serve
    // another request.
    quickCloseHttpConnection(pm, false, log);
    if (!header.isEmpty()) {
        const uint32_t n = header.getSize() < kLoggedHeadBytes ? header.getSize() : kLoggedHeadBytes;
        log.logDataQpBracketed("receivedBytesQP", header.getData(), n);
        if (header.containsStr("Unexpected HTTP/1.x request", n))
            log.logInfo("This server or URL expects an HTTP/2 request.  Sarvik does not yet support HTTP/2.");
    }
    return dropTlsSessionIfRenegotiated(false, sp);
}

bool HttpConnectionRc::checkRequiredContentType(HttpControl &control, HttpResult &result, SocketParams &sp,
                                                LogBase &log) {
    if (control.m_requiredContentType.isEmpty()) return true;
    StringBuffer required, received;
    if (!required.setSb(control.m_requiredContentType)) {
        log.logError("Out of memory for the required content type.");
        return false;
    }
    result.responseHeader().getHeaderField("content-type", received);
    // Parameters are dropped on both sides, so "text/html; charset=utf-8" meets a requirement of
    // "text/html".
    for (StringBuffer *s : {&required, &received}) {
        s->chopAtFirstChar(';');
        s->trimWhitespace();
    }
    if (required.equalsIgnoreCase(received.getString())) return true;
    // Any two types ending in the same family match: "text/xml" accepts "application/xml". A
    // suffix such as "+json" does not count, because the slash is part of the comparison.
    for (const char *family : {"/xml", "/json"})
        if (required.endsWithNoCase(family) && received.endsWithNoCase(family)) return true;
    log.logError("Content-Type does not match the required content type");
    log.logDataSb("requiredContentType", required);
    log.logDataSb("receivedContentType", received);
    // The body has not been read; on a kept connection its bytes would be taken for the next
    // answer.
    cleanCloseHttpConnection(true, static_cast<uint32_t>(control.m_readTimeoutMs), sp.getProgressMonitor(), log);
    return false;
}

void HttpConnectionRc::checkCloseConnection(bool ignore, HttpControl &control, HttpResult &result, ProgressMonitor *pm,
                                            LogBase &log) {
    // Tested first, so this option keeps the connection open even when ignore is set or the
    // response says close.
    if (log.hasUncommonOption("IgnoreConnectionClose")) return;
    // With ignore set the response's fields are not consulted and the connection is closed.
    if (ignore) {
        quickCloseHttpConnection(pm, false, log);
        return;
    }
    HttpResponseHeader &head = result.responseHeader();
    // Proxy-Connection is consulted only behind a proxy and only when the response has no
    // Connection field.
    const char *field =
        m_httpProxyHostname.isEmpty() || head.hasField("connection") ? "connection" : "proxy-connection";
    const bool keepAlive = head.listHasElement(field, "keep-alive");
    // A close element wins even if keep-alive is listed beside it.
    if (head.listHasElement(field, "close")) {
        log.logInfo("Response includes connection:close header (or proxy-connection:close header)");
        if (pm) pm->progressInfo("HttpInfo", "Connection:close header is present (or proxy-connection:close header)");
        cleanCloseHttpConnection(true, static_cast<uint32_t>(control.m_readTimeoutMs), pm, log);
        return;
    }
    // An HTTP/1.0 server closes unless it said keep-alive; a Transfer-Encoding beside a length leaves
    // the connection in doubt, whichever framing the server meant (RFC 9112 §6.3). So does a status
    // line that could not be copied.
    StringBuffer statusLine;
    const bool lineRead = head.getStatusLine(statusLine);
    const bool ambiguous = head.hasContentLength() && head.hasField("transfer-encoding");
    // An HTTP/1.1 response with neither element and clear framing passes all three tests and stays
    // open; the same response as HTTP/1.0 is closed.
    if (!lineRead || (statusLine.beginsWith("HTTP/1.0") && !keepAlive) || ambiguous)
        cleanCloseHttpConnection(true, static_cast<uint32_t>(control.m_readTimeoutMs), pm, log);
}

void HttpConnectionRc::cleanCloseHttpConnection(bool graceful, uint32_t maxWaitMs, ProgressMonitor *pm, LogBase &log) {
    // closeSocket takes the opposite sense, abortive, hence the negation. Waiting is bounded by
    // maxWaitMs.
    m_socket.closeSocket(true, true, maxWaitMs, log, pm, !graceful);
    m_host.clear();
}

void HttpConnectionRc::quickCloseHttpConnection(ProgressMonitor *pm, bool abortive, LogBase &log) {
    // Here abortive is passed on as it is, and the wait is capped at 10 ms whatever the caller's
    // read time-out.
    m_socket.closeSocket(true, true, kQuickCloseWaitMs, log, pm, abortive);
    m_host.clear();
}

} // namespace sarvik
