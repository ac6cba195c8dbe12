// Opening, reusing and closing an SMTP connection (RFC 5321 sections 3.1, 4.1.1.1 and 4.1.1.10):
// the TCP or implicit-TLS connect, the greeting (retried once on a new connection), EHLO with the
// HELO fallback (the machine's domain name, else the address literal of section 4.1.3), STARTTLS
// (RFC 3207), the test whether an open connection may serve the next send, and QUIT.
#include <cstring>

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/core/progress.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

constexpr uint32_t kMaxIdleMs = 60000;
// A close waits this long for a TCP peer's FIN or a TLS peer's close_notify.
constexpr uint32_t kCloseWaitMs = 60;

bool isControl(uint8_t c) {
    return c < 0x20 || c == 0x7f;
}

// Both secure strings read and compared; the copies are wiped before returning.
bool samePassword(svSecureString &a, svSecureString &b, DataBuffer &key, LogBase &log) {
    XString x, y;
    a.getString(key, x, log);
    b.getString(key, y, log);
    const bool same = x.equalsX(y);
    x.secureClear();
    y.secureClear();
    return same;
}

} // namespace

bool smtpAddressLiteral(const StringBuffer &ip, StringBuffer &out) {
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    uint8_t v4[4], v6[16];
    const uint8_t *ipv4 = nullptr;
    if (parseIpv4Text(ip.getString(), v4))
        ipv4 = v4;
    else if (!parseIpv6Text(ip.getString(), v6))
        return false;
    else if (std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0)
        ipv4 = v6 + 12;
    out.clear();
    if (ipv4) return out.appendChar('[') && ipv4ToText(ipv4, out) && out.appendChar(']');
    // The full form: a "::" may stand for one group only where RFC 5321 wants at least two.
    bool ok = out.append("[IPv6:");
    for (int i = 0; i < 16 && ok; i += 2)
        ok = (i == 0 || out.appendChar(':')) && out.appendHex(static_cast<uint16_t>(v6[i] << 8 | v6[i + 1]), true, 0);
    return ok && out.appendChar(']');
}

// ---- sockets ----

void SmtpConnImpl::releaseSocket() {
    if (m_socket) m_socket->decRefCount();
    m_socket = nullptr;
}

void SmtpConnImpl::forgetConnection() {
    m_authenticated = false;
    m_connectedHost.clear();
    m_connectedPort = 25;
    m_connectedUsername.clear();
    m_connectedDomain.clear();
    m_connectedPassword.wipe();
    m_connectedAccessToken.secureClear();
}

bool SmtpConnImpl::closeConnectionOnly(ProgressMonitor *pm, LogBase &log) {
    // The SSH server answers a channel's CLOSE as the SMTP server answers a command: over the
    // network, within the read time-out.
    const uint32_t channelWaitMs = m_socket->isSshTunnel() ? static_cast<uint32_t>(m_readTimeoutMs) : 0;
    return m_socket->closeConnection(false, true, kCloseWaitMs, log, pm, false, channelWaitMs);
}

bool SmtpConnImpl::closeSmtpSocket(SocketParams &sp, LogBase &log) {
    if (!m_socket) return true;
    forgetConnection();
    if (!m_socket->isSshTunnel()) {
        (void)closeConnectionOnly(sp.getProgressMonitor(), log);
        releaseSocket();
        return true;
    }
    // Through a tunnel only this connection's channel closes; the tunnel serves the next connect.
    const bool ok = closeConnectionOnly(sp.getProgressMonitor(), log);
    if (!m_socket->isSshTunnel()) releaseSocket();
    return ok;
}

void SmtpConnImpl::closeQuietly() {
    SocketParams sp(nullptr);
    LogNull quiet;
    closeSmtpSocket(sp, quiet);
}

void SmtpConnImpl::resetForDispose() {
    m_authenticated = false;
    if (m_socket) {
        LogNull quiet;
        (void)closeConnectionOnly(nullptr, quiet);
        releaseSocket();
    }
    forgetConnection();
}

bool SmtpConnImpl::sendQuit(ProgressMonitor *pm, LogBase &log) {
    SocketParams sp(pm);
    ExtPtrArray replies;
    replies.setOwnsObjects(true);
    return smtpSendGet2(replies, StringBuffer("QUIT\r\n"), 221, sp, log);
}

bool SmtpConnImpl::localAddressLiteral(StringBuffer &out, LogBase &log) {
    StringBuffer ip;
    int port = 0;
    return m_socket && m_socket->getSockName(ip, &port, log) && smtpAddressLiteral(ip, out);
}

bool SmtpConnImpl::smtpSocketConnect(_clsTls &tls, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "smtpSocketConnect");
    closeQuietly();
    if (!m_socket) {
        m_socket = Socket2::createNewObject();
        if (!m_socket) return false;
    }
    if (!m_socket->socket2Connect(m_smtpHost, m_smtpPort, m_smtpSsl, tls, static_cast<uint32_t>(m_readTimeoutMs), sp,
                                  log)) {
        setStatus("ConnectFailed");
        log.logError("Failed to connect to SMTP server..");
        if (!m_socket->isSshTunnel()) releaseSocket();
        return false;
    }
    m_socket->setTcpNoDelay(true, log);
    m_socket->setKeepAlive(true, log);
    if (tls.m_soRcvBuf > 0) m_socket->setSoRcvBuf(static_cast<uint32_t>(tls.m_soRcvBuf), log);
    if (tls.m_soSndBuf > 0) m_socket->setSoSndBuf(static_cast<uint32_t>(tls.m_soSndBuf), log);
    m_socket->logSocketOptions(log);
    return true;
}

// ---- greeting, EHLO, STARTTLS ----

bool SmtpConnImpl::smtpGreeting(ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "smtpGreeting");
    SmtpResponse *reply = readSmtpResponse("greeting", sp, log);
    if (!reply) return false;
    const int code = reply->m_code;
    keepReply(replies, reply);
    if (isPositiveCompletion(code)) return true;
    log.logError("Failed SMTP greeting response code.");
    return false;
}

bool SmtpConnImpl::buildEhloLine(bool helo, StringBuffer &out, LogBase &log) {
    StringBuffer name;
    if (!m_heloHostname.isEmpty()) {
        if (!name.setSb(m_heloHostname)) return false;
    } else if (!getLocalDomainName(name) && !localAddressLiteral(name, log)) {
        // Servers that check the name refuse a short host name or "localhost" (RFC 5321 section 4.1.4).
        log.logError("The connection's local address cannot be read for the EHLO name.");
        return false;
    }
    for (uint32_t i = 0; i < name.getSize(); ++i) {
        if (isControl(static_cast<uint8_t>(name.charAt(i))) || name.charAt(i) == ' ') {
            log.logError("The EHLO name holds a space or a control character.");
            return false;
        }
    }
    return out.setString(helo ? "HELO " : "EHLO ") && out.appendSb(name) && out.append("\r\n");
}

bool SmtpConnImpl::ehloCommand(bool helo, ExtPtrArray &replies, int *code, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, helo ? "heloCommand" : "ehloCommand");
    *code = 0;
    StringBuffer line;
    if (!buildEhloLine(helo, line, log)) return false;
    if (!sendCmdToSmtp(line, false, sp, log)) {
        log.logError("Failed to send EHLO");
        return false;
    }
    SmtpResponse *reply = readSmtpResponse(line.getString(), sp, log);
    if (!reply) return false;
    *code = reply->m_code;
    keepReply(replies, reply);
    if (!isPositiveCompletion(*code)) {
        log.logError("Non-success EHLO response.");
        setStatus("GreetingError");
        return false;
    }
    if (m_caps.parseEhloReply(*reply, log) && m_effectiveAuthMethod.isEmpty())
        m_effectiveAuthMethod.setFromUtf8("NONE");
    return true;
}

// EHLO, or HELO when the server answered EHLO with an error code. A failure that brought no reply
// code at all leaves nothing to talk to: the connection is closed.
bool SmtpConnImpl::ehloWithHeloFallback(bool *usedHelo, ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    int code = 0;
    if (ehloCommand(*usedHelo, replies, &code, sp, log)) return true;
    if (code != 0 && !*usedHelo) {
        *usedHelo = true;
        if (ehloCommand(true, replies, &code, sp, log)) return true;
    }
    if (code == 0) {
        if (m_statusWord.equals("Success")) setStatus("GreetingError");
        closeQuietly();
    }
    return false;
}

bool SmtpConnImpl::startTLS(_clsTls &tls, bool skipEhlo, ExtPtrArray &replies, bool *refused, SocketParams &sp,
                            LogBase &log) {
    LogContextExitor ctx(log, "startTLS");
    *refused = false;
    if (!skipEhlo) {
        StringBuffer ehlo;
        if (!buildEhloLine(false, ehlo, log)) return false;
        if (!smtpSendGet2(replies, ehlo, 0, sp, log)) {
            if (m_lastReplyCode != 0) {
                log.logError("Non-success EHLO response.");
                closeQuietly();
                setStatus("GreetingError");
            }
            return false;
        }
    }
    if (!sendCmdToSmtp(StringBuffer("STARTTLS\r\n"), false, sp, log)) return false;
    SmtpResponse *reply = readSmtpResponse("STARTTLS", sp, log);
    if (!reply) return false;
    const int code = reply->m_code;
    keepReply(replies, reply);
    if (code != 220) {
        log.logError("Non-success STARTTLS response.");
        *refused = true;
        if (code == 503) {
            log.logError("A 503 \"Bad sequence of commands\" indicates the mail server has not enabled STARTTLS.");
            log.logError("The solution is to enable STARTTLS on the mail server.");
            log.logError("When STARTTLS is enabled on the mail server, you will see STARTTLS listed in the "
                         "capabilities/extensions reported in response to the EHLO command.");
        }
        return false;
    }
    // Bytes that came in clear behind the 220 must not pass for answers under TLS.
    m_socket->clearBufferedInput();
    if (!m_socket->convertToTls(m_smtpHost, tls, static_cast<uint32_t>(m_readTimeoutMs), sp, log)) {
        setStatus("StartTlsFailed");
        log.logError("Failed to establish TLS connection.");
        return false;
    }
    log.logInfo("TLS connection established.");
    // What the server said in clear is forgotten; the EHLO under TLS says it again.
    m_caps.clear();
    return true;
}

bool SmtpConnImpl::autoStartTls(_clsTls &tls, ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "autoStartTls");
    if (m_startTls) return false;
    m_startTls = true;
    bool refused = false;
    bool ok = startTLS(tls, false, replies, &refused, sp, log);
    if (ok) {
        m_effectiveAuthMethod.copyFromX(m_smtpAuthMethod);
        m_effectiveAuthMethod.trim();
        bool helo = false;
        ok = ehloWithHeloFallback(&helo, replies, sp, log);
    }
    if (!ok) {
        m_startTls = false;
        // The server asked for TLS: nothing more goes to it in clear.
        closeQuietly();
    }
    return ok;
}

// ---- reuse ----

bool SmtpConnImpl::credentialsChanged(LogBase &log) {
    auto tokenOrDomain = [&]() {
        if (!m_oauth2AccessToken.equalsX(m_connectedAccessToken)) {
            log.logInfo("SMTP OAuth2 access token changed.");
            return true;
        }
        if (!m_loginDomain.equalsX(m_connectedDomain)) {
            log.logInfo("SMTP login domain changed.");
            return true;
        }
        return false;
    };
    if (!m_authenticated || m_smtpAuthMethod.equalsIgnoreCaseUtf8("None")) return tokenOrDomain();
    if (!m_username.equalsX(m_connectedUsername)) {
        log.logInfo("SMTP username changed.");
        return true;
    }
    if (!samePassword(m_password, m_connectedPassword, m_secretKey, log)) {
        log.logInfo("SMTP password changed.");
        return true;
    }
    return tokenOrDomain();
}

bool SmtpConnImpl::connectionIsReady(ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "connectionIsReady");
    bool changed = false;
    if (!m_connectedHost.equalsSb(m_smtpHost)) {
        log.logInfo("SMTP host changed.");
        changed = true;
    }
    if (m_connectedPort != m_smtpPort) {
        log.logInfo("SMTP port changed.");
        changed = true;
    }
    // Compared with the method configured when the connection opened: the method in force may have
    // been narrowed since (no credentials, a bare AUTH line), which is no change of the settings.
    if (!changed && !m_smtpAuthMethod.equalsX(m_connectedAuthMethod)) {
        log.logInfo("SMTP auth method changed.");
        changed = true;
    }
    if (!changed) changed = credentialsChanged(log);
    if (changed) {
        log.logInfo("Need new SMTP connection, something changed!");
        closeQuietly();
        return false;
    }
    if (!isConnected(log)) {
        log.logInfo("No connection, need new SMTP connection.");
        return false;
    }
    if (m_autoRset) {
        LogContextExitor reset(log, "autoReset");
        if (!smtpSendGet2(replies, StringBuffer("RSET\r\n"), 250, sp, log)) {
            log.logInfo("Non-success RSET response.");
            closeQuietly();
            return false;
        }
    }
    log.logInfo("Using existing/open SMTP connection to send email.");
    return true;
}

// ---- connecting ----

bool SmtpConnImpl::smtpConnect(_clsTls &tls, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "smtpConnect");
    sp.clearResults();
    m_lastStatus = 0;
    m_lastReplyLine.clear();
    m_lastReplyCode = 0;
    if (m_smtpHost.isEmpty()) {
        setStatus("NoSmtpHostname");
        log.logError("Application did not provide an SMTP hostname.");
        return false;
    }
    log.logDataSb("smtpHostname", m_smtpHost);
    log.logDataLong("smtpPort", m_smtpPort);

    ExtPtrArray replies;
    replies.setOwnsObjects(true);
    if (connectionIsReady(replies, sp, log)) {
        const uint32_t now = platform::getTickCount();
        const bool idle = now - m_lastActivityTick >= kMaxIdleMs;
        m_lastActivityTick = now;
        if (!idle) {
            m_socket->logConnectionType(log);
            return true;
        }
        log.logInfo("Reconnecting because the connection has been idle for too long.");
    }

    // A new connection: nothing learnt from an earlier server carries over.
    m_authenticated = false;
    m_sessionLog.clear();
    m_caps.clear();
    // A connection that failed half-way is never offered for reuse. The connected host and port
    // are taken once it stands, since opening the socket forgets the previous connection's.
    if (!openSession(tls, replies, sp, log) || !m_connectedHost.setSb(m_smtpHost) ||
        !toAsciiLowerCase(m_connectedHost)) {
        closeQuietly();
        return false;
    }
    m_connectedHost.trimWhitespace();
    m_connectedPort = m_smtpPort;
    m_lastActivityTick = platform::getTickCount();
    return true;
}

bool SmtpConnImpl::openSession(_clsTls &tls, ExtPtrArray &replies, SocketParams &sp, LogBase &log) {
    if (!smtpSocketConnect(tls, sp, log)) return false;
    if (!smtpGreeting(replies, sp, log)) {
        if (sp.m_aborted) {
            setStatus("Aborted");
            return false;
        }
        log.logError("Failed to get initial SMTP response..");
        log.logInfo("Will re-try one time...");
        if (!smtpSocketConnect(tls, sp, log)) return false;
        replies.removeAllObjects();
        if (!smtpGreeting(replies, sp, log)) {
            log.logError("Failed to get initial SMTP response again.");
            return false;
        }
    }
    bool refused = false;
    if (m_startTls && !startTLS(tls, false, replies, &refused, sp, log)) return false;
    m_connectedAuthMethod.copyFromX(m_smtpAuthMethod);
    m_effectiveAuthMethod.copyFromX(m_smtpAuthMethod);
    m_effectiveAuthMethod.trim();
    bool helo = false;
    if (!ehloWithHeloFallback(&helo, replies, sp, log)) return false;

    if (m_socket && !m_socket->isTls() && !m_socket->isSshTunnel() && m_caps.startTls && m_startTlsIfPossible) {
        log.logInfo("This SMTP server supports STARTTLS.  Automatically doing STARTTLS...");
        log.logInfo("If you don't want TLS, set mailman.StartTLSifPossible equal to false (or 0)");
        replies.removeAllObjects();
        if (!startTLS(tls, true, replies, &refused, sp, log)) {
            // A server that offered TLS and then did not deliver it gets nothing in clear.
            log.logError("The server offered STARTTLS but the upgrade did not happen; closing the connection.");
            if (m_statusWord.equals("Success")) setStatus("StartTlsFailed");
            return false;
        }
        if (!ehloWithHeloFallback(&helo, replies, sp, log)) return false;
    }
    if (m_socket) m_socket->setBulkSendBehavior(false, true);
    return true;
}

// ---- the SSH tunnel ----

bool SmtpConnImpl::openSshTunnel(XString &host, int port, _clsTls &tls, SocketParams &sp, LogBase &log) {
    closeQuietly();
    releaseSocket();
    m_socket = Socket2::createNewObject();
    if (!m_socket) return false;
    m_socket->setIdleTimeoutMs(static_cast<uint32_t>(m_readTimeoutMs));
    if (m_socket->sshTunnel(host, port, tls, log, sp)) return true;
    releaseSocket();
    return false;
}

bool SmtpConnImpl::closeSshTunnel(SocketParams &sp, LogBase &log) {
    if (!m_socket) {
        if (log.isVerbose()) log.logInfo("No SMTP socket connection exists (no SSH tunnel to be closed).");
        return true;
    }
    (void)m_socket->sshCloseTunnel(sp, log);
    return true;
}

bool SmtpConnImpl::sshAuthenticatePw(XString &user, XString &password, SocketParams &sp, LogBase &log) {
    return m_socket && m_socket->sshAuthenticatePw(user, password, log, sp);
}

bool SmtpConnImpl::sshAuthenticatePk(XString &user, _svPublicKey &key, SocketParams &sp, LogBase &log) {
    return m_socket && m_socket->sshAuthenticatePk(user, nullptr, key, log, sp);
}

SshTransport *SmtpConnImpl::getSshTransport() {
    return m_socket ? m_socket->getSshTransport() : nullptr;
}

} // namespace sarvik
