// The three Montgomery engines behind exptMod (IFMA, MULX/ADX, portable) against the Barrett
// sliding window, which shares none of their code: moduli at and around every limb and register
// boundary of the engines, with the operands that stress carries (all-ones moduli, p - 1).
#include "ctgrindrun.h"
#include "mpinttest.h"

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/montcontext.h"

#include <random>

using mpinttest::hexOf;
using mpinttest::Num;
using sarvik::mp_int;

namespace {

// Hex of a value of exactly `bits` bits: random or all ones, odd when asked.
std::string valueHex(std::mt19937_64 &rng, int bits, bool allOnes, bool odd) {
    std::vector<int> bit(static_cast<size_t>(bits)); // lowest first
    for (int &b : bit)
        b = allOnes ? 1 : static_cast<int>(rng() & 1);
    bit.back() = 1;
    if (odd) bit[0] = 1;
    std::string hex;
    for (int i = (bits + 3) / 4 - 1; i >= 0; --i) {
        int nibble = 0;
        for (int k = 3; k >= 0; --k)
            nibble = 2 * nibble + (4 * i + k < bits ? bit[static_cast<size_t>(4 * i + k)] : 0);
        hex += "0123456789abcdef"[nibble];
    }
    return hex;
}

struct Operands {
    std::string p, g, x;
};

std::vector<Operands> operandsFor(int bits, std::mt19937_64 &rng) {
    std::vector<Operands> out;
    // Full exponents up to the first IFMA sizes; past them short ones, since every product runs the
    // same code whatever the exponent.
    const int xBits = bits <= 2100 ? bits : 96;
    for (const bool allOnes : {false, true}) {
        const std::string p = valueHex(rng, bits, allOnes, true);
        Num pn(p), pm1;
        Num one("1");
        EXPECT_EQ(mp_int::sub(pn.p(), one.p(), pm1.p()), mp_int::kOk);
        out.push_back(
            {p, valueHex(rng, bits - 1 > 0 ? bits - 1 : 1, false, false), valueHex(rng, xBits, false, false)});
        out.push_back({p, pm1.hex(), valueHex(rng, xBits, true, false)});
        out.push_back({p, valueHex(rng, bits + 5, false, false), valueHex(rng, xBits, false, false)});
        out.push_back({p, "0", "5"});
        out.push_back({p, "1", valueHex(rng, xBits, false, false)});
        out.push_back({p, valueHex(rng, bits, false, false), "0"});
        out.push_back({p, valueHex(rng, bits, false, false), "1"});
    }
    return out;
}

TEST(Montgomery, EveryEngineMatchesBarrettAtEachSize) {
    // 64-bit limb edges, the IFMA register counts 3..10 (R = 2^(416 K) > 4p), the 20 limbs of the
    // sliding form (R = 2^1040 > 4p, in 256- or 512-bit registers) and past them.
    const int sizes[] = {1,    2,    63,   64,   65,   127,  128,  512,  830,  831,  1024, 1038, 1039,
                         1246, 1247, 1536, 1662, 1663, 2048, 2078, 2079, 3072, 4096, 4158, 4159, 6000};
    const uint32_t masks[] = {sarvik::CPU_ALL, sarvik::CPU_ALL & ~sarvik::CPU_WIDE512,
                              sarvik::CPU_ALL & ~sarvik::CPU_IFMA, 0};
    std::mt19937_64 rng(15);
    for (const int bits : sizes) {
        for (const Operands &o : operandsFor(bits, rng)) {
            SCOPED_TRACE(testing::Message() << bits << " bits, p " << o.p.substr(0, 16) << " g " << o.g.substr(0, 16)
                                            << " x " << o.x.substr(0, 16));
            Num g(o.g), x(o.x), p(o.p), expected;
            ASSERT_EQ(mp_int::exptModWindow(g.p(), x.p(), p.p(), expected.p(), 0), mp_int::kOk);
            for (const uint32_t mask : masks) {
                sarvik::ScopedCryptoFeatures features(mask);
                Num y;
                ASSERT_EQ(mp_int::exptMod(g.p(), x.p(), p.p(), y.p()), mp_int::kOk);
                EXPECT_EQ(y.hex(), expected.hex()) << "features " << mask;
            }
        }
    }
}

// The result may be the base, the exponent or the modulus, whichever engine runs.
TEST(Montgomery, OutputMayBeAnyInput) {
    std::mt19937_64 rng(16);
    const std::string p = valueHex(rng, 2048, false, true), g = valueHex(rng, 2000, false, false),
                      x = valueHex(rng, 300, false, false);
    for (const uint32_t mask : {sarvik::CPU_ALL, sarvik::CPU_ALL & ~sarvik::CPU_IFMA, 0u}) {
        sarvik::ScopedCryptoFeatures features(mask);
        Num gn(g), xn(x), pn(p), expected;
        ASSERT_EQ(mp_int::exptMod(gn.p(), xn.p(), pn.p(), expected.p()), mp_int::kOk);
        Num g1(g), x1(x), p1(p);
        ASSERT_EQ(mp_int::exptMod(g1.p(), xn.p(), pn.p(), g1.p()), mp_int::kOk);
        ASSERT_EQ(mp_int::exptMod(gn.p(), x1.p(), pn.p(), x1.p()), mp_int::kOk);
        ASSERT_EQ(mp_int::exptMod(gn.p(), xn.p(), p1.p(), p1.p()), mp_int::kOk);
        EXPECT_EQ(g1.hex(), expected.hex());
        EXPECT_EQ(x1.hex(), expected.hex());
        EXPECT_EQ(p1.hex(), expected.hex());
    }
}

// RSA's two CRT halves in step (exptModPair): moduli of the same size, whose products the IFMA
// engines interleave, at the 20-limb edge of the sliding form and at typical half sizes, with
// the carry-heavy operands; each result against the Barrett sliding window.
TEST(Montgomery, PairedExponentiationsMatchBarrett) {
    std::mt19937_64 rng(17);
    const uint32_t masks[] = {sarvik::CPU_ALL, sarvik::CPU_ALL & ~sarvik::CPU_WIDE512,
                              sarvik::CPU_ALL & ~sarvik::CPU_IFMA, 0};
    for (const int bits : {1024, 1038, 1536, 2048}) {
        for (const bool allOnes : {false, true}) {
            const std::string p1 = valueHex(rng, bits, allOnes, true), p2 = valueHex(rng, bits, false, true);
            Num m1(p1), m2(p2), one("1"), g1, g2(valueHex(rng, bits - 3, false, false));
            ASSERT_EQ(mp_int::sub(m1.p(), one.p(), g1.p()), mp_int::kOk); // p - 1
            // Exponents of unequal lengths: the shorter one's leading windows are zero.
            Num x1(valueHex(rng, bits, true, false)), x2(valueHex(rng, bits - 70, false, false));
            Num want1, want2;
            ASSERT_EQ(mp_int::exptModWindow(g1.p(), x1.p(), m1.p(), want1.p(), 0), mp_int::kOk);
            ASSERT_EQ(mp_int::exptModWindow(g2.p(), x2.p(), m2.p(), want2.p(), 0), mp_int::kOk);
            for (const uint32_t mask : masks) {
                SCOPED_TRACE(testing::Message() << bits << " bits, all ones " << allOnes << ", features " << mask);
                sarvik::ScopedCryptoFeatures features(mask);
                sarvik::MontContext c1, c2;
                ASSERT_EQ(c1.init(*m1.p(), 0), mp_int::kOk);
                ASSERT_EQ(c2.init(*m2.p(), 0), mp_int::kOk);
                sarvik::montgomery::SecureWords w(2 * static_cast<int64_t>(c1.words()) + 2 * c2.words());
                uint64_t *b1 = w.get(), *r1 = b1 + c1.words(), *b2 = r1 + c1.words(), *r2 = b2 + c2.words();
                ASSERT_EQ(c1.toMontValue(*g1.p(), b1), mp_int::kOk);
                ASSERT_EQ(c2.toMontValue(*g2.p(), b2), mp_int::kOk);
                ASSERT_EQ(c1.exptModPair(b1, *x1.p(), r1, &c2, b2, *x2.p(), r2), mp_int::kOk);
                std::vector<uint64_t> limbs(static_cast<size_t>(c1.limbs()));
                Num y1, y2;
                c1.fromMont(r1, limbs.data());
                ASSERT_EQ(sarvik::montgomery::fromLimbs(limbs.data(), c1.limbs(), y1.p()), mp_int::kOk);
                c2.fromMont(r2, limbs.data());
                ASSERT_EQ(sarvik::montgomery::fromLimbs(limbs.data(), c2.limbs(), y2.p()), mp_int::kOk);
                EXPECT_EQ(y1.hex(), want1.hex());
                EXPECT_EQ(y2.hex(), want2.hex());
            }
        }
    }
}

} // namespace

namespace {

TEST(Montgomery, NoBranchOrAddressOnTheExponent) {
#ifndef SARVIK_EXPTMOD_CTGRIND
    SKIP_OR_FAIL() << "the valgrind tool was not built";
#else
    // The MULX/ADX engine at four sizes where this CPU has it (valgrind runs it though its CPUID
    // hides ADX), then the portable one.
    const uint32_t features = ctgrindrun::valgrindFeatures();
    const bool mulx = sarvik::cpuHas(sarvik::CPU_BMI2 | sarvik::CPU_ADX);
    ctgrindrun::expectClean(SARVIK_EXPTMOD_CTGRIND, SARVIK_SOURCE_DIR "/tests/tools/exptmod_ctgrind.supp",
                            "features " + ctgrindrun::hexOf(features) + ", MULX engine for " + (mulx ? "4" : "0") +
                                " moduli, results matching 8 of 8",
                            ctgrindrun::featuresEnv(features));
#endif
}

} // namespace
