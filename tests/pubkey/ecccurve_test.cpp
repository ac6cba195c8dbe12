// The curve table (names, aliases, OIDs, SSH names, and every constant against openssl's explicit
// parameters), the X9.63 point form and its validation, the generic Jacobian arithmetic, and k G on
// all thirteen curves against python3-cryptography (openssl for the brainpool curves it lacks).

#include "ecctest.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/eccarith.h"
#include "sdk/pubkey/eccfixed.h"
#include "sdk/pubkey/keyder.h"

#include <sstream>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;

namespace {

std::string loadByName(const char *text, std::string *logOut = nullptr) {
    _svEccCurve curve;
    _svLogger log;
    const bool ok = curve.loadCurveByName(text, log);
    if (logOut) *logOut = logText(log);
    return ok ? curve.name.getString() : "";
}

} // namespace

TEST(EccCurve, NamesAliasesAndOids) {
    const struct {
        const char *text, *expected;
    } cases[] = {
        {"P-256", "secp256r1"},
        {"p-256", "secp256r1"},
        {" prime256v1 ", "secp256r1"},
        {"ECDSA-SHA2-NISTP256", "secp256r1"},
        {"nistp256", "secp256r1"},
        {"1.2.840.10045.3.1.7", "secp256r1"},
        {"1.3.132.0.34", "secp384r1"},
        {"nistp521", "secp521r1"},
        {"secp256k1", "secp256k1"},
        {"prime192v1", "secp192r1"},
        {"prime224v1", "secp224r1"},
        {"brainpoolP384r1", "brainpoolp384r1"},
        {"BP-384", "brainpoolp384r1"},
        {"x-bp384r1-y", "brainpoolp384r1"},
        {"bp160r1", "brainpoolp160r1"},
        {"1.3.36.3.3.2.8.1.1.13", "brainpoolp512r1"},
        // Refused: SSH's name for secp256k1, a name without its hyphen, an OID with a blank.
        {"nistk256", ""},
        {"P256", ""},
        {" 1.3.132.0.10", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(loadByName(c.text), c.expected) << "'" << c.text << "'";
    std::string log;
    loadByName("curve25519", &log);
    EXPECT_NE(log.find("Unsupported ECC curve.."), std::string::npos);
}

TEST(EccCurve, EveryCurveByNameAndOid) {
    const struct {
        const char *name, *oid, *ssh;
        int size;
        bool hasA;
    } rows[] = {
        {"secp256r1", "1.2.840.10045.3.1.7", "nistp256", 32, false},
        {"secp384r1", "1.3.132.0.34", "nistp384", 48, false},
        {"secp521r1", "1.3.132.0.35", "nistp521", 66, false},
        {"secp256k1", "1.3.132.0.10", "nistk256", 32, false},
        {"secp192r1", "1.2.840.10045.3.1.1", nullptr, 24, false},
        {"secp224r1", "1.3.132.0.33", "nistp224", 28, false},
        {"brainpoolp256r1", "1.3.36.3.3.2.8.1.1.7", nullptr, 32, true},
        {"brainpoolp160r1", "1.3.36.3.3.2.8.1.1.1", nullptr, 20, true},
        {"brainpoolp192r1", "1.3.36.3.3.2.8.1.1.3", nullptr, 24, true},
        {"brainpoolp224r1", "1.3.36.3.3.2.8.1.1.5", nullptr, 28, true},
        {"brainpoolp320r1", "1.3.36.3.3.2.8.1.1.9", nullptr, 40, true},
        {"brainpoolp384r1", "1.3.36.3.3.2.8.1.1.11", nullptr, 48, true},
        {"brainpoolp512r1", "1.3.36.3.3.2.8.1.1.13", nullptr, 64, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        _svEccCurve byName, byOid;
        LogNull log;
        ASSERT_TRUE(byName.loadCurveByName(r.name, log));
        ASSERT_TRUE(byOid.loadCurveByOid(r.oid, log));
        EXPECT_STREQ(byOid.name.getString(), r.name);
        EXPECT_STREQ(byName.oid.getString(), r.oid);
        EXPECT_EQ(byName.size, r.size);
        EXPECT_EQ(byName.hasA != 0, r.hasA);
        EXPECT_EQ(byName.a.isEmpty(), !r.hasA);
        EXPECT_STREQ(byName.sshCurveName() ? byName.sshCurveName() : "-", r.ssh ? r.ssh : "-");
    }
    _svEccCurve curve;
    LogNull log;
    EXPECT_FALSE(curve.loadCurveByOid("1.2.840.10045.3.1.8", log));
    EXPECT_EQ(curve.size, 0);
    EXPECT_TRUE(curve.name.isEmpty());
}

// p, a, b, G, n and the cofactor of each curve equal what openssl prints as its explicit parameters,
// and those parameters select the curve again.
class EccCurveConstants : public ::testing::TestWithParam<CurveInfo> {};

TEST_P(EccCurveConstants, MatchOpensslExplicitParameters) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    const CurveInfo &c = GetParam();
    testsupport::TempDir dir;
    run(std::string("openssl ecparam -name ") + c.openssl + " -param_enc explicit -outform DER -out " +
        dir.file("p.der"));
    const Bytes der = readBytes(dir.file("p.der"));
    LogNull log;
    RcRef<Asn1> params(decodeWholeDer(der.data(), static_cast<uint32_t>(der.size()), log));
    ASSERT_TRUE(params);
    _svEccCurve curve;
    ASSERT_TRUE(curve.loadCurveByName(c.name, log));
    const EccCurveParams &cp = *curve.params();
    auto content = [&](Asn1 *node) {
        DataBuffer db;
        EXPECT_TRUE(node && node->getContentDb(db));
        mp_int v;
        setMp(v, bytesOf(db));
        return mpHex(v);
    };
    Asn1 *field = params->getSubItem(1), *coefficients = params->getSubItem(2);
    EXPECT_EQ(content(field->getSubItem(1)), mpHex(cp.p));
    EXPECT_EQ(content(coefficients->getSubItem(0)), mpHex(cp.a));
    EXPECT_EQ(content(coefficients->getSubItem(1)), mpHex(cp.b));
    EXPECT_EQ(content(params->getSubItem(4)), mpHex(cp.n));
    EXPECT_EQ(content(params->getSubItem(5)), "01");
    DataBuffer g;
    ASSERT_TRUE(params->getSubItem(3)->getContentDb(g));
    _svEccPoint gp;
    ASSERT_TRUE(gp.loadEccPoint(g, log));
    EXPECT_EQ(mpHex(gp.x), mpHex(cp.gx));
    EXPECT_EQ(mpHex(gp.y), mpHex(cp.gy));
    // The stored hex texts are those values too.
    mp_int fromText;
    ASSERT_TRUE(mp_int::loadRadix(&fromText, curve.n.getString(), 16));
    EXPECT_EQ(mpHex(fromText), mpHex(cp.n));
    EXPECT_EQ(cp.aIsMinus3, curve.hasA == 0 && curve.curveId() != kEccK256);

    _svEccCurve matched;
    ASSERT_TRUE(matched.loadCurveByExplicitParams(*params, log));
    EXPECT_STREQ(matched.name.getString(), c.name);
}

TEST_P(EccCurveConstants, ExplicitParametersMustMatchWhole) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    testsupport::TempDir dir;
    run(std::string("openssl ecparam -name ") + GetParam().openssl + " -param_enc explicit -outform DER -out " +
        dir.file("p.der"));
    Bytes der = readBytes(dir.file("p.der"));
    // Changing the last octet of the order (the element before the cofactor) leaves the generator
    // and the field as they were, but the parameters no longer describe the curve.
    const Bytes cofactor = {0x02, 0x01, 0x01};
    ASSERT_TRUE(std::equal(cofactor.begin(), cofactor.end(), der.end() - 3));
    der[der.size() - 4] ^= 0x02;
    LogNull log;
    RcRef<Asn1> params(decodeWholeDer(der.data(), static_cast<uint32_t>(der.size()), log));
    ASSERT_TRUE(params);
    _svEccCurve curve;
    EXPECT_FALSE(curve.loadCurveByExplicitParams(*params, log));
}

INSTANTIATE_TEST_SUITE_P(Curves, EccCurveConstants, ::testing::ValuesIn(kCurves), testName);

TEST(EccPoint, X963Forms) {
    const std::string x(64, 'a'), y(62, 'b');
    const struct {
        std::string hex;
        bool ok;
        int format;
        const char *message;
    } cases[] = {
        {"04" + x + "00" + y, true, 4, nullptr},
        {"0004" + x + "00" + y, true, 4, nullptr}, // a BIT STRING's unused-bits octet
        {"06" + x + "00" + y, true, 6, nullptr},
        {"07" + x + "00" + y, true, 7, nullptr},
        {x + "00" + y, false, 4, "Invalid ANSI X9.63 ECC point."},
        {"02" + x, false, 2, "First byte of ECC point is invalid."},
        {"04", false, 4, "Invalid ANSI X9.63 ECC point."},
        {"", false, 4, "dbX963 is empty."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        _svEccPoint p;
        _svLogger log;
        EXPECT_EQ(p.loadEccPoint(Buf(testsupport::fromHex(c.hex)), log), c.ok);
        EXPECT_EQ(p.format, c.format);
        if (c.message) {
            EXPECT_NE(logText(log).find(c.message), std::string::npos) << logText(log);
        }
        if (!c.ok) continue;
        EXPECT_EQ(p.coordLen, 32u);
        EXPECT_EQ(pointHex(p), x + ",bb" + std::string(60, 'b'));
        DataBuffer out;
        ASSERT_TRUE(p.exportEccPoint(32, out, log));
        EXPECT_EQ(hexOf(out), "04" + x + "00" + y);
    }
}

TEST(EccPoint, ExportLimits) {
    _svEccPoint p;
    mpFromHex(p.x, "01" + std::string(60, '0')); // 31 bytes
    mpFromHex(p.y, "05");
    LogNull log;
    DataBuffer out;
    ASSERT_TRUE(p.exportEccPoint(32, out, log));
    EXPECT_EQ(hexOf(out), "0400" + ("01" + std::string(60, '0')) + std::string(62, '0') + "05");
    out.clear();
    EXPECT_FALSE(p.exportEccPoint(30, out, log)); // x needs 31 bytes
    EXPECT_FALSE(p.exportEccPoint(257, out, log));
    EXPECT_TRUE(out.isEmpty());
}

TEST(EccPoint, ValidationAgainstTheCurve) {
    _svEccCurve curve;
    LogNull log;
    ASSERT_TRUE(curve.loadCurveByName("P-256", log));
    const EccCurveParams &cp = *curve.params();
    auto pad = [](const mp_int &v) {
        const std::string h = mpHex(v);
        return std::string(64 - h.size(), '0') + h;
    };
    mp_int negY, yPlus1, zero;
    ASSERT_EQ(mp_int::sub(&cp.p, &cp.gy, &negY), 0);
    ASSERT_EQ(mp_int::addDigit(&cp.gy, 1, &yPlus1), 0);
    const std::string gx = pad(cp.gx), gy = pad(cp.gy);
    const bool odd = mp_int::isOdd(&cp.gy);
    const struct {
        const char *what;
        std::string hex;
        bool valid;
    } cases[] = {
        {"G", "04" + gx + gy, true},
        {"-G", "04" + gx + pad(negY), true},
        {"G hybrid", (odd ? "07" : "06") + gx + gy, true},
        {"G hybrid with the wrong parity", (odd ? "06" : "07") + gx + gy, false},
        {"y + 1", "04" + gx + pad(yPlus1), false},
        {"(0, 0)", "04" + pad(zero) + pad(zero), false},
        // P-256's own size only: the same point with 33-byte coordinates.
        {"long coordinates", "0400" + gx + "00" + gy, false},
    };
    for (const auto &c : cases) {
        _svEccPoint p;
        EXPECT_TRUE(p.loadEccPoint(Buf(testsupport::fromHex(c.hex)), log)) << c.what;
        EXPECT_EQ(eccValidatePoint(curve, p, log), c.valid) << c.what;
    }
    // y + p is refused rather than reduced: coordinates must lie below p.
    mp_int yPlusP;
    ASSERT_EQ(mp_int::add(&cp.gy, &cp.p, &yPlusP), 0);
    _svEccPoint big;
    ASSERT_TRUE(big.setAffine(cp.gx, yPlusP));
    EXPECT_FALSE(eccValidatePoint(curve, big, log));
}

// ---- generic Jacobian arithmetic ----

namespace {

struct Generic {
    _svEccCurve curve;
    const EccCurveParams *cp = nullptr;
    _svEccPoint G;
    const mp_int *a = nullptr;

    explicit Generic(const char *name) {
        LogNull log;
        EXPECT_TRUE(curve.loadCurveByName(name, log));
        cp = curve.params();
        EXPECT_TRUE(G.setAffine(cp->gx, cp->gy));
        if (curve.hasA || curve.curveId() == kEccK256) a = &cp->a;
    }
    std::string mul(const mp_int &k) const {
        _svEccPoint R;
        LogNull log;
        if (!pointMultiply(k, G, R, a, cp->p, true, log)) return "fail";
        return pointHex(R);
    }
    std::string mul(const std::string &hex) const {
        mp_int k;
        mpFromHex(k, hex);
        return mul(k);
    }
};

} // namespace

TEST(EccArith, SmallMultiplesAndTheNegative) {
    for (const char *name : {"secp224r1", "brainpoolp256r1", "secp521r1", "secp256k1"}) {
        SCOPED_TRACE(name);
        Generic g(name);
        EXPECT_EQ(g.mul("1"), pointHex(g.G));
        EccField f;
        ASSERT_TRUE(f.init(g.cp->p, g.a));
        _svEccPoint m, d;
        mp_int one;
        mp_int::setDigit(&one, 1);
        ASSERT_TRUE(f.toMont(g.G.x, m.x) && f.toMont(g.G.y, m.y) && f.toMont(one, m.z));
        ASSERT_TRUE(projectiveDouble(m, d, f));
        ASSERT_TRUE(projectiveToAffine(d, f));
        EXPECT_EQ(g.mul("2"), pointHex(d));
        // (n - 1) G = -G: the same x, y = p - Gy.
        mp_int nm1, negY;
        ASSERT_EQ(mp_int::subDigit(&g.cp->n, 1, &nm1), 0);
        ASSERT_EQ(mp_int::sub(&g.cp->p, &g.cp->gy, &negY), 0);
        EXPECT_EQ(g.mul(nm1), mpHex(g.cp->gx) + "," + mpHex(negY));
        EXPECT_EQ(g.mul(g.cp->n), "fail"); // n G is the point at infinity
    }
}

TEST(EccArith, SumWithTheNegativeIsInfinity) {
    Generic g("brainpoolp192r1");
    EccField f;
    ASSERT_TRUE(f.init(g.cp->p, g.a));
    _svEccPoint P, N, R;
    mp_int one, negY;
    mp_int::setDigit(&one, 1);
    ASSERT_EQ(mp_int::sub(&g.cp->p, &g.cp->gy, &negY), 0);
    ASSERT_TRUE(f.toMont(g.G.x, P.x) && f.toMont(g.G.y, P.y) && f.toMont(one, P.z));
    ASSERT_TRUE(f.toMont(g.G.x, N.x) && f.toMont(negY, N.y) && f.toMont(one, N.z));
    ASSERT_TRUE(projectiveAdd(P, N, R, f));
    EXPECT_TRUE(mp_int::isZero(&R.z));
    EXPECT_FALSE(projectiveToAffine(R, f));
    // Infinity plus a point is the point.
    _svEccPoint S;
    ASSERT_TRUE(projectiveAdd(R, P, S, f));
    ASSERT_TRUE(projectiveToAffine(S, f));
    EXPECT_EQ(pointHex(S), pointHex(g.G));
}

TEST(EccArith, MultiplyAddAgreesWithMultiply) {
    for (const char *name : {"secp192r1", "brainpoolp320r1"}) {
        SCOPED_TRACE(name);
        Generic g(name);
        LogNull log;
        mp_int ka, kb, zero, sum;
        mpFromHex(ka, "1234567890abcdef1234567890abcdef");
        mpFromHex(kb, "fedcba0987654321");
        _svEccPoint R;
        ASSERT_TRUE(pointMultiplyAdd(g.G, ka, g.G, zero, R, g.a, g.cp->p, log));
        EXPECT_EQ(pointHex(R), g.mul(ka));
        // A = B: (kA + kB) A, which passes through the doubling of equal table entries.
        ASSERT_EQ(mp_int::add(&ka, &kb, &sum), 0);
        ASSERT_TRUE(pointMultiplyAdd(g.G, ka, g.G, kb, R, g.a, g.cp->p, log));
        EXPECT_EQ(pointHex(R), g.mul(sum));
        // kA A + kB (-A) with kA = kB: infinity.
        _svEccPoint negG;
        mp_int negY;
        ASSERT_EQ(mp_int::sub(&g.cp->p, &g.cp->gy, &negY), 0);
        ASSERT_TRUE(negG.setAffine(g.cp->gx, negY));
        EXPECT_FALSE(pointMultiplyAdd(g.G, ka, negG, ka, R, g.a, g.cp->p, log));
    }
}

// The fixed-length ladder for secret scalars gives the plain ladder's results, also for the scalars
// whose padded form passes through the point at infinity.
TEST(EccArith, SecretLadderEdgeScalars) {
    Generic g("brainpoolp224r1");
    LogNull log;
    for (int delta : {1, 2, 3}) {
        mp_int lowK, highK;
        mp_int::setDigit(&lowK, static_cast<uint32_t>(delta));
        ASSERT_EQ(mp_int::subDigit(&g.cp->n, static_cast<uint32_t>(delta), &highK), 0);
        for (const mp_int *k : {&lowK, &highK}) {
            _svEccPoint R;
            ASSERT_TRUE(pointMultiplySecret(*k, g.cp->n, g.G, R, g.a, g.cp->p, log)) << delta;
            EXPECT_EQ(pointHex(R), g.mul(*k)) << delta;
        }
    }
    _svEccPoint R;
    mp_int zero;
    EXPECT_FALSE(pointMultiplySecret(zero, g.cp->n, g.G, R, g.a, g.cp->p, log));
    EXPECT_FALSE(pointMultiplySecret(g.cp->n, g.cp->n, g.G, R, g.a, g.cp->p, log));
}

// P-256, P-384 and P-521 run on fixed-size words; their results equal the generic code's, including
// the scalar 2^bits - n, whose last window adds a point to itself on P-256 and P-384, and sums
// u1 G + u2 Q that add a point to itself (Q = G, u1 = u2 = 1 or 2: taken as a doubling) or to its
// negation (u1 + u2 = n: infinity, which the sum reports rather than uses).
TEST(EccArith, FixedSizeCodeAgreesWithGeneric) {
    for (const char *name : {"secp256r1", "secp384r1", "secp521r1"}) {
        SCOPED_TRACE(name);
        Generic g(name);
        ASSERT_TRUE(eccFixedSupports(g.curve.curveId()));
        mp_int twoPow, special, nm1, random, seven, one, two;
        ASSERT_EQ(mp_int::setPowerOfTwo(&twoPow, g.cp->nBits), 0);
        ASSERT_EQ(mp_int::sub(&twoPow, &g.cp->n, &special), 0);
        ASSERT_EQ(mp_int::subDigit(&g.cp->n, 1, &nm1), 0);
        mpFromHex(random, "c51e4753afdec1e6b6c6a5b992f43f8dd0c7a8933072708b6522468b2ffb06fd");
        mp_int::setDigit(&seven, 7);
        mp_int::setDigit(&one, 1);
        mp_int::setDigit(&two, 2);
        _svEccPoint Q;
        ASSERT_TRUE(eccFixedMulBase(g.curve.curveId(), random, Q));
        ASSERT_EQ(pointHex(Q), g.mul(random));
        LogNull log;
        for (const mp_int *k : {&one, &two, &seven, &special, &nm1, &random}) {
            SCOPED_TRACE(mpHex(*k));
            _svEccPoint R, S, T;
            ASSERT_TRUE(eccFixedMulBase(g.curve.curveId(), *k, R));
            EXPECT_EQ(pointHex(R), g.mul(*k));
            // k Q against the generic ladder from Q.
            ASSERT_TRUE(eccFixedMul(g.curve.curveId(), *k, Q, S));
            ASSERT_TRUE(pointMultiply(*k, Q, T, g.a, g.cp->p, true, log));
            EXPECT_EQ(pointHex(S), pointHex(T));
            // k G + k Q = k (G + Q), and k G + k G = 2k G.
            for (const _svEccPoint *P : {&Q, &g.G}) {
                ASSERT_TRUE(eccFixedMulAdd(g.curve.curveId(), *k, *P, *k, S));
                ASSERT_TRUE(pointMultiplyAdd(g.G, *k, *P, *k, T, g.a, g.cp->p, log));
                EXPECT_EQ(pointHex(S), pointHex(T));
            }
        }
        _svEccPoint R;
        EXPECT_FALSE(eccFixedMulAdd(g.curve.curveId(), one, g.G, nm1, R));
    }
}

// The signature's s = k^-1 (e + d r) mod n from the fixed-size code against mp_int's, with operands
// whose limbs are all or mostly ones (n - 1, and the largest digest 2^bits - 1, above n), where the
// products' carries run longest.
TEST(EccArith, FixedSizeSignatureScalarAtTheEdges) {
    for (const char *name : {"secp256r1", "secp384r1", "secp521r1"}) {
        SCOPED_TRACE(name);
        Generic g(name);
        const mp_int &n = g.cp->n;
        mp_int zero, one, nm1, allOnes, half, random;
        mp_int::setDigit(&one, 1);
        ASSERT_EQ(mp_int::subDigit(&n, 1, &nm1), 0);
        ASSERT_EQ(mp_int::setPowerOfTwo(&allOnes, g.cp->nBits), 0);
        ASSERT_EQ(mp_int::subDigit(&allOnes, 1, &allOnes), 0);
        ASSERT_EQ(mp_int::setPowerOfTwo(&half, g.cp->nBits - 1), 0);
        mpFromHex(random, "c51e4753afdec1e6b6c6a5b992f43f8dd0c7a8933072708b6522468b2ffb06fd");
        for (const mp_int *k : {&one, &nm1, &half, &random})
            for (const mp_int *d : {&one, &nm1, &random})
                for (const mp_int *r : {&one, &nm1})
                    for (const mp_int *e : {&zero, &nm1, &allOnes}) {
                        mp_int s, dr, sum, kInv, expected;
                        ASSERT_TRUE(eccFixedSignS(g.curve.curveId(), *k, *d, *r, *e, s));
                        ASSERT_EQ(mp_int::mulMod(d, r, &n, &dr), 0);
                        ASSERT_EQ(mp_int::add(&dr, e, &sum), 0);
                        ASSERT_EQ(mp_int::invMod(k, &n, &kInv), 0);
                        ASSERT_EQ(mp_int::mulMod(&kInv, &sum, &n, &expected), 0);
                        EXPECT_EQ(mpHex(s), mpHex(expected))
                            << mpHex(*k) << " " << mpHex(*d) << " " << mpHex(*r) << " " << mpHex(*e);
                    }
    }
}

// ---- k G on every curve against the peers ----

class EccPublicPoints : public ::testing::TestWithParam<CurveInfo> {};

TEST_P(EccPublicPoints, MatchPeer) {
    const CurveInfo &c = GetParam();
    _svEccCurve curve;
    LogNull log;
    ASSERT_TRUE(curve.loadCurveByName(c.name, log));
    const EccCurveParams &cp = *curve.params();
    // Scalars: the smallest, the largest, one with leading zero bytes, and a few spread ones.
    std::vector<std::string> scalars = {"1", "2", "3", "10000000000000001"};
    for (int d : {1, 2}) {
        mp_int v;
        ASSERT_EQ(mp_int::subDigit(&cp.n, static_cast<uint32_t>(d), &v), 0);
        scalars.push_back(mpHex(v));
    }
    for (int i = 0; i < 4; ++i) {
        mp_int v, q;
        mpFromHex(v, std::string(static_cast<size_t>(2 * curve.size), "3579bdf1"[i * 2 % 8]) + "1");
        ASSERT_EQ(mp_int::mod(&v, &cp.n, &q), 0);
        scalars.push_back(mpHex(q));
    }
    std::vector<std::string> ours;
    for (const std::string &s : scalars) {
        _svEccKey key;
        privateKeyFromHex(c.name, s, key);
        ours.push_back(pointHex(key.point));
    }

    std::vector<std::string> theirs;
    if (c.python && havePythonCryptography()) {
        std::string args;
        for (const std::string &s : scalars)
            args += " " + s;
        std::istringstream out(python("import sys\n"
                                      "from cryptography.hazmat.primitives.asymmetric import ec\n"
                                      "def h(v):\n"
                                      "    t = '%x' % v\n"
                                      "    return '0' * (len(t) % 2) + t\n"
                                      "curve = getattr(ec, sys.argv[1])()\n"
                                      "for s in sys.argv[2:]:\n"
                                      "    n = ec.derive_private_key(int(s, 16), curve).public_key().public_numbers()\n"
                                      "    print(h(n.x) + ',' + h(n.y))\n",
                                      std::string(c.python) + args));
        for (std::string line; std::getline(out, line);)
            theirs.push_back(line);
    } else if (!c.python && haveOpenssl()) {
        // openssl computes the public key of a SEC 1 key that holds none.
        testsupport::TempDir dir;
        for (size_t i = 0; i < scalars.size(); ++i) {
            _svEccKey key;
            privateKeyFromHex(c.name, scalars[i], key);
            DataBuffer der;
            ASSERT_TRUE(key.toEccPkcs1PrivateKeyDer(der, log));
            writeBytes(dir.file("k.der"), bytesOf(der));
            run("openssl ec -inform DER -in " + dir.file("k.der") + " -pubout -outform DER -out " + dir.file("q.der") +
                " 2>/dev/null");
            _svEccKey pub;
            ASSERT_TRUE(pub.loadEccDer(Buf(readBytes(dir.file("q.der"))), log));
            theirs.push_back(pointHex(pub.point));
        }
    } else {
        SKIP_OR_FAIL() << "neither python3-cryptography nor openssl is installed";
    }
    ASSERT_EQ(theirs.size(), scalars.size());
    for (size_t i = 0; i < scalars.size(); ++i)
        EXPECT_EQ(ours[i], theirs[i]) << "k = " << scalars[i];
}

INSTANTIATE_TEST_SUITE_P(Curves, EccPublicPoints, ::testing::ValuesIn(kCurves), testName);
