// The TLS client against openssl s_server in its own process, beside a libssl client in the same
// run: full handshakes per second with the client's CPU time and heap bytes per handshake (TLS 1.3
// with X25519 and TLS 1.2 ECDHE-RSA-AES128-GCM, RSA-2048 server key, verification of the chain and
// the host name on and off), and the download rate of a 64 MiB file over AES-128-GCM,
// ChaCha20-Poly1305 and AES-128-CBC-SHA256. Both clients open their own TCP connection each time;
// libssl's encrypt-then-MAC is switched off so that both protect CBC records the same way.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "alloccount.h"
#include "benchnet.h"
#include "benchtls.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

#ifdef SARVIK_BENCH_LIBSSL
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

using namespace sarvik;

namespace {

// The heap bytes allocated per handshake, as a counter beside the CPU time (release build only).
void countAllocations(benchmark::State &state, const alloccount::Snapshot &before) {
    // Without iterations the averages below would divide by zero.
    if (!alloccount::available() || state.iterations() == 0) return;
    const alloccount::Snapshot after = alloccount::now();
    const double n = static_cast<double>(state.iterations());
    // Only the difference between the two snapshots counts, so earlier allocations drop out. For
    // example, 3 MiB over 100 handshakes is reported as 30.72.
    state.counters["alloc_KB_per_handshake"] =
        static_cast<double>(after.allocatedBytes - before.allocatedBytes) / 1024 / n;
    state.counters["allocs_per_handshake"] = static_cast<double>(after.allocations - before.allocations) / n;
}

// User plus system time of this process, all threads included. Child processes are not in
// RUSAGE_SELF, so the server's work stays out of the figure. With 1.25 s user and 0.5 s system the
// result is 1.75.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Marks the benchmark as skipped itself, so callers simply return when it gives false.
bool ready(benchmark::State &state) {
    if (benchtls::wwwServer().up()) return true;
    state.SkipWithError("s_server did not start");
    return false;
}

// One connection setup for both clients. opensslSuite is read only when tls12 is set, whereas
// ourSuite is passed to the settings in either case.
struct Profile {
    bool tls12;
    const char *ourSuite;     // AllowedCiphers for our client (TLS 1.2), empty for the default
    const char *opensslSuite; // the libssl cipher list (TLS 1.2)
};

const Profile kTls13 = {false, "", ""};
// The two strings are the standard and the OpenSSL name of one suite. They must stay in step, or
// the two clients would measure different ciphers.
const Profile kTls12Gcm = {true, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"};
const Profile kTls12ChaCha = {true, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"};
const Profile kTls12Cbc = {true, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"};

// ---- the SDK's client ----

Socket2 *ourConnect(const Profile &p, bool verify, _clsTls &settings, SocketParams &sp, LogBase &log) {
    // settings belongs to the caller and is reused between connections, so the three fields are
    // written anew each time.
    settings.m_tlsProtocol = p.tls12 ? 33 : 0;
    settings.m_allowedCiphers.setFromUtf8(p.ourSuite);
    settings.m_requireSslCertVerify = verify;
    Socket2 *s = Socket2::createNewObject();
    // On success the caller takes over the reference and has to release it with decRefCount. A
    // socket that failed to connect is released here, and the caller sees only null.
    if (s && s->socket2Connect(StringBuffer("localhost"), benchtls::wwwServer().port(), true, settings, 10000, sp, log))
        return s;
    if (s) s->decRefCount();
    return nullptr;
}

void Sarvik_Handshake(benchmark::State &state, const Profile &p, bool verify) {
    // The test server's root is added to the trusted ones only for the verifying variants, before
    // any measuring starts.
    if (!ready(state) || (verify && !benchtls::trustWwwRoot())) return;
    _clsTls settings;
    LogNull log;
    // Both readings are taken after the setup and directly before the loop, so the counters cover
    // connecting and closing but not the preparation.
    const double cpu0 = cpuSeconds();
    const alloccount::Snapshot allocs0 = alloccount::now();
    for (auto _ : state) {
        SocketParams sp(nullptr);
        Socket2 *s = ourConnect(p, verify, settings, sp, log);
        if (!s) {
            state.SkipWithError("handshake failed");
            break;
        }
        s->closeConnection(true, false, 1000, log, nullptr, true);
        s->decRefCount();
    }
    countAllocations(state, allocs0);
    // Seconds to microseconds per handshake: 0.5 s of CPU over 1000 handshakes gives 500. This is
    // separate from the benchmark's own time, which is wall-clock and includes waiting for the
    // server.
    state.counters["cpu_us_per_handshake"] = (cpuSeconds() - cpu0) * 1e6 / static_cast<double>(state.iterations());
}

// Each iteration opens a new connection, so the reported rate includes a handshake as well as the
// transfer.
void Sarvik_Download(benchmark::State &state, const Profile &p) {
    if (!ready(state)) return;
    _clsTls settings;
    LogNull log;
    for (auto _ : state) {
        SocketParams sp(nullptr);
        Socket2 *s = ourConnect(p, false, settings, sp, log);
        const char *get = "GET /big.bin HTTP/1.0\r\n\r\n";
        // 25 is the length of the request text and has to change with it.
        if (!s || !s->sendAllBytes(reinterpret_cast<const uint8_t *>(get), 25, 10000, log, sp)) {
            state.SkipWithError("request failed");
            if (s) s->decRefCount();
            break;
        }
        DataBuffer chunk;
        size_t total = 0;
        // An HTTP/1.0 response ends when the server closes. Testing the flag first avoids another
        // receive after the close notification; a failed or timed-out receive also ends the loop,
        // and the size check below sorts that out.
        while (!sp.m_closeNotifyReceived && s->receiveToBuffer(chunk, 1 << 20, 10000, sp, log)) {
            total += chunk.getSize();
            chunk.clear();
        }
        s->closeConnection(true, false, 1000, log, nullptr, true);
        s->decRefCount();
        // total includes the HTTP response header, so a full download is larger than the file and
        // the test is for less, not for inequality. The socket is already released, so the break
        // leaves nothing behind.
        if (total < benchtls::kBigBytes) {
            state.SkipWithError("short download");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(benchtls::kBigBytes));
}

#ifdef SARVIK_BENCH_LIBSSL
// ---- libssl ----

SSL_CTX *opensslContext(const Profile &p, bool verify) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_NO_TICKET);
    // The first group listed is the one libssl sends a TLS 1.3 key share for, so X25519 must stay
    // in front.
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
    if (p.tls12) {
        // The cipher list governs TLS 1.2 and below only. Without the version cap, the two sides
        // could settle on TLS 1.3 and ignore it.
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, p.opensslSuite);
    }
    if (verify) {
        // ca.pem is the only trust source loaded. Without this branch the client keeps libssl's
        // default and completes the handshake whatever the verification result.
        SSL_CTX_load_verify_locations(ctx, benchtls::wwwServer().file("ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// On success the caller owns both the SSL object and fd. On null both are already released, so fd
// must not be closed again even though it may still hold a number.
SSL *opensslConnect(SSL_CTX *ctx, bool verify, int &fd) {
    fd = benchnet::connectLoopback(benchtls::wwwServer().port());
    if (fd < 0) return nullptr;
    // No earlier session is set on the new object, so every connection makes a full handshake.
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    // Adds the host name to the checks; chain verification alone would accept a certificate issued
    // for another host.
    if (verify) SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) == 1) return ssl;
    SSL_free(ssl);
    close(fd);
    return nullptr;
}

void OpenSSL_Handshake(benchmark::State &state, const Profile &p, bool verify) {
    if (!ready(state)) return;
    // The context is shared by all iterations, which keeps loading the CA file out of the measured
    // time.
    SSL_CTX *ctx = opensslContext(p, verify);
    const double cpu0 = cpuSeconds();
    const alloccount::Snapshot allocs0 = alloccount::now();
    for (auto _ : state) {
        int fd = -1;
        SSL *ssl = opensslConnect(ctx, verify, fd);
        if (!ssl) {
            state.SkipWithError("handshake failed");
            break;
        }
        // SSL_set_fd does not hand over the socket, so freeing the SSL object leaves it open and
        // it is closed separately.
        SSL_free(ssl);
        close(fd);
    }
    countAllocations(state, allocs0);
    state.counters["cpu_us_per_handshake"] = (cpuSeconds() - cpu0) * 1e6 / static_cast<double>(state.iterations());
    SSL_CTX_free(ctx);
}

void OpenSSL_Download(benchmark::State &state, const Profile &p) {
    if (!ready(state)) return;
    SSL_CTX *ctx = opensslContext(p, false);
    std::string buf(1 << 20, '\0');
    for (auto _ : state) {
        int fd = -1;
        SSL *ssl = opensslConnect(ctx, false, fd);
        const char *get = "GET /big.bin HTTP/1.0\r\n\r\n";
        if (!ssl || SSL_write(ssl, get, 25) != 25) {
            state.SkipWithError("request failed");
            if (ssl) SSL_free(ssl);
            break;
        }
        size_t total = 0;
        // SSL_read returns at most one record's worth per call, whatever the buffer size. Zero or
        // a negative value ends the loop for a clean close and an error alike, so total decides
        // whether the download was complete.
        for (int n; (n = SSL_read(ssl, &buf[0], static_cast<int>(buf.size()))) > 0;)
            total += static_cast<size_t>(n);
        SSL_free(ssl);
        close(fd);
        if (total < benchtls::kBigBytes) {
            state.SkipWithError("short download");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(benchtls::kBigBytes));
    SSL_CTX_free(ctx);
}
#endif

} // namespace

// The second argument names the case and the rest are passed on after state. Wall-clock time is
// used because much of a handshake is spent waiting for the server process, which CPU time would
// not show.
BENCHMARK_CAPTURE(Sarvik_Handshake, Tls13X25519, kTls13, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_Handshake, Tls13X25519Verified, kTls13, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_Handshake, Tls12EcdheGcm, kTls12Gcm, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_Handshake, Tls12EcdheGcmVerified, kTls12Gcm, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_Download, Aes128Gcm, kTls12Gcm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_Download, ChaCha20Poly1305, kTls12ChaCha)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Sarvik_Download, Aes128CbcSha256, kTls12Cbc)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef SARVIK_BENCH_LIBSSL
// Case names and profiles match the Sarvik ones above, so the results can be read in pairs.
BENCHMARK_CAPTURE(OpenSSL_Handshake, Tls13X25519, kTls13, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenSSL_Handshake, Tls13X25519Verified, kTls13, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenSSL_Handshake, Tls12EcdheGcm, kTls12Gcm, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenSSL_Handshake, Tls12EcdheGcmVerified, kTls12Gcm, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(OpenSSL_Download, Aes128Gcm, kTls12Gcm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenSSL_Download, ChaCha20Poly1305, kTls12ChaCha)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenSSL_Download, Aes128CbcSha256, kTls12Cbc)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
