// The CONNECT tunnel through an HTTP proxy (RFC 9110 section 9.3.6) with the proxy's Basic
// (RFC 7617), NTLM or Negotiate (RFC 4559) authentication, and the reader of the proxy's answers.
// Negotiate asks for mutual authentication: a final token on the proxy's success must complete it.
// Everything a proxy sends is bounded: its head by SarvikSocket's header cap, a body by
// kProxyMaxBodyBytes, every wait by the connection's idle time-out.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/core/stringbuffer.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class SarvikSocket;
class SocketParams;
class XString;
class _clsTls;

// The largest body of a proxy's answer that is read (and dropped) before the tunnel is used.
constexpr uint32_t kProxyMaxBodyBytes = 1048576;
// Waits when the connection has no idle time-out of its own.
constexpr uint32_t kProxyDefaultWaitMs = 30000;

// Connects the socket to the configured proxy and opens a tunnel to host:port on it. On success
// the socket carries the target's bytes; TLS to the target is the caller's next step.
[[nodiscard]] bool httpProxyConnect(bool useTls, SarvikSocket &socket, const StringBuffer &host, int port,
                                    uint32_t timeoutMs, _clsTls &settings, SocketParams &sp, LogBase &log);

// One answer of the proxy: its head, and the status code of its "HTTP/1.x NNN" status line (0 when
// the first line is not one).
struct ProxyReply {
    StringBuffer head;
    int status = 0;
    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// Reads a head (up to the blank line) and its body, which is dropped: chunked, or as long as its
// Content-Length (digits only). False, with the reason in the log, when either cannot be read or
// breaks a bound; *headRead tells whether the head arrived.
[[nodiscard]] bool readProxyReply(SarvikSocket &socket, uint32_t timeoutMs, SocketParams &sp, LogBase &log,
                                  ProxyReply &reply, bool *headRead);

// Appends a chunked body (RFC 9112 section 7.1) to out, its trailer dropped. Chunk sizes are
// checked against what remains of kProxyMaxBodyBytes before anything is read.
[[nodiscard]] bool readChunkedProxyResponse(SarvikSocket &socket, uint32_t timeoutMs, SocketParams &sp, LogBase &log,
                                            DataBuffer &out);

// The status code (100 to 599) of a head that starts with "HTTP/1.x SP 3DIGIT" (then SP or the line end).
[[nodiscard]] bool parseProxyStatusCode(const StringBuffer &head, int &code);

// The value of the first field of that name (ASCII case ignored), trimmed; false when absent.
[[nodiscard]] bool getProxyHeaderField(const StringBuffer &head, const char *name, StringBuffer &value);

// The credentials of the first field of that name whose scheme is the given one (ASCII case
// ignored): the text after the scheme word, trimmed (maybe empty). False without such a field.
[[nodiscard]] bool getProxyAuthParam(const StringBuffer &head, const char *field, const char *scheme,
                                     StringBuffer &param);

// The tokens of one NTLM or Negotiate handshake, as Base64 text.
class ProxyAuthTokens {
public:
    virtual ~ProxyAuthTokens() = default;
    [[nodiscard]] virtual bool firstToken(StringBuffer &out, LogBase &log) = 0;
    [[nodiscard]] virtual bool nextToken(const StringBuffer &challenge, StringBuffer &out, LogBase &log) = 0;
    // The server's last token, sent with its success: true when it completes the handshake, which
    // authenticates the server to us (mutual authentication).
    [[nodiscard]] virtual bool acceptFinalToken(const StringBuffer &token, LogBase &log) = 0;
};

// The SDK's own NTLM (sspi false) or a security package of the system for the given credentials,
// which must outlive the tokens; null when memory runs out.
std::unique_ptr<ProxyAuthTokens> createAuthTokens(bool sspi, const char *package, XString &domain, XString &user,
                                                  XString &password, const char *target);

} // namespace sarvik
