// A connection through an SSH server: the tunnel's transport (connected, set up and authenticated
// here), the direct-tcpip channel each connect opens in it, and the closes. The transport comes
// from the SSH layer's factory and may be shared with another connection; only its last holder
// says goodbye to the server.
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/schannel.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

namespace sarvik {

namespace {

// An IGNORE goes out when nothing was sent for this long, so idle tunnels survive NAT and firewalls.
constexpr uint32_t kTunnelKeepAliveMs = 20000;
constexpr uint32_t kTunnelMaxPacket = 32768;

} // namespace

// ---- the tunnel ----

bool Socket2::sshTunnel(XString &host, int port, _clsTls &settings, LogBase &log, SocketParams &sp) {
    LogContextExitor ctx(log, "sshTunnel");
    host.trim();
    releaseSshTunnel(sp, log);
    m_connectionKind = kPlainTcp;

    SshTransport *t = SshTransport::createNew();
    if (!t) {
        log.logError("Failed to allocate memory for SSH transport");
        return false;
    }
    t->setKeepAliveInterval(kTunnelKeepAliveMs);
    t->setIdleTimeout(m_idleTimeoutMs);
    t->setHostname(host.getUtf8());
    t->setPort(port);
    t->setExpectedHostKeyFingerprint(settings.m_expectedSshHostKeyFingerprint.getString());
    log.logDataUint("tunnelIdleTimeoutMs", m_idleTimeoutMs);
    log.logDataLong("tunnelConnectTimeoutMs", settings.m_connectTimeoutMs);
    if (!t->connectAndSetUp(settings, sp, log)) {
        t->decRefCount();
        return false;
    }
    if (m_tcpNoDelay) t->setTcpNoDelay(true, log);
    attachSshChannel(t, -1);
    const DataBuffer empty;
    return t->sendIgnore(empty, sp, log);
}

bool Socket2::sshAuthenticatePw(XString &user, XString &password, LogBase &log, SocketParams &sp) {
    LogContextExitor ctx(log, "sshAuthenticatePw");
    SshTransport *t = establishedTunnel(log);
    if (!t) return false;
    m_sshChannel.setChannelNum(-1);
    int resultCode = 0;
    bool passwordChange = false;
    if (t->sshAuthenticatePw(user, password, resultCode, sp, log, passwordChange)) return true;
    log.logError("SSH password authentication failed.");
    afterFailedLogin("Socket connection lost.  Must reconnect with SSH server.", sp, log);
    return false;
}

bool Socket2::sshAuthenticatePk(XString &user, const char *password, _svPublicKey &key, LogBase &log,
                                SocketParams &sp) {
    LogContextExitor ctx(log, "sshAuthenticatePk");
    SshTransport *t = establishedTunnel(log);
    if (!t) return false;
    m_sshChannel.setChannelNum(-1);
    int resultCode = 0;
    if (t->sshAuthenticatePk(user, password, key, resultCode, sp, log)) return true;
    log.logError("SSH publickey authentication failed.");
    afterFailedLogin("Socket connection lost.", sp, log);
    return false;
}

SshTransport *Socket2::establishedTunnel(LogBase &log) {
    SshTransport *t = m_sshChannel.sshTransport();
    if (!t) log.logError("No SSH connection established!");
    return t;
}

void Socket2::afterFailedLogin(const char *lostMessage, SocketParams &sp, LogBase &log) {
    if (!sp.m_connectionClosed && !sp.m_fatalError) return;
    log.logError(lostMessage);
    // Kind 3 without a transport would read as a tunnel that is not there.
    dropSshTransport();
}

// ---- channels ----

bool Socket2::openTunnelChannel(const StringBuffer &host, int port, uint32_t waitMs, SocketParams &sp, LogBase &log) {
    XString target;
    if (!target.setFromSbUtf8(host)) {
        log.logError("Failed to copy the hostname.");
        return false;
    }
    SshReadParams rp;
    m_sshChannel.sshTransport()->initReadParams(rp);
    if (waitMs) rp.idleTimeoutMs = waitMs;
    return sshOpenChannel(target, port, kTunnelMaxPacket, rp, sp, log);
}

void Socket2::closeChannelBeforeOpen(SshTransport &t, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    const int channelNum = m_sshChannel.sshChannelNum();
    if (channelNum == -1) return;
    if (t.isChannelOpen(channelNum)) {
        log.logInfo("Closing SSH Channel. (SSH tunnel remains open.)");
        bool disconnected = false;
        // A lost connection shows in the open that follows.
        (void)t.closeChannel(channelNum, &disconnected, rp, sp, log);
    }
    t.markChannelForRelease(channelNum);
    m_sshChannel.setChannelNum(-1);
}

bool Socket2::sshOpenChannel(XString &host, int port, uint32_t maxPacketSize, SshReadParams &rp, SocketParams &sp,
                             LogBase &log) {
    LogContextExitor ctx(log, "sshOpenChannel");
    host.trim();
    SshTransport *t = establishedTunnel(log);
    if (!t) return false;
    closeChannelBeforeOpen(*t, rp, sp, log);

    if (log.isVerbose()) log.logInfo("Opening new SSH channel within SSH tunnel.");
    int clientChannel = -1;
    uint32_t failCode = 0;
    StringBuffer failReason;
    bool disconnected = false;
    if (t->openDirectTcpChannel(host.getAnsi(), port, maxPacketSize, rp, sp, log, clientChannel, failCode, failReason,
                                disconnected)) {
        m_sshChannel.setChannelNum(clientChannel);
        m_connectionKind = kSshChannel;
        log.logDataLong("clientChannelNum", clientChannel);
        if (log.isVerbose()) {
            log.logInfo("[SSH] Direct TCP/IP channel successfully opened.");
            log.logDataLong("sshChannelNum", clientChannel);
        }
        return true;
    }
    log.logError("Failed to open direct-tcpip channel");
    log.logDataUint("failCode", failCode);
    log.logDataSb("failReason", failReason);
    if (disconnected) {
        log.logError("SSH server disconnected.");
        dropSshTransport();
    }
    return false;
}

bool Socket2::sshCloseChannel(SshReadParams &rp, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sshCloseChannel");
    // (A TLS channel whose handshake failed holds the tunnel too, with the connection not TLS.)
    if (m_tlsChannel->isSshTunnel()) {
        // The channel goes; its transport comes back to this object for the next channel.
        releaseSshTunnel(sp, log);
        m_sshChannel.attach(m_tlsChannel->sshTlsCloseChannel(rp, sp, log), -1);
        m_connectionKind = kPlainTcp;
        return true;
    }
    if (!m_sshChannel.hasTransport()) {
        log.logError("No SSH connection exists.");
        return false;
    }
    const bool ok = m_sshChannel.closeChannel(rp, sp, log);
    if (!m_sshChannel.hasTransport()) m_connectionKind = kPlainTcp;
    return ok;
}

// ---- closing the tunnel ----

bool Socket2::sshCloseTunnel(SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "sshCloseTunnel");
    if (m_connectionKind == kTls || m_tlsChannel->isSshTunnel()) (void)m_tlsChannel->sshTlsCloseTunnel(sp, log);
    releaseSshTunnel(sp, log);
    m_connectionKind = kPlainTcp;
    return true;
}

void Socket2::releaseSshTunnel(SocketParams &sp, LogBase &log) {
    // A call of another thread under way on the tunnel holds it too: the close ends that call.
    SshTransport *t = m_sshChannel.sshTransport();
    if (t && m_sshChannel.soleOwner()) {
        (void)t->sendDisconnect(sp, log);
        t->closeTunnelConnection(log);
    }
    m_sshChannel.release();
}

// ---- handing the transport over ----

void Socket2::attachSshChannel(SshTransport *transport, int channelNum) {
    m_sshChannel.attach(transport, channelNum);
    m_connectionKind = transport ? kSshChannel : kPlainTcp;
}

void Socket2::dropSshTransport() {
    m_sshChannel.drop();
    m_connectionKind = kPlainTcp;
}

SshTransport *Socket2::detachSshTransport() {
    return m_sshChannel.detach();
}

} // namespace sarvik
