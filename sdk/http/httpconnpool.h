// HttpConnPool: the open connections of one HTTP client, kept between requests so that the next
// request to the same server reuses its socket (RFC 9112 §9.3), at most 10, least recently used
// first, each retired after 55 s of idleness; and the TLS sessions of retired connections (at most
// 16, each handed out once) that a new connection to the same host offers for resumption.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class HttpConnectionRc;
class LogBase;
class ProgressMonitor;
class TlsSessionInfo;
class _clsHttpProxyClient;

class RecentTlsSession : public SarvikObject {
public:
    RecentTlsSession() : m_session(nullptr) {}
    ~RecentTlsSession() override;
    RecentTlsSession(const RecentTlsSession &) = delete;
    RecentTlsSession &operator=(const RecentTlsSession &) = delete;

    StringBuffer m_host;
    TlsSessionInfo *m_session; // owned
};

class HttpConnPool : public SarvikCritSec, public SarvikObject {
public:
    static constexpr int kMaxConnections = 10;
    static constexpr int kMaxSavedTlsSessions = 16;
    static constexpr uint32_t kIdleLimitMs = 55000;

    HttpConnPool();
    ~HttpConnPool() override;

    // A pooled connection to the host and port (and TLS flag, and proxy when one is configured),
    // or a new one not yet open; one reference for the caller. With forceNew a pooled match is
    // closed and a new connection made. Null when memory runs out.
    HttpConnectionRc *findAddHttpConn(const char *host, int port, bool tls, bool forceNew, _clsHttpProxyClient &proxy,
                                      LogBase &log);
    // Drops the connections that are not open, keeping their TLS sessions.
    void removeNonConnected(LogBase &log);
    // Closes and drops every connection, keeping their TLS sessions.
    void removeAllHttpConnections(bool quickDisconnect, ProgressMonitor *pm, LogBase &log);
    // Drops the first connection to that host, directly or through a proxy.
    void closeConnectionForDomain(const char *domain, LogBase &log);
    // Takes a saved session for the host out of the list; null when there is none.
    TlsSessionInfo *findRecentTlsSession(const char *host, LogBase &log);
    // Files the connection's TLS session under the host it was negotiated with.
    void saveTlsSessionInfo(HttpConnectionRc &conn, LogBase &log);
    void clearRecentTlsSessions();
    void setMaxSendBandwidthAll(int bytesPerSec);
    void setMaxRecvBandwidthAll(int bytesPerSec);
    bool isInactiveTooLong(HttpConnectionRc &conn, LogBase &log);

    int getNumConnections();
    int getNumSavedTlsSessions();
    HttpConnectionRc *getConnectionAt(int index); // borrowed

    XString m_sessionLogFilename;
    int m_maxConnections;
    uint32_t m_idleLimitMs;

private:
    // Removes the entry, filing its TLS session, and releases the pool's reference.
    void retireAt(int index, LogBase &log);

    ExtPtrArrayRc m_connections;     // least recently used first
    ExtPtrArray m_recentTlsSessions; // oldest first
};

} // namespace sarvik
