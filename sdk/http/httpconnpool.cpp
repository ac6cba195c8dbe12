/*
 * Hands out reference-counted HTTP connections and carries the TLS session of a retired one over
 * to a later connection to the same host. A request enters through findAddHttpConn, which reuses a
 * match or appends a fresh connection, evicting the front entry first when the pool is full.
 * Retirement goes through retireAt, which files the session with saveTlsSessionInfo, and
 * findRecentTlsSession later takes it out again. One critical section guards both lists, and
 * methods call each other while holding it, so it must be re-entrant for the owning thread. List
 * position stands for age, so entries must be added at the end.
 */
#include "sdk/http/httpconnpool.h"

#include <new>

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/http/httpconnection.h"
#include "sdk/net/socket2.h"
#include "sdk/tls/tlssessioninfo.h"

namespace sarvik {

// Deleting a record frees its session too, so code that wants to keep the session must null
// m_session first, as findRecentTlsSession does.
RecentTlsSession::~RecentTlsSession() {
    delete m_session;
    m_session = nullptr;
}

HttpConnPool::HttpConnPool() : m_maxConnections(kMaxConnections), m_idleLimitMs(kIdleLimitMs) {
    // The list owns the records it holds, but removeAt gives one back still alive, so whoever
    // takes a record out must delete it.
    m_recentTlsSessions.setOwnsObjects(true);
}

HttpConnPool::~HttpConnPool() {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    m_connections.removeAllRc();
    m_recentTlsSessions.removeAllObjects();
}

int HttpConnPool::getNumConnections() {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    return m_connections.getSize();
}

int HttpConnPool::getNumSavedTlsSessions() {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    return m_recentTlsSessions.getSize();
}

// No reference is added and the lock ends with the call, so the pointer may be used only while the
// pool is sure to keep the entry.
HttpConnectionRc *HttpConnPool::getConnectionAt(int index) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    return static_cast<HttpConnectionRc *>(m_connections.getRcAt(index));
}

// Takes no lock itself; callers hold it. The pool's reference outlives the removal from the list,
// which keeps conn usable while its session is saved, so decRefCount has to come last. A caller
// still holding its own reference keeps the object.
void HttpConnPool::retireAt(int index, LogBase &log) {
    auto *conn = static_cast<HttpConnectionRc *>(m_connections.removeRcAt(index));
    if (!conn) return;
    if (conn->isValidConnection()) saveTlsSessionInfo(*conn, log);
    conn->decRefCount();
}

// Call with the pool locked, as this may write m_lastActivityMs. A stamp of 0 means no activity
// was recorded and never counts as idle. With the default limit, a stamp of 1000 is still fresh at
// 56000 (55000 is not above the limit) and too old at 56001.
bool HttpConnPool::isInactiveTooLong(HttpConnectionRc &conn, LogBase &log) {
    if (conn.m_lastActivityMs == 0 || log.hasUncommonOption("KeepInactiveConnections")) return false;
    const uint32_t now = platform::getTickCount();
    // The 32-bit millisecond tick count wraps after about 49.7 days. With a stamp of 4294967000
    // and a tick count of 500, the idle period restarts from 500 and the connection is kept for
    // now.
    if (now <= conn.m_lastActivityMs) {
        conn.m_lastActivityMs = now;
        return false;
    }
    return now - conn.m_lastActivityMs > m_idleLimitMs;
}

HttpConnectionRc *HttpConnPool::findAddHttpConn(const char *host, int port, bool tls, bool forceNew,
                                                _clsHttpProxyClient &proxy, LogBase &log) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    LogContextExitor ctx(log, "findAddHttpConn");
    const bool verbose = log.isVerbose();
    StringBuffer proxyHost;
    int proxyPort = 80;
    // The user's proxy is read for the request's scheme: https_proxy may name another proxy than http_proxy.
    if (!proxy.getHttpProxyHostPort(tls, proxyHost, &proxyPort, log)) return nullptr;
    if (verbose) {
        log.logDataStr("sbHostname0", host);
        log.logDataLong("port", port);
        log.logDataBool("bTls", tls);
        log.logDataBool("bForceNewConnection", forceNew);
        log.logDataLong("numExistingConnections", m_connections.getSize());
        if (!proxyHost.isEmpty()) {
            log.logDataSb("sbProxyDomain", proxyHost);
            log.logDataLong("proxyPort", proxyPort);
        }
    }

    // The index advances only past a mismatch; after a removal the next entry has moved into the
    // same position.
    for (int i = 0; i < m_connections.getSize();) {
        LogContextExitor ectx(log, "existingConnection", verbose);
        auto *conn = static_cast<HttpConnectionRc *>(m_connections.getRcAt(i));
        if (!conn) {
            m_connections.removeRcAt(i);
            continue;
        }
        if (!conn->checkValid(2, log)) {
            m_connections.removeRcAt(i);
            continue;
        }
        XString connProxy;
        conn->get_HttpProxyHostname(connProxy);
        const bool match = conn->m_host.equalsIgnoreCase(host) && conn->m_port == port && conn->m_tls == tls &&
                           (proxyHost.isEmpty() || (connProxy.equalsIgnoreCaseAscii(proxyHost.getString()) &&
                                                    conn->get_HttpProxyPort() == proxyPort));
        if (!match) {
            ++i;
            continue;
        }
        const bool tooOld = isInactiveTooLong(*conn, log);
        if (forceNew || tooOld) {
            if (tooOld && verbose) log.logInfo("inactiveForTooLong");
            // Closed explicitly because retireAt only gives up the pool's reference, and another
            // holder could otherwise keep the connection open.
            conn->quickCloseHttpConnection(nullptr, false, log);
            retireAt(i, log);
            break;
        }
        // Moving the entry to the end keeps the least recently used one at index 0: reusing A in
        // [A, B, C] gives [B, C, A], so B is evicted next. The pool's reference moves along, hence
        // no change of the count here.
        m_connections.removeRcAt(i);
        m_connections.appendRc(conn);
        log.logInfo(proxyHost.isEmpty() ? "Found existing connection." : "Found existing proxy connection.");
        conn->m_lastActivityMs = platform::getTickCount();
        // A Digest answer holds a nonce count of its own exchange: never sent again.
        if (conn->m_authState.beginsWithNoCase("Digest")) conn->m_authState.clear();
        // This reference belongs to the caller, who must release it; the pool keeps its own.
        conn->incRefCount();
        conn->setSessionLogPath(m_sessionLogFilename);
        return conn;
    }

    // Making room before the append keeps the limit: with 10 entries and a limit of 10, the front
    // one goes and the new one makes 10 again. A limit of 0 or less turns eviction off.
    if (m_maxConnections > 0 && m_connections.getSize() >= m_maxConnections) {
        log.logInfo("At max connections, removing oldest.");
        if (auto *oldest = static_cast<HttpConnectionRc *>(m_connections.getRcAt(0))) {
            if (oldest->isValidConnection()) oldest->quickCloseHttpConnection(nullptr, false, log);
        }
        retireAt(0, log);
    }

    HttpConnectionRc *conn = HttpConnectionRc::createNewObject();
    if (!conn) return nullptr;
    // The first reference is the pool's, given back if the append fails; the one added further
    // down is the caller's.
    conn->incRefCount();
    if (!m_connections.appendRc(conn)) {
        conn->decRefCount();
        return nullptr;
    }
    // The session leaves the saved list here, so two new connections never offer the same one.
    // Null simply means there is nothing to resume.
    if (tls) conn->setTlsSession(findRecentTlsSession(host, log));
    log.logInfo("Will need to open a new connection.");
    conn->m_lastActivityMs = platform::getTickCount();
    conn->incRefCount();
    conn->setSessionLogPath(m_sessionLogFilename);
    return conn;
}

void HttpConnPool::removeNonConnected(LogBase &log) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    LogContextExitor ctx(log, "removeNonConnected");
    // Walking backwards means a removal shifts only entries already visited. An entry without a
    // host goes too, since no later request could match it.
    for (int i = m_connections.getSize() - 1; i >= 0; --i) {
        auto *conn = static_cast<HttpConnectionRc *>(m_connections.getRcAt(i));
        if (!conn || !conn->isValidConnection() || conn->m_host.isEmpty()) retireAt(i, log);
    }
}

// Compares the host alone, whatever the port or TLS flag, and stops after one match, so further
// connections to that host stay pooled.
void HttpConnPool::closeConnectionForDomain(const char *domain, LogBase &log) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    LogContextExitor ctx(log, "closeConnectionForDomain");
    log.logDataStr("domain", domain);
    for (int i = 0; i < m_connections.getSize(); ++i) {
        auto *conn = static_cast<HttpConnectionRc *>(m_connections.getRcAt(i));
        if (!conn || !conn->isValidConnection()) {
            log.logError("Invalid HTTP connection object found.");
            log.logDataLong("calledFrom", 2);
            // The post-decrement retires entry i and steps back, so the loop's increment lands on
            // the entry that moved into its place.
            retireAt(i--, log);
            continue;
        }
        // The connection's host is the server's also when it goes through a proxy.
        if (!conn->m_host.equalsIgnoreCase(domain)) continue;
        retireAt(i, log);
        return;
    }
}

void HttpConnPool::removeAllHttpConnections(bool quickDisconnect, ProgressMonitor *pm, LogBase &log) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    LogContextExitor ctx(log, "removeAllHttpConnections");
    const bool verbose = log.isVerbose();
    const uint32_t start = platform::getTickCount();
    if (verbose) {
        log.logDataBool("quickDisconnect", quickDisconnect);
        log.logDataLong("numExistingConnections", m_connections.getSize());
    }
    // Each pass retires entry 0 even when it is null or not valid; that is what ends the loop.
    while (m_connections.getSize() > 0) {
        auto *conn = static_cast<HttpConnectionRc *>(m_connections.getRcAt(0));
        if (conn && conn->isValidConnection()) {
            LogContextExitor cctx(log, "connection", verbose);
            if (verbose) {
                log.logDataSb("hostname", conn->m_host);
                log.logDataLong("port", conn->m_port);
            }
            saveTlsSessionInfo(*conn, log);
            conn->quickCloseHttpConnection(pm, quickDisconnect, log);
        }
        retireAt(0, log);
    }
    if (verbose) log.logElapsedMs("timeToCloseAllConnections", start);
}

// Ownership of the returned session passes to the caller. The search runs from the oldest record
// and looks at the host only, so a session saved from one port may be offered on another.
TlsSessionInfo *HttpConnPool::findRecentTlsSession(const char *host, LogBase &log) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    LogContextExitor ctx(log, "findRecentTlsSession", log.isVerbose());
    for (int i = 0; i < m_recentTlsSessions.getSize();) {
        auto *rec = static_cast<RecentTlsSession *>(m_recentTlsSessions.elementAt(i));
        if (!rec || !rec->isAlive()) {
            log.logError("Found invalid RecentTlsSession object.");
            m_recentTlsSessions.removeAt(i);
            continue;
        }
        if (!rec->m_host.equalsIgnoreCase(host)) {
            ++i;
            continue;
        }
        m_recentTlsSessions.removeAt(i);
        TlsSessionInfo *session = rec->m_session;
        // Detached first, or deleting the record would free the session about to be returned.
        rec->m_session = nullptr;
        delete rec;
        if (session && session->isAlive()) {
            if (log.isVerbose()) {
                log.logInfo("Returning matching recent TLS session.");
                log.logDataStr("host", host);
            }
            return session;
        }
        // The record is already gone and i unchanged, so the search goes on with the next one,
        // which may hold a usable session for the same host.
        log.logError("Found invalid TlsSessionInfo object.");
    }
    return nullptr;
}

// Takes the session away from the connection, so from here each path must either file it or delete
// it.
void HttpConnPool::saveTlsSessionInfo(HttpConnectionRc &conn, LogBase &log) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    TlsSessionInfo *session = conn.takeTlsSession();
    if (!session) return;
    // A session the server would not resume only pushes useful ones out of the list.
    if (!session->isResumable() || conn.m_tlsSessionHost.isEmpty()) {
        delete session;
        return;
    }
    LogContextExitor ctx(log, "saveTlsSessionInfo", log.isVerbose());
    auto *rec = new (std::nothrow) RecentTlsSession();
    if (!rec) {
        delete session;
        return;
    }
    // From here the record owns the session, and deleting the record on a failure below frees
    // both.
    rec->m_session = session;
    if (!rec->m_host.setSb(conn.m_tlsSessionHost)) {
        delete rec;
        return;
    }
    if (log.isVerbose()) log.logDataSb("host", rec->m_host);
    if (!m_recentTlsSessions.appendObject(rec)) {
        delete rec;
        return;
    }
    // Trims from the front, where the oldest records are: a 17th session pushes out the first,
    // leaving 16.
    while (m_recentTlsSessions.getSize() > kMaxSavedTlsSessions)
        delete static_cast<RecentTlsSession *>(m_recentTlsSessions.removeAt(0));
}

// Affects saved sessions only; a pooled connection keeps its own and may still file it when
// retired.
void HttpConnPool::clearRecentTlsSessions() {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    m_recentTlsSessions.removeAllObjects();
}

// Reaches only pooled connections that have a socket at this moment. The value is not stored, so
// connections added later do not get it from here.
void HttpConnPool::setMaxSendBandwidthAll(int bytesPerSec) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    for (int i = 0; i < m_connections.getSize(); ++i) {
        auto *conn = static_cast<HttpConnectionRc *>(m_connections.getRcAt(i));
        if (conn && conn->isValidConnection() && conn->m_socket.getSocket2())
            conn->m_socket.getSocket2()->setMaxSendBandwidth(bytesPerSec);
    }
}

// Selects connections as setMaxSendBandwidthAll does, so it must likewise be called again for
// sockets opened afterwards.
void HttpConnPool::setMaxRecvBandwidthAll(int bytesPerSec) {
    CritSecExitor lock(static_cast<SarvikCritSec *>(this));
    for (int i = 0; i < m_connections.getSize(); ++i) {
        auto *conn = static_cast<HttpConnectionRc *>(m_connections.getRcAt(i));
        if (conn && conn->isValidConnection() && conn->m_socket.getSocket2())
            conn->m_socket.getSocket2()->setMaxRecvBandwidth(bytesPerSec);
    }
}

} // namespace sarvik
