// SSH connection set-ups per second against OpenSSH sshd on loopback (tests/peers/sshd_peer.sh):
// TCP connect, identification, key exchange, host-key check and new keys, then a disconnect;
// beside libssh2's handshake with the same algorithms when its development files are installed.
// Rows: 0 curve25519-sha256 with an Ed25519 host key, 1 ecdh-sha2-nistp256 with ECDSA P-256; both
// aes128-ctr and hmac-sha2-256 (libssh2 1.10 has neither chacha20-poly1305 nor the etm MACs).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "benchnet.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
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

class Sshd {
public:
    Sshd() : m_dir(std::filesystem::temp_directory_path() / ("sarvik-sshbench-" + std::to_string(getpid()))) {
        m_port = benchnet::freePort();
        const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/peers/sshd_peer.sh";
        const std::string dir = m_dir.string(), port = std::to_string(m_port);
        const char *argv[] = {"/bin/sh",          script.c_str(), dir.c_str(),      port.c_str(), "-o",
                              "MaxStartups=1000", "-o",           "LogLevel=ERROR", nullptr};
        m_pid = benchnet::spawnPeer(argv, m_port);
    }
    ~Sshd() {
        benchnet::stopPeer(m_pid);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    bool ok() const { return m_pid > 0 && benchnet::accepts(m_port); }
    int port() const { return m_port; }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

Sshd &sshd() {
    static Sshd server;
    return server;
}

void Ours_SshSetup(benchmark::State &state) {
    if (!sshd().ok()) {
        state.SkipWithError("sshd did not start");
        return;
    }
    const int row = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SshTransportImpl t;
        _clsTls settings;
        SocketParams sp(nullptr);
        LogNull log;
        (void)t.m_hostname.setString("127.0.0.1");
        t.m_port = sshd().port();
        (void)t.m_offer.kexPrefList.setString(kKex[row]);
        (void)t.m_offer.hostKeyPrefList.setString(kHostKey[row]);
        (void)t.m_offer.cipherPrefList.setString("aes128-ctr");
        (void)t.m_offer.macPrefList.setString("hmac-sha2-256");
        if (!t.connectAndSetUp(settings, sp, log) || !t.sendDisconnect(sp, log)) {
            state.SkipWithError("set-up failed");
            return;
        }
    }
}
BENCHMARK(Ours_SshSetup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef SARVIK_BENCH_LIBSSH2
void Libssh2_SshSetup(benchmark::State &state) {
    if (!sshd().ok()) {
        state.SkipWithError("sshd did not start");
        return;
    }
    const int row = static_cast<int>(state.range(0));
    libssh2_init(0);
    for (auto _ : state) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(sshd().port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        LIBSSH2_SESSION *s = libssh2_session_init();
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                        libssh2_session_method_pref(s, LIBSSH2_METHOD_KEX, kKex[row]) == 0 &&
                        libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, kHostKey[row]) == 0 &&
                        libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, "aes128-ctr") == 0 &&
                        libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, "aes128-ctr") == 0 &&
                        libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, "hmac-sha2-256") == 0 &&
                        libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, "hmac-sha2-256") == 0 &&
                        libssh2_session_handshake(s, fd) == 0;
        if (ok) libssh2_session_disconnect(s, "bye");
        libssh2_session_free(s);
        close(fd);
        if (!ok) {
            state.SkipWithError("libssh2 handshake failed");
            break;
        }
    }
    libssh2_exit();
}
BENCHMARK(Libssh2_SshSetup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace
