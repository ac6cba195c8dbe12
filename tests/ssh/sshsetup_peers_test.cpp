// Connection set-up against real servers on loopback: one OpenSSH sshd (tests/peers/sshd_peer.sh,
// every legacy algorithm enabled) serves a matrix of forced algorithms; each row sets up, asks for
// "ssh-userauth", reads SERVICE_ACCEPT (after the server's EXT_INFO) and disconnects. The server's
// own debug log must name what the row forced, and sshd 9.2 resets its sequence numbers only when
// strict key exchange was agreed, so a row passing proves both sides agreed on it.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"
#include "ssh/sshloginpeers.h"
#include "ssh/sshtest.h"

#include <unistd.h>

#include <fstream>
#include <string>

using namespace sarvik;

namespace {

// What the row forces; empty fields keep the built-in lists.
struct Row {
    // Each string is set as the whole preference list of its kind, so a single name leaves the
    // server no alternative. Rows with chacha20-poly1305 can leave mac empty because the cipher
    // brings its own tag.
    std::string kex, hostKey, cipher, mac;
};

// One client connection with its log.
struct Client {
    // Only fills in fields; nothing connects until connectAndSetUp(). Tests use that gap to set
    // the expected fingerprint, the session log, the old group-exchange request or a proxy, all of
    // which have to be in place before the round starts.
    explicit Client(int port, const Row &row) {
        (void)t.m_hostname.setString("127.0.0.1");
        t.m_port = port;
        t.setIdleTimeout(20000);
        (void)t.m_offer.kexPrefList.setString(row.kex.c_str());
        (void)t.m_offer.hostKeyPrefList.setString(row.hostKey.c_str());
        (void)t.m_offer.cipherPrefList.setString(row.cipher.c_str());
        (void)t.m_offer.macPrefList.setString(row.mac.c_str());
    }
    // Set-up, service request and disconnect.
    bool fullRound() {
        // The chain stops at the first stage that fails, and true needs all three. False does not
        // tell which stage it was, so tests that expect a refusal also look for its log line or
        // reason.
        return t.connectAndSetUp(settings, sp, log) && t.requestUserAuthService(sp, log) && t.sendDisconnect(sp, log);
    }
    _clsTls settings;
    SshTransportImpl t;
    SocketParams sp{nullptr};
    _svLogger log;
};

} // namespace

// One sshd serves all tests of this suite, and its folder, port and process are shared static
// state. Its output therefore keeps growing from test to test, and a check on one connection has
// to cut the log at a length noted beforehand.
class SshdSetup : public sshlogin::ServerSuite<SshdSetup> {
protected:
    static void SetUpTestSuite() {
        // A missing sshd is passed over quietly at this point; SetUp() then turns it into a skip
        // for each test.
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        // The folder comes first because the server is started with it, and keygenFingerprint()
        // later reads the host keys' .pub files from the same place.
        dir_ = sshlogin::freshFolder("sshd-setup");
        peer_ = sshlogin::startServer("sshd_peer.sh", dir_, port_);
    }
    void SetUp() override {
        // The skip has to precede the null check: an absent program is a skip, while one that is
        // present but did not start is a failure. Stopping here also keeps serverLog() from
        // dereferencing a null peer_.
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
    }
    static std::string serverLog() { return peer_->output(); }
    // ssh-keygen's fingerprint line of one host key ("256 SHA256:... comment (ED25519)").
    static std::string keygenFingerprint(const std::string &key, bool md5) {
        // Without -E, ssh-keygen prints the SHA256 form. For "hostkey_rsa" and md5 the command is
        // "ssh-keygen -l -E md5 -f", followed by the path of hostkey_rsa.pub in the server's
        // folder.
        return testsupport::runCommand("ssh-keygen -l " + std::string(md5 ? "-E md5 " : "") + "-f " + dir_ + "/" + key +
                                       ".pub");
    }
};

TEST_F(SshdSetup, MatrixOfForcedAlgorithms) {
    // Every row has to name a key exchange and a host key, since the checks below search for both
    // unconditionally. Cipher and MAC may stay empty; their checks are then left out.
    const Row rows[] = {
        // Key exchanges (with the default host key, cipher and MAC).
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "", ""},
        {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "", ""},
        {"ecdh-sha2-nistp384", "ecdsa-sha2-nistp384", "", ""},
        {"ecdh-sha2-nistp521", "ecdsa-sha2-nistp521", "", ""},
        {"diffie-hellman-group1-sha1", "ssh-ed25519", "aes128-ctr", "hmac-sha1"},
        // A 64-byte chacha20-poly1305 key from four SHA-1 blocks.
        {"diffie-hellman-group14-sha1", "ssh-ed25519", "chacha20-poly1305@openssh.com", ""},
        {"diffie-hellman-group14-sha256", "rsa-sha2-256", "", ""},
        {"diffie-hellman-group16-sha512", "rsa-sha2-512", "", ""},
        {"diffie-hellman-group18-sha512", "ssh-ed25519", "aes128-ctr", ""},
        {"diffie-hellman-group-exchange-sha1", "ssh-ed25519", "aes128-ctr", ""},
        {"diffie-hellman-group-exchange-sha256", "ssh-ed25519", "", ""},
        // Host keys.
        {"curve25519-sha256@libssh.org", "ssh-rsa", "", ""},
        {"curve25519-sha256@libssh.org", "ssh-dss", "", ""},
        // Ciphers.
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "chacha20-poly1305@openssh.com", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes192-ctr", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes256-ctr", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-cbc", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes192-cbc", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes256-cbc", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "3des-cbc", ""},
        // MACs.
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "hmac-sha1"},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "hmac-sha1-96"},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "hmac-md5"},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes256-cbc", "hmac-sha1-etm@openssh.com"},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kex + " " + row.hostKey + " " + row.cipher + " " + row.mac);
        // Taken before connecting, so that the substr() below starts at this row's own lines.
        // Without the cut, a name logged for an earlier row would satisfy the searches.
        const size_t logStart = serverLog().size();
        Client c(port_, row);
        // An ASSERT in the test body ends the whole matrix at the first row that cannot complete
        // its round; the EXPECTs after it let the remaining rows run.
        ASSERT_TRUE(c.fullRound()) << codectest::logText(c.log) << serverLog();
        EXPECT_TRUE(c.t.m_strictKex);
        EXPECT_TRUE(c.t.m_serverSigAlgsReceived);
        // sshd lists both rsa-sha2 kinds: the host-key choice stays when it is one of them.
        EXPECT_EQ(c.t.m_userAuthRsaSigKind, row.hostKey == "rsa-sha2-512" ? kSshRsaSha512 : kSshRsaSha256);
        // The client's own report is compared as well as the server's log. The quotes around the
        // value make it a match of the full name, not of a part.
        const std::string json = sshtest::lastJson(c.log);
        EXPECT_NE(json.find("\"keyExchangeAlg\":\"" + row.kex + "\""), std::string::npos) << json;
        // The server's lines about this connection only.
        const std::string server = serverLog().substr(logStart);
        EXPECT_NE(server.find("kex: algorithm: " + row.kex), std::string::npos);
        EXPECT_NE(server.find("kex: host key algorithm: " + row.hostKey), std::string::npos);
        // With an empty name the search would be for the bare prefix, which matches whatever
        // cipher was agreed and so proves nothing.
        if (!row.cipher.empty()) {
            EXPECT_NE(server.find("client->server cipher: " + row.cipher), std::string::npos);
        }
        if (!row.mac.empty()) {
            EXPECT_NE(server.find("MAC: " + row.mac + " "), std::string::npos);
        }
    }
}

TEST_F(SshdSetup, FingerprintsMatchSshKeygen) {
    struct Case {
        const char *hostKey, *file, *transcriptLine;
    };
    // Each algorithm is paired with the key file that ssh-keygen reads for comparison. The three
    // ECDSA curves share one transcript line, so the fingerprint is what shows that the right
    // curve's key was used.
    const Case cases[] = {
        {"ssh-ed25519", "hostkey_ed25519", "TRAN* ED25519 host key signature verified\r\n"},
        {"ecdsa-sha2-nistp256", "hostkey_ecdsa256", "TRAN* ECDSA host key signature verified\r\n"},
        {"ecdsa-sha2-nistp384", "hostkey_ecdsa384", "TRAN* ECDSA host key signature verified\r\n"},
        {"ecdsa-sha2-nistp521", "hostkey_ecdsa521", "TRAN* ECDSA host key signature verified\r\n"},
        {"rsa-sha2-256", "hostkey_rsa", "TRAN* RSA host key signature verified\r\n"},
        {"ssh-dss", "hostkey_dsa", "TRAN* DSS host key signature verified\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.hostKey);
        Client c(port_, {"curve25519-sha256@libssh.org", k.hostKey, "", ""});
        // Has to be on before the round, because the transcript is expected to begin with the TCP
        // connection itself.
        c.t.m_sessionLogEnabled = true;
        ASSERT_TRUE(c.fullRound()) << codectest::logText(c.log);
        const std::string transcript = c.t.m_sessionLog.getString();
        // rfind() with position 0 can match only at the start, so the result is 0 when the
        // transcript begins with this text and npos otherwise. Our identification has to be logged
        // before the server's, and a server other than OpenSSH 9.2 fails here.
        EXPECT_EQ(transcript.rfind("TRAN* Established TCP/IP connection with SSH server\r\n"
                                   "TRAN> SSH-2.0-PuTTY_Release_0.70\r\nTRAN< SSH-2.0-OpenSSH_9.2",
                                   0),
                  0u)
            << transcript;
        EXPECT_NE(transcript.find(k.transcriptLine), std::string::npos) << transcript;
        EXPECT_NE(transcript.find("TRAN* SSH Key Exchange Success.\r\n"), std::string::npos);
        // Refers into c.t, so it is valid only while this iteration's client exists. The sha256
        // text is compared with its "SHA256:" prefix included; the blanks put around it force a
        // match of the whole field.
        const SshHostKeyFingerprints &fp = c.t.m_hostKeyFingerprints;
        // "256 SHA256:xxxx root@host (ED25519)" and "256 MD5:aa:bb:.. root@host (ED25519)".
        EXPECT_NE(keygenFingerprint(k.file, false).find(" " + std::string(fp.sha256.getString()) + " "),
                  std::string::npos)
            << fp.sha256.getString();
        // Unlike sha256, md5Hex holds the bare hex pairs, so the "MD5:" that ssh-keygen prints is
        // added before comparing.
        EXPECT_NE(keygenFingerprint(k.file, true).find(" MD5:" + std::string(fp.md5Hex.getString()) + " "),
                  std::string::npos)
            << fp.md5Hex.getString();
        // The one-line form ends with the same hex pairs.
        EXPECT_TRUE(fp.md5Line.endsWith(fp.md5Hex.getString())) << fp.md5Line.getString();
    }
}

TEST_F(SshdSetup, ExpectedFingerprint) {
    const std::string sha = keygenFingerprint("hostkey_ed25519", false);
    const std::string md5 = keygenFingerprint("hostkey_ed25519", true);
    // Cuts from "SHA256:" up to the next blank. In "256 SHA256:AbC root@h" the prefix starts at 4
    // and the blank is at 14, which gives the 10 characters "SHA256:AbC".
    const std::string shaText =
        sha.substr(sha.find("SHA256:"), sha.find(' ', sha.find("SHA256:")) - sha.find("SHA256:"));
    const std::string md5Text = md5.substr(md5.find("MD5:"), md5.find(' ', md5.find("MD5:")) - md5.find("MD5:"));
    const Row row{"curve25519-sha256@libssh.org", "ssh-ed25519", "", ""};
    // Three spellings have to be accepted: SHA256 with its prefix, MD5 with its prefix, and the
    // bare hex pairs left when substr(4) drops "MD5:".
    for (const std::string &good : {shaText, md5Text, md5Text.substr(4)}) {
        SCOPED_TRACE(good);
        Client c(port_, row);
        (void)c.t.m_expectedHostKeyFingerprint.setString(good.c_str());
        EXPECT_TRUE(c.fullRound()) << codectest::logText(c.log);
    }
    // Another key's fingerprint: refused after the signature check, before our NEWKEYS, and no
    // second connection is tried.
    const std::string other = keygenFingerprint("hostkey_rsa", false);
    // Noted after the three accepted rounds, whose "Connection from" and NEWKEYS lines would
    // otherwise upset the count and the search below.
    const size_t logStart = serverLog().size();
    Client c(port_, row);
    (void)c.t.m_expectedHostKeyFingerprint.setString(other.substr(other.find("SHA256:"), 51).c_str());
    EXPECT_FALSE(c.fullRound());
    // The flag separates this refusal from other set-up failures, which would make fullRound()
    // false too.
    EXPECT_TRUE(c.t.m_hostKeyMismatch);
    EXPECT_NE(codectest::logText(c.log).find("The server's host key is not the expected one."), std::string::npos);
    EXPECT_EQ(codectest::logText(c.log).find("Sending newkeys"), std::string::npos);
    // sshd logs each connection; wait for the one it saw to end before counting.
    c.t.terminateConnection(c.sp, c.log);
    const std::string server = serverLog().substr(logStart);
    size_t connections = 0;
    // Each search resumes one character past the last hit, so an occurrence is counted once and
    // the loop ends at npos.
    for (size_t at = server.find("Connection from"); at != std::string::npos;
         at = server.find("Connection from", at + 1))
        ++connections;
    EXPECT_EQ(connections, 1u) << server;
    // The server's view of the same rule: our log shows no NEWKEYS being sent, and sshd must not
    // have received one either.
    EXPECT_EQ(server.find("SSH2_MSG_NEWKEYS received"), std::string::npos);
}

// An on-path attacker's plaintext IGNORE, slipped in by the recording relay before the server's
// KEXINIT or before its NEWKEYS: with strict key exchange agreed the set-up stops at once with its
// own line instead of failing later at the first MAC.
TEST_F(SshdSetup, StrictKexRefusesInjectedMessages) {
    // The length field 0x0c is 12: one byte for the padding length, one for the type, four for the
    // empty string's length and six of padding. With the four length bytes the packet is 16 bytes,
    // a multiple of the 8 needed before encryption starts.
    const std::string ignore = "0000000c060200000000000000000000"; // IGNORE, empty data, 6 padding bytes
    struct Case {
        const char *where;
        const char *afterPackets;
        const char *line;
    };
    // afterPackets is how many server packets pass first: none puts the message ahead of KEXINIT,
    // one puts it between KEXINIT and the key exchange reply, two between that reply and NEWKEYS.
    // The first position breaks a different rule and so has a line of its own.
    const Case cases[] = {
        {"before KEXINIT", "0", "Strict key exchange: the server's KEXINIT was not its first packet."},
        {"before the reply", "1", "Strict key exchange: the server sent a message outside the key exchange."},
        {"before NEWKEYS", "2", "Strict key exchange: the server sent a message outside the key exchange."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.where);
        // A fresh relay for each case, as the injection point is fixed on its command line. The
        // client below connects to the relay's port, and the relay is given sshd's.
        testsupport::Peer relay;
        const std::string record = dir_ + "/relay";
        ASSERT_TRUE(relay.start("/usr/bin/python3 " + testsupport::peerScript("relay.py") + " 127.0.0.1 " +
                                    std::to_string(port_) + " " + record + " " + ignore + " 1 " + k.afterPackets,
                                0))
            << relay.output();
        Client c(relay.readyPort(), {"curve25519-sha256@libssh.org", "ssh-ed25519", "", ""});
        EXPECT_FALSE(c.fullRound());
        const std::string text = codectest::logText(c.log);
        EXPECT_NE(text.find(k.line), std::string::npos) << text;
        EXPECT_EQ(text.find("MAC is invalid"), std::string::npos);
        EXPECT_EQ(text.find("SSH Key Exchange Success."), std::string::npos);
        // No second connection with the other group-exchange form.
        const std::string established = "Established TCP/IP connection with SSH server";
        // Equal first and last positions mean the text does not occur twice. That it occurs at all
        // follows from k.line, which takes a server message to trigger.
        EXPECT_EQ(text.find(established), text.rfind(established));
    }
}

TEST(SshDropbear, EverythingItOffers) {
    SKIP_WITHOUT_PEER("dropbear");
    // Declared before the peer, so the server has stopped when its folder goes.
    testsupport::TempDir tmp;
    const std::string &dir = tmp.path();
    // The port has to be known in advance because it is part of the server's command line; start()
    // is then given the same number to wait for.
    const int port = testsupport::freeTcpPort();
    testsupport::Peer peer;
    ASSERT_TRUE(peer.start(sshlogin::serverCommand("dropbear_peer.sh", dir, port, "-s"), port, 30000)) << peer.output();
    const Row rows[] = {
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "", ""},
        {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "", ""},
        {"ecdh-sha2-nistp384", "rsa-sha2-256", "", ""},
        {"ecdh-sha2-nistp521", "ssh-rsa", "", ""},
        {"diffie-hellman-group14-sha256", "ssh-ed25519", "", ""},
        {"diffie-hellman-group14-sha1", "ssh-ed25519", "", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "chacha20-poly1305@openssh.com", ""},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "hmac-sha1"},
        {"curve25519-sha256@libssh.org", "ssh-ed25519", "aes256-ctr", "hmac-sha2-256"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kex + " " + row.hostKey + " " + row.cipher + " " + row.mac);
        Client c(port, row);
        // The server's output is only printed on failure. What was agreed is checked through the
        // client's flags and its JSON log.
        ASSERT_TRUE(c.fullRound()) << codectest::logText(c.log) << peer.output();
        EXPECT_TRUE(c.t.m_strictKex);
        EXPECT_TRUE(c.t.m_serverSigAlgsReceived);
        EXPECT_NE(sshtest::lastJson(c.log).find("\"keyExchangeAlg\":\"" + row.kex + "\""), std::string::npos);
    }
    // A cipher it lacks.
    Client c(port, {"", "", "3des-cbc", ""});
    // The other lists keep their built-in values, so the forced cipher is the one thing that
    // cannot be agreed. The reason code and the log line both have to say so.
    EXPECT_FALSE(c.fullRound());
    EXPECT_EQ(c.t.m_kexFailReason, kSshReasonCipher);
    EXPECT_NE(codectest::logText(c.log).find("Unable to agree upon client-to-server encryption algorithm."),
              std::string::npos);
}

// sshd through microsocks (SOCKS5 with a login), dante (SOCKS4) and tinyproxy (CONNECT).
TEST_F(SshdSetup, ThroughProxies) {
    // One missing proxy skips the whole test, including the routes whose programs are installed.
    for (const char *program : {"microsocks", "danted", "tinyproxy"})
        SKIP_WITHOUT_PEER(program);
    // All three ports are picked before anything starts, since the configuration files and command
    // lines written below contain them.
    const int socks5 = testsupport::freeTcpPort(), socks4 = testsupport::freeTcpPort(),
              connect = testsupport::freeTcpPort();
    {
        testsupport::writeFile(dir_ + "/danted.conf", testsupport::danteConfig(socks4, dir_ + "/danted.log"));
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // tinyproxy starts and reads the file. ConnectPort restricts CONNECT to sshd's port.
        std::ofstream(dir_ + "/tinyproxy.conf")
            << "Port " << connect << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort " << port_ << "\n";
    }
    testsupport::Peer micro, dante, tiny;
    ASSERT_TRUE(
        micro.start("microsocks -i 127.0.0.1 -p " + std::to_string(socks5) + " -u ticket -P s3cretPass", socks5))
        << micro.output();
    ASSERT_TRUE(dante.start("danted -f " + dir_ + "/danted.conf -p " + dir_ + "/danted.pid", socks4)) << dante.output();
    ASSERT_TRUE(tiny.start("tinyproxy -d -c " + dir_ + "/tinyproxy.conf", connect)) << tiny.output();

    const Row row{"curve25519-sha256@libssh.org", "ssh-ed25519", "", ""};
    for (int route = 0; route < 3; ++route) {
        SCOPED_TRACE(route);
        const size_t logStart = serverLog().size();
        // The client names sshd as its destination on every route. The proxy is put in the
        // settings alone, and that has to happen before fullRound() connects.
        Client c(port_, row);
        if (route == 0) {
            c.settings.put_SocksVersion(5);
            c.settings.put_SocksHostname("127.0.0.1");
            c.settings.put_SocksPort(socks5);
            c.settings.put_SocksUsername("ticket");
            XString pw("s3cretPass");
            c.settings.put_SocksPassword(pw);
        } else if (route == 1) {
            c.settings.put_SocksVersion(4);
            c.settings.put_SocksHostname("127.0.0.1");
            c.settings.put_SocksPort(socks4);
        } else {
            c.settings.setHttpProxyHostAndPort(("127.0.0.1:" + std::to_string(connect)).c_str());
        }
        ASSERT_TRUE(c.fullRound()) << codectest::logText(c.log) << micro.output() << dante.output() << tiny.output();
        // Searching from logStart matters here: all routes force the same key exchange, so the
        // first route's line would otherwise satisfy the later ones.
        EXPECT_NE(serverLog().substr(logStart).find("kex: algorithm: curve25519-sha256@libssh.org"), std::string::npos);
    }
}

namespace {

// ssh_kexpeers.py serving with the given library and compression list.
bool startKexPeer(testsupport::Peer &peer, const std::string &lib, const std::string &compression) {
    // The compression text is inserted unquoted and may carry further words, as "none rekey" does.
    // "2>&1" puts the script's error output into output(), where the failing asserts print it.
    return peer.start("/usr/bin/python3 " + testsupport::peerScript("ssh_kexpeers.py") + " " + lib + " " + compression +
                          " 2>&1",
                      0, 30000, "ready");
}

} // namespace

TEST(SshPythonServers, Paramiko) {
    SKIP_WITHOUT_MODULE("paramiko");
    // The compression list is fixed when a server starts, so the zlib-only case needs a second
    // one.
    testsupport::Peer plain, zlibOnly;
    ASSERT_TRUE(startKexPeer(plain, "paramiko", "none")) << plain.output();
    ASSERT_TRUE(startKexPeer(zlibOnly, "paramiko", "zlib")) << zlibOnly.output();
    struct Case {
        Row row;
        bool oldGexRequest;
    };
    const Case cases[] = {
        {{"diffie-hellman-group1-sha1", "ssh-rsa", "aes128-ctr", "hmac-sha1"}, false},
        {{"diffie-hellman-group-exchange-sha1", "ssh-rsa", "aes128-ctr", "hmac-sha1"}, true},
        {{"diffie-hellman-group-exchange-sha256", "rsa-sha2-256", "aes128-ctr", "hmac-sha2-256"}, false},
        {{"diffie-hellman-group14-sha1", "ssh-rsa", "aes128-cbc", "hmac-md5"}, false},
        {{"diffie-hellman-group14-sha256", "ssh-dss", "aes256-ctr", "hmac-sha2-256"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row.kex + " " + c.row.hostKey + " " + c.row.mac);
        Client cl(plain.readyPort(), c.row);
        // Selects the older group-exchange request, which carries a single group size instead of a
        // minimum, a preferred and a maximum one. It has to be set before the round, because the
        // request is sent during set-up.
        cl.t.m_gexOldRequest = c.oldGexRequest;
        ASSERT_TRUE(cl.fullRound()) << codectest::logText(cl.log) << plain.output();
        EXPECT_FALSE(cl.t.m_strictKex); // paramiko 2.12 ignores the marker
        // paramiko 2.12 looks for "ext-info-c" only at the very end of the list, where the strict
        // marker stands, so it sends no EXT_INFO: the RSA kind stays the host-key list's.
        EXPECT_FALSE(cl.t.m_serverSigAlgsReceived);
        // Expected in the ssh-rsa and ssh-dss rows too, so the value does not simply follow the
        // host key algorithm the row forces.
        EXPECT_EQ(cl.t.m_userAuthRsaSigKind, kSshRsaSha256);
        EXPECT_NE(sshtest::lastJson(cl.log).find("\"keyExchangeAlg\":\"" + c.row.kex + "\""), std::string::npos);
    }
    // "zlib" without "none": the first attempt cannot agree on compression, the second connection
    // allows it and runs compressed from NEWKEYS on.
    Client cl(zlibOnly.readyPort(), {"curve25519-sha256@libssh.org", "ssh-rsa", "aes128-ctr", "hmac-sha1"});
    (void)cl.t.m_offer.kexPrefList.setString("diffie-hellman-group14-sha256");
    // The row's key exchange was replaced just above, so group14-sha256 is the one offered. The
    // round succeeds although the first connection fails, because the second attempt is made
    // within the same call.
    ASSERT_TRUE(cl.fullRound()) << codectest::logText(cl.log) << zlibOnly.output();
    // The test never sets this flag: finding it true shows that the transport itself switched
    // compression on for the retry. The log has to hold the first failure as well as the
    // compressed result.
    EXPECT_TRUE(cl.t.m_offer.allowCompression);
    EXPECT_NE(codectest::logText(cl.log).find("Unable to agree upon client-to-server compression algorithm."),
              std::string::npos);
    EXPECT_NE(sshtest::lastJson(cl.log).find("\"outgoingCompression\":\"zlib\""), std::string::npos);
}

TEST(SshPythonServers, AsyncsshLegacyCiphers) {
    SKIP_WITHOUT_MODULE("asyncssh");
    testsupport::Peer peer;
    ASSERT_TRUE(startKexPeer(peer, "asyncssh", "none")) << peer.output();
    // These ciphers are not in the sshd or Dropbear tables. Unlike the paramiko server above, this
    // one has to agree on strict key exchange and send its signature algorithms.
    for (const char *cipher : {"blowfish-cbc", "arcfour128", "arcfour256"}) {
        SCOPED_TRACE(cipher);
        Client cl(peer.readyPort(), {"curve25519-sha256@libssh.org", "ssh-ed25519", cipher, "hmac-sha2-256"});
        ASSERT_TRUE(cl.fullRound()) << codectest::logText(cl.log) << peer.output();
        EXPECT_TRUE(cl.t.m_strictKex);
        EXPECT_TRUE(cl.t.m_serverSigAlgsReceived);
        EXPECT_NE(sshtest::lastJson(cl.log).find(std::string("\"outgoingCryptAlg\":\"") + cipher + "\""),
                  std::string::npos);
    }
}

// paramiko starts a second key exchange right after the first: the read loop runs it inside the
// service request's read. The session id stays, and both directions work under the new keys.
TEST(SshPythonServers, ParamikoStartsRekey) {
    SKIP_WITHOUT_MODULE("paramiko");
    testsupport::Peer peer;
    ASSERT_TRUE(startKexPeer(peer, "paramiko", "none rekey")) << peer.output();
    const int port = peer.readyPort();
    const struct {
        const char *kex, *methodLine;
    } rekeys[] = {
        {"diffie-hellman-group14-sha256", "Using Oakley Group 14"},
        {"diffie-hellman-group-exchange-sha256", "Using GEX Group"},
    };
    for (const auto &r : rekeys) {
        const char *kex = r.kex;
        SCOPED_TRACE(kex);
        Client c(port, {kex, "ssh-rsa", "aes128-ctr", "hmac-sha2-256"});
        // Set-up is called by itself instead of through fullRound(), because the session id has to
        // be copied before the later reads can run the second exchange.
        ASSERT_TRUE(c.t.connectAndSetUp(c.settings, c.sp, c.log)) << codectest::logText(c.log);
        DataBuffer sessionId;
        // A copy of the bytes, not a reference: the comparison at the end would otherwise hold the
        // member against itself and could not fail.
        ASSERT_TRUE(sessionId.appendDb(c.t.m_sessionId));
        DataBuffer filler;
        // 2 is the message number of IGNORE, and its data follows. The temporary string lives to
        // the end of the full expression, so data() stays valid during the call.
        ASSERT_TRUE(filler.appendByte(2) && sshPackBytes(std::string(3000, 'f').data(), 3000, filler));
        ASSERT_TRUE(c.t.sendMessage("IGNORE", nullptr, filler, c.sp, c.log));
        ASSERT_TRUE(c.t.requestUserAuthService(c.sp, c.log)) << codectest::logText(c.log) << peer.output();
        // The server's marker after its rekey: the exchange ran inside one of these reads.
        SshReadParams rp;
        c.t.initReadParams(rp);
        ASSERT_TRUE(c.t.readExpectedMessage(rp, true, c.sp, c.log)) << codectest::logText(c.log) << peer.output();
        // 6 is SERVICE_ACCEPT, so the marker arrives as one more accept that no request of ours
        // asked for. It has to be read here, or the next request would take it for its own answer.
        EXPECT_EQ(rp.lastMsgType, 6);
        // A full request and answer after the marker: our packet has to be readable under the new
        // keys, and so does the server's reply.
        EXPECT_TRUE(c.t.requestUserAuthService(c.sp, c.log)) << codectest::logText(c.log) << peer.output();
        EXPECT_NE(codectest::logText(c.log).find("Received KEXINIT from server..."), std::string::npos);
        EXPECT_NE(codectest::logText(c.log).find(r.methodLine), std::string::npos) << codectest::logText(c.log);
        EXPECT_TRUE(c.t.m_sessionId.equals(sessionId));
        EXPECT_TRUE(c.t.sendDisconnect(c.sp, c.log));
    }
}

// Hostile identification phases from a raw server: each is refused with its line, at once.
TEST(SshHostileServers, IdentificationPhase) {
    struct Case {
        const char *name, *line;
    };
    const Case cases[] = {
        {"lines1025", "Too many lines before the server's identification."},
        {"long300", "The server's identification is longer than 255 bytes or holds a NUL."},
        {"nul", "The server's identification is longer than 255 bytes or holds a NUL."},
        {"ftp220", "You should instead use Sarvik Lorvane to connect to an FTP server."},
        {"ssh15", "The older SSH v1.* protocol is not supported."},
    };
    // Each name gets a leading blank, so the list can be appended straight after "ident". The
    // client sends nothing that picks a case, so the script's order of names and the loop's order
    // of connections have to agree.
    std::string names;
    for (const Case &c : cases)
        names += std::string(" ") + c.name;
    testsupport::Peer peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3 " + testsupport::peerScript("ssh_kexpeers.py") + " ident" + names, 0,
                           15000, "ready"))
        << peer.output();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty row keeps the built-in lists; they play no part, as the refusal comes before
        // any algorithm is negotiated.
        Client cl(peer.readyPort(), {});
        EXPECT_FALSE(cl.t.connectAndSetUp(cl.settings, cl.sp, cl.log));
        EXPECT_NE(codectest::logText(cl.log).find(c.line), std::string::npos) << codectest::logText(cl.log);
        // Set-up failed, so no disconnect message is sent for this client; the connection is ended
        // explicitly before the next case connects.
        cl.t.terminateConnection(cl.sp, cl.log);
    }
}
