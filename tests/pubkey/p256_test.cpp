// The dedicated P-256 code: its field and scalar arithmetic (both the MULX/ADX and the portable forms)
// against mp_int, the signing steps against RFC 6979's published signature, nonces taken in batches
// against one at a time, the edge cases of the
// variable-time double-scalar path, and (under valgrind) that no branch or address depends on the
// private scalar or the nonce.

#include "ctgrindrun.h"
#include "ecctest.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/modinv.h"
#include "sdk/pubkey/p256.h"
#include "sdk/pubkey/p256field.h"
#include "sdk/pubkey/p256lanes.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;

namespace {

const char *const kPHex = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
const char *const kNHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

void be32Of(const mp_int &v, uint8_t out[32]) {
    std::memset(out, 0, 32);
    ASSERT_LE(mp_int::byteCount(&v), 32);
    mp_int::toBigEndian(&v, out + (32 - mp_int::byteCount(&v)));
}

Fe feOf(const mp_int &v) {
    uint8_t b[32];
    be32Of(v, b);
    Fe out;
    feFromBytes(out, b);
    return out;
}

mp_int mpOf(const Fe &a) {
    uint8_t b[32];
    feToBytes(a, b);
    mp_int v;
    EXPECT_TRUE(mp_int::loadBigEndian(&v, b, 32));
    return v;
}

mp_int mpOfHex(const char *hex) {
    mp_int v;
    mpFromHex(v, hex);
    return v;
}

std::string bytesHex(const uint8_t *b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// Values that stress the carries and the final subtraction: 0, 1, m - 1, m - 2, powers of two at the
// prime's word boundaries, all-ones words, and arbitrary values; each reduced modulo m.
std::vector<mp_int> edgeValues(const mp_int &m) {
    const char *hex[] = {"0",
                         "1",
                         "2",
                         "8000000000000000000000000000000000000000000000000000000000000000",
                         "100000000000000000000000000000000000000000000000000000000",
                         "1000000000000000000000000000000000000000000000001",
                         "ffffffff00000000ffffffffffffffff00000000ffffffff00000000ffffffff",
                         "00000000ffffffffffffffff00000000ffffffff00000000ffffffff00000000",
                         "c51e4753afdec1e6b6c6a5b992f43f8dd0c7a8933072708b6522468b2ffb06fd",
                         "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"};
    std::vector<mp_int> out;
    for (const char *h : hex) {
        mp_int v = mpOfHex(h), r;
        EXPECT_EQ(mp_int::mod(&v, &m, &r), 0);
        out.push_back(r);
    }
    mp_int one, t;
    mp_int::setDigit(&one, 1);
    EXPECT_EQ(mp_int::sub(&m, &one, &t), 0);
    out.push_back(t);
    EXPECT_EQ(mp_int::sub(&t, &one, &t), 0);
    out.push_back(t);
    return out;
}

// The Montgomery product x y R^-1 mod m as expected from mp_int: out R = x y (mod m).
void expectMontProduct(const Fe &out, const mp_int &x, const mp_int &y, const mp_int &m, const char *what) {
    mp_int r, xy, lhs;
    ASSERT_EQ(mp_int::setPowerOfTwo(&r, 256), 0);
    const mp_int o = mpOf(out);
    ASSERT_EQ(mp_int::mulMod(&x, &y, &m, &xy), 0);
    ASSERT_EQ(mp_int::mulMod(&o, &r, &m, &lhs), 0);
    EXPECT_EQ(mpHex(lhs), mpHex(xy)) << what << " of " << mpHex(x) << " and " << mpHex(y);
    EXPECT_LT(mp_int::compare(&o, &m), 0) << what << " not fully reduced";
}

} // namespace

TEST(P256Field, ProductsSumsAndInversesAgreeWithBigIntegers) {
    const mp_int p = mpOfHex(kPHex), n = mpOfHex(kNHex);
    const std::vector<mp_int> vp = edgeValues(p), vn = edgeValues(n);
    for (const mp_int &x : vp) {
        for (const mp_int &y : vp) {
            const Fe a = feOf(x), b = feOf(y);
            Fe out;
            feMulPortable(out, a, b);
            expectMontProduct(out, x, y, p, "portable product");
            feMul(out, a, b);
            expectMontProduct(out, x, y, p, "product");
            mp_int sum, diff;
            ASSERT_EQ(mp_int::add(&x, &y, &sum), 0);
            ASSERT_EQ(mp_int::mod(&sum, &p, &sum), 0);
            ASSERT_EQ(mp_int::sub(&x, &y, &diff), 0);
            ASSERT_EQ(mp_int::mod(&diff, &p, &diff), 0);
            feAdd(out, a, b);
            EXPECT_EQ(mpHex(mpOf(out)), mpHex(sum));
            feSub(out, a, b);
            EXPECT_EQ(mpHex(mpOf(out)), mpHex(diff));
        }
        const Fe a = feOf(x);
        Fe out;
        feHalf(out, a);
        feAdd(out, out, out);
        EXPECT_EQ(mpHex(mpOf(out)), mpHex(x)) << "twice the half";
        feSqrPortable(out, a);
        expectMontProduct(out, x, x, p, "portable square");
        feSqr(out, a);
        expectMontProduct(out, x, x, p, "square");
        for (auto inverse : {feInverse, feInverseVartime}) {
            inverse(out, a);
            if (mp_int::isZero(&x)) {
                EXPECT_TRUE(feIsZero(out)) << "the inverse of zero";
                continue;
            }
            feMul(out, out, a);
            EXPECT_EQ(std::memcmp(&out, &P256Field::kOne, sizeof(Fe)), 0) << "inverse of " << mpHex(x);
        }
    }
    Fe oneN;
    scToMont(oneN, feOf(mpOfHex("1")));
    for (const mp_int &x : vn) {
        for (const mp_int &y : vn) {
            Fe out;
            scMulPortable(out, feOf(x), feOf(y));
            expectMontProduct(out, x, y, n, "portable scalar product");
            scMul(out, feOf(x), feOf(y));
            expectMontProduct(out, x, y, n, "scalar product");
        }
        if (mp_int::isZero(&x)) continue;
        for (auto inverse : {scInverse, scInverseVartime}) {
            Fe inv;
            inverse(inv, feOf(x));
            scMul(inv, inv, feOf(x));
            EXPECT_EQ(std::memcmp(&inv, &oneN, sizeof(Fe)), 0) << "scalar inverse of " << mpHex(x);
        }
    }
}

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
TEST(P256, SigningStepsGiveTheRfc6979Signature) {
    const mp_int d = mpOfHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    const mp_int k = mpOfHex("a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60");
    const mp_int h = mpOfHex("af2bdbe1aa9b6ec1e2ade1d694f41fc71a831d0268e9891562113d8a62add1bf");
    uint8_t db[32], kb[32], hb[32], r[32], s[32], qx[32], qy[32];
    be32Of(d, db);
    be32Of(k, kb);
    be32Of(h, hb);
    ASSERT_TRUE(p256MulBase(db, qx, qy));
    EXPECT_EQ(bytesHex(qx, 32), "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
    EXPECT_EQ(bytesHex(qy, 32), "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    uint32_t rOk = 0;
    ASSERT_TRUE(p256SignR(&kb, 1, &r, &rOk));
    ASSERT_EQ(rOk, 1u);
    ASSERT_EQ(p256SignS(kb, db, r, hb, s), 1u);
    EXPECT_EQ(bytesHex(r, 32), "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
    EXPECT_EQ(bytesHex(s, 32), "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    EXPECT_TRUE(p256VerifyVartime(qx, qy, hb, r, s));

    // Refused: a changed s or digest, and r or s of zero, n or above.
    uint8_t zero[32] = {0}, nb[32], changed[32];
    be32Of(mpOfHex(kNHex), nb);
    std::memcpy(changed, s, 32);
    changed[31] ^= 1;
    EXPECT_FALSE(p256VerifyVartime(qx, qy, hb, r, changed));
    std::memcpy(changed, hb, 32);
    changed[0] ^= 0x80;
    EXPECT_FALSE(p256VerifyVartime(qx, qy, changed, r, s));
    for (const uint8_t *bad : {zero, nb}) {
        EXPECT_FALSE(p256VerifyVartime(qx, qy, hb, bad, s));
        EXPECT_FALSE(p256VerifyVartime(qx, qy, hb, r, bad));
    }
}

// r for one or two nonces at once against one k G at a time on the windowed code (the vector lanes
// off). Where the CPU has the lanes, a scalar's signed 6-bit windows (a window's top bit makes it
// negative and carries one into the next) are split into parts that lanes sum apart and then join:
// at windows 11, 22 and 33 (bits 66, 132, 198) for two scalars, and at windows 6, 11, 17, 22, 28, 33
// and 38 for one. At each split bit m: 2^m (the lower side all zero, at infinity), 2^(m-1) (the lower
// side at its most negative, -2^(m-1), carrying one into the upper side) and 2^(m-1) - 1 (the lower
// side at its largest, the upper side at infinity); then the ends of the range, 64 (the first window
// zero) and others.
TEST(P256, BatchedNoncesGiveEachNoncesR) {
    static_assert(kP256BaseWidth == 6, "the split bits below are those of 6-bit windows");
    const mp_int n = mpOfHex(kNHex);
    std::vector<mp_int> nonces;
    for (int window : {6, 11, 17, 22, 28, 33, 38}) {
        const int m = kP256BaseWidth * window;
        mp_int v;
        ASSERT_EQ(mp_int::setPowerOfTwo(&v, m), 0);
        nonces.push_back(v);
        ASSERT_EQ(mp_int::setPowerOfTwo(&v, m - 1), 0);
        nonces.push_back(v);
        ASSERT_EQ(mp_int::subDigit(&v, 1, &v), 0);
        nonces.push_back(v);
    }
    for (const char *hex : {"1", "2", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
                            "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f",
                            "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
                            "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                            "8000000000000000000000000000000000000000000000000000000000000000",
                            "c51e4753afdec1e6b6c6a5b992f43f8dd0c7a8933072708b6522468b2ffb06fd",
                            "ffffffff00000000fffffffffffffffe00000000000000000000000000000000", "40"})
        nonces.push_back(mpOfHex(hex));
    // The top part alone over several windows, of two scalars and of one; a run of ones across parts.
    for (const auto &shifted :
         {std::make_pair("1234567", 198), std::make_pair("1234567", 228), std::make_pair("fffffffffffffffff", 140)}) {
        const mp_int base = mpOfHex(shifted.first);
        mp_int v;
        ASSERT_EQ(mp_int::shiftLeftBits(&base, shifted.second, &v), 0);
        nonces.push_back(v);
    }
    const int count = static_cast<int>(nonces.size());
    std::vector<std::array<uint8_t, 32>> expected(count);
    {
        const ScopedCryptoFeatures noLanes(cpuFeatures() & ~CPU_IFMA);
        for (int i = 0; i < count; ++i) {
            uint8_t k[32], x[32], y[32];
            be32Of(nonces[i], k);
            ASSERT_TRUE(p256MulBase(k, x, y));
            mp_int vx, r;
            ASSERT_TRUE(mp_int::loadBigEndian(&vx, x, 32));
            ASSERT_EQ(mp_int::mod(&vx, &n, &r), 0);
            be32Of(r, expected[i].data());
        }
    }
    for (int batch = 1; batch <= 2; ++batch) {
        for (int start = 0; start + batch <= count; ++start) {
            uint8_t k[2][32], r[2][32];
            uint32_t nonZero[2];
            for (int i = 0; i < batch; ++i)
                be32Of(nonces[start + i], k[i]);
            ASSERT_TRUE(p256SignR(k, batch, r, nonZero));
            for (int i = 0; i < batch; ++i) {
                EXPECT_EQ(nonZero[i], 1u);
                EXPECT_EQ(bytesHex(r[i], 32), bytesHex(expected[start + i].data(), 32))
                    << mpHex(nonces[start + i]) << " of " << batch;
            }
        }
    }
    uint8_t k[3][32] = {{1}}, r[3][32];
    uint32_t nonZero[3];
    EXPECT_FALSE(p256SignR(k, 0, r, nonZero));
    EXPECT_FALSE(p256SignR(k, 3, r, nonZero));
}

// A signature whose point has an x between n and p, so r = x - n and the check must also try r + n:
// with e = 0 and s = r, u1 G + u2 Q is Q itself, so Q can be any curve point with such an x.
TEST(P256, VerificationMatchesAnXAboveTheOrder) {
    const mp_int p = mpOfHex(kPHex), n = mpOfHex(kNHex);
    const mp_int b = mpOfHex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
    mp_int x = n, y, rhs, t, three, quarter, one;
    mp_int::setDigit(&three, 3);
    mp_int::setDigit(&one, 1);
    ASSERT_EQ(mp_int::add(&p, &one, &quarter), 0);
    ASSERT_EQ(mp_int::shiftRightBits(&quarter, 2, &quarter, nullptr), 0);
    for (bool found = false; !found;) { // y^2 = x^3 - 3 x + b, y = rhs^((p + 1) / 4) when rhs is a square
        ASSERT_EQ(mp_int::addDigit(&x, 1, &x), 0);
        ASSERT_EQ(mp_int::mulMod(&x, &x, &p, &rhs), 0);
        ASSERT_EQ(mp_int::sub(&rhs, &three, &rhs), 0);
        ASSERT_EQ(mp_int::mulMod(&rhs, &x, &p, &rhs), 0);
        ASSERT_EQ(mp_int::add(&rhs, &b, &rhs), 0);
        ASSERT_EQ(mp_int::mod(&rhs, &p, &rhs), 0);
        ASSERT_EQ(mp_int::exptMod(&rhs, &quarter, &p, &y), 0);
        ASSERT_EQ(mp_int::mulMod(&y, &y, &p, &t), 0);
        found = mp_int::compare(&t, &rhs) == 0;
    }
    mp_int r;
    ASSERT_EQ(mp_int::sub(&x, &n, &r), 0);
    uint8_t qx[32], qy[32], rb[32], zero[32] = {0}, wrong[32];
    be32Of(x, qx);
    be32Of(y, qy);
    be32Of(r, rb);
    EXPECT_TRUE(p256VerifyVartime(qx, qy, zero, rb, rb));
    // x itself is not below n, so it is no valid r; r + 1 matches neither x nor x - n.
    ASSERT_EQ(mp_int::addDigit(&r, 1, &t), 0);
    be32Of(t, wrong);
    EXPECT_FALSE(p256VerifyVartime(qx, qy, zero, wrong, wrong));
    EXPECT_FALSE(p256VerifyVartime(qx, qy, zero, qx, qx));
}

// u1 G + u2 Q for Q = c G against (u1 + c u2) G, through the sums the formulas must special-case:
// the point at infinity, the same point twice (a doubling), and a zero scalar.
TEST(P256, DoubleScalarPathEdgeCases) {
    const mp_int n = mpOfHex(kNHex);
    struct Case {
        const char *u1, *c, *u2;
    } cases[] = {
        {"1", "1", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"}, // G + (n - 1) G
        {"5", "1", "5"},                                                                // 5 G + 5 G
        {"0", "7", "3"},
        {"40", "2", "0"}, // 64 G: k G's first window is zero, so its sum starts at infinity
        {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", "2", "1"},
        {"c51e4753afdec1e6b6c6a5b992f43f8dd0c7a8933072708b6522468b2ffb06fd", "3",
         "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(std::string(t.u1) + " " + t.c + " " + t.u2);
        const mp_int u1 = mpOfHex(t.u1), c = mpOfHex(t.c), u2 = mpOfHex(t.u2);
        mp_int sum;
        ASSERT_EQ(mp_int::mulMod(&c, &u2, &n, &sum), 0);
        ASSERT_EQ(mp_int::add(&sum, &u1, &sum), 0);
        ASSERT_EQ(mp_int::mod(&sum, &n, &sum), 0);
        uint8_t cb[32], a[32], b[32], qx[32], qy[32], x[32], y[32], ex[32], ey[32];
        be32Of(c, cb);
        be32Of(u1, a);
        be32Of(u2, b);
        ASSERT_TRUE(p256MulBase(cb, qx, qy));
        const bool finite = p256MulAddVartime(a, qx, qy, b, x, y);
        if (mp_int::isZero(&sum)) {
            EXPECT_FALSE(finite);
            continue;
        }
        uint8_t sb[32];
        be32Of(sum, sb);
        ASSERT_TRUE(finite);
        ASSERT_TRUE(p256MulBase(sb, ex, ey));
        EXPECT_EQ(bytesHex(x, 32), bytesHex(ex, 32));
        EXPECT_EQ(bytesHex(y, 32), bytesHex(ey, 32));
    }
}

TEST(P256, NoBranchOrAddressOnSecrets) {
#ifndef SARVIK_P256_CTGRIND
    SKIP_OR_FAIL() << "the valgrind tool was not built";
#else
    // On the portable code, then on the MULX/ADX blocks and the AVX2 selects where this CPU has them:
    // valgrind runs them though its CPUID does not report ADX. It cannot run AVX-512, whose lanes and
    // selects bench/ctstat times instead.
    std::vector<uint32_t> runs{0};
    if (const uint32_t fast = ctgrindrun::valgrindFeatures()) runs.push_back(fast);
    for (const uint32_t features : runs) {
        const std::string hex = ctgrindrun::hexOf(features);
        SCOPED_TRACE(hex);
        ctgrindrun::expectClean(SARVIK_P256_CTGRIND, "", "features " + hex + " signed 1 verified 1 shared 1",
                                ctgrindrun::featuresEnv(features));
    }
#endif
}

// The safegcd inversion under the three moduli it serves, against mp_int, over values that drive the
// division steps down different paths: small, near the modulus, sparse and pseudo-random.
TEST(ModInverse256, AgreesWithBigIntegersForEachModulus) {
    struct Modulus {
        const char *hex;
        ModInv<4> info;
    } moduli[] = {
        {kPHex, makeModInv<4>({0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001})},
        {kNHex, makeModInv<4>({0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000})},
        {"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
         makeModInv<4>({0xffffffffffffffed, ~uint64_t(0), ~uint64_t(0), ~uint64_t(0) >> 1})},
    };
    for (const Modulus &m : moduli) {
        SCOPED_TRACE(m.hex);
        const mp_int modulus = mpOfHex(m.hex);
        std::vector<mp_int> values = edgeValues(modulus);
        uint64_t state = 0x9e3779b97f4a7c15;
        for (int i = 0; i < 300; ++i) {
            uint8_t b[32];
            for (uint8_t &byte : b) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                byte = static_cast<uint8_t>(state);
            }
            mp_int v;
            ASSERT_TRUE(mp_int::loadBigEndian(&v, b, 32));
            ASSERT_EQ(mp_int::mod(&v, &modulus, &v), 0);
            values.push_back(v);
        }
        for (const mp_int &x : values) {
            const Fe a = feOf(x);
            for (auto inverse : {modInverse<4>, modInverseVartime<4>}) {
                Fe r;
                inverse(r.v, a.v, m.info);
                mp_int product;
                const mp_int got = mpOf(r);
                ASSERT_EQ(mp_int::mulMod(&got, &x, &modulus, &product), 0);
                EXPECT_EQ(mp_int::compareDigit(&product, mp_int::isZero(&x) ? 0 : 1), 0) << "inverse of " << mpHex(x);
                EXPECT_LT(mp_int::compare(&got, &modulus), 0);
            }
        }
    }
}
