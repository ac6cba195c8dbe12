// The request loops of the quick road: one call of a client method becomes one or more exchanges
// on pooled connections, following redirects (RFC 9110 §15.4) up to a limit, into memory or into a
// local file; and the forwarders of the HTTP progress events.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class HttpConnPool;
class HttpConnectionRc;
class HttpControl;
class HttpResult;
class LogBase;
class ProgressMonitor;
class SocketParams;
class UrlObject;
class _clsTls;

// Redirects a quick request follows; the next one fails the request.
constexpr int kMaxQuickRedirects = 16;
// Redirects a download follows.
constexpr int kMaxDownloadRedirects = 9;

void fireHttpBeginSend(ProgressMonitor *pm);
void fireHttpEndSend(ProgressMonitor *pm, bool success);
void fireHttpBeginReceive(ProgressMonitor *pm);
void fireHttpEndReceive(ProgressMonitor *pm, bool success);

// The quick loop into the body buffer. It owns the caller's reference to the connection and
// releases it; *lostConnection tells that a reused connection failed before any response.
// The URL object follows the redirects.
[[nodiscard]] bool a_quickReq(HttpConnectionRc *conn, HttpConnPool &pool, UrlObject &url, const char *verb,
                              HttpControl &control, _clsTls &settings, DataBuffer &body, HttpResult &result,
                              bool *lostConnection, SocketParams &sp, LogBase &log);

// The download loop into a local file, with the same ownership of the connection.
[[nodiscard]] bool a_httpDownload(HttpConnectionRc *conn, HttpConnPool &pool, UrlObject &url, HttpControl &control,
                                  _clsTls &settings, const char *localPath, bool append, bool resume,
                                  HttpResult &result, DataBuffer &errorBody, int64_t *bytesWritten,
                                  bool *lostConnection, SocketParams &sp, LogBase &log);

} // namespace sarvik
