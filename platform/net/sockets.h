// TCP sockets on Linux with the behaviour the SDK's socket code was written against: a handle
// that is -1 when there is none, a thread-local "last error" holding Winsock numbers, sends that
// never raise SIGPIPE, waits through poll (never select), keep-alive with explicit timings, and a
// one-time start-up that always succeeds. The poll call and the resolver can be replaced, so tests
// can drive time-outs and name resolution without real waits.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace platform {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// Winsock numbers the socket code compares.
constexpr int WSAEACCES = 10013;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// shutdown() directions as the SDK names them.
constexpr int SD_RECEIVE = SHUT_RD;
constexpr int SD_SEND = SHUT_WR;
constexpr int SD_BOTH = SHUT_RDWR;

// The Winsock number of an errno value a socket call set. Socket calls report permission,
// argument and descriptor-limit errors with their own numbers (10013, 10022, 10024), unlike the
// file calls; everything else maps as for files.
int winsockErrorFromErrno(int err);

// The calling thread's last socket error (a Winsock number), as the failing call left it.
int wsaGetLastError();
void wsaSetLastError(int code);

// The emulated start-up: there is nothing to start on Linux, so it always succeeds.
bool wsaStartup();

// Each call sets the last error on failure.
SOCKET sockSocket(int family, int type, int protocol);
int sockClose(SOCKET s);
bool sockSetNonBlocking(SOCKET s, bool on);
int sockConnect(SOCKET s, const sockaddr *addr, socklen_t len);
int sockBind(SOCKET s, const sockaddr *addr, socklen_t len);
// MSG_NOSIGNAL always: a peer that went away gives an error, never a signal.
long sockSend(SOCKET s, const void *data, size_t n);
long sockRecv(SOCKET s, void *data, size_t n, int flags);
int sockShutdown(SOCKET s, int how);
int sockSetOpt(SOCKET s, int level, int name, const void *value, socklen_t len);
int sockGetOpt(SOCKET s, int level, int name, void *value, socklen_t *len);
int sockGetSockName(SOCKET s, sockaddr *addr, socklen_t *len);
// Keep-alive on with the first probe after timeMs of silence and then every intervalMs, or off.
bool sockSetKeepAlive(SOCKET s, bool on, uint32_t timeMs, uint32_t intervalMs);

// One poll over the given set; the result of poll(2), with the last error set when it fails.
int sockPoll(pollfd *fds, nfds_t n, int timeoutMs);

// Name resolution. getaddrinfo results are released with sockFreeAddrInfo; a failure sets the
// last error to the Winsock number of the getaddrinfo code.
int sockGetAddrInfo(const char *host, const char *service, const addrinfo *hints, addrinfo **result);
void sockFreeAddrInfo(addrinfo *list);

// Test seams. A replaced poll sees exactly what poll(2) would; a replaced resolver must return
// lists that freeaddrinfo(3) releases. Null restores the system's; each returns the previous one.
using PollFunction = int (*)(pollfd *fds, nfds_t n, int timeoutMs);
PollFunction setPollFunction(PollFunction fn);
using ResolverFunction = int (*)(const char *host, const char *service, const addrinfo *hints, addrinfo **result);
ResolverFunction setResolverFunction(ResolverFunction fn);

} // namespace platform
