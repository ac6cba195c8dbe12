// The connect road of a connection: the choice between a direct connection, a SOCKS proxy and an
// HTTP proxy with or without a CONNECT tunnel; the TCP or SSH-channel connect under it; TLS on top,
// retried once without TLS 1.3 when the server's hello cannot be read; and the upgrade of an open
// connection to TLS.
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/httpproxyconnect.h"
#include "sdk/net/schannel.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace sarvik {

namespace {

// Hosts of cloud document-collaboration services that only work through a CONNECT tunnel. None is
// known to need it, so the list is empty.
const char *const kConnectOnlyDomains[] = {nullptr};

// The list holds one null entry, which the null test skips, so the answer is false for every host.
// An entry added to the list would match as a substring, whatever its case.
bool needsConnectTunnel(const StringBuffer &host) {
    for (const char *d : kConnectOnlyDomains) {
        if (d && host.containsNoCase(d)) return true;
    }
    return false;
}

// Reasons 103 and 127 are the two that tlsWithFallback answers with a second attempt. A failure
// such as 106, a rejected server certificate, gets no retry.
bool tlsHelloUnreadable(int32_t reason) {
    return reason == kCfrTlsReadHello || reason == kCfrTls13Step;
}

} // namespace

// A value of 0 leaves the limit already set as it is; it does not lift one. socket2Connect calls
// this before connecting and again, through finishRoad, after a success.
void Socket2::applyBandwidth(_clsTls &settings) {
    if (settings.m_maxRecvBandwidth) setMaxRecvBandwidth(settings.m_maxRecvBandwidth);
    if (settings.m_maxSendBandwidth) setMaxSendBandwidth(settings.m_maxSendBandwidth);
}

void Socket2::finishRoad(const StringBuffer &host, _clsTls &settings) {
    setBulkSendBehavior(false, isCloudServiceHost(host.getString()));
    applyBandwidth(settings);
}

// Takes exactly one road: SOCKS first, then an HTTP proxy with CONNECT, then an HTTP proxy without
// it, then connect2 to the target itself. A road that fails does not fall over to the next one.
bool Socket2::socket2Connect(const StringBuffer &host, int port, bool useTls, _clsTls &settings, uint32_t idleTimeoutMs,
                             SocketParams &sp, LogBase &log) {
    if (!validObject()) return false;
    LogContextExitor ctx(log, "socket2Connect");
    m_idleTimeoutMs = idleTimeoutMs;
    clearBufferedInput();
    applyBandwidth(settings);

    bool ok;
    // A SOCKS version other than 4 or 5 counts as no SOCKS proxy, and the HTTP proxy settings
    // decide.
    if (settings.get_SocksVersion() == 4 || settings.get_SocksVersion() == 5) {
        ok = settings.get_SocksVersion() == 4 ? socks4Connect(host, port, useTls, settings, sp, log)
                                              : socks5Connect(host, port, useTls, settings, sp, log);
        if (ok) finishRoad(host, settings);
        return ok;
    }
    // One true term is enough. With useTls the tunnel is needed because the handshake has to reach
    // the target and not the proxy. A plain connect with m_allowHttpProxyWithoutConnect set and no
    // other term true goes without CONNECT.
    const bool wantConnect = useTls || !settings.m_allowHttpProxyWithoutConnect ||
                             settings.httpProxyAuthNeedsConnect() || log.hasUncommonOption("UseHttpProxyConnect") ||
                             needsConnectTunnel(host);
    if (wantConnect && settings.hasHttpProxy()) {
        if (log.isVerbose()) log.logInfo("Using HTTP proxy CONNECT...");
        ok = useTls ? tlsWithFallback([&] { return httpProxyTunnel(host, port, true, settings, sp, log); }, sp, log)
                    : httpProxyTunnel(host, port, false, settings, sp, log);
    } else if (settings.hasHttpProxy() && settings.m_allowHttpProxyWithoutConnect) {
        if (log.isVerbose()) log.logInfo("Using HTTP proxy without CONNECT...");
        if (useTls) settings.m_sniHostname.setFromSbUtf8(host);
        StringBuffer proxyHost;
        int proxyPort = 0;
        ok = settings.getHttpProxyHostPort(useTls, proxyHost, &proxyPort, log) &&
             connect2(proxyHost, proxyPort, useTls, settings, sp, log);
    } else {
        ok = connect2(host, port, useTls, settings, sp, log);
    }
    if (ok) finishRoad(host, settings);
    return ok;
}

bool Socket2::tlsWithFallback(const std::function<bool()> &attempt, SocketParams &sp, LogBase &log) {
    m_connectionKind = kPlainTcp;
    bool ok = attempt();
    if (!ok) {
        const int32_t reason = sp.m_connectFailReason;
        if (!tlsHelloUnreadable(reason)) log.logDataLong("connectFailReason", reason);
        // A server that did not answer in time says nothing of the versions it takes: the retry
        // would only wait as long again.
        if (tlsHelloUnreadable(reason) && !sp.m_timedOut && m_tlsChannel->isTls13Enabled()) {
            LogNull quiet;
            // The failed channel is closed before the attempt runs on it again; the quiet log
            // keeps that close out of the caller's log.
            m_tlsChannel->closeAbortive(quiet, true);
            m_tlsChannel->setTls13Enabled(false);
            m_tlsChannel->setFallbackRetry(true);
            log.logError("Failed to read the TLS server hello.  Retry without TLS 1.3");
            ok = attempt();
        }
    }
    if (!ok) {
        logConnectFailReason(sp.m_connectFailReason, log);
        return false;
    }
    if (m_tcpNoDelay) m_tlsChannel->setTcpNoDelay(true, log);
    m_connectionKind = kTls;
    return true;
}

bool Socket2::connectImplicitTls(const StringBuffer &host, int port, _clsTls &settings, SocketParams &sp,
                                 LogBase &log) {
    return tlsWithFallback(
        [&] { return m_tlsChannel->connectImplicitSsl(host, port, settings, m_idleTimeoutMs, sp, log); }, sp, log);
}

// One complete attempt for tlsWithFallback, which may call it twice, so the connection kind is
// reset first. A failure after the CONNECT carries the handshake's reason, because convertToTls
// clears the earlier results.
bool Socket2::httpProxyTunnel(const StringBuffer &host, int port, bool useTls, _clsTls &settings, SocketParams &sp,
                              LogBase &log) {
    m_connectionKind = kPlainTcp;
    if (!httpProxyConnect(useTls, m_socket, host, port, m_idleTimeoutMs, settings, sp, log)) return false;
    if (m_tcpNoDelay) m_socket.setTcpNoDelay(true, log);
    if (!useTls || convertToTls(host, settings, m_idleTimeoutMs, sp, log)) return true;
    log.logError("Failed to establish SSL/TLS channel after HTTP proxy connection.");
    // The handshake took the socket over.
    m_tlsChannel->getEndpoint().terminateEndpoint(m_idleTimeoutMs, sp.getProgressMonitor(), log, false);
    return false;
}

// Moves the SSH transport and its channel to an inner connection, which becomes the endpoint the
// TLS channel reads and writes. This object's m_sshChannel then has no transport, even when the
// handshake fails; sshCloseChannel later fetches it back from the TLS channel.
bool Socket2::setUpTlsOverTunnel(const StringBuffer &host, _clsTls &settings, uint32_t idleTimeoutMs, SocketParams &sp,
                                 LogBase &log) {
    Socket2 *inner = createNewObject();
    // Returning before the detach leaves the tunnel with this object.
    if (!inner) return false;
    // Detaching clears the channel number, so it is read first (argument order is unspecified).
    const int channelNum = m_sshChannel.sshChannelNum();
    inner->attachSshChannel(detachSshTransport(), channelNum);
    inner->m_idleTimeoutMs = m_idleTimeoutMs;
    if (m_tcpNoDelay) m_tlsChannel->setTcpNoDelay(true, log);
    const bool ok = m_tlsChannel->connectTlsThroughSsh(host, settings, inner, idleTimeoutMs, sp, log);
    inner->decRefCount(); // the channel's endpoint keeps its own reference
    if (!ok) logConnectFailReason(sp.m_connectFailReason, log);
    m_connectionKind = ok ? kTls : kPlainTcp;
    return ok;
}

bool Socket2::connect2(const StringBuffer &hostIn, int port, bool useTls, _clsTls &settings, SocketParams &sp,
                       LogBase &log) {
    if (!validObject()) return false;
    LogContextExitor ctx(log, "connect2");
    sp.clearResults();
    StringBuffer host;
    if (!host.setSb(hostIn)) {
        log.logError("Failed to copy the hostname.");
        return false;
    }
    host.trimWhitespace();
    if (log.isVerbose()) {
        log.logDataSb("hostname", host);
        log.logDataLong("port", port);
        log.logDataBool("ssl", useTls);
    }
    // A tunnel carries one channel for this object at a time, so the previous one goes first. For
    // TLS over SSH this close also brings the transport back to m_sshChannel, where the test below
    // looks for it. A failed close is logged and does not stop the connect.
    if (isSshTunnel()) {
        SshReadParams rp;
        if (SshTransport *t = activeSshTransport()) t->initReadParams(rp);
        LogNull quiet;
        if (!sshCloseChannel(rp, sp, quiet)) log.logInfo("The previous SSH channel did not close cleanly.");
    }
    if (m_sshChannel.hasTransport()) {
        // A negative time-out cast directly would become a huge wait: -1 would turn into
        // 4294967295 ms. As 0 it makes openTunnelChannel keep the transport's own idle time-out.
        const uint32_t openWaitMs =
            settings.m_connectTimeoutMs > 0 ? static_cast<uint32_t>(settings.m_connectTimeoutMs) : 0;
        if (!openTunnelChannel(host, port, openWaitMs, sp, log)) return false;
        if (!useTls) return true;
        if (log.isVerbose()) log.logInfo("Setting up SSL/TLS to run through an SSH tunnel...");
        return setUpTlsOverTunnel(host, settings, m_idleTimeoutMs, sp, log);
    }
    if (useTls) return connectImplicitTls(host, port, settings, sp, log);
    m_connectionKind = kPlainTcp;
    if (!m_socket.connectSocket(host, port, settings, sp, log)) {
        logConnectFailReason(sp.m_connectFailReason, log);
        return false;
    }
    if (m_tcpNoDelay) m_socket.setTcpNoDelay(true, log);
    return true;
}

// Puts TLS on a connection that is already open, over the SSH channel if there is one, else over
// m_socket. A leftover SSH transport would thus divert the handshake, which is why socksRoad
// discards it beforehand.
bool Socket2::convertToTls(const StringBuffer &host, _clsTls &settings, uint32_t idleTimeoutMs, SocketParams &sp,
                           LogBase &log) {
    sp.clearResults();
    bool ok;
    if (m_sshChannel.hasTransport()) {
        log.logInfo("Setting up SSL/TLS to run through an SSH tunnel...");
        ok = setUpTlsOverTunnel(host, settings, idleTimeoutMs, sp, log);
    } else {
        ok = m_tlsChannel->convertToTls(host, settings, m_socket, idleTimeoutMs, sp, log);
    }
    if (ok) m_connectionKind = kTls;
    return ok;
}

} // namespace sarvik
