// The three Montgomery engines behind exptMod (IFMA, MULX/ADX, portable) against the Barrett
// sliding window, which shares none of their code: moduli at and around every limb and register
// boundary of the engines, with the operands that stress carries (all-ones moduli, p - 1).
#include "mpinttest.h"

#include "sdk/core/cpufeatures.h"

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
    // 256-bit form (R = 2^1040 > 4p) and past them.
    const int sizes[] = {1,    2,    63,   64,   65,   127,  128,  512,  830,  831,  1024, 1038, 1039,
                         1246, 1247, 1536, 1662, 1663, 2048, 2078, 2079, 3072, 4096, 4158, 4159, 6000};
    const uint32_t masks[] = {sarvik::CPU_ALL, sarvik::CPU_ALL & ~sarvik::CPU_IFMA, 0};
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

} // namespace

namespace {

TEST(Montgomery, NoBranchOrAddressOnTheExponent) {
#ifndef SARVIK_EXPTMOD_CTGRIND
    GTEST_SKIP() << "the valgrind tool was not built";
#else
    if (!testsupport::haveProgram("valgrind")) GTEST_SKIP() << "valgrind is not installed";
    int status = -1;
    const std::string out = testsupport::runCommand(
        std::string("valgrind --tool=memcheck --error-exitcode=99 --suppressions=") +
            SARVIK_SOURCE_DIR "/tests/tools/exptmod_ctgrind.supp " + SARVIK_EXPTMOD_CTGRIND + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ERROR SUMMARY: 0 errors"), std::string::npos) << out;
    EXPECT_NE(out.find("results matching 2 of 2"), std::string::npos) << out;
#endif
}

} // namespace
