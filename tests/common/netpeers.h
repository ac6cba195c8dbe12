// Real peers on loopback for the network tests of every area (transport, TLS, mail, HTTP).
//
// - freeTcpPort(): a port nobody listens on at 127.0.0.1 right now.
// - Peer: a program started in the foreground through /bin/sh, its output in a file; start() waits
//   until the peer listens (a TCP connect succeeds) or prints a "ready" line, stop() ends it by
//   its process id (SIGTERM, then SIGKILL), and the destructor stops it and removes its output.
// - The scripts in tests/peers (peerScript()): linescript.py (a scripted peer for line protocols
//   and raw bytes, through LineScript), relay.py (a recording relay), make_pki.sh (the test PKI),
//   smtpd_test.py (aiosmtpd), nginx.conf.in.
// - Nginx: nginx (nginx.conf.in) serving a small page in clear and over TLS.
// - testPki(): the test PKI, made once a day per build (in its tests/cache folder) and shared by
//   every test process.
// - Test host names through libnss-wrapper: runSelfWithHosts() runs one test of the current
//   executable again in a child whose resolver reads the given hosts lines.
// A test whose peer program is missing skips with SKIP_WITHOUT_PEER, or fails where
// testsupport::oraclesRequired().
#pragma once

#include <gtest/gtest.h>

#include "common/testsupport.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace sarvik {
class SystemCerts;
}

namespace testsupport {

int freeTcpPort();

// tests/peers/<name> in the source tree.
std::string peerScript(const std::string &name);

// Empty when the program is there; otherwise why the test cannot run.
std::string missingPeer(const std::string &program);
// Empty when libnss-wrapper is installed; otherwise why a test that needs it cannot run.
std::string missingNssWrapper();

#define SKIP_WITHOUT_PEER(program)                                                                                     \
    do {                                                                                                               \
        const std::string why_ = testsupport::missingPeer(program);                                                    \
        if (!why_.empty()) {                                                                                           \
            SKIP_OR_FAIL() << why_;                                                                                    \
        }                                                                                                              \
    } while (0)

#define SKIP_WITHOUT_NSS_WRAPPER()                                                                                     \
    do {                                                                                                               \
        const std::string why_ = testsupport::missingNssWrapper();                                                     \
        if (!why_.empty()) {                                                                                           \
            SKIP_OR_FAIL() << why_;                                                                                    \
        }                                                                                                              \
    } while (0)

class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Starts the shell command; waits until 127.0.0.1:port accepts a connection (port > 0) or,
    // with port 0, until the output holds readyText (peers that serve one connection only, such as
    // socat without fork, are started that way). False (and the peer stopped) when it exits first
    // or does not get there within waitMs.
    bool start(const std::string &command, int port, int waitMs = 15000, const std::string &readyText = "ready");
    void stop();
    bool running();
    // Waits for the process to end by itself; false when it still runs after waitMs.
    bool waitExit(int waitMs);
    pid_t pid() const { return pid_; }
    std::string output() const;
    // What the peer wrote past the first `from` bytes (a peer that writes much is read in steps).
    std::string output(size_t from) const;
    // The number after "ready " in the output (the port of linescript.py and relay.py).
    int readyPort() const;

private:
    void removeDir();

    pid_t pid_ = -1;
    std::string outputFile_;
    std::string dir_;
};

struct LineScriptOptions {
    bool tls = false;      // !tls serves the test PKI's server certificate
    bool ipv6 = false;     // listen on ::1
    std::string quitReply; // when set, after the last step a QUIT line gets this answer
};

// tests/peers/linescript.py running the steps, one a line (its docstring has the step language).
class LineScript {
public:
    // False when the peer refuses the script or does not start.
    bool start(const std::vector<std::string> &steps, const LineScriptOptions &options = {});
    int port() const { return peer_.readyPort(); }
    // The exact bytes connection n (from 1) sent.
    std::string received(int n) const;
    // One line "connN what" for each mismatch, early end or error, and for what !recv-all saw.
    std::string events() const;
    // Exists once a !silent step has begun.
    std::string silentMarker() const { return dir_.file("silent"); }
    bool waitExit(int ms = 10000) { return peer_.waitExit(ms); }

private:
    TempDir dir_;
    Peer peer_;
};

// A folder made once per day and build and shared by every test process, with what its command
// printed: for helpers that generate keys or run foreign tools for seconds. Tests read it and write
// their own files elsewhere.
struct SharedFolder {
    std::string dir, output;
    const std::string &path() const { return dir; }
    std::string file(const std::string &name) const { return dir + "/" + name; }
};
// Runs the shell command (its "{out}" is the folder to fill) unless the folder of that name, command
// and scripts' content is made already; false, with why, when the command fails.
bool sharedFolder(const std::string &name, const std::string &command, const std::vector<std::string> &scripts,
                  SharedFolder &made, std::string &why);

struct TestPki {
    std::string dir;
    std::string file(const std::string &name) const { return dir + "/" + name; }
    // The command of tests/peers/tls_hostile.py serving this PKI's server chain in the given mode.
    std::string hostileServer(const std::string &mode) const {
        return "/usr/bin/python3 " + peerScript("tls_hostile.py") + " " + file("srv.chain.crt") + " " +
               file("srv.key") + " " + mode;
    }
};
// Null (with the reason in *why) when the PKI cannot be made here.
const TestPki *testPki(std::string *why);

// Adds the test PKI's leaf certificate of that name with its private key to the collection; false
// when either does not load.
bool addTestPkiKey(sarvik::SystemCerts &certs, const std::string &pkiDir, const std::string &leaf);

// The root certificate in caFile (PEM) trusted by the SDK for the length of a scope; ok when it was
// added.
class TrustedTestRoot {
public:
    explicit TrustedTestRoot(const std::string &caFile);
    ~TrustedTestRoot();
    TrustedTestRoot(const TrustedTestRoot &) = delete;
    TrustedTestRoot &operator=(const TrustedTestRoot &) = delete;
    bool ok = false;
};

// The path of libnss-wrapper's library, which lets a program started with it in LD_PRELOAD read
// users, groups or host names from files of the test's own.
std::string nssWrapperLibrary();

// Runs `--gtest_filter=<test>` of this executable in a child with libnss-wrapper resolving the
// given hosts lines; the child sees QUORVEL_NSS_WRAPPED=1. The child's exit status (0 = passed),
// or -1 with *why set when the wrapper is not installed.
int runSelfWithHosts(const std::string &test, const std::vector<std::string> &hostsLines, std::string *why);
bool underNssWrapper();

// danted's configuration: SOCKS4 and SOCKS5 without a login on 127.0.0.1:port, for clients and
// targets on loopback, logging to logFile.
std::string danteConfig(int port, const std::string &logFile);

// nginx (tests/peers/nginx.conf.in) serving html/index.html, "<p>tickets</p>\n", in clear and over TLS
// with the test PKI's certificate for localhost.
class Nginx {
public:
    // False, with the reason, when nginx or the test PKI is missing or nginx does not start.
    bool start(std::string *why);
    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }

private:
    testsupport::TempDir work_;
    testsupport::Peer nginx_;
    int http_ = 0, https_ = 0;
};

} // namespace testsupport
