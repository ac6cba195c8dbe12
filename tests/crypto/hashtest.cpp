/*
 * Computes digests by algorithm name in two ways for the hash tests, and switches between
 * accelerated and portable code for the fixture built on it. The streaming way gets a Feeder for
 * the name, passes it the message in pieces and then takes the digest; the one-shot way looks the
 * name up in a table of direct calls and falls back to streaming when there is no entry. Comparing
 * both with a known answer therefore tests separate entry points. The fixture changes a feature
 * mask that the hash code shares, so it has to be restored after each test.
 */
#include "hashtest.h"

#include "sdk/core/cpufeatures.h"
#include "sdk/crypto/blake2b.h"
#include "sdk/crypto/md2.h"
#include "sdk/crypto/md4.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/ripemd.h"
#include "sdk/crypto/sha1.h"
#include "sdk/crypto/sha2.h"
#include "sdk/crypto/sha3.h"

#include <functional>
#include <map>
#include <memory>

using namespace sarvik;

namespace hashtest {

namespace {

// One streaming interface over the hasher classes, whose shapes differ.
struct Feeder {
    // Virtual because feederFor hands out the hashers through a pointer to this base, which also
    // destroys them.
    virtual ~Feeder() = default;
    virtual void update(const uint8_t *p, uint32_t n) = 0;
    virtual Bytes final() = 0;
};

// Fits hashers with initialize, update and a final that only takes an output pointer. The length
// comes from the caller and must match what final writes, since the output buffer is exactly that
// long.
template <class H> struct MdFeeder : Feeder {
    H h;
    size_t len;
    explicit MdFeeder(size_t n) : len(n) { h.initialize(); }
    void update(const uint8_t *p, uint32_t n) override { h.update(p, n); }
    Bytes final() override {
        Bytes out(len);
        h.final(out.data());
        return out;
    }
};

struct Sha2Feeder : Feeder {
    _svSha2 h;
    explicit Sha2Feeder(int bits) : h(bits) {}
    void update(const uint8_t *p, uint32_t n) override { h.update(p, n); }
    Bytes final() override {
        Bytes out(h.digestLength());
        h.final(out.data());
        return out;
    }
};

struct Sha3Feeder : Feeder {
    _svSha3 h;
    // The sponge does not keep the rate between calls here, so the same value must go into each
    // absorb and into finalize.
    unsigned rate, len;
    Sha3Feeder(unsigned r, unsigned l) : rate(r), len(l) {}
    void update(const uint8_t *p, uint32_t n) override { h.absorb(p, n, rate); }
    Bytes final() override {
        Bytes out(len);
        h.finalize(out.data(), rate, len);
        return out;
    }
};

struct Blake2bFeeder : Feeder {
    _svBlake2b h;
    unsigned len;
    // The null key of length 0 selects plain hashing. The digest length is part of BLAKE2b's
    // initial state, so a shorter digest is not a prefix of a longer one.
    explicit Blake2bFeeder(unsigned l) : len(l) { h.init(l, nullptr, 0); }
    void update(const uint8_t *p, uint32_t n) override { h.update(p, n); }
    Bytes final() override {
        Bytes out(len);
        h.final(out.data());
        return out;
    }
};

// Returns null for an unknown name, which knownAlgorithm and streamed rely on to tell it apart.
std::unique_ptr<Feeder> feederFor(const std::string &name) {
    if (name == "MD2") return std::make_unique<MdFeeder<_svMd2>>(16);
    if (name == "MD4") return std::make_unique<MdFeeder<_svMd4>>(16);
    if (name == "MD5") return std::make_unique<MdFeeder<_svMd5>>(16);
    if (name == "SHA-1") return std::make_unique<MdFeeder<_svSha1>>(20);
    if (name == "RIPEMD-128") return std::make_unique<MdFeeder<Ripemd128>>(16);
    if (name == "RIPEMD-160") return std::make_unique<MdFeeder<Ripemd160>>(20);
    if (name == "RIPEMD-256") return std::make_unique<MdFeeder<Ripemd256>>(32);
    if (name == "RIPEMD-320") return std::make_unique<MdFeeder<Ripemd320>>(40);
    for (int bits : {224, 256, 384, 512}) {
        if (name == "SHA-" + std::to_string(bits)) return std::make_unique<Sha2Feeder>(bits);
        // The rate is counted in 64-bit words of the 25-word state, with twice the digest size
        // held back. For 256 bits: 25 - 8 = 17 words, or 136 bytes.
        if (name == "SHA3-" + std::to_string(bits)) return std::make_unique<Sha3Feeder>(25 - bits / 32, bits / 8);
    }
    // The suffix is the digest length in bytes, not bits: "BLAKE2b-64" is the 512-bit form. A
    // suffix that does not start with a number makes stoul throw.
    if (name.rfind("BLAKE2b-", 0) == 0) return std::make_unique<Blake2bFeeder>(std::stoul(name.substr(8)));
    return nullptr;
}

} // namespace

bool knownAlgorithm(const std::string &name) {
    return feederFor(name) != nullptr;
}

Bytes oneShot(const std::string &name, const Bytes &msg) {
    using Fn = std::function<bool(const uint8_t *, uint32_t, uint8_t *)>;
    // Wraps functions that return nothing so that they fit the table's bool signature: the comma
    // operator runs the call and then yields true.
    auto voidFn = [](auto f) { return Fn([f](const uint8_t *p, uint32_t n, uint8_t *o) { return f(p, n, o), true; }); };
    static const std::map<std::string, std::pair<size_t, Fn>> table = {
        {"MD2", {16, voidFn([](auto p, auto n, auto o) { _svMd2().digestBytes(p, n, o); })}},
        {"MD5", {16, voidFn([](auto p, auto n, auto o) { _svMd5().digestBytes(p, n, o); })}},
        {"SHA-1", {20, voidFn([](auto p, auto n, auto o) { sha1DigestBytes(p, n, o); })}},
        {"SHA-256", {32, Fn(_svSha2::calcSha256Bytes)}},
        {"SHA-384", {48, Fn(_svSha2::calcSha384Bytes)}},
        {"SHA-512", {64, Fn(_svSha2::calcSha512Bytes)}},
        {"SHA3-224", {28, Fn(sha3_224Digest)}},
        {"SHA3-256", {32, Fn(sha3_256Digest)}},
        {"SHA3-384", {48, Fn(sha3_384Digest)}},
        {"SHA3-512", {64, Fn(sha3_512Digest)}},
        {"RIPEMD-128", {16, voidFn([](auto p, auto n, auto o) { Ripemd128().digestBytes(p, n, o); })}},
        {"RIPEMD-160", {20, voidFn([](auto p, auto n, auto o) { Ripemd160().digestBytes(p, n, o); })}},
        {"RIPEMD-256", {32, voidFn([](auto p, auto n, auto o) { Ripemd256().digestBytes(p, n, o); })}},
        {"RIPEMD-320", {40, voidFn([](auto p, auto n, auto o) { Ripemd320().digestBytes(p, n, o); })}},
    };
    auto it = table.find(name);
    // MD4, SHA-224 and the BLAKE2b names take this way. An unknown name does too, and is reported
    // as a failure by streamed.
    if (it == table.end()) // no one-shot form of its own: the streaming class in one call
        return streamed(name, msg, {});
    Bytes out(it->second.first);
    EXPECT_TRUE(it->second.second(msg.data(), uint32_t(msg.size()), out.data())) << name;
    return out;
}

// Cuts are ascending offsets within the message; each ends one piece, and the remainder follows
// after the loop. With no cuts, the whole message goes in as a single piece.
Bytes streamed(const std::string &name, const Bytes &msg, const std::vector<size_t> &cuts) {
    auto f = feederFor(name);
    if (!f) {
        ADD_FAILURE() << "unknown algorithm " << name;
        return {};
    }
    // Null and empty updates between the pieces must change nothing.
    static const uint8_t junk[7] = {1, 2, 3, 4, 5, 6, 7};
    size_t at = 0;
    for (size_t cut : cuts) {
        f->update(msg.data() + at, uint32_t(cut - at));
        // A null pointer with a length of 7 must be ignored: reading it would crash, and counting
        // the 7 bytes would spoil the length in the padding.
        f->update(nullptr, 7);
        f->update(junk, 0);
        at = cut;
    }
    f->update(msg.data() + at, uint32_t(msg.size() - at));
    return f->final();
}

std::vector<size_t> randomCuts(size_t len, std::mt19937 &rng) {
    // Piece sizes on and around the 64- and 128-byte blocks, the SHA-3 rates of 136 and 144 bytes,
    // and the padding limits 55/56 and 111/112, where buffering mistakes tend to show.
    static const size_t kSizes[] = {1,   2,   3,   7,   15,  16,  17,  55,  56,  63,  64,  65,  111,
                                    112, 127, 128, 129, 135, 136, 137, 143, 144, 145, 500, 4096};
    std::vector<size_t> cuts;
    size_t at = 0;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kSizes) / sizeof(kSizes[0]) - 1);
    while (true) {
        at += kSizes[pick(rng)];
        // Each step is at least 1, so the cuts rise strictly and stay below the length. A message
        // of 0 or 1 bytes gets no cuts.
        if (at >= len) return cuts;
        cuts.push_back(at);
    }
}

void BothPaths::SetUp() {
    if (GetParam() && !cpuHas(CPU_SHA) && !cpuHas(CPU_AVX512 | CPU_BMI2))
        GTEST_SKIP() << "this CPU has neither the SHA extensions nor AVX-512: no accelerated path to test";
    // The call returns the mask it replaces, which TearDown needs. A mask of 0 hides all CPU
    // features and so forces the portable code.
    m_previousMask = setCryptoFeatureMask(GetParam() ? CPU_ALL : 0);
}

void BothPaths::TearDown() {
    setCryptoFeatureMask(m_previousMask);
}

// GoogleTest builds the test names from this, so the two results must differ and contain only
// letters, digits or underscores.
std::string pathName(const ::testing::TestParamInfo<bool> &info) {
    return info.param ? "Accelerated" : "Portable";
}

} // namespace hashtest
