// Connecting a TCP socket through a SOCKS proxy: the socket connects to the proxy named by the
// settings and asks it for a connection to the target; on success it carries the target's bytes.
// Every send and receive of the exchange is bounded by the time-out given (the connection's idle
// time-out). SOCKS4 resolves the target here and sends its IPv4 address; SOCKS5 sends an address
// or the host name. A SOCKS5 failure after the proxy connect closes the socket; SOCKS4 leaves that
// to the caller. Every failure leaves a connect-failure reason: the proxy connect's own, the proxy
// authentication one when the SOCKS5 proxy wants a login it did not get or refuses it, else the
// SOCKS one.
#pragma once

#include <cstdint>

namespace sarvik {

class LogBase;
class SarvikSocket;
class SocketParams;
class StringBuffer;
class _clsTls;

// *targetAddress gets the dotted address the target was resolved to.
[[nodiscard]] bool socks4Connect(SarvikSocket &socket, const StringBuffer &host, int port, uint32_t timeoutMs,
                                 _clsTls &settings, StringBuffer &targetAddress, SocketParams &sp, LogBase &log);
// boundAddress and *boundPort get what the proxy reports it connected from.
[[nodiscard]] bool socks5Connect(SarvikSocket &socket, const StringBuffer &host, int port, uint32_t timeoutMs,
                                 _clsTls &settings, StringBuffer &boundAddress, int *boundPort, SocketParams &sp,
                                 LogBase &log);

} // namespace sarvik
