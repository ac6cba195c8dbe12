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
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshtest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace sarvik;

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
const char *const kPassword = "s3cret-P@ss";

// The user keys, generated once per machine: ssh-keygen files, and puttygen files (".ppk").
struct KeySpec {
    const char *file, *args;
};
const KeySpec kKeys[] = {
    {"rsa2048", "-t rsa -b 2048 -m PEM"},
    {"rsa3072.ppk", "-t rsa -b 3072"},
    {"rsa4096", "-t rsa -b 4096"},
    {"ecdsa256", "-t ecdsa -b 256"},
    {"ecdsa384.ppk", "-t ecdsa -b 384"},
    {"ecdsa521", "-t ecdsa -b 521"},
    {"ed25519", "-t ed25519"},
    {"ed25519.ppk", "-t ed25519"},
    {"dsa", "-t dsa"},
};
const char *const kUserKeyDir = "/tmp/sarvik-ssh-userkeys";

// Creates the account when missing and sets its password from the given bytes (crypt(3) hash), and
// marks the password expired when asked, under a lock: the test flavours run side by side.
bool makeAccount(const char *user, const std::string &passwordBytes, bool expired = false) {
    const std::string base = "/tmp/sarvik-account-" + std::to_string(getpid());
    {
        std::ofstream f(base + ".pw", std::ios::binary);
        f << passwordBytes;
    }
    const std::string hash = testsupport::runCommand("openssl passwd -6 -in " + base + ".pw");
    std::remove((base + ".pw").c_str());
    if (hash.size() < 10) return false;
    {
        std::ofstream f(base + ".sh");
        f << "exec 9>/tmp/sarvik-ssh-accounts.lock\nflock 9\n"
          << "id " << user << " >/dev/null 2>&1 || useradd -M -s /bin/sh " << user << " || exit 1\n"
          << "echo '" << user << ":" << hash.substr(0, hash.find('\n')) << "' | chpasswd -e\n"
          << (expired ? std::string("chage -d 0 ") + user + "\n" : std::string());
    }
    const bool ok = std::system(("sh " + base + ".sh").c_str()) == 0;
    std::remove((base + ".sh").c_str());
    return ok;
}

// An exclusive lock on a file, shared by every process of the machine, until the scope ends.
class MachineLock {
public:
    explicit MachineLock(const char *path) : m_fd(open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~MachineLock() {
        if (m_fd >= 0) close(m_fd);
    }
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

struct AuthClient {
    explicit AuthClient(int port) {
        (void)t.m_hostname.setString("127.0.0.1");
        t.m_port = port;
        t.setIdleTimeout(20000);
    }
    bool login(const char *user, const char *password, int &code) {
        XString u, p;
        (void)u.setFromUtf8(user);
        (void)p.setFromUtf8(password);
        bool change = false;
        return t.connectAndSetUp(settings, sp, log) && t.sshAuthenticatePw(u, p, code, sp, log, change);
    }
    _clsTls settings;
    SshTransportImpl t;
    SocketParams sp{nullptr};
    _svLogger log;
};

} // namespace

class SshdAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty() || geteuid() != 0) return;
        dir_ = "/tmp/sarvik-sshd-auth-" + std::to_string(getpid());
        if (!makeAccount(kUserPw, kPassword) || !makeAccount(kUserAnsi, "p\xe9ss-1252") ||
            !makeAccount(kUserKbd, kPassword) || !makeAccount(kUserTwoStep, kPassword) ||
            !makeAccount(kUserDsa, kPassword) || !makeAccount(kUserPkPw, kPassword) ||
            !makeAccount(kUserThree, kPassword) || !makeAccount(kUserSha1, kPassword) || !makeUserKeys())
            return;
        (void)!std::system(("mkdir -p " + dir_).c_str());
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
        port_ = testsupport::freeTcpPort();
        peer_ = new testsupport::Peer;
        const std::string cmd = "env SSHD_PEER_EXTRA=" + extra + " sh " + testsupport::peerScript("sshd_peer.sh") +
                                " " + dir_ + " " + std::to_string(port_) +
                                " -o UsePAM=yes -o PasswordAuthentication=yes -o KbdInteractiveAuthentication=yes"
                                " -o StrictModes=no -o AuthorizedKeysFile=" +
                                kUserKeyDir + "/authorized_keys";
        if (!peer_->start(cmd, port_, 30000)) {
            delete peer_;
            peer_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        (void)!std::system(("rm -rf " + dir_).c_str());
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        if (geteuid() != 0) GTEST_SKIP() << "the login tests create system accounts and need root";
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
    }

    // Every key pair once per machine (under a lock: test binaries run side by side), the PuTTY
    // forms beside them, and one authorized_keys for all accounts.
    static bool makeUserKeys() {
        std::string script =
            std::string("set -e; mkdir -p ") + kUserKeyDir + "; cd " + kUserKeyDir + "; exec 9>.lock; flock 9; ";
        for (const KeySpec &k : kKeys) {
            const std::string f = k.file;
            if (f.find(".ppk") == std::string::npos)
                script += "[ -f " + f + " ] || ssh-keygen -q " + k.args + " -N '' -f " + f + "; ";
            else
                script += "[ -f " + f + " ] || { puttygen -q " + k.args + " -o " + f +
                          " --new-passphrase /dev/null && puttygen " + f + " -O public-openssh -o " + f + ".pub; }; ";
        }
        script += "[ -f unlisted ] || ssh-keygen -q -t ed25519 -N '' -f unlisted; ";
        // Replaced whole: another test binary's sshd may be reading it.
        script += "grep -hv \"$(cat unlisted.pub)\" *.pub > authorized_keys.$$; chmod 644 authorized_keys.$$; "
                  "mv -f authorized_keys.$$ authorized_keys\n";
        const std::string file = "/tmp/sarvik-userkeys-" + std::to_string(getpid()) + ".sh";
        {
            std::ofstream f(file);
            f << script;
        }
        const bool ok = std::system(("sh " + file).c_str()) == 0;
        std::remove(file.c_str());
        return ok;
    }

    // sshd logs a login after answering it: wait (bounded) for the line.
    static bool serverSaid(const std::string &line) {
        for (int i = 0; i < 400; ++i) {
            if (peer_->output().find(line) != std::string::npos) return true;
            usleep(25000);
        }
        return false;
    }

    static std::string dir_;
    static int port_;
    static testsupport::Peer *peer_;
};

std::string SshdAuth::dir_;
int SshdAuth::port_ = 0;
testsupport::Peer *SshdAuth::peer_ = nullptr;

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
    const MachineLock lock("/tmp/sarvik-ssh-expired.lock");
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

namespace {

bool loadUserKey(const std::string &file, _svPublicKey &key, LogBase &log) {
    XString text, password;
    std::ifstream f(file);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (body.empty() || !text.setFromUtf8(body.c_str())) return false;
    StringBuffer comment;
    return body.find("PuTTY-User-Key-File") != std::string::npos ? key.fromPuttyPrivateKey(text, password, comment, log)
                                                                 : key.loadPem2(true, password, text, log);
}

} // namespace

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
        ASSERT_TRUE(loadUserKey(std::string(kUserKeyDir) + "/" + c.file, key, cl.log)) << codectest::logText(cl.log);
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
        ASSERT_TRUE(loadUserKey(std::string(kUserKeyDir) + "/" + c.keyFile, key, cl.log)) << codectest::logText(cl.log);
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
        ASSERT_TRUE(loadUserKey(std::string(kUserKeyDir) + "/rsa2048", key, cl.log)) << codectest::logText(cl.log);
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
