// HttpConnectionRc: one HTTP/1.1 connection to one host and port (RFC 9112), kept in the client's
// pool between requests. It opens the transport (directly, through a plain HTTP proxy, or through
// a CONNECT tunnel, with or without TLS and offering the TLS session it saved), sends a request head,
// reads the response head (at most 64 KiB in at most 1,000 lines) and the body framed by
// Content-Length, by chunked coding or by the server's close, undoes gzip content coding (RFC 1952),
// and closes itself when the response or the settings ask for it. It also runs one quick request
// exchange and one file download exchange over itself.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/loggedsocket2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

class DataBuffer;
struct FileIdentity;
class FileReplacement;
class HttpControl;
class HttpResponseHeader;
class HttpResult;
class LogBase;
class OutputFile;
class ProgressMonitor;
class SocketParams;
class TlsSessionInfo;
class UrlObject;
class XString;
class _svHttpRequest;
class _svOutput;

class HttpConnectionRc : public RefCountedObject, public _clsHttpProxyClient, public SocketDataReceiver {
public:
    static constexpr uint32_t kValidity = 0x99b4002d;
    // Framing limits that a server cannot make larger.
    static constexpr uint32_t kMaxResponseHead = 65536;
    static constexpr uint32_t kMaxResponseHeadLines = 1000; // the status line and the empty line count
    static constexpr uint32_t kMaxChunkSizeLine = 4096;
    static constexpr uint32_t kMaxPreallocation = 16 * 1024 * 1024;
    // Error bodies up to this size are logged.
    static constexpr uint32_t kMaxLoggedErrorBody = 8192;
    static constexpr uint32_t kHeadPiece = 4096;

    // A new connection with no reference taken; null when memory runs out. It is not open yet.
    static HttpConnectionRc *createNewObject();
    ~HttpConnectionRc() override;
    HttpConnectionRc(const HttpConnectionRc &) = delete;
    HttpConnectionRc &operator=(const HttpConnectionRc &) = delete;

    bool isValidConnection() const { return m_validity == kValidity; }
    // Logs "Invalid HTTP connection object found." with the call site when the object is not alive.
    bool checkValid(int calledFrom, LogBase &log) const;

    // Reuses the open socket when it is still connected, writable and holds no unread bytes;
    // otherwise opens a new one.
    [[nodiscard]] bool openHttpConnection(HttpControl &control, _clsTls &settings, const char *host, int port, bool tls,
                                          bool ipv6, SocketParams &sp, LogBase &log);
    // The head (or a head with a small body after it) in pieces of kHeadPiece bytes.
    [[nodiscard]] bool sendRequestHeader(const void *head, uint32_t size, uint32_t idleTimeoutMs, _clsTls &settings,
                                         SocketParams &sp, LogBase &log);
    [[nodiscard]] bool sendRequestHeader(const StringBuffer &head, uint32_t idleTimeoutMs, _clsTls &settings,
                                         SocketParams &sp, LogBase &log) {
        return sendRequestHeader(head.getString(), head.getSize(), idleTimeoutMs, settings, sp, log);
    }
    // The head up to and including its empty line (CRLF CRLF or LF LF, whichever ends first).
    [[nodiscard]] bool readResponseHeader(HttpControl &control, DataBuffer &header, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool readResponseBody(HttpControl &control, HttpResult &result, _svOutput &out, bool discard,
                                        SocketParams &sp, LogBase &log);
    [[nodiscard]] bool readChunkedResponse(uint32_t idleTimeoutMs, int64_t maxSize, _svOutput &out, bool discard,
                                           bool toMemory, SocketParams &sp, LogBase &log);
    [[nodiscard]] bool checkRequiredContentType(HttpControl &control, HttpResult &result, SocketParams &sp,
                                                LogBase &log);
    // A redirect the request loop will follow: its body is not read and the connection is closed
    // (true).
    bool skipsRedirectBody(HttpControl &control, HttpResult &result, ProgressMonitor *pm, LogBase &log);
    // A 206 is taken only as the answer to the range asked for: the resume point's, whole to the end
    // (*rangeLength gets its size, otherwise -1), or the application's own. False, with the
    // connection closed, otherwise.
    [[nodiscard]] bool checkPartialContent(HttpControl &control, HttpResult &result, int64_t *rangeLength,
                                           ProgressMonitor *pm, LogBase &log);
    void checkCloseConnection(bool ignore, HttpControl &control, HttpResult &result, ProgressMonitor *pm, LogBase &log);
    void cleanCloseHttpConnection(bool graceful, uint32_t maxWaitMs, ProgressMonitor *pm, LogBase &log);
    void quickCloseHttpConnection(ProgressMonitor *pm, bool abortive, LogBase &log);
    void setSessionLogPath(XString &path);
    // Forgets the saved TLS session when the TLS layer renegotiated during the operation.
    bool dropTlsSessionIfRenegotiated(bool outcome, SocketParams &sp);

    // One GET or HEAD (or bodiless PUT or DELETE) exchange into the output. With wholeBodyRestarts,
    // a 200 answering a range request is written from the start of the output.
    [[nodiscard]] bool quickHttpRequest(UrlObject &url, const char *verb, HttpControl &control, _clsTls &settings,
                                        _svOutput &out, bool wholeBodyRestarts, HttpResult &result, SocketParams &sp,
                                        LogBase &log);
    // One GET into the new content of the file being replaced (into; localPath then only names it),
    // or appended to the local file, resumed from its size with resume; an error response never
    // leaves its body in the file.
    [[nodiscard]] bool httpDownloadFile(UrlObject &url, HttpControl &control, _clsTls &settings, const char *localPath,
                                        FileReplacement *into, bool resume, HttpResult &result, DataBuffer &errorBody,
                                        int64_t *bytesWritten, SocketParams &sp, LogBase &log);
    // A gzip download of fileSize bytes on disk inflated in place, or in the replacement it was
    // written into, within inflatedSizeBound of its size.
    [[nodiscard]] bool ungzipDownloadedFile(const char *localPath, FileReplacement *into, int64_t startOffset,
                                            int64_t fileSize, int64_t maxResponseSize, HttpResult &result,
                                            ProgressMonitor *pm, LogBase &log);

    // The body of a request object, by its kind; a file goes out in pieces, never loaded whole.
    [[nodiscard]] bool sendRequestBody(bool noBody, int bodyKind, _svHttpRequest &req, uint32_t idleTimeoutMs,
                                       _clsTls &settings, SocketParams &sp, LogBase &log);
    // One exchange of a request object: the head, the body (after a 100 Continue when the head
    // asks for one), the response into the body buffer. Any complete response but a 407 succeeds.
    [[nodiscard]] bool fullHttpRequest(bool noBody, int bodyKind, const char *host, int port, bool tls, bool ipv6,
                                       HttpControl &control, _clsTls &settings, const StringBuffer &startLine,
                                       const StringBuffer &header, _svHttpRequest &req, HttpResult &result,
                                       DataBuffer &body, SocketParams &sp, LogBase &log);
    // Bytes the server sent while the body was going out (an early response).
    bool dataReceived(const uint8_t *data, uint32_t length, bool *abort, SocketParams &sp, LogBase &log) override;
    // The proxy authentication method a 407 names becomes this connection's and the client's.
    bool answerProxyChallenge(HttpResult &result, _clsTls &settings, LogBase &log);

    // The saved TLS session passes to the caller.
    TlsSessionInfo *takeTlsSession();
    void setTlsSession(TlsSessionInfo *session); // takes ownership; the previous one is deleted

    uint32_t m_validity;
    StringBuffer m_host; // empty while the connection is not open
    int m_port;
    bool m_tls;
    bool m_tunnel;
    uint32_t m_lastActivityMs; // 0: never used
    StringBuffer m_authState;
    StringBuffer m_tlsSessionHost; // the host the saved TLS session was negotiated with
    LoggedSocket2 m_socket;
    // How the last exchange failed, for the one retry on a fresh connection: the connection proved
    // closed by its peer (end of stream or reset, never a time-out) before any byte of the answer;
    // and whether any byte of the request had reached it.
    bool m_closedBeforeAnswer;
    bool m_requestBytesSent;
    bool m_newlyConnected;
    DataBuffer m_receivedWhileSending;

private:
    // Puts bytes back in front of what the socket has buffered, for the readers to take first.
    bool unreadBytes(const DataBuffer &bytes, LogBase &log);
    // Exactly count bytes of the file, read and sent piece by piece.
    bool sendBodyFile(XString &path, int64_t offset, int64_t count, uint32_t idleTimeoutMs, _clsTls &settings,
                      SocketParams &sp, LogBase &log);
    // *continued tells that a 100 came: the server has begun its answer.
    bool waitFor100Continue(HttpControl &control, HttpResult &result, bool *finalResponse, bool *continued,
                            SocketParams &sp, LogBase &log);
    bool earlyResponse(HttpControl &control, HttpResult &result, DataBuffer &body, SocketParams &sp, LogBase &log);
    HttpConnectionRc();
    // count body bytes into the output, in large pieces; with untilClose the server's orderly close
    // may end them sooner (*closed).
    bool readBodyBytes(int64_t count, _svOutput &out, bool discard, bool untilClose, uint32_t timeoutMs,
                       SocketParams &sp, bool *closed, LogBase &log);
    bool readUntilClose(HttpControl &control, _svOutput &out, bool discard, bool toMemory, SocketParams &sp,
                        LogBase &log);
    bool readFinalResponseHead(HttpControl &control, HttpResult &result, SocketParams &sp, LogBase &log);
    // The output of a download: the replacement's new content (into: a file replaced or appended
    // to), or the file at the path opened for appending from its size (a resume).
    bool openDownloadFile(const char *localPath, FileReplacement *into, bool resume, HttpControl &control,
                          OutputFile **file, int64_t *initialSize, bool *existed, LogBase &log);
    static void afterErrorResponse(OutputFile &file, const char *localPath, const FileIdentity *created,
                                   uint64_t bodySize, const DataBuffer &errorBody, LogBase &log);
    // After a failed resumed download: bytes beyond the range the 206 named are cut off the file.
    static void keepRequestedRange(const char *localPath, int64_t initialSize, HttpResult &result, LogBase &log);

    TlsSessionInfo *m_tlsSession;
};

// What a gzip body of compressedSize bytes may inflate to: 100 times its size, at least 64 MiB, at
// most cap, and no more than MaxResponseSize when that is set (above 0).
int64_t inflatedSizeBound(int64_t compressedSize, int64_t maxResponseSize, int64_t cap);

// Decompresses a gzip response body in memory when the response says it is gzip; the body stays
// as it was when decompression fails (false) or is not needed (true). The decompressed size is
// bounded by inflatedSizeBound, its cap what memory holds.
[[nodiscard]] bool checkUngzipResponse(HttpControl &control, DataBuffer &body, HttpResult &result, ProgressMonitor *pm,
                                       LogBase &log);

// True, with the reason logged, when the application asked to abort.
bool abortedByApplication(ProgressMonitor *pm, LogBase &log);
// The status and reason of a response head, to the log and the progress monitor.
void reportStatus(HttpResponseHeader &head, ProgressMonitor *pm, LogBase &log);

// The failed call's connection proved closed by its peer (end of stream, close_notify, the end of
// a tunnel's channel, or a reset): what a pooled connection the server dropped shows, and what a
// time-out or an abort never proves.
bool provesClosed(const SocketParams &sp);

// Reads from the connection until the earliest of the terminators has arrived, at most maxBytes;
// the bytes after it stay buffered for the next read. *tooLong tells that the limit was reached.
[[nodiscard]] bool readUntilTerminator(LoggedSocket2 &sock, const char *term1, const char *term2, uint32_t maxBytes,
                                       DataBuffer &out, uint32_t timeoutMs, SocketParams &sp, bool *tooLong,
                                       LogBase &log);

} // namespace sarvik
