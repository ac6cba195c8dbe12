// SSH connection set-ups per second against OpenSSH sshd on loopback (tests/peers/sshd_peer.sh):
// TCP connect, identification, key exchange, host-key check and new keys, then a disconnect;
// beside libssh2's handshake with the same algorithms when its development files are installed.
// Rows: 0 curve25519-sha256 with an Ed25519 host key, 1 ecdh-sha2-nistp256 with ECDSA P-256; both
// aes128-ctr and hmac-sha2-256 (libssh2 1.10 has neither chacha20-poly1305 nor the etm MACs).
// The login rows add public-key authentication of the running user from a key file after set-up
// row 0: 0 an Ed25519 key, 1 an RSA-2048 key signing with rsa-sha2-256, 2 the same key signing with
// ssh-rsa (which sshd accepts here). libssh2 1.10 signs RSA logins with ssh-rsa only, so it has rows
// 0 and 2.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "benchnet.h"
#include "benchssh.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"

#ifdef SARVIK_BENCH_LIBSSH2
#include <arpa/inet.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

using namespace sarvik;

namespace {

const char *const kKex[] = {"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"};
const char *const kHostKey[] = {"ssh-ed25519", "ecdsa-sha2-nistp256"};

const char *const kUserKey[] = {"user_ed25519", "user_rsa2048", "user_rsa2048"};

// sshd with the login rows' user keys (made in its folder) as the only authorized ones.
benchssh::Sshd &sshd() {
    static benchssh::Sshd server("sarvik-sshbench",
                                 {"-t ed25519 -f user_ed25519", "-t rsa -b 2048 -m PEM -f user_rsa2048"},
                                 {"MaxStartups=1000", "PubkeyAcceptedAlgorithms=+ssh-rsa"});
    return server;
}

std::string keyFile(int row) {
    return sshd().file(kUserKey[row]);
}

// The set-up of a row, and with a key row, the key file's login.
bool ourSession(int row, int keyRow) {
    SshTransportImpl t;
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    if (keyRow == 2) (void)log.uncommonOptions().setString("ForceUserAuthRsaSha1");
    (void)t.m_hostname.setString("127.0.0.1");
    t.m_port = sshd().port();
    (void)t.m_offer.kexPrefList.setString(kKex[row]);
    (void)t.m_offer.hostKeyPrefList.setString(kHostKey[row]);
    (void)t.m_offer.cipherPrefList.setString("aes128-ctr");
    (void)t.m_offer.macPrefList.setString("hmac-sha2-256");
    if (!t.connectAndSetUp(settings, sp, log)) return false;
    if (keyRow >= 0) {
        StringBuffer pem;
        XString text, password, user;
        _svPublicKey key;
        int code = 0;
        if (!pem.loadFromFileUtf8(keyFile(keyRow).c_str(), nullptr) || !text.setFromUtf8(pem.getString()) ||
            !key.loadPem2(true, password, text, log) || !user.setFromUtf8(benchssh::userName().c_str()) ||
            !t.sshAuthenticatePk(user, nullptr, key, code, sp, log))
            return false;
    }
    return t.sendDisconnect(sp, log);
}

void Ours_SshSetup(benchmark::State &state) {
    if (!sshd().ok()) {
        state.SkipWithError("sshd did not start");
        return;
    }
    const int row = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!ourSession(row, -1)) {
            state.SkipWithError("set-up failed");
            return;
        }
    }
}
BENCHMARK(Ours_SshSetup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Ours_SshSetupPkLogin(benchmark::State &state) {
    if (!sshd().ok()) {
        state.SkipWithError("sshd did not start");
        return;
    }
    const int keyRow = static_cast<int>(state.range(0));
    for (auto _ : state) {
        if (!ourSession(0, keyRow)) {
            state.SkipWithError("login failed");
            return;
        }
    }
}
BENCHMARK(Ours_SshSetupPkLogin)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef SARVIK_BENCH_LIBSSH2
// libssh2's handshake for a row, and with a key row, libssh2_userauth_publickey_fromfile.
bool libssh2Session(int row, int keyRow) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(sshd().port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    LIBSSH2_SESSION *s = libssh2_session_init();
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_KEX, kKex[row]) == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, kHostKey[row]) == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, "aes128-ctr") == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, "aes128-ctr") == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, "hmac-sha2-256") == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, "hmac-sha2-256") == 0 &&
              libssh2_session_handshake(s, fd) == 0;
    if (ok && keyRow >= 0) {
        const std::string user = benchssh::userName(), key = keyFile(keyRow), pub = key + ".pub";
        ok = libssh2_userauth_publickey_fromfile(s, user.c_str(), pub.c_str(), key.c_str(), nullptr) == 0;
    }
    if (ok) libssh2_session_disconnect(s, "bye");
    libssh2_session_free(s);
    close(fd);
    return ok;
}

void Libssh2_SshSetup(benchmark::State &state) {
    if (!sshd().ok()) {
        state.SkipWithError("sshd did not start");
        return;
    }
    const int row = static_cast<int>(state.range(0));
    libssh2_init(0);
    for (auto _ : state) {
        if (!libssh2Session(row, -1)) {
            state.SkipWithError("libssh2 handshake failed");
            break;
        }
    }
    libssh2_exit();
}
BENCHMARK(Libssh2_SshSetup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Libssh2_SshSetupPkLogin(benchmark::State &state) {
    if (!sshd().ok()) {
        state.SkipWithError("sshd did not start");
        return;
    }
    const int keyRow = static_cast<int>(state.range(0));
    libssh2_init(0);
    for (auto _ : state) {
        if (!libssh2Session(0, keyRow)) {
            state.SkipWithError("libssh2 login failed");
            break;
        }
    }
    libssh2_exit();
}
BENCHMARK(Libssh2_SshSetupPkLogin)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace
