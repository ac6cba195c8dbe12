// The transport against hostile servers (tests/peers/ssh_hostile.py): servers that flood the log
// with their texts, a server that goes silent in the key exchange or chatters in its place, and one
// that changes its host key in a key re-exchange.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"
#include "ssh/sshloginpeers.h"
#include "ssh/sshtest.h"

#include <string>

using namespace sarvik;

namespace {

bool startHostile(testsupport::Peer &peer, const std::string &args) {
    return peer.start("/usr/bin/python3 " + testsupport::peerScript("ssh_hostile.py") + " " + args + " 2>&1", 0, 30000,
                      "ready");
}

size_t timesIn(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct HostileClient {
    HostileClient(int port, const char *kex, const char *hostKey, uint32_t idleMs) {
        (void)t.m_hostname.setString("127.0.0.1");
        t.m_port = port;
        t.setIdleTimeout(idleMs);
        (void)t.m_offer.kexPrefList.setString(kex);
        (void)t.m_offer.hostKeyPrefList.setString(hostKey);
    }
    bool login() {
        XString user("flood"), password("pw");
        int code = 0;
        bool change = false;
        return t.connectAndSetUp(settings, sp, log) && t.sshAuthenticatePw(user, password, code, sp, log, change);
    }
    // Reads until the server's SERVICE_ACCEPT marker.
    bool readMarker() {
        SshReadParams rp;
        t.initReadParams(rp);
        return t.readExpectedMessage(rp, true, sp, log) && rp.lastMsgType == 6;
    }
    _clsTls settings;
    SshTransportImpl t;
    SocketParams sp{nullptr};
    _svLogger log;
};

// What a log may hold after one connection, whatever its server sent: far below the floods.
const size_t kLogBound = 128 * 1024;

} // namespace

// Banners during the login, and global requests, DEBUG and IGNORE messages after it, each in
// megabytes or by the ten thousand: the texts are cut and the messages past the first few are not
// logged, in the log and the transcript alike, while every one is still read and handled.
TEST(SshLogBounds, FloodsOfServerMessages) {
    SKIP_WITHOUT_MODULE("paramiko");
    struct Case {
        const char *kind;
        int bytes;
        const char *notLoggedLine;
    };
    const Case cases[] = {
        {"banner", 4000000, "Further USERAUTH_BANNER messages from the server are not logged."},
        {"global", 4000000, "Further GLOBAL_REQUEST messages from the server are not logged."},
        {"debug", 800000, "Further DEBUG messages from the server are not logged."},
        {"ignore", 800000, "Further IGNORE messages from the server are not logged."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        testsupport::Peer peer;
        ASSERT_TRUE(startHostile(peer, std::string("flood ") + k.kind + " " + std::to_string(k.bytes)))
            << peer.output();
        HostileClient c(peer.readyPort(), "curve25519-sha256@libssh.org", "rsa-sha2-256", 20000);
        c.log.setVerbose(true);
        c.t.m_sessionLogEnabled = true;
        ASSERT_TRUE(c.login()) << codectest::logText(c.log).substr(0, 20000) << peer.output();
        DataBuffer request;
        ASSERT_TRUE(request.appendByte(80) && sshPackCString("flood@test", request) && request.appendByte(0));
        ASSERT_TRUE(c.t.sendMessage("GLOBAL_REQUEST", nullptr, request, c.sp, c.log));
        ASSERT_TRUE(c.readMarker()) << codectest::logText(c.log).substr(0, 20000) << peer.output();
        const std::string text = codectest::logText(c.log);
        EXPECT_LT(text.size(), kLogBound);
        EXPECT_LT(c.t.m_sessionLog.getSize(), kLogBound);
        EXPECT_EQ(timesIn(text, k.notLoggedLine), 1u) << text.substr(0, 20000);
        if (std::string(k.kind) == "banner") {
            EXPECT_TRUE(c.t.stringPropContains("authbanner", "last-banner")) << "the last banner is kept whole";
            EXPECT_NE(text.find("more bytes of the server's text not logged"), std::string::npos);
        }
        EXPECT_TRUE(c.t.sendDisconnect(c.sp, c.log));
    }
}

// 900 text lines and two of 30,000 control bytes before the identification: a few lines are
// logged, each cut.
TEST(SshLogBounds, LinesBeforeTheIdentification) {
    testsupport::Peer peer;
    ASSERT_TRUE(startHostile(peer, "preamble")) << peer.output();
    HostileClient c(peer.readyPort(), "curve25519-sha256@libssh.org", "ssh-ed25519", 20000);
    c.log.setVerbose(true);
    EXPECT_FALSE(c.t.connectAndSetUp(c.settings, c.sp, c.log));
    const std::string text = codectest::logText(c.log);
    EXPECT_NE(text.find("serverVersion: SSH-2.0-Preamble_1.0"), std::string::npos) << text.substr(0, 20000);
    EXPECT_LT(text.size(), kLogBound);
    EXPECT_EQ(timesIn(text, "Further lines before the identification are not logged."), 1u);
}

// A server that stops answering in the key exchange costs one idle time-out and one connection;
// only a silence after a group-exchange request, which the other request form may cure, is tried
// again on a new connection.
TEST(SshSilentServer, KeyExchangeTimeOuts) {
    struct Case {
        const char *stage, *kex;
        size_t connections;
    };
    const Case cases[] = {
        {"init", "curve25519-sha256@libssh.org", 1},
        {"gexreply", "diffie-hellman-group-exchange-sha256", 1},
        {"gexgroup", "diffie-hellman-group-exchange-sha256", 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.stage);
        testsupport::Peer peer;
        ASSERT_TRUE(startHostile(peer, std::string("silent ") + k.stage)) << peer.output();
        // A short idle time-out, long enough for the steps the peer does answer on a busy machine.
        HostileClient c(peer.readyPort(), k.kex, "ssh-ed25519", 2000);
        EXPECT_FALSE(c.t.connectAndSetUp(c.settings, c.sp, c.log));
        EXPECT_TRUE(c.sp.m_timedOut) << codectest::logText(c.log);
        c.t.terminateConnection(c.sp, c.log);
        EXPECT_EQ(timesIn(peer.output(), "connection "), k.connections) << peer.output();
    }
}

// A server that sends IGNORE messages in place of its key exchange, one after another within the
// idle time-out, is given up on after a bounded number of them, not read for as long as it likes.
TEST(SshChattyServer, KeyExchangeMessagesAreBounded) {
    for (const char *stage : {"kexinit", "reply"}) {
        SCOPED_TRACE(stage);
        testsupport::Peer peer;
        ASSERT_TRUE(startHostile(peer, std::string("chatter ") + stage)) << peer.output();
        HostileClient c(peer.readyPort(), "curve25519-sha256@libssh.org", "ssh-ed25519", 20000);
        EXPECT_FALSE(c.t.connectAndSetUp(c.settings, c.sp, c.log));
        const std::string text = codectest::logText(c.log);
        EXPECT_NE(text.find("The server sent too many messages in place of its key exchange."), std::string::npos)
            << text;
        EXPECT_FALSE(c.sp.m_timedOut);
        c.t.terminateConnection(c.sp, c.log);
        EXPECT_EQ(text.find("Failed to establish initial TCP/IP connection"), std::string::npos)
            << "no second connection: " << text;
    }
}

// After the first exchange the server signs a re-exchange with another key: the client refuses
// it before its NEWKEYS and closes the connection, whether a key was pinned or not.
TEST(SshRekeyHostKey, AnotherKeyIsRefused) {
    SKIP_WITHOUT_MODULE("paramiko");
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "not pinned");
        testsupport::Peer peer;
        ASSERT_TRUE(startHostile(peer, "swapkey")) << peer.output();
        const std::string out = peer.output();
        const size_t at = out.find("first MD5 ");
        ASSERT_NE(at, std::string::npos) << out;
        HostileClient c(peer.readyPort(), "curve25519-sha256@libssh.org", "rsa-sha2-256", 20000);
        if (pinned) (void)c.t.m_expectedHostKeyFingerprint.setString(out.substr(at + 10, 47).c_str());
        ASSERT_TRUE(c.t.connectAndSetUp(c.settings, c.sp, c.log)) << codectest::logText(c.log);
        const bool through = c.t.requestUserAuthService(c.sp, c.log) && c.readMarker();
        EXPECT_FALSE(through);
        const std::string text = codectest::logText(c.log);
        EXPECT_NE(text.find("Received KEXINIT from server..."), std::string::npos) << text;
        EXPECT_EQ(text.find("[SSH] Sending newkeys to server..."), std::string::npos) << text;
        EXPECT_FALSE(c.t.isConnected(c.log));
        EXPECT_TRUE(sshlogin::peerSaid(peer, "rekey refused")) << peer.output();
        EXPECT_NE(text.find("The server's host key changed in a key re-exchange."), std::string::npos) << text;
    }
}
