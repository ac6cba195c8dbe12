// TLS through an SSH tunnel for the TLS tests: one sshd on loopback (tests/ssh/sshloginpeers.h),
// started on first use and stopped when the test program ends, and a connection object whose TLS
// runs through a channel of a tunnel logged in to it.
#pragma once

#include <string>

#include "ssh/sshloginpeers.h"

#include "sdk/core/xstring.h"
#include "sdk/net/socket2.h"
#include "sdk/pubkey/publickey.h"

namespace tlstest {

struct TunnelSshd {
    TunnelSshd() : peer(sshlogin::startKeyLoginSshd(dir, port)) {}
    ~TunnelSshd() { delete peer; }
    TunnelSshd(const TunnelSshd &) = delete;
    TunnelSshd &operator=(const TunnelSshd &) = delete;

    testsupport::TempDir dir;
    int port = 0;
    testsupport::Peer *peer;
};

// Null when sshd is not installed or did not start.
inline TunnelSshd *tunnelSshd() {
    if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return nullptr;
    static TunnelSshd sshd;
    return sshd.peer ? &sshd : nullptr;
}

// The connection opens a tunnel through sshd and logs in, then TLS to 127.0.0.1:tlsPort runs
// through a channel of it; false, with the reason in the log, when a step fails.
inline bool tlsThroughTunnel(TunnelSshd &sshd, sarvik::Socket2 &s, int tlsPort, sarvik::_clsTls &settings,
                             sarvik::SocketParams &sp, sarvik::LogBase &log) {
    sarvik::XString host("127.0.0.1"), user;
    sarvik::_svPublicKey key;
    (void)user.setFromUtf8(sshlogin::currentUser().c_str());
    settings.m_connectTimeoutMs = 10000;
    s.setIdleTimeoutMs(10000);
    return sshlogin::loadLoginKey(sshd.dir, key, log) && s.sshTunnel(host, sshd.port, settings, log, sp) &&
           s.sshAuthenticatePk(user, nullptr, key, log, sp) &&
           s.socket2Connect(sarvik::StringBuffer("127.0.0.1"), tlsPort, true, settings, 10000, sp, log);
}

} // namespace tlstest
