// User authentication against OpenSSH sshd on loopback: one server per test binary, with PAM, for
// system accounts the fixture creates. Match blocks give each account its own methods, so one
// server serves passwords, keyboard-interactive, the follow-up and public keys.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshloginpeers.h"
#include "ssh/sshtest.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace sarvik;
using namespace sshlogin;

namespace {

// Accounts: a plain password user, one whose password is in code page 1252 bytes, one that may
// only use keyboard-interactive, and one that needs a password and then keyboard-interactive.
const char *const kUserPw = "sarvik_pw";
const char *const kUserAnsi = "sarvik_ansi";
const char *const kUserKbd = "sarvik_kbd";
const char *const kUserTwoStep = "sarvik_2step";
const char *const kUserDsa = "sarvik_dsa";
const char *const kUserPkPw = "sarvik_pkpw";
const char *const kUserThree = "sarvik_three";
const char *const kUserExpired = "sarvik_expired";
const char *const kUserSha1 = "sarvik_sha1";

} // namespace

class SshdAuth : public ServerSuite<SshdAuth> {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty() || geteuid() != 0) return;
        dir_ = freshFolder("sshd-auth");
        if (!makeAccount(kUserPw, kPassword) || !makeAccount(kUserAnsi, "p\xe9ss-1252") ||
            !makeAccount(kUserKbd, kPassword) || !makeAccount(kUserTwoStep, kPassword) ||
            !makeAccount(kUserDsa, kPassword) || !makeAccount(kUserPkPw, kPassword) ||
            !makeAccount(kUserThree, kPassword) || !makeAccount(kUserSha1, kPassword) || !makeUserKeys())
            return;
        const std::string extra = dir_ + "/extra.conf";
        {
            std::ofstream f(extra);
            f << "Match User " << kUserKbd << "\n    PasswordAuthentication no\n"
              << "Match User " << kUserTwoStep << "\n    AuthenticationMethods password,keyboard-interactive\n"
              << "Match User " << kUserExpired << "\n    PasswordAuthentication no\n"
              << "Match User " << kUserSha1 << "\n    PubkeyAcceptedAlgorithms +ssh-rsa\n"
              << "Match User " << kUserDsa << "\n    PubkeyAcceptedAlgorithms +ssh-dss\n"
              << "Match User " << kUserPkPw << "\n    AuthenticationMethods publickey,password\n"
              << "Match User " << kUserThree << "\n    AuthenticationMethods publickey,password,keyboard-interactive\n";
        }
        peer_ = startServer("sshd_peer.sh", dir_, port_,
                            "-o UsePAM=yes -o PasswordAuthentication=yes -o KbdInteractiveAuthentication=yes"
                            " -o StrictModes=no -o AuthorizedKeysFile=" +
                                userKeyDir() + "/authorized_keys",
                            "SSHD_PEER_EXTRA=" + extra);
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        if (geteuid() != 0) GTEST_SKIP() << "the login tests create system accounts and need root";
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
    }

    static bool serverSaid(const std::string &line) { return peerSaid(*peer_, line); }
};

TEST_F(SshdAuth, Passwords) {
    struct Case {
        const char *user, *password;
        bool ok;
        int code;
        const char *method; // sshd's log line of the accepting method
    };
    const Case cases[] = {
        {kUserPw, kPassword, true, 0, "Accepted password for sarvik_pw"},
        {kUserPw, "wrong", false, 5, nullptr},
        // The server holds the 1252 bytes: UTF-8 fails, the one ANSI retry logs in.
        {kUserAnsi, "p\xc3\xa9ss-1252", true, 0, "Accepted password for sarvik_ansi"},
        // Only keyboard-interactive is offered: PAM's prompt gets the password.
        {kUserKbd, kPassword, true, 0, "Accepted keyboard-interactive/pam for sarvik_kbd"},
        {kUserKbd, "wrong", false, 5, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        AuthClient cl(port_);
        int code = -1;
        EXPECT_EQ(cl.login(c.user, c.password, code), c.ok) << codectest::logText(cl.log) << peer_->output();
        EXPECT_EQ(code, c.code);
        if (c.method) {
            EXPECT_TRUE(serverSaid(c.method)) << peer_->output();
        }
        // The password never reaches the log.
        EXPECT_EQ(codectest::logText(cl.log).find(c.password), std::string::npos);
    }
    EXPECT_TRUE(serverSaid("Failed password for sarvik_ansi"));
}

// An expired password through PAM's prompts: the |old|new| form answers the current password and
// the new one (twice), and the server changes it. (Each test process resets the account first.)
TEST_F(SshdAuth, ExpiredPasswordChangedThroughPrompts) {
    // The password this test changes is the machine's: one test binary at a time expires it and logs in.
    const MachineLock lock("sarvik-ssh-expired.lock");
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(makeAccount(kUserExpired, kPassword, true));
    AuthClient cl(port_);
    int code = -1;
    const std::string change = std::string("|") + kPassword + "|Qz7-fresh-Lm4|";
    EXPECT_TRUE(cl.login(kUserExpired, change.c_str(), code)) << codectest::logText(cl.log) << peer_->output();
    EXPECT_EQ(code, 0);
    EXPECT_NE(codectest::logText(cl.log).find("Sending NEW password..."), std::string::npos);
    EXPECT_EQ(codectest::logText(cl.log).find("Qz7-fresh"), std::string::npos);
    EXPECT_TRUE(serverSaid("Accepted keyboard-interactive/pam for sarvik_expired"));
}

// A password then keyboard-interactive: the follow-up answers PAM's prompt with the password.
TEST_F(SshdAuth, KeyboardInteractiveFollowup) {
    AuthClient plain(port_);
    int code = -1;
    EXPECT_FALSE(plain.login(kUserTwoStep, kPassword, code));
    EXPECT_EQ(code, 5);
    EXPECT_NE(sshtest::lastJson(plain.log).find("server requires different or additional authentication"),
              std::string::npos)
        << sshtest::lastJson(plain.log);

    AuthClient cl(port_);
    (void)cl.log.uncommonOptions().setString("KeyboardInteractiveFollowup");
    EXPECT_TRUE(cl.login(kUserTwoStep, kPassword, code)) << codectest::logText(cl.log) << peer_->output();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(serverSaid("Accepted keyboard-interactive/pam for sarvik_2step"));
}

// Keys of every type from ssh-keygen and PuTTY files. sshd 9.2 refuses ssh-rsa signatures, so the RSA
// rows pass only with the rsa-sha2 kind that server-sig-algs chose.
TEST_F(SshdAuth, PublicKeys) {
    struct Case {
        std::string file;
        const char *user, *sshdAlg;
    };
    std::vector<Case> cases;
    for (const KeySpec &k : kKeys) {
        const bool dsa = std::string(k.file) == "dsa";
        cases.push_back({k.file, dsa ? kUserDsa : kUserPw, nullptr});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        AuthClient cl(port_);
        _svPublicKey key;
        ASSERT_TRUE(loadUserKey(c.file, key, cl.log)) << codectest::logText(cl.log);
        XString user;
        (void)user.setFromUtf8(c.user);
        int code = -1;
        ASSERT_TRUE(cl.t.connectAndSetUp(cl.settings, cl.sp, cl.log)) << codectest::logText(cl.log);
        EXPECT_TRUE(cl.t.sshAuthenticatePk(user, nullptr, key, code, cl.sp, cl.log))
            << codectest::logText(cl.log) << peer_->output();
        EXPECT_EQ(code, 0);
        if (key.isRsa()) {
            EXPECT_NE(codectest::logText(cl.log).find("Using rsa-sha2-"), std::string::npos);
        }
    }
}

// Keys the server does not list, and accounts that need more than a key.
TEST_F(SshdAuth, KeyRefusalsAndSecondSteps) {
    struct Case {
        const char *keyFile, *user, *password;
        bool ok;
        int code;
        const char *reason; // in the last-JSON record
    };
    const Case cases[] = {
        {"unlisted", kUserPw, nullptr, false, 5, "Key or username is incorrect"},
        {"ed25519", kUserPkPw, kPassword, true, 0, "Key and password are both correct"},
        {"ed25519", kUserPkPw, nullptr, false, 5, "Key or username is incorrect"},
        {"ed25519", kUserPkPw, "wrong", false, 5, "Password is incorrect"},
        // Key and password accepted, keyboard-interactive still wanted: not a login.
        {"ed25519", kUserThree, kPassword, false, 3, "keyboard-interactive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.keyFile) + " " + c.user);
        AuthClient cl(port_);
        _svPublicKey key;
        ASSERT_TRUE(loadUserKey(c.keyFile, key, cl.log)) << codectest::logText(cl.log);
        XString user;
        (void)user.setFromUtf8(c.user);
        int code = -1;
        ASSERT_TRUE(cl.t.connectAndSetUp(cl.settings, cl.sp, cl.log)) << codectest::logText(cl.log);
        EXPECT_EQ(cl.t.sshAuthenticatePk(user, c.password, key, code, cl.sp, cl.log), c.ok)
            << codectest::logText(cl.log) << peer_->output();
        EXPECT_EQ(code, c.code);
        EXPECT_NE(sshtest::lastJson(cl.log).find(c.reason), std::string::npos) << sshtest::lastJson(cl.log);
        if (c.password) {
            EXPECT_EQ(codectest::logText(cl.log).find(c.password), std::string::npos);
        }
    }
}

// The signed request of an Ed25519 key is bounded: a user name that would make it longer is refused
// before the key is offered.
TEST_F(SshdAuth, Ed25519SignedRequestIsBounded) {
    AuthClient cl(port_);
    _svPublicKey key;
    ASSERT_TRUE(loadUserKey("ed25519", key, cl.log)) << codectest::logText(cl.log);
    XString user;
    (void)user.setFromUtf8(std::string(300, 'u').c_str());
    int code = -1;
    ASSERT_TRUE(cl.t.connectAndSetUp(cl.settings, cl.sp, cl.log)) << codectest::logText(cl.log);
    EXPECT_FALSE(cl.t.sshAuthenticatePk(user, nullptr, key, code, cl.sp, cl.log));
    const std::string text = codectest::logText(cl.log);
    EXPECT_NE(text.find("username too long."), std::string::npos) << text;
    EXPECT_EQ(text.find("Sent public-key request"), std::string::npos) << text;
}

// A scripted paramiko server: the user name picks hand-built messages around the login.
TEST(SshScriptedAuth, ServerMessagesAroundTheLogin) {
    if (std::system("/usr/bin/python3 -c 'import paramiko' 2>/dev/null") != 0)
        SKIP_OR_FAIL() << "python3-paramiko is not installed";
    testsupport::Peer peer;
    ASSERT_TRUE(
        peer.start("/usr/bin/python3 " + testsupport::peerScript("ssh_kexpeers.py") + " auth 2>&1", 0, 30000, "ready"))
        << peer.output();
    struct Case {
        const char *user, *password;
        bool ok;
        int code;
        const char *logText; // in the client's log
    };
    const Case cases[] = {
        {"none", "", true, 0, "No authentication is necessary..."},
        {"banner", "pw", true, 0, "Welcome\\x0d\\x0a\\x1b[31mred"},
        {"emptybanner", "pw", true, 0, "[SSH] Received USERAUTH_BANNER"},
        {"global", "pw", true, 0, "keepalive@openssh.com"},
        {"extinfo", "pw", true, 0, "userAuthRsaSigKind"},
        {"changereq", "x", false, 7, "Password change request."},
        {"disconnect", "x", false, 1, "Go away now"},
        {"kbd0", "", true, 0, "keyboard-interactive authentication successful"},
        {"kbd101", "", false, 4, "keyboard-interactive authentication failed (B)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        AuthClient cl(peer.readyPort());
        cl.t.m_offer.hostKeyPrefList.clear();
        int code = -1;
        EXPECT_EQ(cl.login(c.user, c.password, code), c.ok) << codectest::logText(cl.log) << peer.output();
        EXPECT_EQ(code, c.code);
        EXPECT_NE(codectest::logText(cl.log).find(c.logText), std::string::npos) << codectest::logText(cl.log);
        if (std::string(c.user) == "global") {
            // Answered once, for the request that wanted a reply.
            const std::string out = peer.output();
            const size_t first = out.find("REQUEST_FAILURE received");
            EXPECT_NE(first, std::string::npos) << out;
            EXPECT_EQ(out.find("REQUEST_FAILURE received", first + 1), std::string::npos) << out;
        }
        if (std::string(c.user) == "extinfo") {
            EXPECT_EQ(cl.t.m_userAuthRsaSigKind, 3);
        }
        if (std::string(c.user) == "disconnect") {
            EXPECT_TRUE(cl.t.stringPropContains("disconnectreason", "Go away"));
        }
    }
}

// The RSA signature kind: ForceUserAuthRsaSha1 signs with SHA-1, which only an account that
// re-enables ssh-rsa takes; the default account refuses it.
TEST_F(SshdAuth, RsaSha1WhenForced) {
    for (const char *user : {kUserSha1, kUserPw}) {
        SCOPED_TRACE(user);
        AuthClient cl(port_);
        (void)cl.log.uncommonOptions().setString("ForceUserAuthRsaSha1");
        _svPublicKey key;
        ASSERT_TRUE(loadUserKey("rsa2048", key, cl.log)) << codectest::logText(cl.log);
        XString u;
        (void)u.setFromUtf8(user);
        int code = -1;
        ASSERT_TRUE(cl.t.connectAndSetUp(cl.settings, cl.sp, cl.log)) << codectest::logText(cl.log);
        const bool sha1Account = user == kUserSha1;
        EXPECT_EQ(cl.t.sshAuthenticatePk(u, nullptr, key, code, cl.sp, cl.log), sha1Account)
            << codectest::logText(cl.log);
        EXPECT_EQ(code, sha1Account ? 0 : 5);
        EXPECT_EQ(codectest::logText(cl.log).find("Using rsa-sha2-"), std::string::npos);
    }
    EXPECT_TRUE(serverSaid("Accepted publickey for sarvik_sha1"));
}

// Options set through the transport reach the real socket, and the local address is the one the
// server saw the connection come from.
TEST_F(SshdAuth, EndpointPassThroughs) {
    AuthClient cl(port_);
    ASSERT_TRUE(cl.t.connectAndSetUp(cl.settings, cl.sp, cl.log)) << codectest::logText(cl.log);
    cl.t.setSoRcvBuf(40960, cl.log);
    cl.t.setSoSndBuf(49152, cl.log);
    EXPECT_TRUE(cl.t.setKeepAlive(true, cl.log));
    cl.t.setTcpNoDelay(false, cl.log);
    const int fd = static_cast<int>(cl.t.endpoint().getOrCreateSocket()->getSocketHandle());
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
    };
    // Linux reports twice the size asked for (its bookkeeping share).
    EXPECT_EQ(option(SOL_SOCKET, SO_RCVBUF), 2 * 40960);
    EXPECT_EQ(option(SOL_SOCKET, SO_SNDBUF), 2 * 49152);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 0);

    StringBuffer ip;
    int localPort = 0;
    ASSERT_TRUE(cl.t.getLocalAddress(ip, &localPort, cl.log));
    EXPECT_STREQ(ip.getString(), "127.0.0.1");
    EXPECT_TRUE(serverSaid("Connection from 127.0.0.1 port " + std::to_string(localPort) + " on"));
    EXPECT_TRUE(cl.t.isConnected(cl.log));
    EXPECT_FALSE(cl.t.isInvalidSocket());

    cl.t.closeTunnelConnection(cl.log);
    EXPECT_FALSE(cl.t.isConnected(cl.log));
    EXPECT_TRUE(cl.t.isInvalidSocket());
    EXPECT_FALSE(cl.t.getLocalAddress(ip, &localPort, cl.log));
}

// An RSA user key against sshd with a reduced host-key set: RSA host keys offered only as
// rsa-sha2-512, and an Ed25519 host key alone (where the host-key list gives no RSA kind at all).
// Either way the user signature is an rsa-sha2 kind that server-sig-algs allows.
TEST_F(SshdAuth, RsaUserKeyWithReducedHostKeys) {
    struct Case {
        const char *hostKeys, *options, *hostKeyAlg, *userSigAlg;
    };
    const Case cases[] = {
        {"rsa", " -o HostKeyAlgorithms=rsa-sha2-512", "rsa-sha2-512", "rsa-sha2-512"},
        {"ed25519", "", "ssh-ed25519", "rsa-sha2-256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hostKeys);
        testsupport::TempDir tmp;
        const int port = testsupport::freeTcpPort();
        testsupport::Peer sshd;
        ASSERT_TRUE(sshd.start(
            serverCommand("sshd_peer.sh", tmp.path(), port,
                          "-o AuthorizedKeysFile=" + userKeyDir() + "/authorized_keys -o StrictModes=no" + c.options,
                          std::string("SSHD_PEER_HOSTKEYS=") + c.hostKeys),
            port, 30000))
            << sshd.output();
        AuthClient cl(port);
        int code = -1;
        EXPECT_TRUE(cl.keyLogin(kUserPw, "rsa2048", code)) << codectest::logText(cl.log) << sshd.output();
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(peerSaid(sshd, std::string("kex: host key algorithm: ") + c.hostKeyAlg)) << sshd.output();
        EXPECT_TRUE(peerSaid(sshd, std::string("publickey test pkalg ") + c.userSigAlg)) << sshd.output();
        EXPECT_TRUE(peerSaid(sshd, "Accepted publickey for sarvik_pw")) << sshd.output();
    }
}
