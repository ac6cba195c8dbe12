// The per-call socket state, the connect-failure texts and the connection settings.
#include <cstdlib>

#include "net/nettest.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;
using nettest::RecordingLog;

// One SocketParams and one log run through the whole test, and the first three logResults calls
// must add nothing. The exact comparison at the end therefore covers the lines of all four calls.
TEST(SocketParams, FlagsAndTheirLines) {
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_FALSE(sp.hasAnyError());
    EXPECT_EQ(sp.m_connectionKind, 1);
    sp.logResults("t", log);
    EXPECT_TRUE(log.lines.empty());

    // A time-out alone: an error, the only one, silent once time-out lines are off.
    sp.m_timedOut = true;
    // The switch mutes only the text. m_timedOut still counts as an error, so a caller can't take
    // a quiet log for success.
    sp.m_logTimeouts = false;
    sp.logResults("t", log);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(sp.hasAnyError());
    EXPECT_TRUE(sp.isTimeoutOnly());
    EXPECT_FALSE(sp.hasNonTimeoutError());

    // Without the reset, m_timedOut would still be set and hasAnyError would be true whatever the
    // name resolution flag did.
    sp.clearResults();
    sp.m_nameResolutionFailed = true;
    EXPECT_TRUE(sp.hasAnyError());
    EXPECT_TRUE(sp.hasNonTimeoutError());
    // A failed name resolution is an error without a line of its own in logResults.
    sp.logResults("t", log);
    EXPECT_TRUE(log.lines.empty());

    // clearResults doesn't restore this switch, so it has to be turned on again for the time-out
    // line to appear.
    sp.m_logTimeouts = true;
    sp.m_timedOut = sp.m_aborted = sp.m_connectionClosed = sp.m_fatalError = true;
    sp.m_sshChannelEof = sp.m_sshChannelClosed = sp.m_sendWouldBlock = true;
    sp.logResults("t", log);
    // Seven flags give seven lines in this fixed order. m_nameResolutionFailed is still set here
    // as well and adds nothing. The "t" passed to logResults becomes the tag before the equals
    // sign.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "D:t=Socket operation timeout.", "D:t=Socket operation aborted by application.",
                             "D:t=Socket connection closed.", "D:t=Socket fatal error.", "D:t=SSH channel EOF.",
                             "D:t=SSH channel closed.", "D:t=Socket send would block on poll."}));
}

TEST(SocketParams, ClearResultsKeepsTheCallSettings) {
    SocketParams sp(nullptr);
    sp.m_connectFailReason = 7;
    // A new object starts with 1, so the 2 expected below would expose a reset to the starting
    // value.
    sp.m_connectionKind = 2;
    sp.m_closeNotifyReceived = true;
    // Any non-null address will do. It doesn't point to a TlsSessionInfo, so the test compares it
    // with nullptr and must not read through it.
    sp.m_sessionToReuse = reinterpret_cast<TlsSessionInfo *>(&sp);
    sp.m_logTimeouts = false;
    sp.clearResults();
    EXPECT_EQ(sp.m_connectFailReason, 0);
    EXPECT_EQ(sp.m_connectionKind, 2);
    EXPECT_TRUE(sp.m_closeNotifyReceived);
    EXPECT_NE(sp.m_sessionToReuse, nullptr);
    EXPECT_FALSE(sp.m_logTimeouts);
}

// abortRequested only looks at the log's pending request, while checkAbort takes it and records it
// in m_aborted. The peek has to come first, since nothing is pending after checkAbort.
TEST(SocketParams, AbortRequestsOfTheLog) {
    SocketParams sp(nullptr);
    LogNull log;
    log.setAbortCurrent(true);
    EXPECT_TRUE(sp.abortRequested(log));
    EXPECT_TRUE(log.isAbortCurrent()); // left pending
    EXPECT_TRUE(sp.checkAbort(log));
    EXPECT_FALSE(log.isAbortCurrent()); // consumed
    EXPECT_TRUE(sp.m_aborted);
    EXPECT_TRUE(sp.checkAbort(log)); // stays aborted without a new request
}

TEST(SocketParams, AsyncOnlyWithAnAsyncEvent) {
    ProgressEvent ev;
    ev.setAsync(true);
    ProgressMonitor pm(&ev, 0, 100, 0);
    EXPECT_TRUE(SocketParams(&pm).isAsyncCall());
    // Having no progress monitor is valid and means a synchronous call.
    EXPECT_FALSE(SocketParams(nullptr).isAsyncCall());
}

// Each row gives a code, the first line logged for it and the number of hint lines that follow.
// Codes 0, 50 and 129 appear as bare numbers instead of a text.
TEST(ConnectFailReason, TextsAndHints) {
    struct Case {
        int code;
        std::string line;
        int errors;
    } cases[] = {
        {0, "D:ConnectFailReason=0", 0},
        {1, "D:ConnectFailReason=Empty hostname", 0},
        {3, "D:ConnectFailReason=DNS timeout", 0},
        {6, "D:ConnectFailReason=Timeout", 4},
        {7, "D:ConnectFailReason=Connection rejected", 3},
        {50, "D:ConnectFailReason=50", 0},
        {106, "D:ConnectFailReason=Server certificate validation failed", 0},
        {129, "D:ConnectFailReason=129", 0},
    };
    for (const auto &c : cases) {
        RecordingLog log;
        logConnectFailReason(c.code, log);
        // Stops the test before lines[0] would read from an empty vector.
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines[0], c.line);
        // The reason line itself is subtracted: code 7 logs four lines, and 4 - 1 leaves its 3
        // hints.
        EXPECT_EQ(static_cast<int>(log.lines.size()) - 1, c.errors) << c.code;
    }
    RecordingLog log;
    logConnectFailReason(7, log);
    EXPECT_TRUE(log.has("E:- Nothing is listening at the remote host:port"));
}

TEST(ConnectionSettings, HttpProxyHostAndPort) {
    struct Case {
        const char *text, *host;
        int port;
    } cases[] = {
        {"proxy.test:3128", "proxy.test", 3128}, {"proxy.test:0", "proxy.test", 80}, {"proxy.test:", "proxy.test", 80},
        {"proxy.test", "proxy.test", 80},        {"proxy.test:x", "proxy.test", 80}, {":8080", "", 8080},
    };
    for (const auto &c : cases) {
        // Fresh settings for each row keep the 3128 of the first row from leaking into the rows
        // that expect the fallback to 80 for a zero, empty, absent or non-numeric port.
        _clsTls s;
        s.setHttpProxyHostAndPort(c.text);
        XString host;
        s.get_HttpProxyHostname(host);
        EXPECT_STREQ(host.getUtf8(), c.host) << c.text;
        EXPECT_EQ(s.get_HttpProxyPort(), c.port) << c.text;
    }
}

TEST(ConnectionSettings, ProxyFromUrlAndChoices) {
    _clsTls s;
    // Set before the URL is parsed, because the URL names no port: 8080 must survive the call. The
    // host loses its scheme and trailing slash and comes back in lower case.
    s.put_HttpProxyPort(8080);
    s.setHttpProxyFromUrl("HTTPS://Proxy.Example.TEST/");
    XString host;
    s.get_HttpProxyHostname(host);
    EXPECT_STREQ(host.getUtf8(), "proxy.example.test");
    EXPECT_EQ(s.get_HttpProxyPort(), 8080);
    EXPECT_TRUE(s.hasHttpProxy());
    // The host name is still there, so a port of 0 is enough to count as having no proxy.
    s.put_HttpProxyPort(0);
    EXPECT_FALSE(s.hasHttpProxy());

    for (const char *m : {"NTLM", "digest", "Negotiate"}) {
        XString x;
        x.setFromUtf8(m);
        s.put_HttpProxyAuthMethod(x);
        EXPECT_TRUE(s.httpProxyAuthNeedsConnect()) << m;
    }
    XString basic;
    basic.setFromUtf8("basic");
    s.put_HttpProxyAuthMethod(basic);
    EXPECT_FALSE(s.httpProxyAuthNeedsConnect());

    for (int v : {0, 3, 6, -1}) {
        s.put_SocksVersion(v);
        EXPECT_EQ(s.get_SocksVersion(), 0) << v;
    }
    s.put_SocksVersion(5);
    EXPECT_EQ(s.get_SocksVersion(), 5);
}

TEST(ConnectionSettings, BrowserProxyFromTheEnvironment) {
    const char *saved = std::getenv("https_proxy");
    // Copied before setenv, which may invalidate the text behind the pointer. Afterwards the
    // pointer serves only to tell whether the variable existed.
    const std::string keep = saved ? saved : "";
    setenv("https_proxy", "http://user:pw@corp-proxy.test:3129/", 1);
    _clsTls s;
    s.m_useBrowserProxy = true;
    StringBuffer host;
    int port = 0;
    RecordingLog log;
    ASSERT_TRUE(s.getHttpProxyHostPort(true, host, &port, log));
    EXPECT_EQ(nettest::str(host), "corp-proxy.test");
    EXPECT_EQ(port, 3129);
    // Kept for later connections.
    XString h;
    s.get_HttpProxyHostname(h);
    EXPECT_STREQ(h.getUtf8(), "corp-proxy.test");
    // A variable that was set but empty goes back to empty, while one that didn't exist is
    // removed.
    if (saved)
        setenv("https_proxy", keep.c_str(), 1);
    else
        unsetenv("https_proxy");
}

TEST(ConnectionSettings, BufferSizesTimeoutsAndRsaMinimum) {
    _clsTls s;
    EXPECT_EQ(s.m_soSndBuf, 262144);
    EXPECT_FALSE(s.m_soSndBufDefault);
    // Zero selects the default size through the flag, and the 1000 set next clears the flag again
    // and is stored as given.
    s.put_SoSndBuf(0);
    EXPECT_TRUE(s.m_soSndBufDefault);
    s.put_SoSndBuf(1000);
    EXPECT_FALSE(s.m_soSndBufDefault);
    EXPECT_EQ(s.m_soSndBuf, 1000);
    // Whole seconds are rounded down: 30500 ms gives 30.
    s.m_connectTimeoutMs = 30500;
    EXPECT_EQ(s.getConnectTimeoutSecs(), 30);

    RecordingLog log;
    // The minimum is inclusive: 1023 bits are refused with an error and the size, 1024 bits pass.
    EXPECT_FALSE(s.checkRsaKeySize(1023, log));
    EXPECT_TRUE(log.has("E:RSA key size is too small."));
    EXPECT_TRUE(log.has("D:tooSmallKeySize=1023"));
    EXPECT_TRUE(s.checkRsaKeySize(1024, log));
}

TEST(ConnectionSettings, CopyTlsSettingsSharesTheChain) {
    SharedCertChain *chain = SharedCertChain::createWithChain(nullptr);
    ASSERT_NE(chain, nullptr);
    _clsTls a, b;
    a.setClientCertChain(chain);
    a.m_tlsProtocol = 33;
    a.m_sniHostname.setFromUtf8("sni.test");
    a.m_requireSslCertVerify = true;
    b.copyTlsSettings(a);
    EXPECT_EQ(b.m_tlsProtocol, 33);
    EXPECT_TRUE(b.m_requireSslCertVerify);
    EXPECT_TRUE(b.m_sniHostname.isEmpty()); // not copied
    // One reference each for the test, a and b. Copying the settings shares the chain object and
    // adds a reference.
    EXPECT_EQ(chain->getRefCount(), 3);
    // Copying onto itself must leave the count at 3, neither losing nor gaining a reference.
    a.copyTlsSettings(a);
    EXPECT_EQ(chain->getRefCount(), 3);
    b.setClientCertChain(nullptr);
    a.setClientCertChain(nullptr);
    EXPECT_EQ(chain->getRefCount(), 1);
    // Gives up the reference that came with createWithChain, so chain must not be used after this.
    chain->decRefCount();
}
