#include "common/netpeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/testsupport.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"

namespace testsupport {

namespace {

bool canConnect(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(s);
    return ok;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const char *kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

} // namespace

namespace {

bool canBindLoopback(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

// Holds a port for this process's whole life, against every other test process of this user: a
// lock on a file named for it. The kernel drops the lock when the process ends, however it ends, so
// no reservation outlives its holder. The folder is the user's own: one that root's run left behind
// would refuse a normal user's files.
bool reservePort(int port) {
    static const std::string dir = userTempFolder("quorvel-ports");
    if (dir.empty()) return false;
    const std::string path = dir + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    if (canBindLoopback(port)) return true; // the descriptor stays open: that is the reservation
    ::close(fd);
    return false;
}

} // namespace

int freeTcpPort() {
    // Below the system's ephemeral range (32768 and up here): a port the kernel picked for us
    // would soon be handed out again to some test's outgoing connection, before the peer binds it.
    // Each process walks the range from a random start and never hands out a port twice (two
    // peers of one test were once given the same port before either had bound it). A port is
    // also reserved against the other test processes: two of them once took the same port, and
    // the loser's peer, failing to bind, looked started because the winner's answered there.
    constexpr int kFirst = 20000, kCount = 12000;
    static std::mutex lock;
    static unsigned next = (std::random_device{}() ^ static_cast<unsigned>(getpid())) % kCount;
    const std::lock_guard<std::mutex> hold(lock);
    for (int tries = 0; tries < 200; ++tries) {
        const int port = kFirst + static_cast<int>(next);
        next = (next + 1) % kCount;
        if (reservePort(port)) return port;
    }
    return 0;
}

std::string peerScript(const std::string &name) {
    return std::string(SARVIK_SOURCE_DIR) + "/tests/peers/" + name;
}

std::string missingPeer(const std::string &program) {
    if (haveProgram(program)) return "";
    return program + " is not installed (scripts/setup installs it)";
}

Peer::~Peer() {
    stop();
    removeDir();
}

// The folder of the output file lives as long as the peer object, so the output can be read after a stop.
void Peer::removeDir() {
    if (dir_.empty()) return;
    removeTempFolder(dir_);
    dir_.clear();
    outputFile_.clear();
}

bool Peer::start(const std::string &command, int port, int waitMs, const std::string &readyText) {
    stop();
    removeDir();
    dir_ = makeTempFolder("quorvel-peer");
    if (dir_.empty()) return false;
    outputFile_ = dir_ + "/output.txt";
    // Spawned, not forked: a fork copies the page tables of this process, which under the
    // sanitizers are large enough to make each peer start cost tens of milliseconds.
    const std::string line = "exec " + command + " >" + outputFile_ + " 2>&1";
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char sh[] = "sh", dashC[] = "-c";
    char *argv[] = {sh, dashC, const_cast<char *>(line.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    pid_ = pid;
    for (int waited = 0; waited < waitMs; waited += 20) {
        if (!running()) return false;
        if (port > 0 ? canConnect(port) : output().find(readyText) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

bool Peer::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool Peer::waitExit(int waitMs) {
    for (int waited = 0; waited < waitMs; waited += 10) {
        if (!running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Peer::stop() {
    if (running()) {
        kill(-pid_, SIGTERM);
        if (!waitExit(3000)) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_ = -1;
}

std::string Peer::output() const {
    return outputFile_.empty() ? "" : slurp(outputFile_);
}

std::string Peer::output(size_t from) const {
    std::ifstream f(outputFile_, std::ios::binary);
    if (outputFile_.empty() || !f.seekg(static_cast<std::streamoff>(from))) return "";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int Peer::readyPort() const {
    const std::string out = output();
    const size_t at = out.find("ready ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
}

bool LineScript::start(const std::vector<std::string> &steps, const LineScriptOptions &options) {
    {
        std::ofstream f(dir_.file("script"), std::ios::binary);
        for (const auto &s : steps)
            f << s << "\n";
    }
    std::string cmd = "/usr/bin/python3 " + peerScript("linescript.py") + " " + dir_.file("script") + " " + dir_.path();
    if (options.tls) {
        const TestPki *pki = testPki(nullptr);
        if (!pki) return false;
        cmd += " --cert " + pki->file("srv.crt") + " --key " + pki->file("srv.key");
    }
    if (options.ipv6) cmd += " --ipv6";
    if (!options.quitReply.empty()) cmd += " --quit '" + options.quitReply + "'";
    return peer_.start(cmd, 0) && port() > 0;
}

std::string LineScript::received(int n) const {
    return slurp(dir_.file("conn" + std::to_string(n)));
}

std::string LineScript::events() const {
    return slurp(dir_.file("events"));
}

namespace {

// The UTC day of a time, as YYYYMMDD.
std::string utcDay(time_t when) {
    tm t{};
    gmtime_r(&when, &t);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", &t);
    return day;
}

// Removes the folders of that name made before the given day (and their leftovers); yesterday's
// stays, since a test process started before midnight may still read it.
void removeFoldersBefore(const std::string &name, const std::string &day) {
    const std::string prefix = name + "-";
    std::vector<std::filesystem::path> old;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(SARVIK_TEST_CACHE_DIR, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.size() > prefix.size() + day.size() && file.compare(0, prefix.size(), prefix) == 0 &&
            file.compare(prefix.size(), day.size(), day) < 0)
            old.push_back(it->path());
    }
    for (const std::filesystem::path &path : old)
        std::filesystem::remove_all(path, ec);
}

// An exclusive lock on a file, held for the object's life.
class FileLock {
public:
    explicit FileLock(const std::string &path) : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_); // closing releases the lock
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// The folder is made aside and renamed into place, so a process never sees half of it. The day is in
// its name because dated certificates (expired, not yet valid) count from the day they were made;
// the command and its scripts' content are in it too, so that a changed script is not served what
// the old one made.
bool sharedFolder(const std::string &name, const std::string &command, const std::vector<std::string> &scripts,
                  SharedFolder &made, std::string &why) {
    std::error_code ec;
    std::filesystem::create_directories(SARVIK_TEST_CACHE_DIR, ec);
    std::string key = command;
    for (const std::string &script : scripts)
        key += readFile(script);
    char version[24];
    std::snprintf(version, sizeof version, "%016zx", std::hash<std::string>{}(key));
    const time_t now = time(nullptr);
    const std::string dir = std::string(SARVIK_TEST_CACHE_DIR) + "/" + name + "-" + utcDay(now) + "-" + version;
    FileLock lock(dir + ".lock");
    if (!lock.held()) {
        why = "cannot lock " + dir + ".lock";
        return false;
    }
    made.dir = dir;
    if (std::filesystem::is_directory(dir)) {
        made.output = readFile(dir + ".out");
        return true;
    }
    const std::string work = dir + ".work";
    std::filesystem::remove_all(work, ec);
    std::filesystem::create_directories(work, ec);
    int rc = 0;
    made.output = runCommand(replaceAll(command, "{out}", work), &rc);
    if (rc != 0) {
        why = name + " could not be made: " + made.output;
        return false;
    }
    writeFile(dir + ".out", made.output);
    std::filesystem::rename(work, dir, ec);
    if (ec) {
        why = "cannot move " + work + " into place: " + ec.message();
        return false;
    }
    removeFoldersBefore(name, utcDay(now - 24 * 60 * 60));
    return true;
}

namespace {

// The test PKI costs seconds of key generation: one per day and build serves every test process.
std::string sharedPki(std::string &failure) {
    SharedFolder pki;
    if (!sharedFolder("pki", "sh " + peerScript("make_pki.sh") + " {out} 2>&1", {peerScript("make_pki.sh")}, pki,
                      failure))
        return "";
    if (pki.output.find("pki ready") == std::string::npos) {
        failure = "making the test PKI failed: " + pki.output;
        return "";
    }
    return pki.dir;
}

} // namespace

const TestPki *testPki(std::string *why) {
    static std::once_flag once;
    static TestPki pki;
    static std::string failure;
    std::call_once(once, [] {
        if (!haveProgram("openssl")) {
            failure = "openssl is not installed";
            return;
        }
        pki.dir = sharedPki(failure);
    });
    if (!failure.empty()) {
        if (why) *why = failure;
        return nullptr;
    }
    return &pki;
}

std::string nssWrapperLibrary() {
    return kNssWrapper;
}

std::string missingNssWrapper() {
    struct stat st {};
    return stat(kNssWrapper, &st) == 0 ? "" : "libnss-wrapper is not installed (scripts/setup installs it)";
}

bool underNssWrapper() {
    const char *v = std::getenv("QUORVEL_NSS_WRAPPED");
    return v && std::string(v) == "1";
}

int runSelfWithHosts(const std::string &test, const std::vector<std::string> &hostsLines, std::string *why) {
    const std::string missing = missingNssWrapper();
    if (!missing.empty()) {
        if (why) *why = missing;
        return -1;
    }
    TempDir dir;
    const std::string hosts = dir.file("hosts");
    {
        std::ofstream f(hosts);
        for (const auto &l : hostsLines)
            f << l << "\n";
    }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    const std::string cmd = "env LD_PRELOAD=" + std::string(kNssWrapper) + " NSS_WRAPPER_HOSTS=" + hosts +
                            " QUORVEL_NSS_WRAPPED=1 ASAN_OPTIONS=verify_asan_link_order=0 '" + std::string(self) +
                            "' --gtest_filter=" + test + " >" + dir.file("out") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    if (rc != 0) std::cerr << slurp(dir.file("out"));
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string danteConfig(int port, const std::string &logFile) {
    // Started by root, dante drops to an unprivileged user; started by anyone else it proxies as that
    // user and refuses the user lines.
    const std::string users = geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "";
    return "logoutput: " + logFile + "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
           "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n" + users +
           "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
           "socks pass {\n from: 127.0.0.0/8 to: 127.0.0.0/8\n command: connect\n}\n";
}

bool Nginx::start(std::string *why) {
    *why = missingPeer("nginx");
    const TestPki *pki = why->empty() ? testPki(why) : nullptr;
    if (!pki) return false;
    runCommand("mkdir -p " + work_.file("html"));
    std::ofstream(work_.file("html/index.html")) << "<p>tickets</p>\n";
    runCommand("chmod -R a+rX " + work_.path()); // nginx workers run as an unprivileged user
    https_ = freeTcpPort();
    http_ = freeTcpPort();
    std::string conf = readFile(peerScript("nginx.conf.in"));
    for (const auto &[key, value] :
         std::vector<std::pair<std::string, std::string>>{{"@WORK@", work_.path()},
                                                          {"@PKI@", pki->dir},
                                                          {"@HTTPS_PORT@", std::to_string(https_)},
                                                          {"@HTTP_PORT@", std::to_string(http_)}}) {
        for (size_t at; (at = conf.find(key)) != std::string::npos;)
            conf.replace(at, key.size(), value);
    }
    std::ofstream(work_.file("nginx.conf")) << conf;
    if (nginx_.start("nginx -p " + work_.path() + " -c " + work_.file("nginx.conf") + " -e stderr", http_)) return true;
    *why = "nginx did not start: " + nginx_.output();
    return false;
}

bool addTestPkiKey(sarvik::SystemCerts &certs, const std::string &pkiDir, const std::string &leaf) {
    const std::string pem = readFile(pkiDir + "/" + leaf + ".crt");
    const std::string key = readFile(pkiDir + "/" + leaf + ".key");
    sarvik::LogNull quiet;
    sarvik::RcRef<sarvik::Certificate> cert(
        sarvik::createFromText(pem.c_str(), static_cast<uint32_t>(pem.size()), nullptr, quiet));
    if (!cert) return false;
    const size_t begin = key.find("-----\n"), end = key.find("-----END");
    sarvik::DataBuffer der;
    const bool ok = begin != std::string::npos && end != std::string::npos && end > begin &&
                    sarvik::decodeBase64(key.data() + begin + 6, static_cast<uint32_t>(end - begin - 6), der) &&
                    cert->setPrivateKeyDer(der, quiet) && certs.addCertificate_2(cert.get(), quiet);
    return ok;
}

TrustedTestRoot::TrustedTestRoot(const std::string &caFile) {
    const std::string ca = readFile(caFile);
    sarvik::LogNull quiet;
    sarvik::RcRef<sarvik::Certificate> root(
        sarvik::createFromText(ca.c_str(), static_cast<uint32_t>(ca.size()), nullptr, quiet));
    sarvik::DataBuffer der;
    ok = root && root->getDer(der, quiet) && sarvik::trustedRootsAdd(der, quiet);
}

TrustedTestRoot::~TrustedTestRoot() {
    sarvik::trustedRootsRemoveAll();
}

} // namespace testsupport
