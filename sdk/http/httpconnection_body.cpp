// Response bodies (RFC 9112 §6, §7.1): by Content-Length, by chunked transfer coding, or by the
// server's close; and the gzip content coding (RFC 9110 §8.4.1.3, RFC 1952) undone in memory. This
// client asks for no transfer coding but chunked (it sends no TE field), so a response in another is
// refused (RFC 9110 §10.1.4).
#include <algorithm>
#include <cstdint>

#include "sdk/codecs/gzip.h"
#include "sdk/core/bufferview.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// What a body in memory can hold.
constexpr int64_t kMaxMemoryBody = 0xFFFFFFFFll - 64;
// The largest body read until the server closes, when nothing smaller bounds it.
constexpr int64_t kMaxUntilClose = 17179869184ll;
// Body bytes are taken from the socket in pieces of this size.
constexpr uint32_t kBodyPiece = 131072;
// Deflate reaches about 1,000:1, so a body of a megabyte could claim a gigabyte of memory: what a
// gzip body inflates to is bounded by its own size too. Real content (text, markup, JSON, logs)
// stays far below this ratio; bodies that inflate to no more than the floor always fit.
constexpr int64_t kMaxInflateRatio = 100;
constexpr int64_t kMinInflatedBound = 64ll << 20;

// The inflated body in memory, refused past its bound.
class BoundedBodyOutput : public _svOutput {
public:
    BoundedBodyOutput(DataBuffer &target, int64_t bound) : m_target(target), m_bound(bound) {}
    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &) override {
        if (static_cast<int64_t>(m_target.getSize()) + count > m_bound) {
            m_overBound = true;
            return false;
        }
        return m_target.append(bytes, count);
    }
    bool overBound() const { return m_overBound; }

private:
    DataBuffer &m_target;
    int64_t m_bound;
    bool m_overBound = false;
};

// A chunk-size line: hexadecimal digits, then nothing, blanks or an extension after ';'.
bool parseChunkSize(const DataBuffer &line, int64_t *size) {
    uint64_t v = 0;
    uint32_t i = 0;
    for (; i < line.getSize(); ++i) {
        const uint8_t c = line.byteAt(i);
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (v > (static_cast<uint64_t>(INT64_MAX) >> 4)) return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (i == 0) return false;
    *size = static_cast<int64_t>(v);
    return true;
}

// Why the bytes of a body with a known end stopped coming.
void logShortBodyCause(const SocketParams &sp, uint32_t timeoutMs, LogBase &log) {
    StringBuffer msg;
    if (sp.isTimeoutOnly()) {
        if (!(msg.append("The server sent nothing more for ") && msg.appendUint(timeoutMs) &&
              msg.append(" milliseconds in the middle of the body.")))
            return;
        log.logError(msg.getString());
    } else if (sp.m_connectionClosed) {
        log.logError("The connection closed before the end of the body.");
    }
}

bool isCrLf(const DataBuffer &db) {
    return db.getSize() == 2 && db.byteAt(0) == '\r' && db.byteAt(1) == '\n';
}

} // namespace

bool HttpConnectionRc::readResponseBody(HttpControl &control, HttpResult &result, _svOutput &out, bool discard,
                                        SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "readResponseBody");
    if (log.isVerbose()) log.logDataBool("bDiscard", discard);
    ProgressMonitor *pm = sp.getProgressMonitor();
    HttpResponseHeader &head = result.responseHeader();
    const int status = head.getStatusCode();
    // 1xx, 204 and 304 never carry a body, whatever their fields say.
    const bool bodyExpected = status >= 200 && status != 204 && status != 304;
    // A Transfer-Encoding overrides a Content-Length (RFC 9112 §6.3); the connection is closed after.
    bool chunked = false, otherCodings = false;
    const bool transferCoded = head.getTransferCodings(&chunked, &otherCodings);
    const bool hasLength = head.hasContentLength() && !transferCoded;
    const int64_t length = head.getContentLength();
    auto *memory = dynamic_cast<OutputDataBuffer *>(&out);

    if (bodyExpected && otherCodings) {
        StringBuffer codings;
        head.getHeaderField("Transfer-Encoding", codings);
        log.logError("The response body is in a transfer coding other than chunked, which was not asked for.");
        log.logDataSb("transferEncoding", codings);
        quickCloseHttpConnection(pm, false, log);
        return false;
    }
    if (chunked) {
        log.logInfo("Response is chunked.");
    } else if (hasLength) {
        log.logDataInt64("contentLength", length);
        if (pm) pm->progressInfoInt64("ResponseContentLength", length);
    } else {
        // Whatever the status, such a body ends only at the close (RFC 9112 §6.3): left unread, it
        // would pass for the answer to the next request on the connection.
        log.logInfo("Response has no content-length.");
    }

    if (!chunked && !hasLength && bodyExpected)
        return readUntilClose(control, out, discard, memory != nullptr, sp, log);
    if (!bodyExpected || (hasLength && length == 0)) {
        log.logInfo("No response body to receive...");
        return true;
    }
    if (hasLength && control.m_maxResponseSize > 0 && length > control.m_maxResponseSize) {
        log.logError("Response body larger than MaxResponseSize property set by application.");
        log.logDataInt64("MaxResponseSize", control.m_maxResponseSize);
        quickCloseHttpConnection(pm, false, log);
        return false;
    }
    if (hasLength && pm && control.m_percentByResponse) {
        pm->progressReset(length + control.m_resumePoint, log);
        if (control.m_resumePoint > 0) pm->setAmountConsumed(control.m_resumePoint, nullptr, log);
    }
    if (hasLength && memory) {
        if (length > kMaxMemoryBody) {
            log.logError("Response is too large for memory.");
            log.logDataInt64("responseSize", length);
            quickCloseHttpConnection(pm, false, log);
            return false;
        }
        // Memory grows with what arrives beyond the first 16 MB, not with what the server announces.
        const int64_t first = length < kMaxPreallocation ? length : kMaxPreallocation;
        if (!discard && !memory->ensureCapacity(static_cast<uint32_t>(first))) {
            log.logError("Failed to allocate memory for HTTP response data.");
            quickCloseHttpConnection(pm, false, log);
            return false;
        }
    }
    if (pm) pm->progressInfo("HttpInfo", "Begin reading response body...");

    bool ok;
    if (chunked) {
        ok = readChunkedResponse(static_cast<uint32_t>(control.m_readTimeoutMs), control.m_maxResponseSize, out,
                                 discard, memory != nullptr, sp, log);
    } else {
        if (log.isVerbose()) log.logDataInt64("numBytesToReceive", length);
        bool closed = false;
        ok = readBodyBytes(length, out, discard, false, static_cast<uint32_t>(control.m_readTimeoutMs), sp, &closed,
                           log);
        if (!ok) {
            log.logError("Failed to read response body to output.");
            quickCloseHttpConnection(pm, false, log);
        }
    }
    return dropTlsSessionIfRenegotiated(ok, sp);
}

bool HttpConnectionRc::skipsRedirectBody(HttpControl &control, HttpResult &result, ProgressMonitor *pm, LogBase &log) {
    StringBuffer location;
    if (!control.m_followRedirects || !isRedirectStatus(result.getStatusCode()) ||
        !result.responseHeader().getHeaderField("Location", location))
        return false;
    location.trimWhitespace();
    // A redirect from https to http that the client refuses keeps its body for the caller.
    if (location.isEmpty() || (control.m_refuseHttpsToHttpRedirect && m_tls && location.beginsWithNoCase("http:")))
        return false;
    // Nobody reads it, and it may end only with a close that comes late, or without close_notify.
    log.logInfo("The body of a redirect that is followed is not read: the connection is closed.");
    quickCloseHttpConnection(pm, false, log);
    return true;
}

bool HttpConnectionRc::checkPartialContent(HttpControl &control, HttpResult &result, int64_t *rangeLength,
                                           ProgressMonitor *pm, LogBase &log) {
    *rangeLength = -1;
    if (result.getStatusCode() != 206) return true;
    bool fits = true;
    if (control.m_resumePoint > 0) {
        fits = partialContentFits(result.responseHeader(), control.m_resumePoint, rangeLength, log);
    } else if (!result.requestAskedRange()) {
        log.logError("A partial response (206) answers a request that asked for no range.");
        fits = false;
    }
    if (!fits) quickCloseHttpConnection(pm, false, log);
    return fits;
}

bool HttpConnectionRc::readBodyBytes(int64_t count, _svOutput &out, bool discard, bool untilClose, uint32_t timeoutMs,
                                     SocketParams &sp, bool *closed, LogBase &log) {
    *closed = false;
    sp.clearResults();
    Socket2 *s = m_socket.getSocket2();
    if (!s) return false;
    m_socket.beginReceiving();
    if (timeoutMs == 0) timeoutMs = kReceiveForeverMs;
    DataBufferView *pending = s->getBufferedInput();
    DataBuffer piece;
    while (count > 0) {
        piece.clear();
        if (const uint32_t n = pending->getUnconsumedSize()) {
            if (!piece.append(pending->getUnconsumedData(), n)) return false;
            pending->consume(n);
        } else {
            const uint32_t want = count < kBodyPiece ? static_cast<uint32_t>(count) : kBodyPiece;
            bool eof = false;
            if (!m_socket.receiveBytes(piece, want, timeoutMs, &eof, sp, log) && piece.isEmpty()) {
                // Only the server's orderly close ends a body that has no length.
                *closed = untilClose && sp.m_connectionClosed && !sp.m_fatalError;
                if (!untilClose) logShortBodyCause(sp, timeoutMs, log);
                return *closed;
            }
        }
        const uint32_t take = piece.getSize() < count ? piece.getSize() : static_cast<uint32_t>(count);
        if (!discard && !out.writeData(piece.getData(), take, sp, log)) {
            log.logError("Failed to write the response body to the output.");
            return false;
        }
        // What arrived beyond the body belongs to whatever the server sends next.
        if (piece.getSize() > take) s->pushBackInput(piece.getData() + take, piece.getSize() - take);
        count -= take;
    }
    return true;
}

bool HttpConnectionRc::readUntilClose(HttpControl &control, _svOutput &out, bool discard, bool toMemory,
                                      SocketParams &sp, LogBase &log) {
    log.logInfo("Non-chunked response with no Content-Length.");
    log.logInfo("For servers that send responses with no Content-Length, try adding the \"Connection: close\" header "
                "by calling SetRequestHeader(\"Connection\",\"close\")");
    LogContextExitor ctx(log, "readingUntilServerClosesConnection");
    const uint32_t idleMs = static_cast<uint32_t>(control.m_readTimeoutMs);
    int64_t bound = toMemory ? kMaxMemoryBody : kMaxUntilClose;
    if (control.m_maxResponseSize > 0 && control.m_maxResponseSize < bound) bound = control.m_maxResponseSize;
    bool closed = false;
    // One byte past the bound tells a body that is too large from one that just fits.
    const bool ok = readBodyBytes(bound + 1, out, discard, true, idleMs, sp, &closed, log);
    const bool wasTls = m_tls;
    const bool closeNotify = sp.m_closeNotifyReceived;
    quickCloseHttpConnection(sp.getProgressMonitor(), false, log);
    if (ok && !closed) {
        log.logError("Response body larger than MaxResponseSize property set by application.");
        return false;
    }
    if (!closed) {
        // A pause of the server or a reset is no end of the body.
        log.logError("The response body did not end with the server closing the connection.");
        return false;
    }
    if (wasTls && !closeNotify) {
        log.logError("The server closed the TLS connection without close_notify: the body may be truncated.");
        return false;
    }
    return true;
}

bool HttpConnectionRc::readChunkedResponse(uint32_t idleTimeoutMs, int64_t maxSize, _svOutput &out, bool discard,
                                           bool toMemory, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "readChunkedResponse");
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (pm) {
        pm->progressInfo("HttpInfo", "Reading chunked response.");
        callProgressEvent(pm->getProgressEvent(), [](ProgressEvent &ev) { ev.peHttpChunked(); });
    }
    auto fail = [&](const char *why) {
        log.logError(why);
        quickCloseHttpConnection(pm, false, log);
        return dropTlsSessionIfRenegotiated(false, sp);
    };
    int64_t total = 0;
    for (;;) {
        DataBuffer line;
        bool tooLong = false;
        if (!readUntilTerminator(m_socket, "\r\n", nullptr, kMaxChunkSizeLine, line, idleTimeoutMs, sp, &tooLong, log))
            return fail(tooLong ? "Chunk size line too long." : "Failed to get next chunk size.");
        int64_t size = 0;
        if (!parseChunkSize(line, &size)) {
            log.logDataQpBracketed("chunkSizeLine", line.getData(), line.getSize());
            return fail("Invalid chunk size.");
        }
        if (pm) pm->progressInfoInt64("ChunkSize", size);
        DataBuffer crlf;
        if (size == 0) {
            if (!m_socket.readNBytes(2, crlf, idleTimeoutMs, sp, log)) return fail("chunk response error 3");
            if (!isCrLf(crlf)) return fail("chunk response error 4");
            return dropTlsSessionIfRenegotiated(true, sp);
        }
        if (toMemory && total + size > kMaxMemoryBody) return fail("Response is too large for memory.");
        if (!discard && maxSize > 0 && total + size > maxSize) {
            log.logDataInt64("maxContentLength", maxSize);
            log.logDataInt64("receivedSoFar", total);
            return fail("Chunked response is too large.");
        }
        bool closed = false;
        if (!readBodyBytes(size, out, discard, false, idleTimeoutMs, sp, &closed, log))
            return fail("Failed to read chunk data.");
        total += size;
        if (!m_socket.readNBytes(2, crlf, idleTimeoutMs, sp, log))
            return fail("Failed to read trailing CRLF after chunk.");
        if (!isCrLf(crlf)) return fail("chunk response error 2");
    }
}

int64_t inflatedSizeBound(int64_t compressedSize, int64_t maxResponseSize, int64_t cap) {
    const int64_t ratioBound = std::max(kMinInflatedBound, kMaxInflateRatio * compressedSize);
    return std::min({ratioBound, cap, maxResponseSize > 0 ? maxResponseSize : cap});
}

bool checkUngzipResponse(HttpControl &control, DataBuffer &body, HttpResult &result, ProgressMonitor *pm,
                         LogBase &log) {
    if (body.getSize() <= 10) return true;
    const bool magic = body.beginsWith("\x1f\x8b", 2) || body.beginsWith("\x12\x4b", 2);
    StringBuffer coding, type;
    result.responseHeader().getHeaderField("content-encoding", coding);
    result.responseHeader().getHeaderField("content-type", type);
    if (!magic || !(coding.containsNoCase("gzip") || type.containsNoCase("gzip"))) return true;
    log.logInfo("decompressing GZIP response...");
    if (pm) pm->progressInfo("HttpInfo", "UnGzipping response data");
    DataBuffer plain;
    {
        const int64_t bound = inflatedSizeBound(body.getSize(), control.m_maxResponseSize, kMaxMemoryBody);
        BoundedBodyOutput sink(plain, bound);
        _svMemoryDataSource src;
        src.takeData(body.getData(), body.getSize());
        _svIoParams io(pm);
        if (!unGzipSource(src, sink, io, log, 0)) {
            if (sink.overBound()) {
                log.logError("The gzip response body inflates to more than allowed.");
                log.logDataInt64("maxInflatedSize", bound);
            }
            log.logError("Failed to ungzip response data.");
            result.m_receivedWhole = false;
            return false;
        }
    }
    body.takeFrom(plain);
    if (pm) pm->progressInfoInt64("UnGzippedLength", body.getSize());
    return true;
}

} // namespace sarvik
