// Connects through a SOCKS4 or SOCKS5 proxy (RFC 1928, with the user name/password method of
// RFC 1929): the exchange on a TCP socket, and the connection object's SOCKS roads, which then set
// up TLS when asked.
#include "sdk/net/socks.h"

#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/resolve.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/schannel.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/socksproto.h"

namespace sarvik {

namespace {

constexpr uint32_t kSocksSendChunk = 2048;
// Size of the stack buffer in readExact, and so the longest single read a reply parser may ask
// for: 256 bytes pass, 257 are refused.
constexpr uint32_t kSocksMaxRead = 256;

// The proxy as the settings name it, in the process code page.
struct SocksProxy {
    StringBuffer host;
    int port = 0;
    StringBuffer user;
    StringBuffer password;
};

bool readSocksProxy(_clsTls &settings, bool withPassword, SocksProxy &proxy, LogBase &log) {
    proxy.password.setSecure(true);
    proxy.port = settings.get_SocksPort();
    if (settings.get_SocksHostname(proxy.host) && settings.get_SocksUsername(proxy.user) &&
        (!withPassword || settings.get_SocksPassword(proxy.password)))
        return true;
    return fail("Out of memory for the SOCKS proxy settings.", log);
}

// Writes the proxy to the log and tells the progress monitor, if there is one, a text such as
// "proxyhost:1080". The password is left out of both. The event is a courtesy: if its text cannot
// be built, it is skipped and the connect goes on.
void announceSocksProxy(const char *group, const char *progressName, const SocksProxy &proxy, SocketParams &sp,
                        LogBase &log) {
    {
        LogContextExitor ctx(log, group);
        log.logDataSb("socksHostname", proxy.host);
        log.logDataLong("socksPort", proxy.port);
        log.logDataSb("socksUsername", proxy.user);
    }
    ProgressMonitor *pm = sp.getProgressMonitor();
    StringBuffer hostPort;
    if (pm && hostPort.appendSb(proxy.host) && hostPort.appendChar(':') && hostPort.appendInt(proxy.port))
        pm->progressInfo(progressName, hostPort.getString());
}

// A port that does not fit the request's two bytes would silently name another one.
bool checkSocksTargetPort(int port, LogBase &log) {
    // Cut to two bytes, 65616 would become port 80. Zero and negative ports are refused as well.
    if (port > 0 && port <= 0xffff) return true;
    log.logError("Invalid target port for a SOCKS proxy connection.");
    log.logDataLong("port", port);
    return false;
}

bool connectToSocksProxy(SarvikSocket &socket, const SocksProxy &proxy, _clsTls &settings, const char *failText,
                         SocketParams &sp, LogBase &log) {
    if (socket.connectSocket(proxy.host, proxy.port, settings, sp, log)) return true;
    log.logError(failText);
    log.logDataSb("socksHostname", proxy.host);
    log.logDataLong("socksPort", proxy.port);
    return false;
}

bool sendToSocksProxy(SarvikSocket &socket, const DataBuffer &bytes, uint32_t timeoutMs, const char *failText,
                      SocketParams &sp, LogBase &log) {
    uint32_t sent = 0;
    if (socket.sendBytes(bytes.getData(), bytes.getSize(), kSocksSendChunk, false, false, timeoutMs, &sent, log, sp))
        return true;
    return fail(failText, log);
}

// Replies from the proxy's socket. Each read as a whole is held to the time-out, so a proxy that
// trickles its bytes cannot stretch it.
class SocketReplySource : public SocksReplySource {
public:
    // Keeps references to the socket and the params, so both must outlive the source. The two
    // exchanges create it as a local beside them.
    SocketReplySource(SarvikSocket &socket, uint32_t timeoutMs, SocketParams &sp)
        : m_socket(socket), m_timeoutMs(timeoutMs), m_sp(sp) {}

    // Delivers exactly n bytes or fails. The start time is taken anew on each call, so the
    // time-out limits one read and not the exchange: at 30000 ms, two reads may take up to 60
    // seconds together.
    bool readExact(uint32_t n, DataBuffer &out, LogBase &log) override {
        out.clear();
        // Must come before the receive, which writes n bytes into the fixed buffer.
        if (n > kSocksMaxRead) return false;
        uint8_t buf[kSocksMaxRead];
        if (!m_socket.receiveExactlyWithin(buf, n, platform::getTickCount(), m_timeoutMs, m_sp, log)) return false;
        return out.append(buf, n);
    }

private:
    SarvikSocket &m_socket;
    uint32_t m_timeoutMs;
    SocketParams &m_sp;
};

// The target of a SOCKS5 request: an IPv4 address, or a host name for the proxy to resolve.
struct Socks5Target {
    StringBuffer name;
    // Decides what the request carries: the four address bytes when true, the name when false.
    bool isIpv4 = false;
    // Filled only when isIpv4 is true; otherwise the request is built with a null address.
    uint8_t address[4] = {};
};

// Tests the characters, not the form: "1.2.3" and even an empty text pass. The caller rules out
// the empty text beforehand and leaves the form to parseIpv4Text.
bool onlyDigitsAndDots(const StringBuffer &text) {
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        const char c = text.getString()[i];
        if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

bool chooseSocks5Target(const StringBuffer &host, uint32_t timeoutMs, SocketParams &sp, Socks5Target &target,
                        LogBase &log) {
    if (!target.name.setSb(host)) return fail("Out of memory for the SOCKS5 target.", log);
    if (!target.name.containsChar('.')) {
        // Such a name may only be known to this machine, so it is resolved here.
        log.logInfo("Dest hostname has no dot chars. Perhaps it is a name ffrom the hosts file on this machine.");
        StringBuffer ip;
        // A failed lookup is not an error: the name goes to the proxy as it stands, which may know
        // it.
        if (dnsLookup(target.name, timeoutMs, sp, log, ip)) {
            if (!target.name.setSb(ip)) return fail("Out of memory for the SOCKS5 target.", log);
            if (log.isVerbose()) log.logDataSb("usingIpAddress", target.name);
        }
    }
    target.name.trimWhitespace();
    // Needed before the next line, where an empty text would count as an IPv4 address.
    if (target.name.isEmpty()) return fail("No target hostname for SOCKS5 connection.", log);
    target.isIpv4 = onlyDigitsAndDots(target.name);
    // Text made of digits and dots that is no valid address ends the connect here instead of being
    // sent as a host name.
    if (target.isIpv4 && !parseIpv4Text(target.name.getString(), target.address)) {
        log.logError("Invalid SOCKS5 destination IP address");
        log.logDataSb("ipAddress3", target.name);
        return false;
    }
    // The name's length travels in a single byte, so 255 bytes fit and 256 do not.
    if (!target.isIpv4 && target.name.getSize() > kSocks5MaxField)
        return fail("The SOCKS5 target hostname is longer than 255 bytes.", log);
    return true;
}

void logSocks5Target(const Socks5Target &target, LogBase &log) {
    if (!log.isVerbose()) return;
    if (!target.isIpv4) {
        log.logInfo("Sending the following dest hostname (i.e. domain) to SOCKS server...");
        log.logDataSb("destHostname", target.name);
        return;
    }
    log.logInfo("Sending the following IP address to the SOCKS server...");
    const char *names[4] = {"a1", "a2", "a3", "a4"};
    for (int i = 0; i < 4; ++i)
        log.logDataLong(names[i], target.address[i]);
}

// Sends the user name and password and reads the proxy's verdict. A refusal, or a missing
// credential, sets kCfrProxyAuth, which noteSocksFailure then leaves alone; a failed send or read
// leaves the reason to those steps.
bool socks5Login(SarvikSocket &socket, SocksReplySource &source, const SocksProxy &proxy, uint32_t timeoutMs,
                 SocketParams &sp, LogBase &log) {
    if (log.isVerbose()) log.logInfo("SOCKS5 server selected username/password authentication.");
    // A proxy can pick this method although the greeting did not offer it, so the credentials are
    // checked again here.
    if (proxy.user.isEmpty() || proxy.password.isEmpty()) {
        sp.m_connectFailReason = kCfrProxyAuth;
        return fail(proxy.user.isEmpty() ? "SOCKS5 username is empty." : "SOCKS5 password is empty.", log);
    }
    DataBuffer login;
    // Set before the credentials are written into the buffer, as it holds the password in plain
    // form.
    login.setSecure(true);
    if (!writeSocks5Login(proxy.user, proxy.password, login)) return fail("Failed to build the SOCKS5 login.", log);
    if (!sendToSocksProxy(socket, login, timeoutMs, "Failed to send username/password to SOCKS5 server.", sp, log))
        return false;
    uint8_t status = 0;
    if (!readSocks5LoginStatus(source, &status, log)) return false;
    // In the user name/password method a status of 0 means success and all other values mean
    // refusal.
    if (status == 0) return true;
    log.logError("SOCKS5 server rejected username/password");
    log.logDataSb("username", proxy.user);
    // Set after the last read, because reads and sends clear the reason.
    sp.m_connectFailReason = kCfrProxyAuth;
    return false;
}

// Everything after the proxy connect: method selection, the login when the proxy asks for it, the
// CONNECT request and its reply.
bool socks5Exchange(SarvikSocket &socket, const SocksProxy &proxy, const Socks5Target &target, int port,
                    uint32_t timeoutMs, StringBuffer &boundAddress, int *boundPort, SocketParams &sp, LogBase &log) {
    SocketReplySource source(socket, timeoutMs, sp);
    // Both parts are needed to offer a login. With a user name but no password the greeting asks
    // for no authentication, and a proxy that insists on a login then refuses.
    const bool offerLogin = !proxy.user.isEmpty() && !proxy.password.isEmpty();
    if (!offerLogin) log.logInfo("No SOCKS5 username and/or password, requesting No-Authentication...");
    DataBuffer greeting;
    if (!writeSocks5Greeting(offerLogin, greeting)) return fail("Failed to build the SOCKS5 greeting.", log);
    if (!sendToSocksProxy(socket, greeting, timeoutMs, "Failed to send version identifier to SOCKS5 server.", sp, log))
        return false;
    uint8_t method = 0;
    if (!readSocks5MethodChoice(source, &method, log)) return false;
    if (method == kSocks5UserPassword) {
        if (!socks5Login(socket, source, proxy, timeoutMs, sp, log)) return false;
    } else if (method == kSocks5NoAuthentication) {
        if (log.isVerbose()) log.logInfo("SOCKS5 server is allowing no authentication.");
    } else {
        log.logError("No acceptable SOCKS5 methods");
        log.logDataLong("method", method);
        // The proxy accepted none of the methods offered: it wants a login this call does not have.
        if (method == kSocks5NoAcceptableMethod) sp.m_connectFailReason = kCfrProxyAuth;
        return false;
    }
    logSocks5Target(target, log);
    DataBuffer request;
    // A null address makes the request carry the name, which leaves the lookup to the proxy.
    if (!writeSocks5Connect(target.isIpv4 ? target.address : nullptr, target.name, port, request))
        return fail("Failed to build the SOCKS5 connect request.", log);
    // The reply is read only once the request has gone out; it also gives the address and port the
    // proxy reports as bound.
    return sendToSocksProxy(socket, request, timeoutMs, "Failed to send connection request to SOCKS5 server.", sp,
                            log) &&
           readSocks5Reply(source, boundAddress, boundPort, log);
}

// Does the whole SOCKS4 connect. The request holds an IPv4 address and no name, so the target is
// resolved on this machine, and that happens before the proxy is contacted: a target that cannot
// be resolved costs no connection. targetAddress receives the lookup's result and may be filled
// even when a later step fails.
bool socks4Steps(SarvikSocket &socket, const StringBuffer &host, int port, uint32_t timeoutMs, _clsTls &settings,
                 StringBuffer &targetAddress, SocketParams &sp, LogBase &log) {
    SocksProxy proxy;
    if (!readSocksProxy(settings, false, proxy, log)) return false;
    announceSocksProxy("SOCKS4", "Socks4Connect", proxy, sp, log);
    if (proxy.port == 0 || proxy.host.isEmpty()) return fail("No SOCKS4 hostname and/or port", log);
    if (!checkSocksTargetPort(port, log)) return false;
    if (!dnsLookup(host, static_cast<uint32_t>(settings.m_connectTimeoutMs), sp, log, targetAddress)) {
        log.logError("DNS lookup of target hostname failed. (for SOCKS4)");
        log.logDataSb("hostname", host);
        return false;
    }
    uint8_t address[4];
    // The request has room for four address bytes, so a lookup result that is not IPv4 text cannot
    // be used.
    if (!parseIpv4Text(targetAddress.getString(), address)) {
        log.logError("Invalid SOCKS4 destination IP address");
        log.logDataSb("ipAddr", targetAddress);
        return false;
    }
    if (!connectToSocksProxy(socket, proxy, settings, "Failed to connect to SOCKS4 server.", sp, log)) return false;
    DataBuffer request;
    if (!writeSocks4Request(port, address, proxy.user, request))
        return fail("Failed to build the SOCKS4 connect request.", log);
    if (!sendToSocksProxy(socket, request, timeoutMs, "Failed to send connect request to SOCKS4 server.", sp, log))
        return false;
    SocketReplySource source(socket, timeoutMs, sp);
    uint8_t code = 0;
    if (!readSocks4Reply(source, &code, log)) return false;
    // One code means granted. The others are logged as a number, with a text added where
    // socks4ReplyText has one.
    if (code == kSocks4Granted) return true;
    log.logError("SOCKS4 connect request denied.");
    log.logDataLong("resultCode", code);
    if (const char *why = socks4ReplyText(code)) log.logDataStr("reason", why);
    return false;
}

// Runs every check that needs no proxy first: settings, field lengths, port and target. A call
// that cannot succeed therefore ends before a connection is made. Once connected, the exchange
// must succeed as a whole or the socket is closed again.
bool socks5Steps(SarvikSocket &socket, const StringBuffer &host, int port, uint32_t timeoutMs, _clsTls &settings,
                 StringBuffer &boundAddress, int *boundPort, SocketParams &sp, LogBase &log) {
    SocksProxy proxy;
    if (!readSocksProxy(settings, true, proxy, log)) return false;
    if (proxy.port == 0 || proxy.host.isEmpty()) return fail("No SOCKS5 hostname and/or port", log);
    announceSocksProxy("SOCKS5", "Socks5Connect", proxy, sp, log);
    // Texts that do not fit their length byte are refused before anything goes to the proxy.
    if (proxy.user.getSize() > kSocks5MaxField) return fail("The SOCKS5 username is longer than 255 bytes.", log);
    if (proxy.password.getSize() > kSocks5MaxField) return fail("The SOCKS5 password is longer than 255 bytes.", log);
    if (!checkSocksTargetPort(port, log)) return false;
    Socks5Target target;
    if (!chooseSocks5Target(host, timeoutMs, sp, target, log)) return false;
    if (!connectToSocksProxy(socket, proxy, settings, "Failed to connect to SOCKS5 server.", sp, log)) return false;
    if (socks5Exchange(socket, proxy, target, port, timeoutMs, boundAddress, boundPort, sp, log)) return true;
    // The socket is stuck partway through the exchange and of no use for another request. The
    // close gets the progress monitor but not sp, so the exchange's reason stays for the caller.
    socket.terminateConnection(false, timeoutMs, sp.getProgressMonitor(), log);
    return false;
}

// A failure that left no reason of its own (every read and send clears it) is the exchange's: the
// callers report a reason for every failed connect.
bool noteSocksFailure(SocketParams &sp) {
    // A reason already set, such as kCfrProxyAuth (50), is kept; 0 becomes 51. The false result
    // lets the callers append this with ||, so that it runs on failure alone.
    if (sp.m_connectFailReason == kCfrNone) sp.m_connectFailReason = kCfrSocksFailed;
    return false;
}

} // namespace

// The address is cleared first, so a failure before the lookup does not leave one from an earlier
// connect. The result is an open socket on which the target's own protocol can start.
bool socks4Connect(SarvikSocket &socket, const StringBuffer &host, int port, uint32_t timeoutMs, _clsTls &settings,
                   StringBuffer &targetAddress, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "socks4Connect");
    targetAddress.clear();
    return socks4Steps(socket, host, port, timeoutMs, settings, targetAddress, sp, log) || noteSocksFailure(sp);
}

// boundPort must not be null: it is written before anything else. It and the address are reset
// first, so an early failure returns 0 and an empty text.
bool socks5Connect(SarvikSocket &socket, const StringBuffer &host, int port, uint32_t timeoutMs, _clsTls &settings,
                   StringBuffer &boundAddress, int *boundPort, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "socks5Connect");
    *boundPort = 0;
    boundAddress.clear();
    return socks5Steps(socket, host, port, timeoutMs, settings, boundAddress, boundPort, sp, log) ||
           noteSocksFailure(sp);
}

// ---- the connection object's SOCKS roads ----

bool Socket2::socks4Connect(const StringBuffer &host, int port, bool useTls, _clsTls &settings, SocketParams &sp,
                            LogBase &log) {
    LogContextExitor ctx(log, "socks4Connect");
    return socksRoad(4, host, port, useTls, settings, sp, log);
}

bool Socket2::socks5Connect(const StringBuffer &host, int port, bool useTls, _clsTls &settings, SocketParams &sp,
                            LogBase &log) {
    LogContextExitor ctx(log, "socks5Connect");
    return socksRoad(5, host, port, useTls, settings, sp, log);
}

// Shared by both versions: clears an SSH tunnel out of the way, then runs socksTunnel once, or
// under tlsWithFallback when TLS is wanted. The version must be 4 or 5, as socksTunnel takes
// everything other than 4 for 5.
bool Socket2::socksRoad(int version, const StringBuffer &host, int port, bool useTls, _clsTls &settings,
                        SocketParams &sp, LogBase &log) {
    // The proxy is reached over m_socket. A transport left in place would make convertToTls run
    // the handshake through the SSH tunnel instead of through the proxy.
    if (m_sshChannel.hasTransport()) {
        log.logError(version == 4 ? "Found existing SSH Tunnel when trying to connect via SOCKS4 proxy."
                                  : "Found existing SSH Tunnel when trying to connect via SOCKS5 proxy.");
        log.logError("discarding the SSH tunnel...");
        (void)sshCloseTunnel(sp, log);
    }
    if (!useTls) return socksTunnel(version, host, port, false, settings, sp, log);
    // The retry without TLS 1.3 asks the proxy again, for a new connection.
    return tlsWithFallback([&] { return socksTunnel(version, host, port, true, settings, sp, log); }, sp, log);
}

// One complete attempt: a new connection to the proxy, the SOCKS exchange, then TLS if asked. It
// can run twice for one connect, so the kind is reset and the outputs are fresh locals each time.
// The reported addresses are not kept.
bool Socket2::socksTunnel(int version, const StringBuffer &host, int port, bool useTls, _clsTls &settings,
                          SocketParams &sp, LogBase &log) {
    m_connectionKind = kPlainTcp;
    StringBuffer address;
    int boundPort = 0;
    // The qualified names select the free functions; without sarvik:: the members of the same name
    // would be found.
    const bool through =
        version == 4
            ? sarvik::socks4Connect(m_socket, host, port, m_idleTimeoutMs, settings, address, sp, log)
            : sarvik::socks5Connect(m_socket, host, port, m_idleTimeoutMs, settings, address, &boundPort, sp, log);
    if (!through) return false;
    if (m_tcpNoDelay) m_socket.setTcpNoDelay(true, log);
    // The handshake gets the target's host, not the proxy's, since the target is the TLS peer.
    // convertToTls clears sp first, so the reason tlsWithFallback sees afterwards belongs to the
    // handshake.
    if (!useTls || convertToTls(host, settings, m_idleTimeoutMs, sp, log)) return true;
    if (version == 4) return fail("Failed to establish SSL/TLS channel after SOCKS4 connection.", log);
    log.logError("Failed to establish SSL/TLS channel after SOCKS5 connection.");
    // The handshake took the socket over.
    m_tlsChannel->getEndpoint().terminateEndpoint(m_idleTimeoutMs, sp.getProgressMonitor(), log, false);
    return false;
}

} // namespace sarvik
