// The three fields of the fixed-size curves through the one shape the point code uses (eccfield.h),
// against mp_int: every member on operands at the edges (zero, one, p - 1, p - 2, the halves of p,
// the top bit) and spread ones, in place as the point formulas call them; and under valgrind, the
// members and the shared point code free of branches and addresses that depend on secret values.

#include "ctgrindrun.h"
#include "ecctest.h"
#include "sdk/pubkey/ecccurve.h"
#include "sdk/pubkey/p256field.h"
#include "sdk/pubkey/p384field.h"
#include "sdk/pubkey/p521field.h"

#include <vector>

using namespace keytest;
using namespace sarvik;

namespace {

template <class F> struct Curve;
template <> struct Curve<P256Field> { static constexpr int kId = kEccP256; };
template <> struct Curve<P384Field> { static constexpr int kId = kEccP384; };
template <> struct Curve<P521Field> { static constexpr int kId = kEccP521; };

template <class F> class EccField : public ::testing::Test {
protected:
    using Elem = typename F::Elem;

    const mp_int &p() const { return eccCurveParams(Curve<F>::kId)->p; }

    Elem elemOf(const mp_int &v) const {
        std::vector<uint8_t> be(F::kBytes);
        EXPECT_TRUE(mp_int::toFixedBigEndian(&v, be.data(), F::kBytes));
        Elem e;
        F::fromBytes(e, be.data());
        return e;
    }

    // The element's one form, which toBytes must give below p.
    mp_int valueOf(const Elem &e) const {
        std::vector<uint8_t> be(F::kBytes);
        F::toBytes(be.data(), e);
        mp_int v;
        EXPECT_TRUE(mp_int::loadBigEndian(&v, be.data(), F::kBytes));
        EXPECT_LT(mp_int::compare(&v, &p()), 0) << "not the one form";
        return v;
    }

    std::string hexOf(const Elem &e) const { return mpHex(valueOf(e)); }

    // v mod p as hex.
    std::string residueHex(const mp_int &v) const {
        mp_int r;
        EXPECT_EQ(mp_int::mod(&v, &p(), &r), 0);
        return mpHex(r);
    }

    std::vector<mp_int> operands() const {
        std::vector<mp_int> out;
        const auto add = [&out](const mp_int &v) { out.push_back(v); };
        mp_int v, half;
        for (uint32_t d : {0u, 1u, 2u}) {
            mp_int::setDigit(&v, d);
            add(v);
        }
        for (uint32_t d : {1u, 2u}) {
            EXPECT_EQ(mp_int::subDigit(&p(), d, &v), 0);
            add(v);
        }
        EXPECT_EQ(mp_int::divBy2(&p(), &half), 0); // (p - 1) / 2
        add(half);
        EXPECT_EQ(mp_int::addDigit(&half, 1, &v), 0);
        add(v);
        EXPECT_EQ(mp_int::setPowerOfTwo(&v, mp_int::bitCount(&p()) - 1), 0);
        add(v);
        uint64_t state = 0x9e3779b97f4a7c15;
        for (int i = 0; i < 6; ++i) {
            std::vector<uint8_t> be(F::kBytes);
            for (uint8_t &b : be) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                b = static_cast<uint8_t>(state);
            }
            EXPECT_TRUE(mp_int::loadBigEndian(&v, be.data(), F::kBytes));
            EXPECT_EQ(mp_int::mod(&v, &p(), &v), 0);
            add(v);
        }
        return out;
    }
};

using Fields = ::testing::Types<P256Field, P384Field, P521Field>;
TYPED_TEST_SUITE(EccField, Fields);

TYPED_TEST(EccField, EveryMemberAgreesWithBigIntegers) {
    using F = TypeParam;
    using Elem = typename F::Elem;
    const std::vector<mp_int> values = this->operands();
    const mp_int &p = this->p();
    for (const mp_int &x : values) {
        SCOPED_TRACE("a = " + mpHex(x));
        const Elem a = this->elemOf(x);
        const std::string aHex = mpHex(x);
        EXPECT_EQ(this->hexOf(a), aHex);
        EXPECT_EQ(F::isZero(a), aHex.empty() ? 1u : 0u);
        Elem r = a;
        mp_int expected, t;
        F::sqr(r, r);
        ASSERT_EQ(mp_int::mulMod(&x, &x, &p, &expected), 0);
        EXPECT_EQ(this->hexOf(r), mpHex(expected));
        r = a;
        F::half(r, r);
        const mp_int halfValue = this->valueOf(r);
        ASSERT_EQ(mp_int::add(&halfValue, &halfValue, &t), 0);
        EXPECT_EQ(this->residueHex(t), aHex) << "twice the half";
        for (auto inverse : {F::inverse, F::inverseVartime}) {
            r = a;
            inverse(r, r);
            const mp_int inv = this->valueOf(r);
            ASSERT_EQ(mp_int::mulMod(&x, &inv, &p, &expected), 0);
            EXPECT_EQ(mp_int::compareDigit(&expected, aHex.empty() ? 0 : 1), 0) << "a a^-1";
        }
        for (const mp_int &y : values) {
            SCOPED_TRACE("b = " + mpHex(y));
            const Elem b = this->elemOf(y);
            ASSERT_EQ(mp_int::mulMod(&x, &y, &p, &expected), 0);
            r = a;
            F::mul(r, r, b);
            EXPECT_EQ(this->hexOf(r), mpHex(expected));
            ASSERT_EQ(mp_int::add(&x, &y, &t), 0);
            r = b;
            F::add(r, a, r);
            EXPECT_EQ(this->hexOf(r), this->residueHex(t));
            ASSERT_EQ(mp_int::add(&x, &p, &t), 0);
            ASSERT_EQ(mp_int::sub(&t, &y, &t), 0);
            r = a;
            F::sub(r, r, b);
            EXPECT_EQ(this->hexOf(r), this->residueHex(t));
        }
    }
}

} // namespace

TEST(EccFieldCode, NoBranchOrAddressOnSecrets) {
#ifndef SARVIK_ECCFIELD_CTGRIND
    SKIP_OR_FAIL() << "the valgrind tool was not built";
#else
    ctgrindrun::expectClean(SARVIK_ECCFIELD_CTGRIND, "", "fields 1 1 products 1 1");
#endif
}
