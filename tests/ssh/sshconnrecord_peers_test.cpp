// What a transport connected to OpenSSH sshd on loopback tells about its connection: the host-key
// fingerprint property searched by callers, with ssh-keygen as the oracle of the fingerprint texts,
// and the record of where the connection leads on every route, direct and through proxies.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshloginpeers.h"

#include <unistd.h>

#include <cctype>
#include <string>

using namespace sarvik;

namespace {

// A transport connected to the port and set up with the host-key algorithm forced.
struct RecordClient {
    RecordClient(int port, const char *hostKeyAlg) {
        (void)t.m_hostname.setString("127.0.0.1");
        t.m_port = port;
        t.setIdleTimeout(20000);
        (void)t.m_offer.hostKeyPrefList.setString(hostKeyAlg);
    }
    _clsTls settings;
    SshTransportImpl t;
    SocketParams sp{nullptr};
    _svLogger log;
};

// The word of a "BITS HASH:DIGEST comment (TYPE)" line of ssh-keygen -l that begins with the prefix.
std::string keygenWord(const std::string &line, const std::string &prefix) {
    const size_t at = line.find(" " + prefix);
    return at == std::string::npos ? "" : line.substr(at + 1, line.find(' ', at + 1) - at - 1);
}

} // namespace

class SshdRecords : public sshlogin::ServerSuite<SshdRecords> {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        dir_ = sshlogin::freshFolder("sshd-records");
        peer_ = sshlogin::startServer("sshd_peer.sh", dir_, port_);
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
    }
    static std::string keygen(const std::string &key, const char *hashOption) {
        return testsupport::runCommand("ssh-keygen -l " + std::string(hashOption) + " -f " + dir_ + "/" + key + ".pub");
    }
};

// The "fingerprint" property is the one-line MD5 text ("ssh-ed25519 256 aa:bb:..."), searched
// case-sensitively; the SHA-256 form is another property's business.
TEST_F(SshdRecords, FingerprintPropertySearchesTheMd5Text) {
    struct Key {
        const char *hostKeyAlg, *file, *typeWord;
    };
    const Key keys[] = {
        {"ssh-ed25519", "hostkey_ed25519", "ssh-ed25519"},
        {"rsa-sha2-256", "hostkey_rsa", "ssh-rsa"},
        {"ecdsa-sha2-nistp384", "hostkey_ecdsa384", "ecdsa-sha2-nistp384"},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.hostKeyAlg);
        const std::string md5Line = keygen(k.file, "-E md5"), shaLine = keygen(k.file, "");
        const std::string hex = keygenWord(md5Line, "MD5:").substr(4);
        const std::string sha = keygenWord(shaLine, "SHA256:");
        const std::string bits = md5Line.substr(0, md5Line.find(' '));
        ASSERT_EQ(hex.size(), 47u) << md5Line;
        ASSERT_FALSE(sha.empty()) << shaLine;
        RecordClient c(port_, k.hostKeyAlg);
        ASSERT_TRUE(c.t.connectAndSetUp(c.settings, c.sp, c.log)) << codectest::logText(c.log);
        std::string upperHex = hex;
        for (char &ch : upperHex)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const struct {
            const char *name;
            std::string text;
            bool found;
        } cases[] = {
            {"fingerprint", std::string(k.typeWord) + " " + bits + " " + hex, true},
            {"fingerprint", hex, true},
            {" HostKeyFingerprint ", hex.substr(0, 5), true},
            {"fingerprint", hex.substr(hex.size() - 8), true},
            {"fingerprint", std::string(k.typeWord) + " " + bits + " ", true},
            {"fingerprint", sha, false},
            {"fingerprint", sha.substr(7, 12), false},
            {"fingerprint", "MD5:" + hex, false},
            {"fingerprint", upperHex, false},
            {"finger", hex, false},
        };
        for (const auto &row : cases) {
            SCOPED_TRACE(std::string(row.name) + " / " + row.text);
            EXPECT_EQ(c.t.stringPropContains(row.name, row.text.c_str()), row.found)
                << c.t.m_hostKeyFingerprints.md5Line.getString();
        }
        EXPECT_TRUE(c.t.sendDisconnect(c.sp, c.log));
    }
}

// The record of where the connection leads, made directly and through microsocks (SOCKS5 with a
// login), dante (SOCKS4) and tinyproxy (CONNECT): the same server and local end on every route, and
// the proxy only where there is one.
TEST_F(SshdRecords, ConnectionRecordOfEveryRoute) {
    for (const char *program : {"microsocks", "danted", "tinyproxy"})
        SKIP_WITHOUT_PEER(program);
    const int socks5 = testsupport::freeTcpPort(), socks4 = testsupport::freeTcpPort(),
              connect = testsupport::freeTcpPort();
    testsupport::writeFile(dir_ + "/danted.conf", testsupport::danteConfig(socks4, dir_ + "/danted.log"));
    testsupport::writeFile(dir_ + "/tinyproxy.conf",
                           "Port " + std::to_string(connect) +
                               "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort " + std::to_string(port_) +
                               "\n");
    testsupport::Peer micro, dante, tiny;
    ASSERT_TRUE(
        micro.start("microsocks -i 127.0.0.1 -p " + std::to_string(socks5) + " -u ticket -P s3cretPass", socks5))
        << micro.output();
    ASSERT_TRUE(dante.start("danted -f " + dir_ + "/danted.conf -p " + dir_ + "/danted.pid", socks4)) << dante.output();
    ASSERT_TRUE(tiny.start("tinyproxy -d -c " + dir_ + "/tinyproxy.conf", connect)) << tiny.output();

    enum Route { kDirect, kSocks5, kSocks4, kConnect };
    const struct {
        const char *name;
        Route route;
        const char *host;
        int proxyPort;
    } cases[] = {
        {"direct", kDirect, "127.0.0.1", 0},
        {"direct by name", kDirect, "localhost", 0},
        {"SOCKS5", kSocks5, "127.0.0.1", socks5},
        {"SOCKS4", kSocks4, "127.0.0.1", socks4},
        {"SOCKS4 by name, resolved here", kSocks4, "localhost", socks4},
        {"CONNECT", kConnect, "127.0.0.1", connect},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        RecordClient c(port_, "ssh-ed25519");
        (void)c.t.m_hostname.setString(k.host);
        if (k.route == kSocks5 || k.route == kSocks4) {
            c.settings.put_SocksVersion(k.route == kSocks5 ? 5 : 4);
            c.settings.put_SocksHostname("127.0.0.1");
            c.settings.put_SocksPort(k.proxyPort);
        }
        if (k.route == kSocks5) {
            c.settings.put_SocksUsername("ticket");
            XString pw("s3cretPass");
            c.settings.put_SocksPassword(pw);
        }
        if (k.route == kConnect) c.settings.setHttpProxyHostAndPort(("127.0.0.1:" + std::to_string(connect)).c_str());
        ASSERT_TRUE(c.t.connectAndSetUp(c.settings, c.sp, c.log)) << codectest::logText(c.log);
        const SshConnectionRecord &rec = c.t.m_connection;
        EXPECT_STREQ(rec.host.getString(), k.host);
        EXPECT_EQ(rec.port, port_);
        EXPECT_STREQ(rec.serverAddress.getString(), "127.0.0.1");
        StringBuffer local;
        int localPort = 0;
        ASSERT_TRUE(c.t.getLocalAddress(local, &localPort, c.log));
        EXPECT_STREQ(rec.localAddress.getString(), "127.0.0.1");
        EXPECT_EQ(rec.localPort, localPort);
        EXPECT_NE(rec.localPort, 0);
        EXPECT_STREQ(rec.proxyHost.getString(), k.proxyPort ? "127.0.0.1" : "");
        EXPECT_EQ(rec.proxyPort, k.proxyPort);
        EXPECT_TRUE(c.t.sendDisconnect(c.sp, c.log));
        // A new connection starts a new record; a failed one leaves none.
        c.t.m_port = testsupport::freeTcpPort();
        c.settings.put_SocksVersion(0);
        c.settings.setHttpProxyHostAndPort("");
        EXPECT_FALSE(c.t.connectAndSetUp(c.settings, c.sp, c.log));
        EXPECT_TRUE(c.t.m_connection.host.isEmpty());
        EXPECT_TRUE(c.t.m_connection.proxyHost.isEmpty());
    }
}
