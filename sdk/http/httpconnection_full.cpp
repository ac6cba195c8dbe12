// One exchange of a request that may carry a body (RFC 9112, RFC 9110 §10.1.1): the head, an
// optional wait for "100 Continue", the body by its kind, and the response, also when the server
// answers before the body has gone out.
#include <functional>
#include <utility>

#include "platform/os/clock.h"
#include "sdk/core/bufferview.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/http/httpauth.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpcookies.h"
#include "sdk/http/httpevents.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/socket2.h"

namespace sarvik {

namespace {

// Request bodies go out in pieces of this size: large enough that the per-piece checks (abort,
// bandwidth, bytes arriving meanwhile) cost little.
constexpr uint32_t kRequestBodyPiece = 65536;

// The connection collects what arrives while the body goes out, for the duration of the send.
class ReceiverScope {
public:
    // The destructor puts back null, not whatever receiver was set before, so two of these must
    // not be nested on one SocketParams.
    ReceiverScope(SocketParams &sp, SocketDataReceiver *receiver) : m_sp(sp) { m_sp.m_dataReceiver = receiver; }
    ~ReceiverScope() { m_sp.m_dataReceiver = nullptr; }
    ReceiverScope(const ReceiverScope &) = delete;
    ReceiverScope &operator=(const ReceiverScope &) = delete;

private:
    SocketParams &m_sp;
};

// A multipart body goes to the socket as it is generated, file parts included, in full pieces.
class SocketBodyOutput : public _svOutput {
public:
    explicit SocketBodyOutput(std::function<bool(const uint8_t *, uint32_t)> send) : m_send(std::move(send)) {}
    // Bytes gather in m_pending and leave only when it holds exactly kRequestBodyPiece. A write of
    // 70000 bytes into an empty buffer sends 65536 at once and keeps 4464 for the next write or
    // for flush().
    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &) override {
        while (count > 0) {
            // Never 0: a buffer that has become full is flushed in the same turn, so each turn
            // takes at least one byte and the loop ends.
            const uint32_t room = kRequestBodyPiece - m_pending.getSize();
            const uint32_t n = count < room ? count : room;
            if (!m_pending.append(bytes, n)) return false;
            bytes += n;
            count -= n;
            if (m_pending.getSize() == kRequestBodyPiece && !flush()) return false;
        }
        return true;
    }
    // Must be called once after the last write, or the tail shorter than a piece never goes out.
    // With nothing pending it succeeds without a send. The buffer is emptied even when the send
    // fails, so a second call does not repeat the bytes.
    bool flush() {
        const bool ok = m_pending.isEmpty() || m_send(m_pending.getData(), m_pending.getSize());
        m_pending.clear();
        return ok;
    }

private:
    std::function<bool(const uint8_t *, uint32_t)> m_send;
    DataBuffer m_pending;
};

} // namespace

// Reached through sp.m_dataReceiver while ReceiverScope has it set. What gathers here is used in
// one of two ways: unreadBytes() hands it back to the socket's input after a full send, or
// earlyResponse() parses it after a failed one.
bool HttpConnectionRc::dataReceived(const uint8_t *data, uint32_t length, bool *, SocketParams &, LogBase &) {
    return m_receivedWhileSending.append(data, length);
}

// Puts bytes already taken from the socket back in front of its unread input, so that the next
// read sees everything in the order it arrived. With "HTTP/1.1 2" given and "00 OK" still
// buffered, the reader finds "HTTP/1.1 200 OK". Nothing to put back is a success even without a
// socket.
bool HttpConnectionRc::unreadBytes(const DataBuffer &bytes, LogBase &log) {
    if (bytes.isEmpty()) return true;
    Socket2 *s = m_socket.getSocket2();
    if (!s) return false;
    DataBufferView *view = s->getBufferedInput();
    DataBuffer all;
    // The unread rest has to be copied before the view is cleared below; the given bytes go first
    // because they arrived first.
    if (!all.appendDb(bytes) || !all.append(view->getUnconsumedData(), view->getUnconsumedSize())) {
        log.logError("Out of memory for the bytes received while sending.");
        return false;
    }
    view->clear();
    return view->appendDb(all);
}

// Sends exactly count bytes from offset, the number the head has announced: a file that has grown
// is cut off there, and one that ends early is an error. A count of 0 still opens the file and
// seeks in it, so a missing file fails all the same.
bool HttpConnectionRc::sendBodyFile(XString &path, int64_t offset, int64_t count, uint32_t idleTimeoutMs,
                                    _clsTls &settings, SocketParams &sp, LogBase &log) {
    _svFileDataSource src;
    DataBuffer piece;
    uint8_t *buf = piece.getAppendPtr(kRequestBodyPiece);
    if (!buf || !src.openDataSourceFile(path, log) || !src.seekAbsolute(static_cast<uint64_t>(offset), log))
        return false;
    while (count > 0) {
        // A count of 150000 asks for 65536, 65536 and then 18928 bytes when each read is filled.
        const uint32_t want = count < kRequestBodyPiece ? static_cast<uint32_t>(count) : kRequestBodyPiece;
        uint32_t got = 0;
        bool eof = false;
        if (!src.readSourceBytes(buf, want, &got, &eof, sp, idleTimeoutMs, log)) return false;
        if (got == 0) {
            // The Content-Length is out: fewer bytes would leave the server waiting for the rest.
            log.logError("The file became shorter while it was being sent.");
            return false;
        }
        if (!m_socket.sendBytesLimited(buf, got, kRequestBodyPiece, idleTimeoutMs, settings, log, sp)) return false;
        // Reduced by what was read, not by what was wanted, so a short read only costs another
        // turn.
        count -= got;
    }
    return true;
}

// Picks the sender by bodyKind and returns true when there is nothing to send. On failure it
// closes the connection itself, but the bytes in m_receivedWhileSending are still looked at by
// fullHttpRequest().
bool HttpConnectionRc::sendRequestBody(bool noBody, int bodyKind, _svHttpRequest &req, uint32_t idleTimeoutMs,
                                       _clsTls &settings, SocketParams &sp, LogBase &log) {
    if (noBody || bodyKind == kBodyNone) return true;
    LogContextExitor ctx(log, "sendRequestBody");
    if (log.isVerbose()) {
        log.logDataUint("idleTimeoutMs", idleTimeoutMs);
        log.logDataLong("rqdType", bodyKind);
    }
    HttpRequestData &data = req.m_data;
    const uint32_t start = platform::getTickCount();
    bool ok = true;
    auto sendBytes = [&](const void *p, uint32_t n) {
        return m_socket.sendBytesLimited(static_cast<const uint8_t *>(p), n, kRequestBodyPiece, idleTimeoutMs, settings,
                                         log, sp);
    };
    // kBodyMultipartOther without parameters is not generated; it falls through to the last
    // branch, which sends m_bodyBytes as they are.
    const bool multipart = bodyKind == kBodyMultipartForm || (bodyKind == kBodyMultipartOther && data.getNumParams());
    if (multipart) {
        SocketBodyOutput out(sendBytes);
        // The flush sends the last piece, and only when the generation succeeded.
        ok = data.genMultipartFormData(nullptr, nullptr, &out, sp, log) && out.flush();
    } else if (bodyKind == kBodyParams) {
        if (log.isVerbose()) log.logDataSbMax("encodedBody", data.m_paramsText, 1000);
        // With this option set nothing is sent here, and ok stays true.
        if (!log.uncommonOptions().contains("SendQueryParamsInPath"))
            ok = sendBytes(data.m_paramsText.getString(), data.m_paramsText.getSize());
    } else if (bodyKind == kBodyFile) {
        ok = sendBodyFile(data.m_bodyFile, data.m_fileOffset, data.m_bodyFileSize, idleTimeoutMs, settings, sp, log);
    } else if (bodyKind == kBodyBytes || bodyKind == kBodyMultipartOther) {
        ok = sendBytes(data.m_bodyBytes.getData(), data.m_bodyBytes.getSize());
    }
    log.logElapsedMs("sendBodyElapsedMs", start);
    if (!ok) {
        log.logError("Failed to send HTTP request body.");
        // The server has part of a body and still expects the rest, so the next request on this
        // connection would be taken for body bytes.
        quickCloseHttpConnection(sp.getProgressMonitor(), false, log);
    }
    return dropTlsSessionIfRenegotiated(ok, sp);
}

// The answer to "Expect: 100-continue". A time-out is no answer: the body goes out anyway.
bool HttpConnectionRc::waitFor100Continue(HttpControl &control, HttpResult &result, bool *finalResponse,
                                          bool *continued, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "expect100Continue");
    ProgressMonitor *pm = sp.getProgressMonitor();
    *finalResponse = false;
    *continued = false;
    if (pm) pm->progressInfo("HttpInfo", "Begin reading 100-continue response.");
    if (abortedByApplication(pm, log)) return false;
    // The head is out, so the send phase ends here for the events; fullHttpRequest() begins a new
    // one if the body is still to follow.
    fireHttpEndSend(pm, true);
    fireHttpBeginReceive(pm);
    DataBuffer head;
    bool tooLong = false;
    // Cleared so that isTimeoutOnly() below speaks of this read and not of an earlier step.
    sp.clearResults();
    if (!readUntilTerminator(m_socket, "\r\n\r\n", "\n\n", kMaxResponseHead, head,
                             static_cast<uint32_t>(control.m_readTimeoutMs), sp, &tooLong, log)) {
        // Only a plain time-out counts as no answer. A closed connection, an abort or a head over
        // the limit ends the request.
        if (!sp.isTimeoutOnly() || tooLong) {
            log.logError("Failed to read response header.");
            quickCloseHttpConnection(pm, false, log);
            return false;
        }
        log.logError("Failed to receive the 100-continue response, continuing anyway...");
        sp.clearResults();
        // Part of a head may have come before the time-out. It goes back to the input so that the
        // later read of the response starts at its first byte.
        return unreadBytes(head, log);
    }
    // Parsed into a local header first, so that a 100 leaves nothing behind in result.
    HttpResponseHeader interim;
    if (!interim.parseResponseHeaderDb(head, log)) {
        log.logError("Failed to set response header.");
        quickCloseHttpConnection(pm, false, log);
        return false;
    }
    reportStatus(interim, pm, log);
    *continued = interim.getStatusCode() == 100;
    if (*continued) return true;
    *finalResponse = true;
    // Any status but 100 is taken as the answer to the request: the same bytes are parsed again,
    // now into result, and the caller then leaves the body unsent.
    if (!result.responseHeader().parseResponseHeaderDb(head, log)) return false;
    (void)checkSaveCookies(result, control, m_host.getString(), pm, log);
    return true;
}

// A response that arrived while the body was going out and cut the send short.
bool HttpConnectionRc::earlyResponse(HttpControl &control, HttpResult &result, DataBuffer &body, SocketParams &sp,
                                     LogBase &log) {
    // Returns false unless a complete head has come, since without one there is no status to
    // report. The socket is not read again; everything is taken from the collected bytes.
    const DataBuffer &got = m_receivedWhileSending;
    const uint8_t *end = DataBuffer::findBytesIn(got.getData(), got.getSize(), "\r\n\r\n", 4);
    if (!end) return false;
    // The 4 keeps the blank line in the head. If it is found at offset 120 of 300 bytes, the head
    // is 124 bytes and the body 176.
    const uint32_t headLen = static_cast<uint32_t>(end - got.getData()) + 4;
    DataBuffer head;
    if (!head.append(got.getData(), headLen) || !result.responseHeader().parseResponseHeaderDb(head, log) ||
        !body.append(got.getData() + headLen, got.getSize() - headLen))
        return false;
    ProgressMonitor *pm = sp.getProgressMonitor();
    (void)checkSaveCookies(result, control, m_host.getString(), pm, log);
    reportStatus(result.responseHeader(), pm, log);
    // The connection is gone: the body is what came before the send failed, whole only when its
    // length says so.
    HttpResponseHeader &fields = result.responseHeader();
    // A body with a Transfer-Encoding is refused because nothing here decodes it or finds its end.
    // With neither field there is no length to compare, and the bytes are taken as they are.
    if (fields.hasField("Transfer-Encoding") ||
        (fields.hasContentLength() && fields.getContentLength() > static_cast<int64_t>(body.getSize()))) {
        log.logError("The response that came while sending was cut short.");
        return false;
    }
    // Drops what follows the announced length: with 130 bytes held and a Content-Length of 100, 30
    // are cut. The test above guarantees that the length is not larger than the body, so the
    // subtraction cannot wrap.
    if (fields.hasContentLength()) body.shorten(body.getSize() - static_cast<uint32_t>(fields.getContentLength()));
    const int status = result.getStatusCode();
    if (status < 300 && !checkRequiredContentType(control, result, sp, log)) return false;
    if (!checkUngzipResponse(control, body, result, pm, log)) return false;
    // Set before the 407 test, so a proxy refusal returns false while the result still says that
    // the response came whole.
    result.m_receivedWhole = true;
    if (status == 407) {
        log.logError("Proxy authentication failed or not satisfied.");
        return false;
    }
    return true;
}

// Runs the exchange in a fixed order: connect, send the head, wait for the 100 if one was asked
// for, send the body, read the response. There are two shortcuts: a final answer during the wait
// skips both the body and the second head read, and a failed send with bytes received goes to
// earlyResponse().
bool HttpConnectionRc::fullHttpRequest(bool noBody, int bodyKind, const char *host, int port, bool tls, bool ipv6,
                                       HttpControl &control, _clsTls &settings, const StringBuffer &startLine,
                                       const StringBuffer &header, _svHttpRequest &req, HttpResult &result,
                                       DataBuffer &body, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "fullHttpRequest");
    if (!checkValid(4, log)) return false;
    result.resetForRequest();
    body.clear();
    m_closedBeforeAnswer = false;
    m_requestBytesSent = false;
    if (!host || !*host) {
        log.logError("No domain");
        return false;
    }
    if (port == 0) port = 80;
    log.logDataStr("domain", host);
    log.logDataLong("port", port);
    log.logDataBool("ssl", tls);
    ProgressMonitor *pm = sp.getProgressMonitor();
    const uint32_t connectStart = platform::getTickCount();
    if (!openHttpConnection(control, settings, host, port, tls, ipv6, sp, log)) return false;
    log.logElapsedMs("connectTime", connectStart);
    if (abortedByApplication(pm, log)) return false;

    StringBuffer verb;
    if (!verb.setSb(startLine)) return false;
    // "POST /x HTTP/1.1" becomes "POST".
    verb.chopAtFirstChar(' ');
    const bool isHead = verb.equalsIgnoreCase("HEAD");
    // GET and HEAD send no body here, whatever bodyKind says.
    const bool sendsBody = !isHead && !verb.equalsIgnoreCase("GET");
    StringBuffer head;
    if (!head.appendSb(startLine) || !head.appendSb(header)) return false;
    // The masked copy is only for the verbose log and the progress monitor.
    StringBuffer shown;
    // If masking fails the request stops, rather than showing the header with its credentials.
    if ((log.isVerbose() || pm) && !maskCredentialFields(header, shown)) return false;
    if (log.isVerbose()) {
        log.logDataSb("startLine", startLine);
        LogContextExitor hctx(log, "fullRequestHeader");
        log.logDataSb("requestHeader", shown);
    }
    if (pm) {
        pm->progressInfo("RequestHeader", shown.getString());
        const int64_t total = head.getSize() + req.m_data.computeRequestDataSize(bodyKind, log);
        pm->progressInfoInt64("StartSendingRequest", total);
        if (!control.m_percentByResponse) pm->progressReset(total + 512, log);
    }
    {
        StringBuffer kept;
        // The last two bytes, the line end of the closing blank line, are left out of the text
        // kept in the result.
        if (!kept.appendN(head.getString(), head.getSize() - 2) || !result.setRequestHeaderText(kept)) return false;
    }

    const uint32_t timeoutMs = static_cast<uint32_t>(control.m_readTimeoutMs);
    // The leading line feed ties the name to the start of a line, so a field such as "X-Expect:"
    // does not match.
    const bool expectsContinue = head.containsNoCase("\nExpect:") && head.containsNoCase("100-continue");
    // A small body goes out with the head, in one send.
    const DataBuffer &bytes = req.m_data.m_bodyBytes;
    // Not joined when a 100 is awaited, because the wait has to come between head and body. When
    // it is joined, sendRequestBody() must be skipped below, or the body would go out twice.
    const bool bodyWithHead = sendsBody && !noBody && !expectsContinue && bodyKind == kBodyBytes &&
                              head.getSize() + bytes.getSize() <= kHeadPiece;
    DataBuffer wire;
    if (!wire.appendSb(head) || (bodyWithHead && !wire.appendDb(bytes))) return false;
    fireHttpBeginSend(pm);
    if (!sendRequestHeader(wire.getData(), wire.getSize(), timeoutMs, settings, sp, log)) {
        fireHttpEndSend(pm, false);
        return false;
    }

    bool finalResponse = false, continued = false;
    if (expectsContinue) {
        if (!waitFor100Continue(control, result, &finalResponse, &continued, sp, log)) return false;
        // waitFor100Continue() has already reported the end of the send, so the body gets a begin
        // event of its own.
        if (!finalResponse) fireHttpBeginSend(pm);
    }
    if (!finalResponse) {
        // Bytes left from an earlier request would otherwise be read as the start of this
        // response.
        m_receivedWhileSending.clear();
        bool sent;
        {
            // The inner block takes the receiver off before the response is read, so that only
            // bytes arriving during the send are collected.
            ReceiverScope receiving(sp, this);
            sent = !sendsBody || bodyWithHead || sendRequestBody(noBody, bodyKind, req, timeoutMs, settings, sp, log);
        }
        if (!sent) {
            log.logError("sendRequestBody failed.");
            log.logDataUint("numBytesReceivedWhileSending", m_receivedWhileSending.getSize());
            fireHttpEndSend(pm, false);
            if (!m_receivedWhileSending.isEmpty()) return earlyResponse(control, result, body, sp, log);
            // Nothing came back: a pooled connection the server had dropped, unless the send timed out
            // or the server had taken the request with its 100.
            m_closedBeforeAnswer = !continued && provesClosed(sp);
            return false;
        }
        fireHttpEndSend(pm, true);
        if (pm) pm->progressInfo("HttpInfo", "Begin reading response");
        if (abortedByApplication(pm, log)) return false;
        fireHttpBeginReceive(pm);
        // The put-back has to come first: a server may begin its answer while the body goes out,
        // and the head read would miss that beginning.
        const bool ok = unreadBytes(m_receivedWhileSending, log) && readFinalResponseHead(control, result, sp, log);
        m_receivedWhileSending.clear();
        if (!ok) {
            // After a 100 the server is known to have had the request, so this is not the case of
            // a pooled connection it had dropped earlier.
            if (continued) m_closedBeforeAnswer = false;
            fireHttpEndReceive(pm, false);
            return false;
        }
        reportStatus(result.responseHeader(), pm, log);
    }
    // Both ways lead here with the final head in result, read either during the wait or just
    // above.
    const int status = result.getStatusCode();
    if (status < 300 && !checkRequiredContentType(control, result, sp, log)) return false;
    int64_t rangeLength = -1;
    if (!checkPartialContent(control, result, &rangeLength, pm, log)) {
        fireHttpEndReceive(pm, false);
        return false;
    }
    if (!isHead && skipsRedirectBody(control, result, pm, log)) {
        fireHttpEndReceive(pm, true);
        return true;
    }

    // A response to HEAD has no body even when its head gives a Content-Length; reading one would
    // wait for bytes that never come.
    if (!isHead) {
        OutputDataBuffer out(&body);
        if (!readResponseBody(control, result, out, false, sp, log)) {
            fireHttpEndReceive(pm, false);
            return false;
        }
        log.logDataUint("responseBodySize", body.getSize());
        if (status >= 400 && !body.isEmpty() && (body.getSize() <= kMaxLoggedErrorBody || log.isVerbose())) {
            StringBuffer text;
            (void)text.appendN(body.getData(), body.getSize()); // only logged
            log.logDataSb("errResponseBody3", text);
        }
    }
    fireHttpEndReceive(pm, true);
    // The head announced a body that was never sent: the connection cannot carry another request.
    if (finalResponse && sendsBody && bodyKind != kBodyNone)
        quickCloseHttpConnection(pm, false, log);
    else
        checkCloseConnection(false, control, result, pm, log);
    // Done after the connection has been dealt with, so a damaged gzip body fails the request
    // without changing what happens to the connection. The error body logged above is therefore
    // still in its encoded form.
    if (!checkUngzipResponse(control, body, result, pm, log)) {
        log.logError("Failed to ungzip response body.");
        return false;
    }
    // Reached only with the body read and decoded; as in earlyResponse(), a 407 is marked whole
    // and still returns false.
    result.m_receivedWhole = true;
    if (status == 407) {
        log.logError("Proxy authentication failed or not satisfied.");
        return false;
    }
    return true;
}

} // namespace sarvik
