// Password-based key derivation: Argon2id with 64 MiB, three passes and one lane (32-byte tag)
// beside libargon2, and bcrypt_pbkdf with 16 rounds for 48 bytes (an AES-256 key and IV of an
// OpenSSH key file). Our Argon2 tag is checked against libargon2's before timing.
#include "benchcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/argon2.h"
#include "sdk/crypto/bcryptpbkdf.h"

#include <benchmark/benchmark.h>

#include <cstdint>

#ifdef SARVIK_BENCH_LIBARGON2
#include <argon2.h>
#endif

using namespace sarvik;

namespace {

// Times password-based key derivation by giving each benchmark the same password and salt, so the
// two Argon2id rows differ only in the implementation. With SARVIK_BENCH_LIBARGON2 defined, our
// tag is compared with libargon2's ahead of the timed loop and a libargon2 row is registered as
// well; without it only our two rows are built. The array ends in a NUL, so callers pass sizeof -
// 1, which is 28 bytes.
const char kPassword[] = "correct horse battery staple";
const uint8_t kSalt[16] = {0x51, 0x7a, 0x03, 0x9c, 0x44, 0xe1, 0x28, 0x6b,
                           0x90, 0x0d, 0xf3, 0x17, 0xa5, 0x62, 0x3e, 0xc8};
// Memory is counted in KiB: 64 * 1024 = 65536 KiB, or 64 MiB. Both Argon2id rows read these
// values, so a change here keeps them comparable. kTag also sizes stack arrays and must stay a
// compile-time constant.
const uint32_t kMemoryKiB = 64 * 1024, kPasses = 3, kLanes = 1, kTag = 32;

void Ours_Argon2id_64MiB(benchmark::State &state) {
    Argon2Params p;
    p.type = ARGON2_TYPE_ID;
    p.memoryKiB = kMemoryKiB;
    p.passes = kPasses;
    p.parallelism = kLanes;
    p.tagLength = kTag;
    LogNull log;
    DataBuffer out;
    benchcheck::require(argon2Derive(reinterpret_cast<const uint8_t *>(kPassword), sizeof(kPassword) - 1, kSalt,
                                     sizeof(kSalt), p, out, log),
                        "argon2");
#ifdef SARVIK_BENCH_LIBARGON2
    uint8_t want[kTag];
    // libargon2 takes the passes first and the memory second; swapped, the call would ask for
    // 65536 passes over 3 KiB.
    benchcheck::require(argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, kPassword, sizeof(kPassword) - 1, kSalt,
                                          sizeof(kSalt), want, sizeof(want)) == ARGON2_OK,
                        "libargon2");
    benchcheck::requireSame(out.getData(), out.getSize(), want, sizeof want, "Argon2id tag differs from libargon2's");
#endif
    for (auto _ : state) {
        if (!argon2Derive(reinterpret_cast<const uint8_t *>(kPassword), sizeof(kPassword) - 1, kSalt, sizeof(kSalt), p,
                          out, log))
            state.SkipWithError("argon2 failed");
        benchmark::DoNotOptimize(out.getData());
    }
}
BENCHMARK(Ours_Argon2id_64MiB)->Unit(benchmark::kMillisecond);

void Ours_BcryptPbkdf_16Rounds_48Bytes(benchmark::State &state) {
    // One object serves all iterations, so its construction stays outside the measured time.
    _svBcrypt b;
    LogNull log;
    DataBuffer out;
    for (auto _ : state) {
        if (!b.bcryptPbkdf(reinterpret_cast<const uint8_t *>(kPassword), sizeof(kPassword) - 1, kSalt, sizeof(kSalt),
                           16, 48, out, log))
            state.SkipWithError("bcrypt_pbkdf failed");
        benchmark::DoNotOptimize(out.getData());
    }
}
BENCHMARK(Ours_BcryptPbkdf_16Rounds_48Bytes)->Unit(benchmark::kMillisecond);

#ifdef SARVIK_BENCH_LIBARGON2
void Libargon2_Argon2id_64MiB(benchmark::State &state) {
    uint8_t tag[kTag];
    for (auto _ : state) {
        if (argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, kPassword, sizeof(kPassword) - 1, kSalt, sizeof(kSalt), tag,
                              sizeof(tag)) != ARGON2_OK)
            state.SkipWithError("argon2id_hash_raw failed");
        benchmark::DoNotOptimize(tag);
    }
}
BENCHMARK(Libargon2_Argon2id_64MiB)->Unit(benchmark::kMillisecond);
#endif

} // namespace
