// The P-521 field of the fixed-size curve code against mp_int, on operands at the edges of its
// limbs: zero, p - 1 (2^521 - 2), p itself written as all ones, limbs at the top of what the
// arithmetic accepts, carries waiting in a limb, and a few spread values; and the safegcd inversion
// at the sizes the curves of 384 and 521 bits give it. The field's constant-time check is
// eccfield_test's.

#include "ecctest.h"
#include "sdk/pubkey/ecccurve.h"
#include "sdk/pubkey/modinv.h"
#include "sdk/pubkey/p521field.h"

#include <algorithm>
#include <vector>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;

namespace {

using Limbs = std::vector<uint64_t>;

const mp_int &p521Prime() {
    return eccCurveParams(kEccP521)->p;
}

mp_int powerOfTwoMinus(int k, uint32_t d) {
    mp_int v;
    EXPECT_EQ(mp_int::setPowerOfTwo(&v, k), 0);
    EXPECT_EQ(mp_int::subDigit(&v, d, &v), 0);
    return v;
}

// The W words of a value below 2^(64 W), least significant first, and back.
std::vector<uint64_t> wordsOf(const mp_int &v, int words) {
    std::vector<uint8_t> be(8 * words, 0);
    EXPECT_LE(mp_int::byteCount(&v), 8 * words);
    mp_int::toBigEndian(&v, be.data() + (8 * words - mp_int::byteCount(&v)));
    std::vector<uint64_t> out(words, 0);
    for (int i = 0; i < 8 * words; ++i)
        out[i / 8] |= static_cast<uint64_t>(be[8 * words - 1 - i]) << (8 * (i % 8));
    return out;
}

mp_int valueOfWords(const uint64_t *w, int words, int bitsPerWord = 64) {
    mp_int v, word;
    for (int i = words - 1; i >= 0; --i) {
        uint8_t be[8];
        for (int j = 0; j < 8; ++j)
            be[j] = static_cast<uint8_t>(w[i] >> (56 - 8 * j));
        EXPECT_TRUE(mp_int::loadBigEndian(&word, be, 8));
        EXPECT_EQ(mp_int::shiftLeftBits(&v, bitsPerWord, &v), 0);
        EXPECT_EQ(mp_int::add(&v, &word, &v), 0);
    }
    return v;
}

// The value the 58-bit limbs stand for, not reduced.
mp_int valueOfLimbs(const uint64_t *l) {
    return valueOfWords(l, kP521Limbs, 58);
}

// Canonical limbs of a value below 2^521.
Limbs limbsOfValue(const mp_int &v) {
    uint8_t be[kP521Bytes] = {0};
    EXPECT_LE(mp_int::byteCount(&v), kP521Bytes);
    mp_int::toBigEndian(&v, be + (kP521Bytes - mp_int::byteCount(&v)));
    Limbs l(kP521Limbs);
    p521FromBytes(l.data(), be);
    return l;
}

std::string residueHex(const mp_int &v) {
    mp_int r;
    EXPECT_EQ(mp_int::mod(&v, &p521Prime(), &r), 0);
    return mpHex(r);
}

std::string residueHex(const Limbs &l) {
    return residueHex(valueOfLimbs(l.data()));
}

uint64_t limbTop(int i) {
    return uint64_t(1) << (i < kP521Limbs - 1 ? 58 : 57);
}

// The bounds every result keeps, and every input may reach: limbs 0 to 7 below 2^58 + 2^10, limb 8
// below 2^57 + 2^10.
bool weak(const Limbs &l) {
    for (int i = 0; i < kP521Limbs; ++i)
        if (l[i] >= limbTop(i) + 1024) return false;
    return true;
}

std::vector<Limbs> edgeOperands() {
    Limbs allOnes(kP521Limbs), top(kP521Limbs), pending(kP521Limbs, 0);
    for (int i = 0; i < kP521Limbs; ++i) {
        allOnes[i] = limbTop(i) - 1; // p: zero in another form
        top[i] = limbTop(i) + 1023;  // the largest the arithmetic takes
    }
    pending[0] = limbTop(0) + 5; // a carry still in limb 0
    pending[7] = limbTop(7);     // and one in limb 7 that runs into the top limb
    const mp_int topLimbFull = powerOfTwoMinus(57, 1);
    mp_int topLimbOnly, one, two;
    EXPECT_EQ(mp_int::shiftLeftBits(&topLimbFull, 464, &topLimbOnly), 0);
    mp_int::setDigit(&one, 1);
    mp_int::setDigit(&two, 2);
    const EccCurveParams &cp = *eccCurveParams(kEccP521);
    return {limbsOfValue(mp_int()),
            limbsOfValue(one),
            limbsOfValue(two),
            limbsOfValue(powerOfTwoMinus(521, 2)), // p - 1
            allOnes,
            top,
            pending,
            limbsOfValue(powerOfTwoMinus(520, 0)),
            limbsOfValue(powerOfTwoMinus(58, 1)),
            limbsOfValue(powerOfTwoMinus(58, 0)),
            limbsOfValue(topLimbOnly),
            limbsOfValue(cp.gx),
            limbsOfValue(cp.gy)};
}

template <int W> void expectInverses(const mp_int &modulus) {
    SCOPED_TRACE(mpHex(modulus));
    uint64_t words[W];
    const std::vector<uint64_t> mw = wordsOf(modulus, W);
    std::copy(mw.begin(), mw.end(), words);
    const ModInv<W> info = makeModInv<W>(words);
    std::vector<mp_int> values(4);
    mp_int::setDigit(&values[1], 1);
    mp_int::setDigit(&values[2], 2);
    ASSERT_EQ(mp_int::setPowerOfTwo(&values[3], mp_int::bitCount(&modulus) - 1), 0);
    for (uint32_t d : {1, 2}) {
        values.emplace_back();
        ASSERT_EQ(mp_int::subDigit(&modulus, d, &values.back()), 0);
    }
    uint64_t state = 0x9e3779b97f4a7c15;
    for (int i = 0; i < 100; ++i) {
        uint64_t random[W];
        for (uint64_t &w : random) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            w = state;
        }
        values.push_back(valueOfWords(random, W));
        ASSERT_EQ(mp_int::mod(&values.back(), &modulus, &values.back()), 0);
    }
    for (const mp_int &x : values) {
        const std::vector<uint64_t> a = wordsOf(x, W);
        for (auto inverse : {modInverse<W>, modInverseVartime<W>}) {
            uint64_t r[W];
            inverse(r, a.data(), info);
            mp_int got = valueOfWords(r, W), product;
            ASSERT_EQ(mp_int::mulMod(&got, &x, &modulus, &product), 0);
            EXPECT_EQ(mp_int::compareDigit(&product, mp_int::isZero(&x) ? 0 : 1), 0) << "inverse of " << mpHex(x);
            EXPECT_LT(mp_int::compare(&got, &modulus), 0);
        }
    }
}

} // namespace

TEST(P521Field, AgreesWithBigIntegersOnEdgeOperands) {
    const std::vector<Limbs> operands = edgeOperands();
    for (const Limbs &a : operands) {
        const mp_int av = valueOfLimbs(a.data());
        const std::string aHex = residueHex(av);
        SCOPED_TRACE("a = " + mpHex(av));
        ASSERT_TRUE(weak(a));
        // The one form, its bytes and the zero test.
        Limbs r(kP521Limbs);
        p521Reduce(r.data(), a.data());
        EXPECT_EQ(mpHex(valueOfLimbs(r.data())), aHex);
        uint8_t be[kP521Bytes];
        p521ToBytes(be, a.data());
        mp_int fromBytes;
        ASSERT_TRUE(mp_int::loadBigEndian(&fromBytes, be, kP521Bytes));
        EXPECT_EQ(mpHex(fromBytes), aHex);
        EXPECT_EQ(p521ZeroMask(a.data()), aHex.empty() ? ~uint64_t(0) : 0);
        // a^2 and a^-1 (zero for zero).
        mp_int expected;
        p521Sqr(r.data(), a.data());
        EXPECT_TRUE(weak(r));
        ASSERT_EQ(mp_int::mulMod(&av, &av, &p521Prime(), &expected), 0);
        EXPECT_EQ(residueHex(r), mpHex(expected));
        for (auto inverseOf : {p521Inverse, p521InverseVartime}) {
            inverseOf(r.data(), a.data());
            const mp_int inverse = valueOfLimbs(r.data());
            ASSERT_EQ(mp_int::mulMod(&av, &inverse, &p521Prime(), &expected), 0);
            EXPECT_EQ(mp_int::compareDigit(&expected, aHex.empty() ? 0 : 1), 0);
        }
        // a / 2, whose double is a.
        p521Half(r.data(), a.data());
        EXPECT_TRUE(weak(r));
        const mp_int half = valueOfLimbs(r.data());
        ASSERT_EQ(mp_int::add(&half, &half, &expected), 0);
        EXPECT_EQ(residueHex(expected), aHex);
        for (const Limbs &b : operands) {
            const mp_int bv = valueOfLimbs(b.data());
            SCOPED_TRACE("b = " + mpHex(bv));
            mp_int product, sum, diff;
            ASSERT_EQ(mp_int::mulMod(&av, &bv, &p521Prime(), &product), 0);
            ASSERT_EQ(mp_int::add(&av, &bv, &sum), 0);
            ASSERT_EQ(mp_int::sub(&av, &bv, &diff), 0);
            // In place, as the point formulas call them.
            Limbs t = a;
            p521Mul(t.data(), t.data(), b.data());
            EXPECT_TRUE(weak(t));
            EXPECT_EQ(residueHex(t), mpHex(product));
            t = a;
            p521Add(t.data(), t.data(), b.data());
            EXPECT_TRUE(weak(t));
            EXPECT_EQ(residueHex(t), residueHex(sum));
            t = b;
            p521Sub(t.data(), a.data(), t.data());
            EXPECT_TRUE(weak(t));
            EXPECT_EQ(residueHex(t), residueHex(diff));
        }
    }
}

// Inverses below the moduli of 384 and 521 bits the curve code gives the safegcd inversion (P-384's
// n, P-521's n and p), by both forms, for values near 0 and near the modulus, a power of two and
// pseudo-random ones.
TEST(ModInverse, AgreesWithBigIntegersAt384And521Bits) {
    expectInverses<6>(eccCurveParams(kEccP384)->n);
    expectInverses<9>(eccCurveParams(kEccP521)->n);
    expectInverses<9>(eccCurveParams(kEccP521)->p);
}
