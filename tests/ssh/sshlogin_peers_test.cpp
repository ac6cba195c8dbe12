// Logins against servers of other makers: dropbear with the current user's keys (its
// authorized_keys in a home that libnss-wrapper gives the account) and with a system account's
// password (through shadow, as root), and a paramiko server that runs its own key exchange in the
// middle of the login.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "ssh/sshloginpeers.h"
#include "ssh/sshtest.h"

#include <unistd.h>

#include <memory>
#include <string>

using namespace sarvik;
using namespace sshlogin;

namespace {

const char *const kDropbearUser = "sarvik_db";

} // namespace

// One dropbear for the suite, taking the current user's key logins.
class DropbearLogin : public ServerSuite<DropbearLogin> {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("dropbear").empty()) return;
        dir_ = freshFolder("dropbear-auth");
        if (dir_.empty() || !makeUserKeys()) return;
        const std::string env = ownHomeForDropbear(dir_ + "/account", userKeyDir() + "/authorized_keys");
        if (!env.empty()) peer_ = startServer("dropbear_peer.sh", dir_ + "/server", port_, "2>&1", env);
    }
    void SetUp() override { SKIP_WITHOUT_PEER("dropbear"); }
    static bool serverSaid(const std::string &line) { return peerSaid(*peer_, line); }
};

// A system account's password, checked by dropbear against shadow: the account is made, and
// dropbear switches to it, as root only. A server of its own, without the suite's home wrapper.
TEST_F(DropbearLogin, Passwords) {
    if (geteuid() != 0) GTEST_SKIP() << "the login needs a system account with a password, made as root";
    ASSERT_TRUE(makeAccount(kDropbearUser, kPassword));
    testsupport::TempDir dir;
    int port = 0;
    std::unique_ptr<testsupport::Peer> dropbear(startServer("dropbear_peer.sh", dir.file("server"), port, "2>&1"));
    ASSERT_NE(dropbear, nullptr);
    struct Case {
        const char *password;
        bool ok;
        int code;
    };
    for (const Case &c : {Case{kPassword, true, 0}, Case{"wrong", false, 5}}) {
        SCOPED_TRACE(c.password);
        AuthClient cl(port);
        int code = -1;
        EXPECT_EQ(cl.login(kDropbearUser, c.password, code), c.ok) << codectest::logText(cl.log) << dropbear->output();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(codectest::logText(cl.log).find(c.password), std::string::npos);
    }
    EXPECT_TRUE(peerSaid(*dropbear, "Password auth succeeded for 'sarvik_db'")) << dropbear->output();
    EXPECT_TRUE(peerSaid(*dropbear, "Bad password attempt for 'sarvik_db'")) << dropbear->output();
}

// RSA signs with rsa-sha2-256, which dropbear lists in its server-sig-algs; ECDSA and Ed25519 from
// both file kinds; a key the account does not list is refused.
TEST_F(DropbearLogin, PublicKeys) {
    SKIP_WITHOUT_NSS_WRAPPER();
    ASSERT_NE(peer_, nullptr) << "dropbear did not start";
    struct Case {
        const char *file;
        bool ok;
        int code;
        const char *serverLine;
    };
    const Case cases[] = {
        {"rsa2048", true, 0, "with ssh-rsa key"},
        {"rsa3072.ppk", true, 0, "with ssh-rsa key"},
        {"ecdsa256", true, 0, "with ecdsa-sha2-nistp256 key"},
        {"ecdsa521", true, 0, "with ecdsa-sha2-nistp521 key"},
        {"ed25519", true, 0, "with ssh-ed25519 key"},
        {"ed25519.ppk", true, 0, "with ssh-ed25519 key"},
        {"unlisted", false, 5, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        AuthClient cl(port_);
        int code = -1;
        EXPECT_EQ(cl.keyLogin(currentUser().c_str(), c.file, code), c.ok)
            << codectest::logText(cl.log) << peer_->output();
        EXPECT_EQ(code, c.code);
        if (c.serverLine) {
            EXPECT_TRUE(serverSaid(c.serverLine)) << peer_->output();
        }
        if (std::string(c.file).rfind("rsa", 0) == 0) {
            EXPECT_NE(codectest::logText(cl.log).find("Using rsa-sha2-256"), std::string::npos);
        }
    }
}

// The server runs a key exchange of its own between the "none" query and the password's answer,
// once per exchange family: the login completes under the new keys with the session id kept.
TEST(SshServerRekeyLogin, EachKeyExchangeFamily) {
    SKIP_WITHOUT_MODULE("paramiko");
    testsupport::Peer peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3 " + testsupport::peerScript("ssh_kexpeers.py") + " rekeyauth 2>&1", 0,
                           30000, "ready"))
        << peer.output();
    for (const char *kex : {"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "diffie-hellman-group14-sha256",
                            "diffie-hellman-group-exchange-sha256"}) {
        SCOPED_TRACE(kex);
        AuthClient cl(peer.readyPort());
        (void)cl.t.m_offer.kexPrefList.setString(kex);
        ASSERT_TRUE(cl.t.connectAndSetUp(cl.settings, cl.sp, cl.log)) << codectest::logText(cl.log);
        const std::string sessionId = codectest::hexOf(cl.t.m_sessionId);
        XString user, password;
        (void)user.setFromUtf8("rekey");
        (void)password.setFromUtf8("pw");
        int code = -1;
        bool change = false;
        EXPECT_TRUE(cl.t.sshAuthenticatePw(user, password, code, cl.sp, cl.log, change))
            << codectest::logText(cl.log) << peer.output();
        EXPECT_EQ(code, 0);
        EXPECT_EQ(codectest::hexOf(cl.t.m_sessionId), sessionId);
        EXPECT_NE(codectest::hexOf(cl.t.m_exchangeHash), sessionId);
        EXPECT_TRUE(peerSaid(peer, std::string("rekeyed with ") + kex + " session " + sessionId)) << peer.output();
    }
}
