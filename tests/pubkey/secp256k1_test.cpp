// The fixed-size secp256k1 code: its arithmetic against mp_int and the generic point code, the edge
// cases of its point formulas, the ECDSA cores, and (under valgrind) that no branch or address
// depends on the private scalar or the nonce.

#include "ecctest.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/eccarith.h"
#include "sdk/pubkey/secp256k1.h"

#include <random>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;

namespace {

std::string hexOfNum(const K256Num &a) {
    mp_int v;
    EXPECT_TRUE(k256ToMpInt(a, v));
    return mpHex(v);
}

K256Num numOfHex(const std::string &hex) {
    mp_int v;
    mpFromHex(v, hex);
    K256Num out;
    EXPECT_TRUE(k256FromMpInt(v, out));
    return out;
}

// Draws eight 32-bit words and starts again until the value is below m, which keeps the
// distribution even. p and n lie just under 2^256, so a second draw is very rare. The tests seed
// rng with constants, so a failing run can be repeated.
K256Num randomBelow(std::mt19937_64 &rng, const K256Num &m) {
    K256Num v;
    do {
        for (uint32_t &w : v.w)
            w = static_cast<uint32_t>(rng());
    } while (!k256Less(v, m));
    return v;
}

// Compares stored coordinates, not the points they stand for: one point with two different Z
// values counts as unequal. Pass results through affine() first, unless the function under test
// already promises that form.
bool samePoint(const K256Point &a, const K256Point &b) {
    return k256Equal(a.X, b.X) && k256Equal(a.Y, b.Y) && k256Equal(a.Z, b.Z);
}

// P is taken by value, so the caller's projective point stays as it was.
K256Point affine(K256Point P) {
    k256ToAffine(P);
    return P;
}

} // namespace

TEST(Secp256k1, FieldAndOrderArithmeticAgreeWithMpInt) {
    std::mt19937_64 rng(256);
    mp_int p, n;
    ASSERT_TRUE(k256ToMpInt(k256P, p));
    ASSERT_TRUE(k256ToMpInt(k256N, n));
    // p ends in the byte 2f, so keeping the first 62 hex digits and appending 2e gives p - 1.
    const K256Num pm1 = numOfHex(mpHex(p).substr(0, 62) + "2e"); // p - 1
    // Round 0 uses p - 1 for both operands, round 1 for a alone, and the remaining rounds are
    // random.
    for (int i = 0; i < 200; ++i) {
        // Random values, and the largest ones, which stress every carry and the final reduction.
        const K256Num a = i < 2 ? pm1 : randomBelow(rng, k256P), b = i < 1 ? pm1 : randomBelow(rng, k256P);
        mp_int ma, mb, expect;
        ASSERT_TRUE(k256ToMpInt(a, ma) && k256ToMpInt(b, mb));
        // The field functions overwrite their first argument with the result, so each operation
        // gets its own copy of a.
        K256Num prod = a, sum = a, diff = a;
        k256FieldMul(prod, b);
        ASSERT_EQ(mp_int::mulMod(&ma, &mb, &p, &expect), 0);
        EXPECT_EQ(hexOfNum(prod), mpHex(expect));
        k256FieldAdd(sum, b);
        ASSERT_EQ(mp_int::add(&ma, &mb, &expect), 0);
        ASSERT_EQ(mp_int::mod(&expect, &p, &expect), 0);
        EXPECT_EQ(hexOfNum(sum), mpHex(expect));
        k256FieldSub(diff, b);
        // The plain difference is negative when a < b; the mod step must bring it into 0 to p - 1
        // to match the field result.
        ASSERT_EQ(mp_int::sub(&ma, &mb, &expect), 0);
        ASSERT_EQ(mp_int::mod(&expect, &p, &expect), 0);
        EXPECT_EQ(hexOfNum(diff), mpHex(expect));

        // Scalars are reduced modulo n rather than p, so these operands are drawn afresh below n.
        const K256Num x = randomBelow(rng, k256N), y = randomBelow(rng, k256N);
        K256Num xy = x, inv = x;
        mp_int mx, my;
        ASSERT_TRUE(k256ToMpInt(x, mx) && k256ToMpInt(y, my));
        k256MulModN(xy, y);
        ASSERT_EQ(mp_int::mulMod(&mx, &my, &n, &expect), 0);
        EXPECT_EQ(hexOfNum(xy), mpHex(expect));
        k256ModInverse(inv, k256N);
        ASSERT_EQ(mp_int::invMod(&mx, &n, &expect), 0);
        EXPECT_EQ(hexOfNum(inv), mpHex(expect));
    }
    // Zero has no inverse; the function returns zero for it instead of failing, so a caller has to
    // rule zero out itself. One is its own inverse.
    K256Num zero = {{0}}, one = {{1}};
    k256ModInverse(zero, k256P);
    k256ModInverse(one, k256P);
    EXPECT_TRUE(k256IsZero(zero));
    EXPECT_EQ(hexOfNum(one), "01");
}

TEST(Secp256k1, ConversionsRefuseWideValues) {
    mp_int wide;
    // 01 followed by 64 zero digits is 2^256, the smallest value that does not fit eight 32-bit
    // words.
    mpFromHex(wide, "01" + std::string(64, '0')); // 33 significant bytes
    // The sevens show that a refused conversion leaves the output untouched.
    K256Num out = {{7, 7, 7, 7, 7, 7, 7, 7}};
    EXPECT_FALSE(k256FromMpInt(wide, out));
    for (uint32_t w : out.w)
        EXPECT_EQ(w, 7u);
}

TEST(Secp256k1, PointFormulaEdgeCases) {
    const K256Point G = k256G;
    K256Point R = G;
    k256ScalarMul(R, K256Num{{1}});
    EXPECT_TRUE(samePoint(affine(R), G));
    R = G;
    // n is the order of G, so n times G is infinity. That point also has to survive the conversion
    // to affine form, where an inverse of Z = 0 is asked for, and come out as k256Infinity.
    k256ScalarMul(R, k256N);
    EXPECT_TRUE(k256IsInfinity(R));
    EXPECT_TRUE(samePoint(affine(R), k256Infinity));
    k256MulPoint(R, K256Num{{0}}, G);
    // No affine() here: k256MulPoint is expected to return normalised coordinates by itself,
    // unlike k256ScalarMul above.
    EXPECT_TRUE(samePoint(R, k256Infinity));

    // P + (-P) is infinity; P + P the doubling.
    K256Num negY = k256P;
    // p - y is the negated y coordinate; the last argument, 1, makes the conditional subtraction
    // take place.
    k256SubIf(negY, G.Y, 1);
    K256Point sum = G;
    k256PointAdd(sum, k256MakePoint(G.X, negY));
    EXPECT_TRUE(k256IsInfinity(sum));
    K256Point twice = G, doubled = G;
    // Adding a point to itself must agree with the doubling function. The two may end with
    // different Z values, so both are made affine before the comparison.
    k256PointAdd(twice, G);
    k256PointDouble(doubled);
    EXPECT_TRUE(samePoint(affine(twice), affine(doubled)));
    // Infinity on either side.
    K256Point fromInfinity = k256Infinity;
    k256PointAdd(fromInfinity, G);
    EXPECT_TRUE(samePoint(affine(fromInfinity), G));
    K256Point toInfinity = G;
    k256PointAdd(toInfinity, k256Infinity);
    EXPECT_TRUE(samePoint(affine(toInfinity), G));

    // Two distinct points with the same y: (x, y) and (beta x, y), beta a cube root of 1.
    mp_int beta, cube, p;
    // Since beta^3 = 1, (beta x)^3 + 7 equals x^3 + 7, so (beta x, y) is on the curve as well. The
    // y difference of the two points is zero although they are neither equal nor opposite, a case
    // that addition must not mistake for a doubling.
    mpFromHex(beta, "7ae96a2b657c07106e64479eac3434e99cf0497512f58995c1396c28719501ee");
    ASSERT_TRUE(k256ToMpInt(k256P, p));
    ASSERT_EQ(mp_int::mulMod(&beta, &beta, &p, &cube), 0);
    ASSERT_EQ(mp_int::mulMod(&cube, &beta, &p, &cube), 0);
    ASSERT_EQ(mpHex(cube), "01");
    K256Num bx, kb;
    ASSERT_TRUE(k256FromMpInt(beta, kb));
    bx = G.X;
    k256FieldMul(bx, kb);
    const K256Point other = k256MakePoint(bx, G.Y);
    ASSERT_TRUE(k256OnCurve(other));
    K256Point viaAdd = G;
    k256PointAdd(viaAdd, other);
    viaAdd = affine(viaAdd);
    // Against the generic code with a = 0.
    const EccCurveParams &cp = *eccCurveParams(kEccK256);
    EccField f;
    ASSERT_TRUE(f.init(cp.p, &cp.a));
    _svEccPoint g1, g2, gs;
    mp_int one, ox, oy;
    mp_int::setDigit(&one, 1);
    ASSERT_TRUE(k256ToMpInt(other.X, ox) && k256ToMpInt(other.Y, oy));
    // The generic field works in Montgomery form, so each coordinate, including z = 1, is
    // converted before projectiveAdd sees it.
    ASSERT_TRUE(f.toMont(cp.gx, g1.x) && f.toMont(cp.gy, g1.y) && f.toMont(one, g1.z));
    ASSERT_TRUE(f.toMont(ox, g2.x) && f.toMont(oy, g2.y) && f.toMont(one, g2.z));
    ASSERT_TRUE(projectiveAdd(g1, g2, gs, f) && projectiveToAffine(gs, f));
    EXPECT_EQ(hexOfNum(viaAdd.X) + "," + hexOfNum(viaAdd.Y), pointHex(gs));
}

TEST(Secp256k1, ScalarMultiplicationAgreesWithGenericCode) {
    std::mt19937_64 rng(2560);
    const EccCurveParams &cp = *eccCurveParams(kEccK256);
    _svEccPoint G;
    ASSERT_TRUE(G.setAffine(cp.gx, cp.gy));
    // n - 1 is the largest valid scalar, and its product with G is -G. It is used in the first
    // round.
    K256Num nm1 = k256N;
    k256SubIf(nm1, K256Num{{1}}, 1);
    for (int i = 0; i < 12; ++i) {
        const K256Num k = i == 0 ? nm1 : randomBelow(rng, k256N);
        K256Point R;
        k256MulPoint(R, k, k256G);
        mp_int mk;
        ASSERT_TRUE(k256ToMpInt(k, mk));
        _svEccPoint expect;
        LogNull log;
        ASSERT_TRUE(pointMultiply(mk, G, expect, &cp.a, cp.p, true, log));
        // R.X and R.Y are read without affine(), which holds only because k256MulPoint returns
        // normalised coordinates.
        EXPECT_EQ(hexOfNum(R.X) + "," + hexOfNum(R.Y), pointHex(expect)) << hexOfNum(k);
    }
}

TEST(Secp256k1, SignAndVerifyCores) {
    std::mt19937_64 rng(1);
    const K256Num d = numOfHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    K256Point Q;
    k256MulPoint(Q, d, k256G);
    uint8_t hash[32], nonce[32];
    for (int i = 0; i < 32; ++i)
        hash[i] = static_cast<uint8_t>(i * 11);
    for (int round = 0; round < 8; ++round) {
        k256ToBytes(randomBelow(rng, k256N), nonce);
        K256Num r, s;
        ASSERT_TRUE(k256SignCore(d, hash, nonce, r, s));
        // negS is n - s. The signer must return the smaller of the two, so n - s below s is an
        // error, while the verifier accepts both forms and does not enforce the low one.
        K256Num negS = k256N;
        k256SubIf(negS, s, 1);
        EXPECT_FALSE(k256Less(negS, s)) << "not low-S";
        EXPECT_TRUE(k256VerifyCore(Q, hash, r, s));
        EXPECT_TRUE(k256VerifyCore(Q, hash, r, negS));
        uint8_t other[32];
        std::copy(hash, hash + 32, other);
        // Flipping a single bit of the digest is enough to make the signature invalid.
        other[31] ^= 1;
        EXPECT_FALSE(k256VerifyCore(Q, other, r, s));
    }
    // Nonces 0 and n are refused.
    K256Num r, s;
    const uint8_t zero[32] = {0};
    EXPECT_FALSE(k256SignCore(d, hash, zero, r, s));
    uint8_t nBytes[32];
    // n is 0 modulo n, so as a nonce it is as unusable as zero and must be refused, not reduced.
    k256ToBytes(k256N, nBytes);
    EXPECT_FALSE(k256SignCore(d, hash, nBytes, r, s));

    // A fresh valid signature, so that each refusal below differs from an accepted call in a
    // single argument.
    k256ToBytes(randomBelow(rng, k256N), nonce);
    ASSERT_TRUE(k256SignCore(d, hash, nonce, r, s));
    const K256Num zeroNum = {{0}};
    // r and s must lie in 1 to n - 1. Both ends just outside that range, 0 and n, are tried for
    // each.
    EXPECT_FALSE(k256VerifyCore(Q, hash, zeroNum, s));
    EXPECT_FALSE(k256VerifyCore(Q, hash, k256N, s));
    EXPECT_FALSE(k256VerifyCore(Q, hash, r, zeroNum));
    EXPECT_FALSE(k256VerifyCore(Q, hash, r, k256N));
    // Adding 1 to Y moves the point off the curve, which the verifier must notice by itself.
    K256Point offCurve = Q;
    k256FieldAdd(offCurve.Y, K256Num{{1}});
    EXPECT_FALSE(k256VerifyCore(offCurve, hash, r, s));
    // Doubling X, Y and Z keeps X/Z and Y/Z the same. The verifier still refuses, so a public
    // point has to be brought to affine form before the call.
    K256Point projective = Q; // the same point with Z = 2
    k256FieldDouble(projective.X);
    k256FieldDouble(projective.Y);
    k256FieldDouble(projective.Z);
    EXPECT_FALSE(k256VerifyCore(projective, hash, r, s));
}

TEST(Secp256k1, NoBranchOrAddressOnSecrets) {
#ifndef SARVIK_K256_CTGRIND
    SKIP_OR_FAIL() << "the valgrind tool was not built";
#else
    if (!testsupport::haveProgram("valgrind")) SKIP_OR_FAIL() << "valgrind is not installed";
    int status = -1;
    // Memcheck reports branches and addresses that depend on undefined memory, and exit code 99
    // separates its findings from a failure of the program. It writes its report to stderr, hence
    // 2>&1, without which the summary would be missing from the output.
    const std::string out =
        testsupport::runCommand(std::string("valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes ") +
                                    SARVIK_K256_CTGRIND + " 2>&1",
                                &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ERROR SUMMARY: 0 errors"), std::string::npos) << out;
    // The program's own line proves that it signed, verified and derived a shared value; a run
    // that stopped early could also show no errors.
    EXPECT_NE(out.find("signed 1 verified 1 shared on curve 1"), std::string::npos) << out;
#endif
}
