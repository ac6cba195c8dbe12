// Shared by the SSH tests against real servers: the servers' start, system accounts with known
// passwords, user key files of every type from ssh-keygen and puttygen, and a client that connects
// and logs in. Key logins are the current user's: a server started by a normal user serves only
// that user, so the tests that need no password log in as whoever runs them, root included.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"

namespace sshlogin {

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
// The user keys' folder, the current user's own: empty when it cannot be made. sshd reads the
// authorized_keys in it as the account that logs in, so root's system accounts may pass through it
// (not list it); the private keys are the owner's alone.
inline const std::string &userKeyDir() {
    static const std::string dir = [] {
        const std::string made = testsupport::userTempFolder("sarvik-ssh-userkeys");
        return made.empty() || ::chmod(made.c_str(), 0711) != 0 ? std::string() : made;
    }();
    return dir;
}

// The name of the user the tests run as.
inline std::string currentUser() {
    const passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::string();
}

// A fresh folder of a suite's own, named after it; removed by ServerSuite.
inline std::string freshFolder(const std::string &name) {
    return testsupport::makeTempFolder("sarvik-" + name);
}

// The command of a server script of tests/peers taking "DIR PORT [options]" (sshd_peer.sh,
// dropbear_peer.sh), with the environment setting ("NAME=value") when given.
inline std::string serverCommand(const char *script, const std::string &dir, int port,
                                 const std::string &options = std::string(), const std::string &env = std::string()) {
    return (env.empty() ? "" : "env " + env + " ") + "sh " + testsupport::peerScript(script) + " " + dir + " " +
           std::to_string(port) + (options.empty() ? "" : " " + options);
}

// Starts the server script on a free port; null when it did not start.
inline testsupport::Peer *startServer(const char *script, const std::string &dir, int &port,
                                      const std::string &options = std::string(),
                                      const std::string &env = std::string()) {
    port = testsupport::freeTcpPort();
    auto *peer = new testsupport::Peer;
    if (peer->start(serverCommand(script, dir, port, options, env), port, 30000)) return peer;
    delete peer;
    return nullptr;
}

// The server a test suite shares (started by the suite's SetUpTestSuite), in a folder of its own:
// stopped and the folder removed after the suite. The suite names itself, so each has its own.
template <class Suite> class ServerSuite : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        if (!dir_.empty()) testsupport::removeTempFolder(dir_);
    }

    inline static std::string dir_;
    inline static int port_ = 0;
    inline static testsupport::Peer *peer_ = nullptr;
};

// A new Ed25519 key pair without a passphrase at keyFile, its public half the only line of the
// authorized keys file.
inline bool makeLoginKey(const std::string &keyFile, const std::string &authorizedKeys) {
    return std::system(("ssh-keygen -q -t ed25519 -N '' -f " + keyFile + " && cp " + keyFile + ".pub " + authorizedKeys)
                           .c_str()) == 0;
}

// sshd for a suite that logs in as the current user with a login key made in dir (client_ed25519,
// authorized_keys), forwarding allowed, then extraOptions; null when the key or the server did not
// come.
inline testsupport::Peer *startKeyLoginSshd(testsupport::TempDir &dir, int &port,
                                            const std::string &extraOptions = std::string()) {
    if (!makeLoginKey(dir.file("client_ed25519"), dir.file("authorized_keys"))) return nullptr;
    return startServer("sshd_peer.sh", dir.file("sshd"), port,
                       "-o StrictModes=no -o AuthorizedKeysFile=" + dir.file("authorized_keys") +
                           " -o PermitRootLogin=prohibit-password -o AllowTcpForwarding=yes" + extraOptions);
}

// The login key startKeyLoginSshd made in dir.
inline bool loadLoginKey(testsupport::TempDir &dir, sarvik::_svPublicKey &key, sarvik::LogBase &log) {
    std::ifstream f(dir.file("client_ed25519"));
    const std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    sarvik::XString text, password;
    return text.setFromUtf8(body.c_str()) && key.loadPem2(true, password, text, log);
}

// Runs a shell script (written to a file first: it may hold quotes of every kind).
inline bool runScript(const std::string &script) {
    testsupport::TempDir dir;
    const std::string file = dir.file("script.sh");
    {
        std::ofstream f(file);
        f << script;
    }
    return std::system(("sh " + file).c_str()) == 0;
}

// An exclusive lock that every test process of the machine shares, until the scope ends: the system
// accounts and their passwords are the machine's, whatever temporary folder a run writes in, so its
// file is /tmp/<name>. The file goes when the lock is released; a process that got the lock of a
// file removed meanwhile takes the new one's instead.
class MachineLock {
public:
    explicit MachineLock(const std::string &name) : m_path("/tmp/" + name) {
        for (int tries = 0; tries < 100 && m_fd < 0; ++tries) {
            const int fd = ::open(m_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
            struct stat held {};
            struct stat named {};
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (::stat(m_path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
                m_fd = fd;
            else
                ::close(fd);
        }
    }
    ~MachineLock() {
        if (m_fd < 0) return;
        ::unlink(m_path.c_str());
        ::close(m_fd);
    }
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;
    bool held() const { return m_fd >= 0; }

private:
    std::string m_path;
    int m_fd = -1;
};

// Creates the account when missing and sets its password from the given bytes (crypt(3) hash), and
// marks the password expired when asked, under a lock: the test flavours run side by side. Root only.
inline bool makeAccount(const char *user, const std::string &passwordBytes, bool expired = false) {
    testsupport::TempDir dir;
    const std::string pwFile = dir.file("password");
    {
        std::ofstream f(pwFile, std::ios::binary);
        f << passwordBytes;
    }
    const std::string hash = testsupport::runCommand("openssl passwd -6 -in " + pwFile);
    if (hash.size() < 10) return false;
    std::string script = std::string("id ") + user + " >/dev/null 2>&1 || useradd -M -s /bin/sh " + user +
                         " || exit 1\n" + "echo '" + user + ":" + hash.substr(0, hash.find('\n')) + "' | chpasswd -e\n";
    if (expired) script += std::string("chage -d 0 ") + user + "\n";
    const MachineLock lock("sarvik-ssh-accounts.lock");
    return lock.held() && runScript(script);
}

// Every key pair once per user (under a lock: test binaries run side by side), the PuTTY forms
// beside them, and one authorized_keys for all accounts, without the "unlisted" key.
inline bool makeUserKeys() {
    if (userKeyDir().empty()) return false;
    // puttygen keeps its random seed in ~/.putty when that folder exists: here, beside the keys.
    std::string script =
        "set -e; cd " + userKeyDir() + "; exec 9>.lock; flock 9; export PUTTYRANDOMSEED=$PWD/.randomseed; ";
    for (const KeySpec &k : kKeys) {
        const std::string f = k.file;
        if (f.find(".ppk") == std::string::npos)
            script += "[ -f " + f + " ] || ssh-keygen -q " + k.args + " -N '' -f " + f + "; ";
        else
            script += "[ -f " + f + " ] || { puttygen -q " + k.args + " -o " + f +
                      " --new-passphrase /dev/null && puttygen " + f + " -O public-openssh -o " + f + ".pub; }; ";
    }
    script += "[ -f unlisted ] || ssh-keygen -q -t ed25519 -N '' -f unlisted; ";
    // Replaced whole: another test binary's server may be reading it.
    script += "grep -hv \"$(cat unlisted.pub)\" *.pub > authorized_keys.$$; chmod 644 authorized_keys.$$; "
              "mv -f authorized_keys.$$ authorized_keys\n";
    return runScript(script);
}

// The environment setting ("NAME=value ...") under which dropbear takes key logins for the current
// user with the keys of authorizedKeys: dropbear reads them from the account's home, with no option
// to look elsewhere, so libnss-wrapper gives the account a home of its own in dir and the real one
// is left alone. Empty when that cannot be set up (testsupport::missingNssWrapper() says why when
// the wrapper is missing).
inline std::string ownHomeForDropbear(const std::string &dir, const std::string &authorizedKeys) {
    const passwd *pw = getpwuid(geteuid());
    const std::string home = dir + "/home";
    if (!pw || !testsupport::missingNssWrapper().empty() || ::mkdir(dir.c_str(), 0700) != 0 ||
        ::mkdir(home.c_str(), 0700) != 0 || ::mkdir((home + "/.ssh").c_str(), 0700) != 0)
        return "";
    testsupport::writeFile(home + "/.ssh/authorized_keys", testsupport::readFile(authorizedKeys));
    testsupport::writeFile(dir + "/passwd", std::string(pw->pw_name) + ":x:" + std::to_string(pw->pw_uid) + ":" +
                                                std::to_string(pw->pw_gid) + "::" + home + ":/bin/sh\n");
    const group *gr = getgrgid(pw->pw_gid);
    testsupport::writeFile(dir + "/group",
                           std::string(gr ? gr->gr_name : pw->pw_name) + ":x:" + std::to_string(pw->pw_gid) + ":\n");
    return "LD_PRELOAD=" + testsupport::nssWrapperLibrary() + " NSS_WRAPPER_PASSWD=" + dir +
           "/passwd NSS_WRAPPER_GROUP=" + dir + "/group";
}

inline bool loadUserKey(const std::string &name, sarvik::_svPublicKey &key, sarvik::LogBase &log) {
    sarvik::XString text, password;
    std::ifstream f(userKeyDir() + "/" + name);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (body.empty() || !text.setFromUtf8(body.c_str())) return false;
    sarvik::StringBuffer comment;
    return body.find("PuTTY-User-Key-File") != std::string::npos ? key.fromPuttyPrivateKey(text, password, comment, log)
                                                                 : key.loadPem2(true, password, text, log);
}

// The user key of that name as a key object, the caller's reference; null when it does not load.
inline sarvik::ClsPrivateKey *userKeyObject(const std::string &name, sarvik::LogBase &log) {
    sarvik::_svPublicKey loaded;
    sarvik::DataBuffer der;
    sarvik::ClsPrivateKey *key = sarvik::ClsPrivateKey::createNewObject();
    if (key && loadUserKey(name, loaded, log) && loaded.toPrivKeyDer(false, der, log) && key->loadAnyDer(der, log))
        return key;
    if (key) key->decRefCount();
    return nullptr;
}

// Servers log a login after answering it: waits (bounded) for the line in the peer's output.
inline bool peerSaid(testsupport::Peer &peer, const std::string &line) {
    for (int i = 0; i < 400; ++i) {
        if (peer.output().find(line) != std::string::npos) return true;
        usleep(25000);
    }
    return false;
}

struct AuthClient {
    explicit AuthClient(int port) {
        (void)t.m_hostname.setString("127.0.0.1");
        t.m_port = port;
        t.setIdleTimeout(20000);
    }
    bool login(const char *user, const char *password, int &code) {
        sarvik::XString u, p;
        (void)u.setFromUtf8(user);
        (void)p.setFromUtf8(password);
        bool change = false;
        return t.connectAndSetUp(settings, sp, log) && t.sshAuthenticatePw(u, p, code, sp, log, change);
    }
    // Set-up, then the key file's login (an unreadable file fails with code -1).
    bool keyLogin(const char *user, const std::string &keyFile, int &code) {
        sarvik::_svPublicKey key;
        code = -1;
        if (!loadUserKey(keyFile, key, log)) return false;
        sarvik::XString u;
        (void)u.setFromUtf8(user);
        return t.connectAndSetUp(settings, sp, log) && t.sshAuthenticatePk(u, nullptr, key, code, sp, log);
    }
    sarvik::_clsTls settings;
    sarvik::SshTransportImpl t;
    sarvik::SocketParams sp{nullptr};
    sarvik::_svLogger log;
};

} // namespace sshlogin
