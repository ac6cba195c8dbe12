// Base64 throughput on a 50 MB buffer (the size of a large mailed attachment): one-line and
// 76-column encoding and the lenient decoder, beside libcrypto's EVP coder. The plain rows write
// into a new output each run, as the mail code does (ours into a new StringBuffer / DataBuffer,
// libcrypto into a new block), taken from the heap the benchmarks' process keeps (benchmain.cpp),
// so neither pays for new pages; the Warm and Reused rows write into memory kept from the run
// before, which leaves the coders alone. Each row first checks its output: the encoders against
// libcrypto's text (or a decode back), the decoders against the bytes.
#include <benchmark/benchmark.h>

#include "benchcheck.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

using namespace sarvik;

namespace {

constexpr uint32_t kSize = 50 * 1000 * 1000;

const std::vector<uint8_t> &payload() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kSize);
        uint32_t x = 2463534242u;
        for (auto &b : d) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return d;
    }();
    return data;
}

const StringBuffer &mimeText() {
    static StringBuffer *text = [] {
        auto *sb = new StringBuffer;
        ContentCoding().encodeBase64Lines(payload().data(), kSize, *sb);
        return sb;
    }();
    return *text;
}

// Our one-line text must be libcrypto's, or at least decode back to the payload.
void requireEncoding(const StringBuffer &text) {
#ifdef SARVIK_BENCH_OPENSSL
    std::vector<unsigned char> want(kSize / 3 * 4 + 8);
    const int n = EVP_EncodeBlock(want.data(), payload().data(), kSize);
    benchcheck::requireSame(text.getString(), text.getSize(), want.data(), static_cast<size_t>(n), "Base64 text");
#else
    DataBuffer back;
    benchcheck::require(decodeBase64(text.getString(), text.getSize(), back), "Base64 decode");
    benchcheck::requireSame(back.getData(), back.getSize(), payload().data(), kSize, "Base64 round trip");
#endif
}

void requirePayload(const void *p, size_t n, const char *what) {
    benchcheck::requireSame(p, n, payload().data(), kSize, what);
}

void Ours_Encode(benchmark::State &state) {
    const uint8_t *data = payload().data();
    {
        StringBuffer once;
        benchcheck::require(encodeBase64(data, kSize, once), "out of memory");
        requireEncoding(once);
    }
    for (auto _ : state) {
        StringBuffer out;
        encodeBase64(data, kSize, out);
        benchmark::DoNotOptimize(out.getString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// The coder alone: the output's memory is already there.
void Ours_EncodeWarm(benchmark::State &state) {
    const uint8_t *data = payload().data();
    StringBuffer out;
    benchcheck::require(encodeBase64(data, kSize, out), "out of memory");
    requireEncoding(out);
    for (auto _ : state) {
        out.clearKeepMemory();
        encodeBase64(data, kSize, out);
        benchmark::DoNotOptimize(out.getString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void Ours_EncodeLines76(benchmark::State &state) {
    ContentCoding cc;
    const uint8_t *data = payload().data();
    {
        StringBuffer once;
        DataBuffer back;
        benchcheck::require(cc.encodeBase64Lines(data, kSize, once), "out of memory");
        benchcheck::require(decodeBase64(once.getString(), once.getSize(), back), "Base64 decode");
        requirePayload(back.getData(), back.getSize(), "Base64 lines round trip");
    }
    for (auto _ : state) {
        StringBuffer out;
        cc.encodeBase64Lines(data, kSize, out);
        benchmark::DoNotOptimize(out.getString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// Decoding the 76-column text, line breaks and all: bytes counted are the decoded ones.
void Ours_DecodeLines76(benchmark::State &state) {
    const StringBuffer &text = mimeText();
    {
        DataBuffer once;
        benchcheck::require(decodeBase64(text.getString(), text.getSize(), once), "out of memory");
        requirePayload(once.getData(), once.getSize(), "Base64 decode");
    }
    for (auto _ : state) {
        DataBuffer out;
        decodeBase64(text.getString(), text.getSize(), out);
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// Decoding into the same buffer each time, as a mail loop that reuses its part buffer does.
void Ours_DecodeLines76Reused(benchmark::State &state) {
    const StringBuffer &text = mimeText();
    DataBuffer out;
    benchcheck::require(decodeBase64(text.getString(), text.getSize(), out), "out of memory");
    requirePayload(out.getData(), out.getSize(), "Base64 decode");
    for (auto _ : state) {
        decodeBase64(text.getString(), text.getSize(), out);
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

#ifdef SARVIK_BENCH_OPENSSL
void OpenSSL_EncodeBlock(benchmark::State &state) {
    const uint8_t *data = payload().data();
    for (auto _ : state) {
        std::unique_ptr<unsigned char[]> out(new unsigned char[kSize / 3 * 4 + 8]);
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.get(), data, kSize));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void OpenSSL_EncodeBlockWarm(benchmark::State &state) {
    const uint8_t *data = payload().data();
    std::vector<unsigned char> out(kSize / 3 * 4 + 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), data, kSize));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// The streaming decoder, which like ours accepts line breaks; the number of bytes written.
size_t evpDecode(const StringBuffer &text, unsigned char *out) {
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int n = 0, tail = 0;
    EVP_DecodeUpdate(ctx, out, &n, reinterpret_cast<const unsigned char *>(text.getString()),
                     static_cast<int>(text.getSize()));
    EVP_DecodeFinal(ctx, out + n, &tail);
    EVP_ENCODE_CTX_free(ctx);
    return static_cast<size_t>(n + tail);
}

void OpenSSL_DecodeLines76(benchmark::State &state) {
    const StringBuffer &text = mimeText();
    {
        std::vector<unsigned char> once(kSize + 64);
        requirePayload(once.data(), evpDecode(text, once.data()), "libcrypto Base64 decode");
    }
    for (auto _ : state) {
        std::unique_ptr<unsigned char[]> out(new unsigned char[kSize + 64]);
        benchmark::DoNotOptimize(evpDecode(text, out.get()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void OpenSSL_DecodeLines76Reused(benchmark::State &state) {
    const StringBuffer &text = mimeText();
    std::vector<unsigned char> out(kSize + 64);
    requirePayload(out.data(), evpDecode(text, out.data()), "libcrypto Base64 decode");
    for (auto _ : state)
        benchmark::DoNotOptimize(evpDecode(text, out.data()));
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
#endif

} // namespace

BENCHMARK(Ours_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_EncodeWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_EncodeLines76)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_DecodeLines76)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_DecodeLines76Reused)->Unit(benchmark::kMillisecond);
#ifdef SARVIK_BENCH_OPENSSL
BENCHMARK(OpenSSL_EncodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_EncodeBlockWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_DecodeLines76)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_DecodeLines76Reused)->Unit(benchmark::kMillisecond);
#endif
