// Bulk data through one SSH direct-tcpip channel against OpenSSH sshd on loopback
// (tests/peers/sshd_peer.sh): 1 GiB up to a sink that reads and discards, and 1 GiB down from a
// source, both in this process on 127.0.0.1. Ours (Socket2 over its tunnel) runs beside
// `ssh -W 127.0.0.1:PORT` fed from and drained to pipes, and beside libssh2's
// libssh2_channel_direct_tcpip when its development files are installed. Each iteration is the
// whole road: connect, key exchange, Ed25519 key login, channel, transfer.
// Rows (first argument): 0 aes128-ctr with hmac-sha2-256, 1 chacha20-poly1305, 2 aes256-ctr with
// hmac-sha2-512-etm (libssh2 1.10 has neither of the last two, so it has row 0 only); second
// argument: 0 upload, 1 download. All rows use curve25519-sha256 and an Ed25519 host key.
// Our rows report peakRssGrowthKiB: the process's peak resident size during the iteration above
// its resident size before, which must not grow with the amount moved. Both report clientCpuMs: the
// processor time the client spent (our sending or receiving thread; the ssh process), a figure that
// a loaded machine disturbs less than the wall time.
// Ours_SshChannelTls downloads openssl s_server's 64 MiB file over TLS inside the channel.
// SARVIK_SSHCHANNEL_MIB sets the amount each way (default 1024), e.g. for a profile.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchnet.h"
#include "benchssh.h"
#include "benchtls.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"

#ifdef SARVIK_BENCH_LIBSSH2
#include <libssh2.h>
#endif

extern char **environ;

using namespace sarvik;

namespace {

const char *const kCipher[] = {"aes128-ctr", "chacha20-poly1305@openssh.com", "aes256-ctr"};
const char *const kMac[] = {"hmac-sha2-256", "", "hmac-sha2-512-etm@openssh.com"};
const char *const kKex = "curve25519-sha256@libssh.org";
const char *const kHostKey = "ssh-ed25519";

// Every write and read moves at most this much, in all three clients.
constexpr size_t kChunk = 256 * 1024;
// Bounded waits for the loopback sink and source and for the ssh process.
constexpr int kPeerWaitMs = 60000;

uint64_t transferBytes() {
    const char *mib = std::getenv("SARVIK_SSHCHANNEL_MIB");
    const uint64_t n = mib ? std::strtoull(mib, nullptr, 10) : 1024;
    return (n ? n : 1024) << 20;
}

// The generator every client sends from: one pseudo-random chunk, repeated.
const std::vector<uint8_t> &generated() {
    static const std::vector<uint8_t> chunk = [] {
        std::vector<uint8_t> v(kChunk);
        std::mt19937 rng(47);
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }();
    return chunk;
}

// sshd with one Ed25519 user key of the running user as the only authorized one.
benchssh::Sshd &sshd() {
    static benchssh::Sshd server("sarvik-sshchannel", {"-t ed25519 -f user_ed25519"}, {"AllowTcpForwarding=yes"});
    return server;
}

std::string keyFile() {
    return sshd().file("user_ed25519");
}

// The far end of the channel on 127.0.0.1: for one connection at a time, a sink that reads and
// discards the given amount, or a source that writes it from the generator and closes.
class LoopbackEnd {
public:
    LoopbackEnd() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(m_listen, 4) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        m_port = ntohs(sa.sin_port);
    }
    ~LoopbackEnd() {
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) close(m_listen);
    }
    LoopbackEnd(const LoopbackEnd &) = delete;
    LoopbackEnd &operator=(const LoopbackEnd &) = delete;

    int port() const { return m_port; }
    // Serves the next connection in a thread: sink when upload, else source.
    void start(bool upload, uint64_t bytes) {
        m_moved = 0;
        m_thread = std::thread([this, upload, bytes] { serve(upload, bytes); });
    }
    // Waits for the connection to be served; whether all the bytes moved.
    bool finish(uint64_t bytes) {
        if (m_thread.joinable()) m_thread.join();
        return m_moved == bytes;
    }

private:
    void serve(bool upload, uint64_t bytes) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, kPeerWaitMs) != 1) return;
        const int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        const timeval wait{kPeerWaitMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (upload)
            drain(fd, bytes);
        else
            fill(fd, bytes);
        close(fd);
    }
    void drain(int fd, uint64_t bytes) {
        std::vector<uint8_t> buf(kChunk);
        while (m_moved < bytes) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            m_moved += static_cast<uint64_t>(n);
        }
    }
    void fill(int fd, uint64_t bytes) {
        const std::vector<uint8_t> &chunk = generated();
        while (m_moved < bytes) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - m_moved));
            const ssize_t n = send(fd, chunk.data(), want, MSG_NOSIGNAL);
            if (n <= 0) return;
            m_moved += static_cast<uint64_t>(n);
        }
        shutdown(fd, SHUT_WR);
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<uint64_t> m_moved{0};
};

LoopbackEnd &loopbackEnd() {
    static LoopbackEnd end;
    return end;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char *field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

// The peak resident size from here on, measured above the resident size now.
class PeakRss {
public:
    PeakRss() {
        std::ofstream("/proc/self/clear_refs") << "5"; // resets VmHWM to VmRSS
        m_base = statusKiB("VmRSS");
    }
    long growthKiB() const { return statusKiB("VmHWM") - m_base; }

private:
    long m_base;
};

// Our transports for a row offer only its algorithms; the previous factory returns at the end.
class RowOffer {
public:
    explicit RowOffer(int row) {
        s_row = row;
        m_previous = SshTransport::setFactory(create);
    }
    ~RowOffer() { SshTransport::setFactory(m_previous); }
    RowOffer(const RowOffer &) = delete;
    RowOffer &operator=(const RowOffer &) = delete;

private:
    static SshTransport *create() {
        auto *t = new (std::nothrow) SshTransportImpl();
        if (!t) return nullptr;
        (void)t->m_offer.kexPrefList.setString(kKex);
        (void)t->m_offer.hostKeyPrefList.setString(kHostKey);
        (void)t->m_offer.cipherPrefList.setString(kCipher[s_row]);
        if (*kMac[s_row]) (void)t->m_offer.macPrefList.setString(kMac[s_row]);
        return t;
    }

    static int s_row;
    SshTransport::Factory m_previous;
};
int RowOffer::s_row = 0;

// Keeps the first error, for the skip message of a failed row.
class FirstErrorLog : public LogBase {
public:
    bool logError(const char *text) override {
        if (first.empty()) first = text;
        return true;
    }
    std::string first;
};

// Ours up to the channel: the tunnel's connection, key exchange and Ed25519 key login.
bool ourTunnel(Socket2 &s, _clsTls &settings, SocketParams &sp, LogBase &log) {
    settings.m_connectTimeoutMs = 10000;
    StringBuffer pem;
    XString host("127.0.0.1"), text, password, user;
    _svPublicKey key;
    s.setIdleTimeoutMs(kPeerWaitMs);
    return pem.loadFromFileUtf8(keyFile().c_str(), nullptr) && text.setFromUtf8(pem.getString()) &&
           key.loadPem2(true, password, text, log) && user.setFromUtf8(benchssh::userName().c_str()) &&
           s.sshTunnel(host, sshd().port(), settings, log, sp) && s.sshAuthenticatePk(user, nullptr, key, log, sp);
}

// Ours: tunnel, key login, channel to the loopback end, then the bytes in kChunk pieces.
bool ourTransfer(bool upload, uint64_t bytes, LogBase &log) {
    RcRef<Socket2> s{Socket2::createNewObject()};
    _clsTls settings;
    SocketParams sp(nullptr);
    if (!s.get() || !ourTunnel(*s.get(), settings, sp, log) ||
        !s->socket2Connect(StringBuffer("127.0.0.1"), loopbackEnd().port(), false, settings, 10000, sp, log))
        return false;
    uint64_t moved = 0;
    const std::vector<uint8_t> &chunk = generated();
    DataBuffer in;
    while (moved < bytes) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(chunk.size(), bytes - moved));
        if (upload ? !s->sendAllBytes(chunk.data(), want, kPeerWaitMs, log, sp)
                   : !s->receiveToBuffer(in, want, kPeerWaitMs, sp, log))
            return false;
        moved += upload ? want : in.getSize();
        in.clear();
    }
    if (!loopbackEnd().finish(bytes)) return false;
    (void)s->closeConnection(false, true, 1000, log, nullptr, false);
    return s->sshCloseTunnel(sp, log);
}

// Ours with TLS inside the channel: s_server's big file over TLS 1.2 ECDHE-RSA AES-128-GCM to
// localhost, chain and host name verified; the number of bytes that came.
uint64_t ourTlsDownload(LogBase &log) {
    RcRef<Socket2> s{Socket2::createNewObject()};
    _clsTls settings;
    SocketParams sp(nullptr);
    settings.m_tlsProtocol = 33;
    settings.m_allowedCiphers.setFromUtf8("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
    settings.m_requireSslCertVerify = true;
    const char *get = "GET /big.bin HTTP/1.0\r\n\r\n";
    if (!s.get() || !ourTunnel(*s.get(), settings, sp, log) ||
        !s->socket2Connect(StringBuffer("localhost"), benchtls::wwwServer().port(), true, settings, 10000, sp, log) ||
        !s->sendAllBytes(reinterpret_cast<const uint8_t *>(get), 25, kPeerWaitMs, log, sp))
        return 0;
    uint64_t total = 0;
    DataBuffer in;
    while (!sp.m_closeNotifyReceived && s->receiveToBuffer(in, kChunk, kPeerWaitMs, sp, log)) {
        total += in.getSize();
        in.clear();
    }
    (void)s->closeConnection(false, true, 1000, log, nullptr, false);
    (void)s->sshCloseTunnel(sp, log);
    return total;
}

// Writes all of data to fd (a pipe), or fails.
bool writeAll(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Milliseconds of processor time in a resource usage.
double cpuMs(const rusage &ru) {
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The calling thread's processor time in milliseconds.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Waits, bounded, for a child to end; one that does not is killed. Whether it exited with 0; the
// processor time it used goes to childCpuMs.
bool reap(pid_t pid, double &childCpuMs) {
    int status = 0;
    rusage ru{};
    for (int i = 0; i < kPeerWaitMs / 10; ++i) {
        const pid_t r = wait4(pid, &status, WNOHANG, &ru);
        childCpuMs = cpuMs(ru);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// `ssh -W` for a row with its stdin and stdout on pipes; the process id, or -1.
pid_t spawnSshW(int row, int &toSsh, int &fromSsh) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    // Pipes as large as one chunk, so that neither side waits on a 64 KiB pipe.
    fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
    fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(kChunk));
    const std::string port = std::to_string(sshd().port()), key = keyFile();
    const std::string target = "127.0.0.1:" + std::to_string(loopbackEnd().port());
    const std::string login = benchssh::userName() + "@127.0.0.1";
    std::vector<const char *> argv = {"/usr/bin/ssh", "-q",
                                      "-F",           "/dev/null",
                                      "-o",           "BatchMode=yes",
                                      "-o",           "StrictHostKeyChecking=no",
                                      "-o",           "UserKnownHostsFile=/dev/null",
                                      "-o",           "IdentitiesOnly=yes",
                                      "-o",           "KexAlgorithms=curve25519-sha256@libssh.org",
                                      "-o",           "HostKeyAlgorithms=ssh-ed25519",
                                      "-i",           key.c_str(),
                                      "-p",           port.c_str(),
                                      "-c",           kCipher[row]};
    if (*kMac[row]) argv.insert(argv.end(), {"-m", kMac[row]});
    argv.insert(argv.end(), {"-W", target.c_str(), login.c_str(), nullptr});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv.data()), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toSsh = in[1];
    fromSsh = out[0];
    return pid;
}

// `ssh -W`: upload writes the generator into its stdin, download reads its stdout to the end.
bool sshWTransfer(int row, bool upload, uint64_t bytes, double &sshCpuMs) {
    int toSsh = -1, fromSsh = -1;
    const pid_t pid = spawnSshW(row, toSsh, fromSsh);
    bool ok = pid > 0;
    const std::vector<uint8_t> &chunk = generated();
    std::vector<uint8_t> buf(kChunk);
    uint64_t moved = 0;
    while (ok && moved < bytes) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - moved));
        const ssize_t n = upload ? (writeAll(toSsh, chunk.data(), want) ? static_cast<ssize_t>(want) : -1)
                                 : read(fromSsh, buf.data(), want);
        ok = n > 0;
        if (ok) moved += static_cast<uint64_t>(n);
    }
    close(toSsh);
    ok = loopbackEnd().finish(bytes) && ok;
    close(fromSsh);
    return pid > 0 && reap(pid, sshCpuMs) && ok;
}

// Whether sshd and the loopback end run; otherwise the row reports that they did not start.
bool peersRun(benchmark::State &state) {
    if (sshd().ok() && loopbackEnd().port() != 0) return true;
    state.SkipWithError("sshd or the loopback end did not start");
    return false;
}

void Ours_SshChannel(benchmark::State &state) {
    const int row = static_cast<int>(state.range(0));
    const bool upload = state.range(1) == 0;
    const uint64_t bytes = transferBytes();
    if (!peersRun(state)) return;
    RowOffer offer(row);
    (void)generated(); // made once, outside the resident-size window
    long growth = 0;
    double cpu = 0;
    for (auto _ : state) {
        PeakRss peak;
        FirstErrorLog log;
        loopbackEnd().start(upload, bytes);
        const double cpuBefore = threadCpuMs();
        if (!ourTransfer(upload, bytes, log)) {
            (void)loopbackEnd().finish(bytes);
            state.SkipWithError(("transfer failed: " + log.first).c_str());
            return;
        }
        cpu += threadCpuMs() - cpuBefore;
        growth = std::max(growth, peak.growthKiB());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["peakRssGrowthKiB"] = static_cast<double>(growth);
    state.counters["clientCpuMs"] = cpu / static_cast<double>(state.iterations());
}

void SshW_SshChannel(benchmark::State &state) {
    const int row = static_cast<int>(state.range(0));
    const bool upload = state.range(1) == 0;
    const uint64_t bytes = transferBytes();
    if (!peersRun(state)) return;
    double cpu = 0;
    for (auto _ : state) {
        loopbackEnd().start(upload, bytes);
        double sshCpu = 0;
        if (!sshWTransfer(row, upload, bytes, sshCpu)) {
            state.SkipWithError("ssh -W transfer failed");
            return;
        }
        cpu += sshCpu;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["clientCpuMs"] = cpu / static_cast<double>(state.iterations());
}

// Reported beside the direct download of the same file (Sarvik_Download/Aes128Gcm).
void Ours_SshChannelTls(benchmark::State &state) {
    if (!peersRun(state)) return;
    if (!benchtls::wwwServer().up() || !benchtls::trustWwwRoot()) {
        state.SkipWithError("s_server did not start");
        return;
    }
    RowOffer offer(0);
    for (auto _ : state) {
        FirstErrorLog log;
        if (ourTlsDownload(log) < benchtls::kBigBytes) {
            state.SkipWithError(("download failed: " + log.first).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchtls::kBigBytes));
}
BENCHMARK(Ours_SshChannelTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void channelRows(benchmark::internal::Benchmark *b) {
    for (int row = 0; row < 3; ++row)
        for (int direction = 0; direction < 2; ++direction)
            b->Args({row, direction});
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(Ours_SshChannel)->Apply(channelRows);
BENCHMARK(SshW_SshChannel)->Apply(channelRows);

#ifdef SARVIK_BENCH_LIBSSH2
// libssh2, blocking: handshake for row 0, key login, libssh2_channel_direct_tcpip, the bytes.
bool libssh2Channel(LIBSSH2_SESSION *s, bool upload, uint64_t bytes) {
    LIBSSH2_CHANNEL *c = libssh2_channel_direct_tcpip(s, "127.0.0.1", loopbackEnd().port());
    if (!c) return false;
    const std::vector<uint8_t> &chunk = generated();
    std::vector<char> buf(kChunk);
    uint64_t moved = 0;
    bool ok = true;
    while (ok && moved < bytes) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - moved));
        const ssize_t n = upload ? libssh2_channel_write(c, reinterpret_cast<const char *>(chunk.data()), want)
                                 : libssh2_channel_read(c, buf.data(), want);
        ok = n > 0;
        if (ok) moved += static_cast<uint64_t>(n);
    }
    ok = loopbackEnd().finish(bytes) && ok;
    if (ok) libssh2_channel_send_eof(c);
    libssh2_channel_free(c);
    return ok;
}

bool libssh2Transfer(bool upload, uint64_t bytes) {
    const int fd = benchnet::connectLoopback(sshd().port());
    if (fd < 0) return false;
    LIBSSH2_SESSION *s = libssh2_session_init();
    const std::string user = benchssh::userName(), key = keyFile(), pub = key + ".pub";
    bool ok = libssh2_session_method_pref(s, LIBSSH2_METHOD_KEX, kKex) == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, kHostKey) == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, kCipher[0]) == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, kCipher[0]) == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, kMac[0]) == 0 &&
              libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, kMac[0]) == 0 &&
              libssh2_session_handshake(s, fd) == 0 &&
              libssh2_userauth_publickey_fromfile(s, user.c_str(), pub.c_str(), key.c_str(), nullptr) == 0 &&
              libssh2Channel(s, upload, bytes);
    if (ok) libssh2_session_disconnect(s, "bye");
    libssh2_session_free(s);
    close(fd);
    return ok;
}

void Libssh2_SshChannel(benchmark::State &state) {
    const bool upload = state.range(1) == 0;
    const uint64_t bytes = transferBytes();
    if (!peersRun(state)) return;
    libssh2_init(0);
    for (auto _ : state) {
        loopbackEnd().start(upload, bytes);
        if (!libssh2Transfer(upload, bytes)) {
            (void)loopbackEnd().finish(bytes);
            state.SkipWithError("libssh2 transfer failed");
            break;
        }
    }
    libssh2_exit();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(Libssh2_SshChannel)->Args({0, 0})->Args({0, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace
