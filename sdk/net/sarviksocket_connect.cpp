// The socket's start-up, creation, options, binding and the connect procedure with its choice of
// address family and its time limit; the machine's own domain name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/errortext.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/resolve.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

using platform::INVALID_SOCKET;

namespace {

// Bounds for SO_SNDBUF and SO_RCVBUF: at most 8 MiB, rounded down to whole units of 4096 bytes. A
// request for 10000 becomes 8192; one under 4096 is ignored by the setters.
constexpr uint32_t kMaxBufSize = 8388608;
constexpr uint32_t kBufUnit = 4096;
constexpr uint32_t kKeepAliveTimeMs = 119000;
constexpr uint32_t kKeepAliveIntervalMs = 29000;

// Shared by the whole process: while it is true, checkStartupWSA still calls the platform's
// start-up; startupWSA clears it, and later sockets skip the call.
std::atomic<bool> g_startupNeeded{true};
// Set once an IPv4 attempt succeeded where the IPv6 preference failed.
std::atomic<bool> g_ipv4First{false};

struct WinsockText {
    int code;
    const char *name;
    const char *text; // null: the platform's description
};

// Errors are keyed by their Winsock numbers, also for values that began as an errno, so a raw
// errno must go through winsockErrorFromErrno before it is looked up here. Keep the codes
// distinct: logSocketError keeps the last row that matches.
const WinsockText kWinsockTexts[] = {
    {10013, "WSAEACCES", nullptr},
    {10022, "WSAEINVAL", nullptr},
    {10024, "WSAEMFILE", nullptr},
    {10035, "WSAEWOULDBLOCK", "The socket would block."},
    {10036, "WSAEINPROGRESS", nullptr},
    {10041, "WSAEPROTOTYPE", nullptr},
    {10043, "WSAEPROTONOSUPPORT", nullptr},
    {10044, "WSAESOCKTNOSUPPORT", nullptr},
    {10047, "WSAEAFNOSUPPORT", nullptr},
    {10048, "WSAEADDRINUSE", nullptr},
    {10049, "WSAEADDRNOTAVAIL", nullptr},
    {10050, "WSAENETDOWN", nullptr},
    {10051, "WSAENETUNREACH", nullptr},
    {10053, "WSAECONNABORTED", nullptr},
    {10054, "WSAECONNRESET", nullptr},
    {10055, "WSAENOBUFS", nullptr},
    {10057, "WSAENOTCONN", nullptr},
    {10060, "WSAETIMEDOUT", nullptr},
    {10061, "WSAECONNREFUSED", nullptr},
    {10093, "WSANOTINITIALISED", "A successful WSAStartup must occur before using this function."},
    {10106, "WSAEPROVIDERFAILEDINIT", "The service provider failed to initialize."},
    {11001, "WSAHOST_NOT_FOUND", nullptr},
    {11004, "WSANO_DATA", nullptr},
};

bool isLocalHost(const StringBuffer &host) {
    return host.equalsIgnoreCase("localhost") || host.equals("127.0.0.1");
}

// Picks the entry of one family that fits a TCP stream best, or null when the family is absent.
// The result points into the list, so it is valid only until the list is freed.
const addrinfo *findIpAddrInfo(const addrinfo *list, int family, LogBase &log) {
    LogContextExitor ctx(log, "findIpAddrInfo");
    if (!list) {
        log.logError("addrInfo is null");
        return nullptr;
    }
    auto stream = [](const addrinfo *a) { return a->ai_socktype == SOCK_STREAM; };
    auto streamOrAny = [](const addrinfo *a) { return a->ai_socktype == SOCK_STREAM || a->ai_socktype == 0; };
    auto tcp = [](const addrinfo *a) { return a->ai_protocol == IPPROTO_TCP; };
    // Four passes, from strict to loose: stream with TCP, then stream or type 0 with TCP, then
    // stream with any protocol, then stream or type 0 with any protocol. A stated TCP protocol
    // outranks a stated stream type: of (type 0, TCP) and (stream, protocol 0), the first wins in
    // pass 1 wherever it stands in the list.
    for (int pass = 0; pass < 4; ++pass) {
        for (const addrinfo *a = list; a; a = a->ai_next) {
            if (a->ai_family != family) continue;
            const bool ok = pass == 0   ? stream(a) && tcp(a)
                            : pass == 1 ? streamOrAny(a) && tcp(a)
                            : pass == 2 ? stream(a)
                                        : streamOrAny(a);
            if (ok) return a;
        }
    }
    return nullptr;
}

// Reports an event with text such as "example.com:443". Without a monitor, or when the text cannot
// be built, the event is dropped and the connect goes on.
void fireHostPort(ProgressMonitor *pm, const char *name, const StringBuffer &host, int port) {
    if (!pm) return;
    StringBuffer sb;
    if (sb.appendSb(host) && sb.appendChar(':') && sb.appendInt(port)) pm->progressInfo(name, sb.getString());
}

// A copy of a host name or address the connect cannot go on without.
bool checkCopy(bool copied, SocketParams &sp, LogBase &log) {
    if (copied) return true;
    sp.m_connectFailReason = kCfrInternal;
    log.logError("Failed to copy the host name or address.");
    return false;
}

// Releases a getaddrinfo list at the end of a block.
struct AddrInfoOwner {
    addrinfo *list = nullptr;
    ~AddrInfoOwner() { platform::sockFreeAddrInfo(list); }
};

} // namespace

// ---- start-up and errors ----

bool startupWSA(LogBase &) {
    g_startupNeeded.store(false);
    return platform::wsaStartup();
}

// Returns true at once when start-up has already been run, so constructors and connect calls can
// invoke it freely. The platform call's own result reaches just the caller that runs it.
bool checkStartupWSA() {
    if (!g_startupNeeded.load()) return true;
    LogNull quiet;
    return startupWSA(quiet);
}

// Turns a Winsock number into a log line. Zero is mentioned only in verbose logs; a number missing
// from the table, such as 10052, is written in hex (2744) with a general firewall hint instead of
// a name.
void logSocketError(int code, LogBase &log) {
    if (code == 0) {
        if (log.isVerbose()) log.logInfo("No socket error. (errno=0)");
        return;
    }
    StringBuffer sb;
    const WinsockText *row = nullptr;
    for (const auto &t : kWinsockTexts) {
        if (t.code == code) row = &t;
    }
    if (!row) {
        (void)(sb.append("Error 0x") && sb.appendHex(static_cast<uint32_t>(code), true, 0));
        log.logData("SocketError", sb.getString());
        log.logError("Check to make sure the connection is not blocked by a firewall or anti-virus port filtering.");
        return;
    }
    // The table's own text wins, then the platform's description; if that is null as well, the
    // name stands alone, since a null must not reach the append.
    const char *text = row->text ? row->text : platform::windowsErrorText(static_cast<uint32_t>(code));
    (void)sb.append3(row->name, " ", text ? text : "");
    log.logData("SocketError", sb.getString());
    if (code == 11004)
        log.logInfo(
            "WSANO_DATA typically indicates a problem with DNS -- possibly a missing CNAME record for the host.");
    if (code == 10035 || code == 10053 || code == 10054)
        log.logInfo("A reset or a would-block answer usually comes from the peer or a filter between the two hosts.");
}

// Reads the platform's last error, so it has to run straight after the call that failed; another
// system call in between could replace the code.
int logLastSocketError(LogBase &log) {
    const int code = platform::wsaGetLastError();
    logSocketError(code, log);
    return code;
}

// ---- life ----

SarvikSocket::SarvikSocket()
    : m_objectTag(kObjectTag), m_sending(false), m_receiving(false), m_closing(false),
      m_sndBufSize(_clsTcp::kDefaultSoSndBuf), m_rcvBufSize(_clsTcp::kDefaultSoRcvBuf), m_connected(false),
      m_finSent(false), m_receiveStopped(false), m_closeOwed(false), m_sentSinceReceive(false), m_serverSide(false),
      m_socketValue(0), m_sock(INVALID_SOCKET), m_addressFamily(AF_INET), m_reportSendProgress(true),
      m_reportRecvProgress(true), m_rateMonitoring(false) {
    m_recvRateMonitor.setKind(PerformanceMon::kReceive);
    m_sendRateMonitor.setKind(PerformanceMon::kSend);
    checkStartupWSA();
}

// Gives the peer up to 10 ms to answer the FIN. The tag is zeroed last, once the handle is gone,
// so that the tagValid() tests made after waits and at method entry refuse a destroyed object.
SarvikSocket::~SarvikSocket() {
    LogNull quiet;
    terminateConnection(false, 10, nullptr, quiet);
    m_objectTag.store(0);
}

// The bare close: no shutdown, no wait for other threads and no test of m_closing. Callers on the
// closing paths already hold that guard; connect and bindFromSettings use it to drop a socket that
// never became a connection.
void SarvikSocket::closeHandle() {
    platform::sockClose(m_sock);
    m_sock = INVALID_SOCKET;
    m_connected = false;
}

// Moves a live connection from another object into this one. The connection held here is ended
// first, because overwriting m_sock would leave its descriptor open with no owner.
void SarvikSocket::takeOver(SarvikSocket &other) {
    LogNull quiet;
    terminateConnection(false, 10, nullptr, quiet);
    m_rateMonitoring = other.m_rateMonitoring;
    m_addressFamily = other.m_addressFamily;
    m_sock = other.m_sock.load();
    m_connected = other.m_connected.load();
    m_receiveStopped = m_closeOwed = false;
    m_serverSide = other.m_serverSide;
    m_ipAddressText.takeSb(other.m_ipAddressText); // the address goes with the socket
    m_rcvBufSize = other.m_rcvBufSize;
    m_sndBufSize = other.m_sndBufSize;
    // The other object must forget the handle: otherwise its destructor would close the descriptor
    // this object now uses, or a later one that was given the same number.
    other.m_sock = INVALID_SOCKET;
    other.m_connected = other.m_finSent = other.m_serverSide = false;
    applyBufferSize(SO_RCVBUF, m_rcvBufSize);
    applyBufferSize(SO_SNDBUF, m_sndBufSize);
}

// Takes ownership of a descriptor returned by accept. The family is read from the socket itself,
// since getSockName depends on it; if that query fails, the former value stays.
void SarvikSocket::adoptAccepted(platform::SOCKET accepted) {
    LogNull quiet;
    terminateConnection(false, 10, nullptr, quiet);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(accepted, reinterpret_cast<sockaddr *>(&local), &len) == 0) m_addressFamily = local.ss_family;
    // Receives and sends try the call first and wait on a would-block answer, so a blocking
    // descriptor would hang in the call, out of reach of time limits and aborts.
    platform::sockSetNonBlocking(accepted, true);
    m_sock = accepted;
    m_connected = true;
    m_finSent = false;
    m_receiveStopped = m_closeOwed = false;
    m_serverSide = true;
}

// ---- host names ----

bool SarvikSocket::normalizeHostname(StringBuffer &host, SocketParams &sp, LogBase &log) {
    host.trimWhitespace();
    host.replaceFirstOccurrence("ftp://", "", false);
    host.replaceFirstOccurrence("http://", "", false);
    host.replaceFirstOccurrence("https://", "", false);
    host.removeCharOccurrences('/');
    host.trimWhitespace();
    // A bracketed IPv6 literal loses its brackets, "[::1]" becoming "::1", because the address
    // parsers and the resolver expect the plain form.
    if (host.containsChar(':') && !host.containsChar('.') && host.beginsWith("[")) {
        host.removeCharOccurrences('[');
        host.removeCharOccurrences(']');
    }
    if (host.equalsIgnoreCase("localhost") &&
        !checkCopy(host.setString("127.0.0.1") && m_ipAddressText.setString("127.0.0.1"), sp, log))
        return false;
    if (!host.isEmpty()) return true;
    sp.m_connectFailReason = kCfrEmptyHostname;
    log.logError("Cannot connect, hostname is zero length");
    return false;
}

// ---- options ----

bool SarvikSocket::applyBufferSize(int option, uint32_t size) {
    // Refuses sizes outside 4096 to 8388608 and leaves the socket unchanged. Inside the range the
    // size is rounded down to the unit: 10000 minus its remainder 1808 gives 8192.
    if (isInvalid() || size <= 4095 || size > kMaxBufSize) return false;
    const int value = static_cast<int>(size - size % kBufUnit);
    return platform::sockSetOpt(m_sock, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Remembers the size even when no socket exists; applyBufferSizes then sets it on the next one
// created. 9000000 is stored as 8388608 and 10000 as 8192, while sizes under 4096 change nothing.
void SarvikSocket::setSoSndBuf(uint32_t size, LogBase &log) {
    if (!tagValid()) {
        log.logError("Internal error: Socket object already deleted.");
        return;
    }
    if (size <= 4095 || size == m_sndBufSize) return;
    m_sndBufSize = size > kMaxBufSize ? kMaxBufSize : size - size % kBufUnit;
    if (isInvalid()) return;
    if (log.isVerbose()) {
        log.logInfo("Setting SO_SNDBUF size");
        log.logDataUint("sendBufSize", m_sndBufSize);
    }
    applyBufferSize(SO_SNDBUF, m_sndBufSize);
}

// Follows the same rounding and cap as the send size. With no open socket the value waits for
// createSocket or createSocket_ipv4, which apply it unless the settings ask for the system
// default.
void SarvikSocket::setSoRcvBuf(uint32_t size, LogBase &log) {
    if (size <= 4095 || size == m_rcvBufSize) return;
    m_rcvBufSize = size > kMaxBufSize ? kMaxBufSize : size - size % kBufUnit;
    if (isInvalid()) return;
    if (log.isVerbose()) {
        log.logInfo("Setting SO_RCVBUF size");
        log.logDataUint("recvBufSize", m_rcvBufSize);
    }
    applyBufferSize(SO_RCVBUF, m_rcvBufSize);
}

// Turns Nagle's algorithm off or on for the current socket. The choice is not stored, so it has to
// be made again after each new socket is created; with no socket the call does nothing.
void SarvikSocket::setTcpNoDelay(bool on, LogBase &log) {
    if (isInvalid()) return;
    const int v = on ? 1 : 0;
    platform::sockSetOpt(m_sock, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
    if (log.isVerbose()) log.logInfo(on ? "Turning on TCP_NODELAY." : "Turning off TCP_NODELAY.");
}

// True means that a socket existed to set the option on; the result of the platform call itself is
// not reported.
bool SarvikSocket::setKeepAlive(bool on, LogBase &) {
    if (isInvalid()) return false;
    platform::sockSetKeepAlive(m_sock, on, kKeepAliveTimeMs, kKeepAliveIntervalMs);
    return true;
}

void SarvikSocket::logSocketOptions(LogBase &log) {
    LogContextExitor ctx(log, "socketOptions");
    struct Opt {
        const char *name;
        int level, option;
    };
    for (const Opt &o : {Opt{"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF}, Opt{"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF},
                         Opt{"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY}, Opt{"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE}}) {
        // The value is what the kernel reports, which can differ from what was asked for: Linux,
        // for one, doubles a requested buffer size. Options that cannot be read are left out of
        // the log.
        int value = 0;
        socklen_t len = sizeof value;
        if (!isInvalid() && platform::sockGetOpt(m_sock, o.level, o.option, &value, &len) == 0)
            log.logDataLong(o.name, value);
    }
}

void SarvikSocket::beginPerformanceChunk(bool receiving, LogBase &log) {
    (receiving ? m_recvRateMonitor : m_sendRateMonitor).beginPerformanceChunk(log);
}

void SarvikSocket::endPerformanceChunk(bool receiving, ProgressMonitor *pm, LogBase &log) {
    (receiving ? m_recvRateMonitor : m_sendRateMonitor).endPerformanceChunk(pm, log);
}

// ---- binding and local address ----

bool SarvikSocket::bindSysCall(const sockaddr *addr, socklen_t len, bool *addressInUse, LogBase &log) {
    // Both bind helpers end here. addressInUse is written only when the bind itself fails, so the
    // caller must set it to false beforehand, as bindFromSettings does.
    if (!addr || len == 0) {
        log.logError("Invalid name passed to bindSysCall.");
        return false;
    }
    if (log.isVerbose()) log.logDataHexBytes("bindSockAddr", addr, len);
    if (platform::sockBind(m_sock, addr, len) == 0) {
        if (log.isVerbose()) log.logInfo("Socket bind successful.");
        return true;
    }
    // Fetched before any logging, which could itself make system calls and replace the code.
    const int err = platform::wsaGetLastError();
    if (addressInUse) *addressInUse = err == platform::WSAEADDRINUSE;
    if (err == platform::WSAEACCES)
        log.logError("It may be that another process on this same computer is already listening on the same port.");
    logSocketError(err, log);
    log.logError("Socket bind failed.");
    return false;
}

// An empty address binds to all local interfaces, and port 0 leaves the choice of a port to the
// system.
bool SarvikSocket::bindIpv4(int port, const char *ip, bool *addressInUse, LogBase &log) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = (ip && *ip) ? inet_addr(ip) : htonl(INADDR_ANY);
    return bindSysCall(reinterpret_cast<sockaddr *>(&sa), sizeof sa, addressInUse, log);
}

// The zeroed structure already holds "::", the any-address, so an empty ip needs no further step.
// Text that does not parse fails before the system call and leaves addressInUse untouched.
bool SarvikSocket::bindIpv6(int port, const char *ip, bool *addressInUse, LogBase &log) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (ip && *ip && !parseIpv6Text(ip, sa.sin6_addr.s6_addr)) {
        log.logError("Invalid IPv6 address");
        log.logData("ipv6Addr", ip);
        return false;
    }
    return bindSysCall(reinterpret_cast<sockaddr *>(&sa), sizeof sa, addressInUse, log);
}

// Reports the local address and port. Both outputs are reset first, so a failure before the
// address is decoded leaves an empty text and port 0 rather than older values.
bool SarvikSocket::getSockName(StringBuffer &ip, int *port, LogBase &log) {
    const bool v6 = m_addressFamily == AF_INET6;
    LogContextExitor ctx(log, v6 ? "sv_getsockname_ipv6" : "sv_getsockname_ipv4");
    ip.clear();
    *port = 0;
    if (isInvalid()) {
        log.logError("Cannot get socket name: INVALID_SOCKET.");
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (platform::sockGetSockName(m_sock, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        log.logError(v6 ? "Failed to getsockname ipv6" : "Failed to getsockname");
        logLastSocketError(log);
        return false;
    }
    bool copied = false;
    // Decodes by the family the kernel returned, not by m_addressFamily, which served only to
    // choose the length passed in. Ports arrive in network order: the bytes 1F 90 mean 8080.
    if (ss.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        copied = ipv6ToText(a->sin6_addr.s6_addr, ip);
        *port = ntohs(a->sin6_port);
    } else {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        copied = ipv4ToText(reinterpret_cast<const uint8_t *>(&a->sin_addr.s_addr), ip);
        *port = ntohs(a->sin_port);
    }
    if (copied) return true;
    log.logError("Failed to format the socket address.");
    return false;
}

// ---- creation ----

void SarvikSocket::applyBufferSizes(_clsTcp &settings) {
    // A "default" setting skips the call altogether instead of writing a standard value, because
    // on Linux an explicit SO_RCVBUF or SO_SNDBUF switches off the kernel's automatic tuning of
    // that buffer.
    if (!settings.m_soSndBufDefault) applyBufferSize(SO_SNDBUF, m_sndBufSize);
    if (!settings.m_soRcvBufDefault) applyBufferSize(SO_RCVBUF, m_rcvBufSize);
}

// Binds to the local address and port the application chose; with neither set it succeeds without
// binding, and the system picks both at connect time. On failure the socket is closed, so callers
// find isInvalid() true and need no clean-up.
bool SarvikSocket::bindFromSettings(_clsTcp &settings, bool ipv6, const char *tag, LogBase &log) {
    if (settings.m_clientIpAddr.isEmpty() && settings.m_clientPort == 0) return true;
    log.logDataSb(tag, settings.m_clientIpAddr);
    if (settings.m_clientPort) log.logDataLong("bindPort", settings.m_clientPort);
    bool inUse = false;
    const bool ok = ipv6 ? bindIpv6(settings.m_clientPort, settings.m_clientIpAddr.getString(), &inUse, log)
                         : bindIpv4(settings.m_clientPort, settings.m_clientIpAddr.getString(), &inUse, log);
    if (ok) return true;
    log.logError("Failed to bind to local IP address");
    closeHandle();
    return false;
}

// Makes the socket for one resolved address. The order matters: the old handle is closed before
// m_sock is overwritten, and buffer sizes are set before the connect, since TCP settles its window
// scale during the handshake.
bool SarvikSocket::createSocket(_clsTcp &settings, const addrinfo *entry, LogBase &log) {
    LogContextExitor ctx(log, "createSocket");
    checkStartupWSA();
    if (!entry) {
        log.logError("NULL pointer passed to createSocket_ipv6");
        return false;
    }
    closeSocketNow();
    // (A receive stopped, or a close owed, on the previous connection says nothing of this one.)
    m_receiveStopped = m_closeOwed = false;
    m_sock = platform::sockSocket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
    // When the platform refuses the entry's own type and protocol, plain TCP is tried in the same
    // family, or in IPv4 if the family is neither IPv4 nor IPv6.
    if (isInvalid()) {
        const int family = (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) ? entry->ai_family : AF_INET;
        m_sock = platform::sockSocket(family, SOCK_STREAM, IPPROTO_TCP);
    }
    if (isInvalid()) {
        log.logDataLong("ai_family", entry->ai_family);
        log.logDataLong("ai_socktype", entry->ai_socktype);
        log.logDataLong("ai_protocol", entry->ai_protocol);
        logLastSocketError(log);
        return false;
    }
    m_addressFamily = entry->ai_family;
    applyBufferSizes(settings);
    setKeepAlive(true, log);
    return bindFromSettings(settings, entry->ai_family == AF_INET6, "bindIpAddr3", log);
}

// Used by connect_ipv4, which has an address but no addrinfo entry. Protocol 0 lets the system
// choose TCP; naming it explicitly is tried only after the invalid-argument error. Keep-alive is
// not touched here.
bool SarvikSocket::createSocket_ipv4(_clsTcp &settings, LogBase &log) {
    LogContextExitor ctx(log, "createSocket_ipv4");
    checkStartupWSA();
    closeSocketNow();
    // (A receive stopped, or a close owed, on the previous connection says nothing of this one.)
    m_receiveStopped = m_closeOwed = false;
    m_sock = platform::sockSocket(AF_INET, SOCK_STREAM, 0);
    if (isInvalid() && platform::wsaGetLastError() == platform::WSAEINVAL) {
        log.logInfo("Retry with IPPROTO_TCP explicitly specified...");
        m_sock = platform::sockSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }
    if (isInvalid()) {
        logLastSocketError(log);
        log.logError("Failed to create TCP socket (AF_INET / SOCK_STREAM)");
        return false;
    }
    m_addressFamily = AF_INET;
    applyBufferSizes(settings);
    return bindFromSettings(settings, false, "bindIpAddr1", log);
}

// ---- connect ----

bool SarvikSocket::connect(_clsTcp &settings, const sockaddr *addr, socklen_t len, SocketParams &sp, LogBase &log) {
    // Connects a socket that createSocket or createSocket_ipv4 has made. Every failure after the
    // validity check closes the handle, except when the object itself was destroyed during the
    // wait, so a retry begins with a new socket.
    if (!tagValid()) return false;
    LogContextExitor ctx(log, "connect");
    if (isInvalid()) {
        sp.m_connectFailReason = kCfrInternal;
        log.logError("Cannot connect, invalid socket");
        return false;
    }
    // A limit of zero or less means six hours, not an immediate timeout.
    const uint32_t timeoutMs =
        settings.m_connectTimeoutMs > 0 ? static_cast<uint32_t>(settings.m_connectTimeoutMs) : kSixHoursMs;
    // Set before the connect, so that the call returns at once and waitWriteable can enforce the
    // limit and notice aborts. It also stays in force for later sends and receives.
    platform::sockSetNonBlocking(m_sock, true);
    if (platform::sockConnect(m_sock, addr, len) != 0) {
        const int err = platform::wsaGetLastError();
        // A would-block answer means the attempt is under way; any other error ends it here.
        if (err != platform::WSAEWOULDBLOCK) {
            sp.m_connectFailReason = kCfrConnectRejected;
            logSocketError(err, log);
            closeHandle();
            return false;
        }
        if (log.isVerbose()) {
            log.logInfo("Waiting for the connect to complete...");
            log.logDataUint("connectTimeoutMs", timeoutMs);
        }
        const bool ready = waitWriteable(timeoutMs, false, true, sp, log);
        // The object may have been destroyed while this thread waited, so no member is touched
        // before this test, not even to close the handle.
        if (!tagValid()) return false;
        if (!ready) {
            // An abort outranks a timeout, and whatever is neither counts as a rejection.
            sp.m_connectFailReason = sp.m_aborted    ? kCfrAborted
                                     : sp.m_timedOut ? kCfrConnectTimeout
                                                     : kCfrConnectRejected;
            sp.logResults("failedWaitToConnect", log);
            closeHandle();
            return false;
        }
    }
    // A writable socket shows only that the attempt has ended; SO_ERROR tells how. It holds an
    // errno, hence the conversion below before logSocketError searches its table.
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (platform::sockGetOpt(m_sock, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) {
        // Without the connect's outcome the connection cannot be trusted.
        log.logError("Failed to get SO_ERROR on socket.");
        logLastSocketError(log);
        sp.m_connectFailReason = kCfrConnectRejected;
        closeHandle();
        return false;
    }
    if (soError != 0) {
        log.logError("getsockopt indicates an error.");
        logSocketError(platform::winsockErrorFromErrno(soError), log);
        sp.m_connectFailReason = kCfrConnectRejected;
        closeHandle();
        return false;
    }
    // Clears what an earlier connection left behind. With m_finSent still true,
    // terminateConnection would skip the FIN and the wait for the peer's close.
    m_connected = true;
    m_finSent = false;
    m_serverSide = false;
    if (log.isVerbose()) {
        StringBuffer ip;
        int port = 0;
        if (getSockName(ip, &port, log)) {
            log.logDataSb("myIP", ip);
            log.logDataLong("myPort", port);
        }
    }
    m_recvRateMonitor.resetPerformanceMon(log);
    m_sendRateMonitor.resetPerformanceMon(log);
    if (log.isVerbose()) log.logInfo("socket connect successful.");
    return true;
}

// The path for local hosts: one IPv4 address and no getaddrinfo list. The configured limit is
// handed to the lookup and then again to the connect, so with 30000 ms both stages together may
// take about 60 seconds.
bool SarvikSocket::connect_ipv4(const StringBuffer &hostIn, int port, _clsTcp &settings, SocketParams &sp,
                                LogBase &log) {
    LogContextExitor ctx(log, "connect_ipv4");
    if (log.isVerbose()) {
        log.logDataSb("hostname", hostIn);
        log.logDataLong("port", port);
        log.logDataLong("connectTimeoutMs", settings.m_connectTimeoutMs);
    }
    sp.clearResults();
    m_ipAddressText.clear();
    StringBuffer host;
    if (!checkCopy(host.setSb(hostIn), sp, log) || !normalizeHostname(host, sp, log)) return false;
    checkStartupWSA();

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = inet_addr(host.getString());
    if (sa.sin_addr.s_addr != INADDR_NONE) {
        if (!checkCopy(m_ipAddressText.setSb(host), sp, log)) return false;
    } else {
        const uint32_t start = platform::getTickCount();
        uint32_t address = 0;
        StringBuffer ip;
        const bool ok = domainLookup_ipv4(host.getString(), static_cast<uint32_t>(settings.m_connectTimeoutMs), log,
                                          sp.getProgressMonitor(), ip, &address, &sp.m_aborted, &sp.m_timedOut);
        if (log.isVerbose()) log.logElapsedMs("domainLookup_ipv4", start);
        const bool copied = m_ipAddressText.setSb(ip);
        // Judged before the copy's result, so that a failed lookup is reported as a DNS failure,
        // timeout or abort and not as an internal error. A zero address counts as no answer.
        if (!ok || address == 0) {
            sp.m_nameResolutionFailed = true;
            sp.m_connectFailReason = sp.m_aborted ? kCfrAborted : sp.m_timedOut ? kCfrDnsTimeout : kCfrDnsFailed;
            if (!ok) {
                log.logError("Cannot get host by name..");
                log.logDataSb("hostname", host);
            }
            return false;
        }
        if (!checkCopy(copied, sp, log)) return false;
        sa.sin_addr.s_addr = address;
        if (log.isVerbose()) log.logDataSb("connectToIpAddress", ip);
    }
    if (!createSocket_ipv4(settings, log) || isInvalid()) {
        sp.m_connectFailReason = kCfrInternal;
        log.logError("Cannot connect, invalid socket");
        return false;
    }
    return connect(settings, reinterpret_cast<sockaddr *>(&sa), sizeof sa, sp, log);
}

// Resolves the host, picks one address by family preference, creates a matching socket and
// connects it. Only that one address is tried per call; further attempts are left to
// connectSocket.
bool SarvikSocket::connect_ipv6_or_ipv4(const StringBuffer &hostIn, int port, _clsTcp &settings, bool useDnsCache,
                                        bool *fromDnsCache, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "connect_ipv6_or_ipv4");
    *fromDnsCache = false;
    sp.clearResults();
    m_ipAddressText.clear();
    StringBuffer host;
    if (!checkCopy(host.setSb(hostIn), sp, log)) return false;
    if (!normalizeHostname(host, sp, log)) {
        log.logError("Failed to normalize hostname.");
        return false;
    }
    // On a hit the host is replaced by its numeric address, so the code below needs no resolver.
    // The flag tells connectSocket that a second try without the cache may give another result.
    if (useDnsCache) {
        StringBuffer known;
        if (lookupNumericOrCached(host.getString(), known)) {
            if (!checkCopy(host.setSb(known), sp, log)) return false;
            *fromDnsCache = true;
        }
    }
    if (!checkStartupWSA()) {
        log.logError("checkStartupWSA failed.");
        return false;
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    uint8_t scratch[16];
    bool numeric = false;
    // Only the success of the parse matters; the bytes in scratch go unused. AI_NUMERICHOST then
    // keeps getaddrinfo from asking a name server.
    if (parseIpv4Text(host.getString(), scratch)) {
        hints.ai_flags |= AI_NUMERICHOST;
        hints.ai_family = AF_INET;
        log.logInfo("This is an IPV4 numeric address.");
        numeric = true;
    } else if (parseIpv6Text(host.getString(), scratch)) {
        hints.ai_flags |= AI_NUMERICHOST;
        hints.ai_family = AF_INET6;
        log.logInfo("This is an IPV6 numeric address.");
        numeric = true;
    }

    // Owns the list on every way out of the method. It must outlive the final connect, because the
    // chosen entry and its socket address lie inside it.
    AddrInfoOwner list;
    bool resolved = false;
    if (numeric) {
        log.logInfo("Domain to IP address resolution not needed.");
        resolved = getAddressInfo(host.getString(), port, &hints, log, &list.list);
        if (!resolved) log.logError("getAddressInfo failed.");
    } else {
        if (log.isVerbose()) log.logInfo("Multi-threaded domain to IP address resolution");
        HostnameResolveIpv6 *r = HostnameResolveIpv6::createNewObject();
        if (!r) {
            sp.m_connectFailReason = kCfrInternal;
            return false;
        }
        bool aborted = false, timedOut = false;
        resolved = r->resolveHostname6(host.getString(), port, static_cast<uint32_t>(settings.m_connectTimeoutMs), log,
                                       sp.getProgressMonitor(), hints.ai_family, hints.ai_flags, hints.ai_socktype,
                                       hints.ai_protocol, &aborted, &timedOut);
        // The list is taken out before the reference is dropped, which passes its ownership to the
        // local holder.
        if (resolved) list.list = r->takeResultList();
        r->decRefCount();
        if (!resolved) {
            sp.m_nameResolutionFailed = true;
            sp.m_aborted = aborted;
            sp.m_timedOut = timedOut;
            sp.m_connectFailReason = aborted ? kCfrAborted : timedOut ? kCfrDnsTimeout : kCfrDnsFailed;
            log.logError("Domain to IP address resolution failed.");
            return false;
        }
    }
    if (!resolved || !list.list) {
        if (resolved) log.logError("No address info result list.");
        sp.m_nameResolutionFailed = true;
        sp.m_connectFailReason = kCfrDnsFailed;
        return false;
    }

    // With the IPv6 preference the order is IPv6, then IPv4; without it, IPv4, then IPv6. The
    // condition on the second IPv6 search avoids repeating one that has already failed.
    const addrinfo *chosen = nullptr;
    if (settings.m_preferIpv6) {
        log.logInfo("The application prefers IPv6 over IPv4. Looking for IPv6 addresses first...");
        chosen = findIpAddrInfo(list.list, AF_INET6, log);
    }
    if (!chosen) chosen = findIpAddrInfo(list.list, AF_INET, log);
    if (!chosen && !settings.m_preferIpv6) {
        log.logInfo("No IPv4 address found, checking for IPv6...");
        chosen = findIpAddrInfo(list.list, AF_INET6, log);
    }
    if (!chosen) {
        log.logError("No IPv4 or IPv6 addresses found.");
        sp.m_nameResolutionFailed = true;
        sp.m_connectFailReason = kCfrDnsFailed;
        return false;
    }
    const bool v6 = chosen->ai_family == AF_INET6;
    if (log.isVerbose()) log.logInfo(v6 ? "connecting to IPV6 address..." : "connecting to IPV4 address...");
    const bool copied =
        v6 ? ipv6ToText(reinterpret_cast<const sockaddr_in6 *>(chosen->ai_addr)->sin6_addr.s6_addr, m_ipAddressText)
           : ipv4ToText(
                 reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(chosen->ai_addr)->sin_addr),
                 m_ipAddressText);
    if (!checkCopy(copied, sp, log)) return false;
    if (log.isVerbose()) log.logDataSb("ipAddress", m_ipAddressText);
    // Stored before the connect, so an address that does not answer is cached as well. That is why
    // connectSocket can repeat the attempt with the cache turned off.
    dnsCacheInsert(host.getString(), m_ipAddressText.getString());

    if (!createSocket(settings, chosen, log)) {
        if (isInvalid()) {
            sp.m_connectFailReason = kCfrInternal;
            log.logError("Failed to create socket for connecting.");
        }
        return false;
    }
    return connect(settings, chosen->ai_addr, chosen->ai_addrlen, sp, log);
}

// Runs the attempts in order until one succeeds. For a cached host with IPv6 preferred and no
// timeouts, these are the cached address, then a fresh lookup, then a fresh lookup with IPv4
// first. The last two are skipped after a timeout, so the caller does not wait through the limit
// again.
bool SarvikSocket::connectSocket(const StringBuffer &host, int port, _clsTcp &settings, SocketParams &sp,
                                 LogBase &log) {
    LogContextExitor ctx(log, "connectSocket");
    if (log.isVerbose()) {
        log.logDataSb("domainOrIpAddress", host);
        log.logDataLong("port", port);
        log.logDataLong("connectTimeoutMs", settings.m_connectTimeoutMs);
    }
    sp.m_connectFailReason = 0;
    ProgressMonitor *pm = sp.getProgressMonitor();
    fireHostPort(pm, "SocketConnect", host, port);

    bool ok = false;
    if (isLocalHost(host)) {
        // localhost always takes the IPv4 path.
        ok = connect_ipv4(host, port, settings, sp, log);
    } else {
        bool fromCache = false;
        // Once IPv4 has won where IPv6 failed, later connects try it first. The caller's settings
        // object is changed for the call and then restored, so no other thread may use it
        // meanwhile.
        if (g_ipv4First.load() && settings.m_preferIpv6) {
            settings.m_preferIpv6 = false;
            ok = connect_ipv6_or_ipv4(host, port, settings, true, &fromCache, sp, log);
            settings.m_preferIpv6 = true;
        }
        if (!ok) ok = connect_ipv6_or_ipv4(host, port, settings, true, &fromCache, sp, log);
        // A numeric host (or a cached address) is tried once more without the cache.
        if (!ok && !sp.m_timedOut && fromCache)
            ok = connect_ipv6_or_ipv4(host, port, settings, false, &fromCache, sp, log);
        if (!ok && settings.m_preferIpv6 && !sp.m_timedOut) {
            settings.m_preferIpv6 = false;
            ok = connect_ipv6_or_ipv4(host, port, settings, false, &fromCache, sp, log);
            settings.m_preferIpv6 = true;
            // Applies to all sockets of the process, not just to this host or object.
            if (ok) g_ipv4First.store(true);
        }
    }
    // The waits inside the attempts may have outlived the object, so its members are written only
    // after this test.
    if (!tagValid()) return false;
    if (ok) {
        m_finSent = false;
        fireHostPort(pm, "SocketConnected", host, port);
    }
    return ok;
}

} // namespace sarvik
