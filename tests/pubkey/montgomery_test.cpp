// The three Montgomery engines behind exptMod (IFMA, MULX/ADX, portable) against the Barrett
// sliding window, which shares none of their code: moduli at and around every limb and register
// boundary of the engines, with the operands that stress carries (all-ones moduli, p - 1).
#include "ctgrindrun.h"
#include "mpinttest.h"

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/montcontext.h"
#include "sdk/pubkey/montgomery_avx2.h"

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

#if defined(__x86_64__)
using sarvik::montgomery::Avx2Engine;

// The value of an AVX2 residue (29-bit limbs, each may pass 29 bits a little).
Num valueOf29(const uint64_t *limbs) {
    std::vector<uint64_t> words(18, 0);
    for (int i = 0; i < Avx2Engine::kLimbs; ++i) {
        const unsigned __int128 v = static_cast<unsigned __int128>(limbs[i]) << (29 * i % 64);
        const int w = 29 * i / 64;
        unsigned __int128 sum = static_cast<unsigned __int128>(words[w]) + static_cast<uint64_t>(v);
        words[w] = static_cast<uint64_t>(sum);
        sum = (sum >> 64) + words[w + 1] + static_cast<uint64_t>(v >> 64);
        words[w + 1] = static_cast<uint64_t>(sum);
        for (int k = w + 2; sum >> 64 && k < 18; ++k) {
            sum = (sum >> 64) + words[k];
            words[k] = static_cast<uint64_t>(sum);
        }
    }
    Num n;
    EXPECT_EQ(sarvik::montgomery::fromLimbs(words.data(), 18, n.p()), mp_int::kOk);
    return n;
}

// value (below 2^1044) as 29-bit limbs, for inputs that load (below p) cannot give.
std::vector<uint64_t> limbs29(Num &value) {
    std::vector<uint64_t> words(18, 0), out(Avx2Engine::kLimbs + 4, 0);
    sarvik::montgomery::toLimbs(value.p(), 18, words.data());
    for (int i = 0; i < Avx2Engine::kLimbs; ++i) {
        const int bit = 29 * i, w = bit / 64, s = bit % 64;
        uint64_t v = words[w] >> s;
        if (s > 35) v |= words[w + 1] << (64 - s);
        out[i] = v & Avx2Engine::kMask;
    }
    return out;
}

// a b / 2^1044 mod p.
std::string expectedProduct(Num &a, Num &b, Num &p) {
    Num r, rInv, ab, out;
    EXPECT_EQ(mp_int::setPowerOfTwo(r.p(), 29 * Avx2Engine::kLimbs), mp_int::kOk);
    EXPECT_EQ(mp_int::invMod(r.p(), p.p(), rInv.p()), mp_int::kOk);
    EXPECT_EQ(mp_int::mulMod(a.p(), b.p(), p.p(), ab.p()), mp_int::kOk);
    EXPECT_EQ(mp_int::mulMod(ab.p(), rInv.p(), p.p(), out.p()), mp_int::kOk);
    return out.hex();
}

// A product's result: a b / R modulo p, below 2p, its limbs within what the next product takes.
void expectProduct(const uint64_t *result, Num &a, Num &b, Num &p) {
    Num got = valueOf29(result), reduced, twoP;
    EXPECT_EQ(mp_int::add(p.p(), p.p(), twoP.p()), mp_int::kOk);
    EXPECT_LT(mp_int::compare(got.p(), twoP.p()), 0) << got.hex();
    EXPECT_EQ(mp_int::mod(got.p(), p.p(), reduced.p()), mp_int::kOk);
    EXPECT_EQ(reduced.hex(), expectedProduct(a, b, p));
    for (int i = 0; i < Avx2Engine::kLimbs; ++i)
        EXPECT_LE(result[i], Avx2Engine::kMask + 256) << "limb " << i;
}

// The AVX2 engine (RSA-2048's second half beside the MULX engine) alone and paired with the MULX
// engine (squares and products, loose or not): 0, 1, p - 1, 2p - 1 (the largest value a product
// may leave) and random values, for moduli of 16 limbs with a top limb just above 2^63, all ones,
// and random, and for a shorter one; every result against mp_int.
TEST(Montgomery, Avx2EngineAtTheEdges) {
    std::mt19937_64 rng(18);
    const std::string moduli[] = {"8000000000000001" + valueHex(rng, 960, false, true).substr(0, 240),
                                  std::string(256, 'f'), valueHex(rng, 1024, false, true),
                                  valueHex(rng, 1021, false, true), valueHex(rng, 700, true, true)};
    for (const std::string &hex : moduli) {
        Num p(hex), one("1"), pm1, twoPm1;
        ASSERT_EQ(mp_int::sub(p.p(), one.p(), pm1.p()), mp_int::kOk);
        ASSERT_EQ(mp_int::add(p.p(), pm1.p(), twoPm1.p()), mp_int::kOk);
        const int n = sarvik::montgomery::limbsFor(p.p());
        std::vector<uint64_t> pl(static_cast<size_t>(n));
        sarvik::montgomery::toLimbs(p.p(), n, pl.data());
        SCOPED_TRACE(hex.substr(0, 20));
        std::unique_ptr<sarvik::MontEngine> vec(sarvik::newMontEngineAvx2(pl.data(), n));
        if (!sarvik::cpuHas(sarvik::CPU_AVX2)) {
            EXPECT_EQ(vec, nullptr);
            continue;
        }
        ASSERT_NE(vec, nullptr);
        Num r(valueHex(rng, 1023, false, false)), rem;
        ASSERT_EQ(mp_int::mod(r.p(), p.p(), rem.p()), mp_int::kOk);
        const std::string values[] = {"0", "1", pm1.hex(), twoPm1.hex(), rem.hex()};
        sarvik::montgomery::SecureWords w(8 * 64);
        uint64_t *a29 = w.get(), *b29 = a29 + 64, *out = b29 + 64;
        for (const std::string &ah : values) {
            for (const std::string &bh : values) {
                SCOPED_TRACE(ah.substr(0, 16) + " x " + bh.substr(0, 16));
                Num a(ah), b(bh);
                const std::vector<uint64_t> al = limbs29(a), bl = limbs29(b);
                std::copy(al.begin(), al.end(), a29);
                std::copy(bl.begin(), bl.end(), b29);
                vec->mul(a29, b29, out);
                expectProduct(out, a, b, p);
                vec->sqr(a29, out);
                expectProduct(out, a, a, p);
            }
        }
        // Paired with a MULX half of 16 limbs (its own products checked by the other tests).
        if (n != 16 || !sarvik::cpuHas(sarvik::CPU_ADX)) continue;
        std::vector<uint64_t> ql(16);
        Num q(valueHex(rng, 1024, false, true));
        sarvik::montgomery::toLimbs(q.p(), 16, ql.data());
        std::unique_ptr<sarvik::MontEngine> mulx(sarvik::newMontEngineMulx(ql.data(), 16));
        ASSERT_NE(mulx, nullptr);
        uint64_t *x = out + 64, *y = x + 32, *xo = y + 32;
        for (int i = 0; i < 16; ++i)
            x[i] = rng(), y[i] = rng();
        x[15] = y[15] = 0; // below q
        for (const std::string &ah : values) {
            for (const bool square : {true, false}) {
                for (const bool loose : {true, false}) {
                    Num a(ah), b(square ? ah : values[3]);
                    const std::vector<uint64_t> al = limbs29(a), bl = limbs29(b);
                    std::copy(al.begin(), al.end(), a29);
                    std::copy(bl.begin(), bl.end(), b29);
                    std::vector<uint64_t> want(16);
                    if (square)
                        loose ? mulx->sqrLoose(x, want.data()) : mulx->sqr(x, want.data());
                    else
                        loose ? mulx->mulLoose(x, y, want.data()) : mulx->mul(x, y, want.data());
                    ASSERT_TRUE(mulx->mulPair(x, square ? x : y, xo, *vec, a29, square ? a29 : b29, out, loose));
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), xo)) << "square " << square << " loose " << loose;
                    expectProduct(out, a, b, p);
                }
            }
        }
    }
}

// The engine's own results fed back, as an exponentiation does: their limbs may pass 29 bits by a
// little, and the largest sums fall where every limb of both operands is at its largest (a modulus
// of all ones also makes each reduction digit the position's low bits, so the digits run large).
// Every product against mp_int, below 2p and with limbs the next product takes.
TEST(Montgomery, Avx2EngineTakesItsOwnResultsBack) {
    std::mt19937_64 rng(29);
    const std::string moduli[] = {std::string(256, 'f'), "8000000000000000" + valueHex(rng, 960, false, true),
                                  valueHex(rng, 1024, false, true)};
    for (const std::string &hex : moduli) {
        SCOPED_TRACE(hex.substr(0, 20));
        Num p(hex), twoP;
        ASSERT_EQ(mp_int::add(p.p(), p.p(), twoP.p()), mp_int::kOk);
        std::vector<uint64_t> pl(16);
        sarvik::montgomery::toLimbs(p.p(), 16, pl.data());
        std::unique_ptr<sarvik::MontEngine> vec(sarvik::newMontEngineAvx2(pl.data(), 16));
        if (!sarvik::cpuHas(sarvik::CPU_AVX2)) {
            EXPECT_EQ(vec, nullptr);
            continue;
        }
        ASSERT_NE(vec, nullptr);
        sarvik::montgomery::SecureWords w(4 * 64);
        uint64_t *a = w.get(), *b = a + 64, *out = b + 64;
        // Every limb but the top one at 2^29 - 1 plus a little, the top as large as stays below 2p;
        // each such value by the one with no excess, both ways, and squared.
        auto flat = [&](uint64_t *x, uint64_t excess) {
            for (int i = 0; i < Avx2Engine::kLimbs - 1; ++i)
                x[i] = Avx2Engine::kMask + excess;
            for (x[Avx2Engine::kLimbs - 1] = 1u << 11;; --x[Avx2Engine::kLimbs - 1]) {
                Num v = valueOf29(x);
                if (mp_int::compare(v.p(), twoP.p()) < 0) return v;
            }
        };
        Num bv = flat(b, 0);
        for (const uint64_t excess : {uint64_t(0), uint64_t(39), uint64_t(64)}) {
            Num av = flat(a, excess);
            vec->mul(a, b, out);
            expectProduct(out, av, bv, p);
            vec->mul(b, a, out);
            expectProduct(out, bv, av, p);
            vec->sqr(a, out);
            expectProduct(out, av, av, p);
        }
        // A chain of squares and products, each result the next operand.
        Num start(valueHex(rng, 1023, false, false)), startMod;
        ASSERT_EQ(mp_int::mod(start.p(), p.p(), startMod.p()), mp_int::kOk);
        const std::vector<uint64_t> sl = limbs29(startMod);
        std::copy(sl.begin(), sl.end(), a);
        std::copy(sl.begin(), sl.end(), b);
        for (int k = 0; k < 300; ++k) {
            Num av = valueOf29(a), bv = valueOf29(b);
            k % 4 == 3 ? vec->mul(a, b, out) : vec->sqr(a, out);
            expectProduct(out, av, k % 4 == 3 ? bv : av, p);
            if (::testing::Test::HasFailure()) return;
            std::copy(out, out + Avx2Engine::kLimbs, a);
        }
    }
}
#endif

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
