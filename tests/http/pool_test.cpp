// The connection pool on its own: the key (host, port, TLS flag, proxy), least-recently-used order
// and eviction, the idle limit on the manual clock, forced new connections, Digest state, and the
// saved TLS sessions (at most 16, each handed out once, filed under the host they were made with).
#include "common/codectest.h"
#include "http/httptest.h"
#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpconnpool.h"
#include "sdk/net/connsettings.h"
#include "sdk/tls/tlssessioninfo.h"

using namespace sarvik;
using httptest::RecordingLog;

namespace {

// Connections the pool hands out stand for open ones once their host is set.
HttpConnectionRc *take(HttpConnPool &pool, _clsHttpProxyClient &proxy, const char *host, int port = 80,
                       bool tls = false, bool forceNew = false) {
    LogNull log;
    // The pool keeps its own reference and the caller gets a second one, so each caller of this
    // helper has to call decRefCount once. The lookup itself opens no socket here.
    HttpConnectionRc *c = pool.findAddHttpConn(host, port, tls, forceNew, proxy, log);
    EXPECT_NE(c, nullptr);
    // The lookups that follow compare against host, port, TLS flag and proxy. No request runs in
    // these tests to fill them in, so they are set by hand; with an empty host the connection
    // would count as closed.
    EXPECT_TRUE(c->m_host.setString(host));
    c->m_port = port;
    c->m_tls = tls;
    c->copyHttpProxySettings(proxy);
    return c;
}

// Builds a session the pool accepts as resumable: a one-byte ID plus a 48-byte master secret, the
// length TLS 1.2 uses. The secret is the same every time, so tests tell sessions apart by the ID
// byte. The caller passes ownership on through setTlsSession.
TlsSessionInfo *session(uint8_t id) {
    auto *s = new TlsSessionInfo();
    EXPECT_TRUE(s->m_sessionId.appendByte(id) && s->m_masterSecret.appendByteN(0x5a, 48));
    return s;
}

} // namespace

TEST(ConnectionPool, ReusesByHostPortTlsAndProxy) {
    platform::ManualClock clock(100000);
    // Time stands still unless a test advances it, so no connection can go idle by accident. Both
    // clock objects are declared before the pool and therefore outlive it.
    platform::ScopedClock scoped(&clock);
    HttpConnPool pool;
    _clsHttpProxyClient direct;
    HttpConnectionRc *a = take(pool, direct, "h.test");
    a->decRefCount();
    RecordingLog log;
    // The host differs from the stored one only in case and must still match.
    HttpConnectionRc *again = pool.findAddHttpConn("H.TEST", 80, false, false, direct, log);
    EXPECT_EQ(again, a);
    EXPECT_TRUE(log.has("I:Found existing connection."));
    again->decRefCount();

    struct Case {
        const char *host;
        int port;
        bool tls;
    };
    // Each case changes one part of the key against h.test:80 without TLS: the port, then the TLS
    // flag, then the host. A match on the remaining two parts must not be enough.
    for (const Case &c : {Case{"h.test", 81, false}, Case{"h.test", 80, true}, Case{"other.test", 80, false}}) {
        LogNull quiet;
        HttpConnectionRc *x = pool.findAddHttpConn(c.host, c.port, c.tls, false, direct, quiet);
        EXPECT_NE(x, a) << c.host << ":" << c.port << (c.tls ? " tls" : "");
        x->decRefCount();
    }
    // Through a proxy the proxy is part of the key.
    _clsHttpProxyClient proxied;
    proxied.setHttpProxyHostAndPort("proxy.test:3128");
    RecordingLog plog;
    HttpConnectionRc *p = pool.findAddHttpConn("h.test", 80, false, false, proxied, plog);
    EXPECT_NE(p, a);
    p->decRefCount();
}

TEST(ConnectionPool, EvictsTheLeastRecentlyUsed) {
    platform::ManualClock clock(100000);
    platform::ScopedClock scoped(&clock);
    HttpConnPool pool;
    _clsHttpProxyClient direct;
    std::vector<HttpConnectionRc *> conns;
    // Ten connections bring the pool to its maximum, so the next new host has to push one out. The
    // vector keeps the bare pointers for comparison and holds no references.
    for (int i = 0; i < 10; ++i) {
        HttpConnectionRc *c = take(pool, direct, ("h" + std::to_string(i) + ".test").c_str());
        conns.push_back(c);
        c->decRefCount();
    }
    // Using h0 again makes h1 the oldest.
    LogNull log;
    pool.findAddHttpConn("h0.test", 80, false, false, direct, log)->decRefCount();
    // The pool is about to drop h1. This extra reference keeps the object alive, so that its host
    // can still be read below and its address cannot be taken by the new connection.
    conns[1]->incRefCount();
    RecordingLog elog;
    HttpConnectionRc *eleventh = pool.findAddHttpConn("h10.test", 80, false, false, direct, elog);
    eleventh->decRefCount();
    EXPECT_TRUE(elog.has("I:At max connections, removing oldest."));
    EXPECT_EQ(pool.getNumConnections(), 10);
    EXPECT_TRUE(conns[1]->m_host.isEmpty()) << "the evicted connection is closed";
    for (int i = 0; i < pool.getNumConnections(); ++i)
        EXPECT_NE(pool.getConnectionAt(i), conns[1]);
    // The pool's list runs from least to most recently used. h10 was added last and sits at index
    // 9, and h0, looked up just before it, sits at index 8.
    EXPECT_EQ(pool.getConnectionAt(pool.getNumConnections() - 2), conns[0]);
    conns[1]->decRefCount();
}

TEST(ConnectionPool, IdleLimitForcedNewAndDigestState) {
    platform::ManualClock clock(100000);
    platform::ScopedClock scoped(&clock);
    HttpConnPool pool;
    _clsHttpProxyClient direct;
    HttpConnectionRc *a = take(pool, direct, "h.test"); // the test keeps its reference
    // The answer is planted by hand. Digest counts the uses of a nonce in nc, so sending the same
    // answer twice would repeat 00000001, which a server may refuse as a replay.
    ASSERT_TRUE(a->m_authState.setString("Digest username=\"u\", nc=00000001"));
    clock.advance(55000);
    LogNull log;
    HttpConnectionRc *b = pool.findAddHttpConn("h.test", 80, false, false, direct, log);
    EXPECT_EQ(b, a) << "55 s idle is still within the limit";
    EXPECT_TRUE(b->m_authState.isEmpty()) << "a Digest answer is never sent again";
    b->decRefCount();

    clock.advance(56000);
    RecordingLog keepLog;
    // The option travels on the log passed to the lookup, not on the pool. The connection has now
    // been unused for 56 s since the lookup at 155000 and survives only because of this log.
    ASSERT_TRUE(keepLog.uncommonOptions().setString("KeepInactiveConnections"));
    HttpConnectionRc *kept = pool.findAddHttpConn("h.test", 80, false, false, direct, keepLog);
    EXPECT_EQ(kept, a);
    kept->decRefCount();

    clock.advance(56000);
    // Another 56 s have passed, and this log carries no option, so the idle limit applies again.
    // Reading a->m_host afterwards is valid because the test still holds its first reference.
    HttpConnectionRc *fresh = pool.findAddHttpConn("h.test", 80, false, false, direct, log);
    EXPECT_NE(fresh, a);
    EXPECT_TRUE(a->m_host.isEmpty()) << "the idle connection was closed";
    // Without a host the new connection would not count as open, and the forced lookup would have
    // no matching open connection to close.
    ASSERT_TRUE(fresh->m_host.setString("h.test"));
    HttpConnectionRc *forced = pool.findAddHttpConn("h.test", 80, false, true, direct, log);
    EXPECT_NE(forced, fresh);
    EXPECT_TRUE(fresh->m_host.isEmpty()) << "a forced new connection closes the pooled one";
    EXPECT_EQ(pool.getNumConnections(), 1);
    // One reference to each of the three is held until here. That keeps their addresses distinct,
    // which the pointer comparisons above rely on.
    for (HttpConnectionRc *c : {a, fresh, forced})
        c->decRefCount();
}

TEST(ConnectionPool, SavedTlsSessions) {
    HttpConnPool pool;
    _clsHttpProxyClient direct;
    LogNull log;
    // Seventeen sessions: the oldest goes.
    for (uint8_t i = 0; i < 17; ++i) {
        HttpConnectionRc *c = HttpConnectionRc::createNewObject();
        c->incRefCount();
        // Session 0 is the only one filed under first.test; sessions 1 to 16 belong to h.test.
        // With room for 16, saving the seventeenth must drop ID 0, and a failed lookup for
        // first.test proves that it was the one to go.
        ASSERT_TRUE(c->m_tlsSessionHost.setString(i == 0 ? "first.test" : "h.test"));
        c->setTlsSession(session(i));
        // The session moves from the connection into the pool's store. It has to outlive the
        // connection, which is released on the next line, because later lookups hand it out.
        pool.saveTlsSessionInfo(*c, log);
        c->decRefCount();
    }
    EXPECT_EQ(pool.getNumSavedTlsSessions(), 16);
    EXPECT_EQ(pool.findRecentTlsSession("first.test", log), nullptr);

    // The oldest session of a host is handed out first, and only once.
    TlsSessionInfo *s = pool.findRecentTlsSession("H.TEST", log);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_sessionId.byteAt(0), 1);
    // A session that was handed out belongs to the caller, who must delete it. The pool's count
    // has already gone down by one.
    delete s;
    EXPECT_EQ(pool.getNumSavedTlsSessions(), 15);

    // A session that cannot be resumed is not kept.
    HttpConnectionRc *c = HttpConnectionRc::createNewObject();
    c->incRefCount();
    ASSERT_TRUE(c->m_tlsSessionHost.setString("x.test"));
    c->setTlsSession(new TlsSessionInfo());
    pool.saveTlsSessionInfo(*c, log);
    c->decRefCount();
    EXPECT_EQ(pool.findRecentTlsSession("x.test", log), nullptr);

    // A new TLS connection to a host with a saved session is given it; a plain one is not.
    HttpConnectionRc *plain = pool.findAddHttpConn("h.test", 443, false, false, direct, log);
    // The plain lookup must leave the store alone. If it took a session, the TLS lookup below
    // would receive ID 3 instead of 2.
    EXPECT_EQ(plain->takeTlsSession(), nullptr);
    plain->decRefCount();
    HttpConnectionRc *tls = pool.findAddHttpConn("h.test", 443, true, false, direct, log);
    TlsSessionInfo *offered = tls->takeTlsSession();
    ASSERT_NE(offered, nullptr);
    // ID 1 went to the direct lookup above, so 2 is now the oldest for h.test. Sessions are found
    // by host alone: none was saved with a port, yet this connection uses 443. Handing it out
    // takes the count from 15 to 14.
    EXPECT_EQ(offered->m_sessionId.byteAt(0), 2);
    delete offered;
    tls->decRefCount();
    EXPECT_EQ(pool.getNumSavedTlsSessions(), 14);
}

TEST(ConnectionPool, ClosedConnectionsKeepTheirSessions) {
    HttpConnPool pool;
    _clsHttpProxyClient direct;
    LogNull log;
    HttpConnectionRc *c = take(pool, direct, "h.test", 443, true);
    ASSERT_TRUE(c->m_tlsSessionHost.setString("h.test"));
    c->setTlsSession(session(7));
    c->m_host.clear(); // closed by the server or a failed request
    c->decRefCount();
    // Removal has to move the session into the store before it lets go of the connection. The test
    // has dropped its own reference by now, so nothing else would keep the session.
    pool.removeNonConnected(log);
    EXPECT_EQ(pool.getNumConnections(), 0);
    TlsSessionInfo *s = pool.findRecentTlsSession("h.test", log);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->m_sessionId.byteAt(0), 7);
    delete s;
}

TEST(ConnectionPool, CloseConnectionForDomainAlsoThroughAProxy) {
    HttpConnPool pool;
    _clsHttpProxyClient direct, proxied;
    proxied.setHttpProxyHostAndPort("proxy.test:3128");
    for (HttpConnectionRc *c :
         {take(pool, direct, "a.test"), take(pool, proxied, "b.test"), take(pool, direct, "c.test")})
        c->decRefCount();
    LogNull log;
    // b.test was reached through the proxy, so the match has to be on the target host and not on
    // proxy.test. The capital B shows that case is ignored here too.
    pool.closeConnectionForDomain("B.test", log);
    pool.closeConnectionForDomain("a.test", log);
    // A domain without a connection changes nothing; c.test must still be there afterwards.
    pool.closeConnectionForDomain("none.test", log);
    ASSERT_EQ(pool.getNumConnections(), 1);
    EXPECT_EQ(codectest::text(pool.getConnectionAt(0)->m_host), "c.test");
}
