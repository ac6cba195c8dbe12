// Opening and closing a POP3 connection: implicit TLS or STLS (RFC 2595), the greeting, CAPA
// (RFC 2449), QUIT, and the connect-and-login step with its one retry over STLS.
#include "sdk/core/bufferview.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mail/pop3.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// Takes a POP3 session from no socket to logged in, and back again. ensureTransactionState drives
// the way up: it connects through pop3OpenConnection, authenticates, and goes through both steps a
// second time over STLS when the server's reply asks for SSL. The ways down, loud or quiet, end in
// forgetSession, so cached sizes, UIDLs and delete marks go with the socket they belong to. The
// SSH methods act on the tunnel held by the same socket member and leave the session state alone.
// Cancelling is noticed between steps, by asking the progress monitor.
bool appAborted(SocketParams &sp, LogBase &log) {
    ProgressMonitor *pm = sp.getProgressMonitor();
    if (!pm || !pm->isAborted(log)) return false;
    log.logInfo("Application aborted POP3 operation.");
    return true;
}

} // namespace

// The caches describe the mailbox of one connection: a UIDL kept by number across connections would
// name whatever message holds that number next time.
void Pop3::forgetSession() {
    m_socket.releaseSocket();
    m_msgSizes.clear();
    m_uidls.clear();
    m_deletedMsgNums.clear();
    deleteUidlMap();
    m_statCount = 0;
    m_statTotalSize = 0;
    m_inTransaction = false;
}

// Having no socket is no error: it is logged, the session state is cleared all the same and the
// result is true. pop3OpenConnection relies on this to call it first without asking whether a
// connection exists.
bool Pop3::closePopConnection(ProgressMonitor *pm, LogBase &log) {
    if (m_socket.hasNoSocket()) {
        log.logInfo("No POP3 socket connection exists.");
    } else {
        (void)m_socket.closeSocket(false, true, idleTimeout(), log, pm, false);
    }
    forgetSession();
    return true;
}

// Does the work of closePopConnection with every message going to a LogNull. A socket that no
// longer reports itself connected skips the orderly close and is just released by forgetSession.
bool Pop3::closeQuiet(SocketParams &sp, LogBase &) {
    LogNull quiet;
    if (m_socket.isConnected(true, quiet))
        (void)m_socket.closeSocket(false, true, idleTimeout(), quiet, sp.getProgressMonitor(), true);
    forgetSession();
    return true;
}

// The result is that of the QUIT command; how the close went is dropped. It matters to a caller
// with pending marks, since a POP3 server removes marked messages when it handles QUIT, not at
// DELE.
bool Pop3::sendQuit(SocketParams &sp, LogBase &log) {
    PercentSuppressed suppressed(sp.getProgressMonitor());
    StringBuffer reply;
    const bool ok = cmdOneLine(StringBuffer("QUIT\r\n"), log, sp, reply);
    m_inTransaction = false;
    log.logInfo("Closing POP3 connection.  If an SSH tunnel exists, it remains open.");
    (void)closePopConnection(sp.getProgressMonitor(), log);
    return ok;
}

bool Pop3::getCapabilities(StringBuffer &out, SocketParams &sp, LogBase &log) {
    return cmdMultiLine(StringBuffer("CAPA\r\n"), log, sp, out, true, ".\r\n");
}

// The order is fixed: command, "+OK", a check that nothing else is buffered, then the handshake on
// the same socket. On false the caller has to close the connection, as pop3OpenConnection does.
bool Pop3::sendStls(_clsTls &tls, SocketParams &sp, LogBase &log) {
    StringBuffer reply;
    if (!cmdOneLine(StringBuffer("STLS\r\n"), log, sp, reply)) {
        log.logError("Failed to get STLS response");
        return false;
    }
    if (!reply.beginsWith("+OK")) {
        log.logError("Did not receive OK response to STLS command");
        log.logDataSb("response", reply);
        return false;
    }
    // Bytes that came in clear behind the "+OK" would pass for answers under TLS.
    DataBufferView *pending = m_socket.getBufferedInput();
    if (pending && pending->getUnconsumedSize() != 0) {
        log.logError("The server sent data after its STLS reply and before TLS; the connection is closed.");
        return false;
    }
    return m_socket.convertToTls(m_hostname, tls, idleTimeout(), sp, log);
}

// True means connected, greeted and, if asked for, under TLS, but not yet logged in. An earlier
// session is closed first, so no cache or mark of it can be taken for the new one's.
bool Pop3::pop3OpenConnection(_clsTls &tls, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "pop3OpenConnection");
    PercentSuppressed suppressed(sp.getProgressMonitor());
    (void)closePopConnection(sp.getProgressMonitor(), log);
    m_greeting.clear();
    // Whether UIDL works is learned anew for each connection, since the hostname may have changed
    // in between.
    m_uidlNotSupported = false;
    if (m_hostname.isEmpty()) {
        log.logError("No POP3 hostname specified for connect.");
        return false;
    }
    log.logInfo("Connecting to POP3 server");
    log.logDataSb("hostname", m_hostname);
    log.logDataLong("port", m_port);
    log.logDataBool("tls", m_popSsl);
    log.logDataLong("connectTimeoutMs", tls.m_connectTimeoutMs);
    log.logDataBool("isInSshTunnel", isSshTunnel(log));
    if (!m_socket.connectSocket(m_hostname, m_port, m_popSsl, tls, idleTimeout(), sp, log)) {
        m_socket.releaseSocket();
        return false;
    }
    log.logInfo("Connected to POP3 server");
    (void)m_socket.setTcpNoDelay(true, log);
    (void)m_socket.setKeepAlive(true, log);
    // Sizes of 0 or less leave the socket's buffers as they are; the test also keeps a negative
    // value from turning into a huge unsigned one in the cast.
    if (tls.m_soRcvBuf > 0) m_socket.setSoRcvBuf(static_cast<uint32_t>(tls.m_soRcvBuf), log);
    if (tls.m_soSndBuf > 0) m_socket.setSoSndBuf(static_cast<uint32_t>(tls.m_soSndBuf), log);
    m_socket.logSocketOptions(log);

    // The server speaks first in POP3. Left unread, the greeting would be taken for the reply to
    // the first command, and each later reply would be off by one.
    if (!getOneLineResponse(m_greeting, log, sp, true)) {
        (void)closePopConnection(sp.getProgressMonitor(), log);
        return false;
    }
    m_greeting.trimWhitespace();
    log.logDataSb("greeting", m_greeting);
    // forgetSession emptied the caches; with these flags lowered too, the new session asks the
    // server again instead of taking empty caches for complete listings.
    m_inTransaction = m_allUidlsLoaded = m_sizesLoaded = m_statKnown = false;
    if (Socket2 *s = m_socket.getSocket2()) s->logConnectionType(log);

    if (m_queryCapabilities || m_pop3Stls) {
        log.logInfo("Fetching POP3 capabilities...");
        StringBuffer caps;
        // The capabilities are logged and decide nothing: a server that refuses CAPA is still
        // used, and STLS is tried whether listed or not. A lost connection is what ends the
        // attempt here.
        if (getCapabilities(caps, sp, log))
            log.logDataSb("Pop3Capabilities", caps);
        else if (!m_socket.isConnected(true, log))
            return false;
    }
    if (!m_pop3Stls) return true;
    log.logInfo("Converting to TLS secure connection...");
    if (sendStls(tls, sp, log)) return true;
    (void)closePopConnection(sp.getProgressMonitor(), log);
    return false;
}

bool Pop3::ensureTransactionState(_clsTls &tls, SocketParams &sp, LogBase &log) {
    if (m_inTransaction) return true;
    PercentSuppressed suppressed(sp.getProgressMonitor());
    const bool connected = pop3OpenConnection(tls, sp, log);
    // Asked before the connect result is looked at, so a cancelled connect is logged as an abort
    // and not as a failed connection.
    if (appAborted(sp, log)) return false;
    if (!connected) {
        log.logError("Failed to connect to POP3 server.");
        return false;
    }
    StringBuffer reply;
    const bool loggedIn = pop3Authenticate(reply, sp, log);
    // With m_pop3Stls already set there is no second try, which bounds the method at two
    // connections. A reply such as "-ERR login requires SSL" on a plain connection leads to the
    // retry.
    const bool retry = !loggedIn && !m_pop3Stls && reply.containsNoCase("requires SSL");
    if (!loggedIn && !retry) log.logError("Authentication failed.");
    if (appAborted(sp, log)) return false;
    if (!retry) return loggedIn;

    log.logInfo("Will retry with POP3 STLS...");
    // Stays set after a successful retry, so a later reconnect goes to STLS directly. Each failing
    // exit below puts it back to false.
    m_pop3Stls = true;
    const bool reconnected = pop3OpenConnection(tls, sp, log);
    if (appAborted(sp, log)) {
        m_pop3Stls = false;
        return false;
    }
    if (!reconnected) {
        log.logError("Failed to connect to POP3 server.");
        m_pop3Stls = false;
        return false;
    }
    if (pop3Authenticate(reply, sp, log)) return true;
    log.logError("Authentication failed.");
    m_pop3Stls = false;
    return false;
}

bool Pop3::isSshTunnel(LogBase &) {
    Socket2 *s = m_socket.getSshTunnel();
    return s && s->isSshTunnel();
}

bool Pop3::useSshTunnel(SshTransport *transport, LogBase &) {
    if (!transport) return false;
    m_socket.attachSshTunnel(transport, -1);
    return m_socket.getSshTunnel() != nullptr;
}

// No tunnel is already the wanted end state and counts as success.
bool Pop3::closeSshTunnel(SocketParams &sp, LogBase &log) {
    Socket2 *s = m_socket.getSshTunnel();
    if (!s) {
        if (log.isVerbose()) log.logInfo("No POP3 socket connection exists (no SSH tunnel to be closed).");
        return true;
    }
    (void)s->sshCloseTunnel(sp, log);
    return true;
}

bool Pop3::sshAuthenticatePw(XString &login, XString &password, SocketParams &sp, LogBase &log) {
    Socket2 *s = m_socket.getSshTunnel();
    return s && s->sshAuthenticatePw(login, password, log, sp);
}

bool Pop3::sshAuthenticatePk(XString &login, _svPublicKey &key, SocketParams &sp, LogBase &log) {
    Socket2 *s = m_socket.getSshTunnel();
    return s && s->sshAuthenticatePk(login, nullptr, key, log, sp);
}

} // namespace sarvik
