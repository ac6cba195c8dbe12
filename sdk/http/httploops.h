// The request loops: one call of a client method becomes one or more exchanges on pooled
// connections, following redirects (RFC 9110 §15.4) up to a limit; the quick road's into memory or
// into a local file, and a request object's.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class FileReplacement;
class HttpConnPool;
class HttpConnectionRc;
class HttpControl;
class HttpResult;
class LogBase;
class SocketParams;
class UrlObject;
class _clsTls;
class _svHttpRequest;

// Redirects a quick request follows; the next one fails the request.
constexpr int kMaxQuickRedirects = 16;
// Redirects a download, and a request with a body, follow.
constexpr int kMaxDownloadRedirects = 9;
constexpr int kMaxFullRedirects = 9;

// The quick loop into the body buffer. It owns the caller's reference to the connection and
// releases it; *lostConnection tells that a reused connection proved closed before any byte of the
// answer and that the request may go again: its method is idempotent, or none of its bytes went out.
// The URL object follows the redirects.
[[nodiscard]] bool a_quickReq(HttpConnectionRc *conn, HttpConnPool &pool, UrlObject &url, const char *verb,
                              HttpControl &control, _clsTls &settings, DataBuffer &body, HttpResult &result,
                              bool *lostConnection, SocketParams &sp, LogBase &log);

// The download loop into a local file (or into the replacement of one: into), with the same
// ownership of the connection.
[[nodiscard]] bool a_httpDownload(HttpConnectionRc *conn, HttpConnPool &pool, UrlObject &url, HttpControl &control,
                                  _clsTls &settings, const char *localPath, FileReplacement *into, bool resume,
                                  HttpResult &result, DataBuffer &errorBody, int64_t *bytesWritten,
                                  bool *lostConnection, SocketParams &sp, LogBase &log);

// The full loop of a request object: exchanges on pooled connections, the proxy authentication
// retry and the redirects. It owns the caller's reference to the connection and releases it; the
// request's verb and path are as they were when it returns.
[[nodiscard]] bool a_synchronousRequest(HttpConnectionRc *conn, HttpConnPool &pool, HttpControl &control,
                                        _clsTls &settings, const char *host, int port, bool tls, bool ipv6,
                                        _svHttpRequest &req, HttpResult &result, DataBuffer &body, bool *lostConnection,
                                        SocketParams &sp, LogBase &log);

// The full loop on a pooled connection, once more on a fresh one when the pooled one proves to
// have been dropped by the server.
[[nodiscard]] bool fullRequestWithRetry(HttpConnPool &pool, HttpControl &control, _clsTls &settings, const char *host,
                                        int port, bool tls, bool ipv6, _svHttpRequest &req, HttpResult &result,
                                        DataBuffer &body, SocketParams &sp, LogBase &log);

} // namespace sarvik
