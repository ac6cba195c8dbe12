// NIST CAVP ECDSA files of python3-cryptography-vectors (FIPS 186-2 and 186-3: SigVer, KeyPair and
// PKV on the prime curves), its secp256k1 SigGen file (verified), and RFC 7027's brainpool ECDH
// vectors in its ECDH folder.

#include "ecctest.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"

#include <fstream>
#include <map>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;

namespace {

// Runs published elliptic-curve test vectors through _svEccKey and eccValidatePoint. readCavp
// splits a response file into one CavpCase per block, and the FIPS tests keep the "P-" curves,
// turn the hex fields into keys, signatures and digests, and compare the outcome with the file's
// verdict or values. The brainpool test reads its file with readVecFile instead. An empty path
// from ecdsaDir means the vectors are absent, which is checked before a file is opened. Each test
// ends by checking its case count, so a file that yields no cases cannot pass.
std::string ecdsaDir(const std::string &sub) {
    const std::string base = asn1test::cryptographyVectorsDir();
    return base.empty() ? "" : base + "/asymmetric/ECDSA/" + sub;
}

// The blocks of a CAVP file with the curve of the last "[P-...]" style header (a file may put other
// headers between the curve and its blocks) and the hash of a "[P-256,SHA-384]" header.
struct CavpCase {
    std::string curve, sha;
    std::map<std::string, std::string> fields;
};

std::vector<CavpCase> readCavp(const std::string &path) {
    std::vector<CavpCase> out;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string curve, sha, line;
    CavpCase cur;
    // Stores a block only if it has fields, so runs of blank lines, comments and headers add no
    // empty cases, then starts the next one with the curve and hash in force.
    auto flush = [&] {
        if (!cur.fields.empty()) out.push_back(cur);
        cur = CavpCase{curve, sha, {}};
    };
    while (std::getline(in, line)) {
        // With a CRLF ending, the '\r' left by getline would keep a blank line from ending its
        // block and would stick to the hex values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') {
            flush();
        } else if (line[0] == '[') {
            flush();
            const std::string header = line.substr(1, line.find(']') - 1);
            // A letter, a hyphen and a digit mark a curve header: "[P-256,SHA-384]" gives "P-256"
            // and "SHA-384", while "[P-192]" gives "P-192" and the default "SHA-1". Curves of
            // other families are taken too, so their blocks don't inherit the previous prime curve
            // and primeCurve can drop them.
            if (header.size() > 2 && header[1] == '-' && std::isdigit(static_cast<unsigned char>(header[2]))) {
                const size_t comma = header.find(',');
                curve = header.substr(0, comma);
                sha = comma == std::string::npos ? "SHA-1" : header.substr(comma + 1);
                // flush has already begun a block with the old curve, so it is begun again with
                // the new one.
                cur = CavpCase{curve, sha, {}};
            }
        } else if (line.find(" = ") != std::string::npos) {
            cur.fields[line.substr(0, line.find(" = "))] = line.substr(line.find(" = ") + 3);
        }
    }
    // The last block may have no blank line after it.
    flush();
    return out;
}

bool primeCurve(const std::string &curve) {
    return curve.compare(0, 2, "P-") == 0;
}

// 04 || x || y with each coordinate in the curve's size; false when a value does not fit.
bool loadPoint(const std::string &curve, const std::string &xHex, const std::string &yHex, _svEccKey &key) {
    LogNull log;
    _svEccCurve c;
    if (!c.loadCurveByName(curve.c_str(), log)) return false;
    // Width in hex digits, two per byte: the 66-byte P-521 coordinates take 132.
    const size_t width = 2 * static_cast<size_t>(c.size);
    auto pad = [&](std::string h) {
        // Only surplus leading zeros are dropped. A value still too long becomes the empty string,
        // which can serve as the failure mark because a fitting value is padded to the full,
        // nonzero width.
        while (h.size() > width && h[0] == '0')
            h.erase(0, 1);
        return h.size() > width ? std::string() : std::string(width - h.size(), '0') + h;
    };
    const std::string x = pad(xHex), y = pad(yHex);
    if (x.empty() || y.empty()) return false;
    return key.loadSshPubKey(curve.c_str(), Buf(testsupport::fromHex("04" + x + y)), log);
}

// r || s, each in size bytes.
Bytes rawSignature(const std::string &rHex, const std::string &sHex, uint32_t size) {
    mp_int r, s;
    mpFromHex(r, rHex);
    mpFromHex(s, sHex);
    Bytes sig(2 * size, 0);
    // Right-aligns each number in its half: with size 32, a 31-byte r starts at offset 1 and the
    // zero byte before it stays. Neither r nor s may be longer than size bytes.
    mp_int::toBigEndian(&r, sig.data() + size - mp_int::byteCount(&r));
    mp_int::toBigEndian(&s, sig.data() + 2 * size - mp_int::byteCount(&s));
    return sig;
}

class FipsEcdsa : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        // A skip or fatal failure in SetUp keeps the test body from running, so the bodies need no
        // check of their own.
        if (ecdsaDir("").empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    }
};

TEST_P(FipsEcdsa, SigVer) {
    int cases = 0, passes = 0;
    for (const CavpCase &c : readCavp(ecdsaDir(GetParam()) + "/SigVer.rsp")) {
        if (!primeCurve(c.curve)) continue;
        SCOPED_TRACE(c.curve + " " + c.sha + " R = " + c.fields.at("R"));
        const bool expected = c.fields.at("Result")[0] == 'P';
        _svEccKey key;
        // Stays false when the key is refused, so a bad public key counts as a rejected signature.
        // The result of eccVerifyHash is not checked for the same reason: an error and a mismatch
        // are both rejections.
        bool verified = false;
        if (loadPoint(c.curve, c.fields.at("Qx"), c.fields.at("Qy"), key)) {
            const uint32_t size = static_cast<uint32_t>(key.curve.size);
            const Bytes sig = rawSignature(c.fields.at("R"), c.fields.at("S"), size);
            const Bytes h = namedDigest(c.sha, testsupport::fromHex(c.fields.at("Msg")));
            LogNull log;
            key.eccVerifyHash(sig.data(), 2 * size, true, size, h.data(), static_cast<uint32_t>(h.size()), verified,
                              log);
        }
        EXPECT_EQ(verified, expected) << c.fields.at("Result");
        ++cases;
        passes += expected;
    }
    EXPECT_GT(cases, 50);
    // Without enough valid signatures, code that rejected everything would pass.
    EXPECT_GT(passes, 10);
}

TEST_P(FipsEcdsa, KeyPair) {
    int cases = 0;
    for (const CavpCase &c : readCavp(ecdsaDir(GetParam()) + "/KeyPair.rsp")) {
        if (!primeCurve(c.curve) || !c.fields.count("d")) continue;
        _svEccKey key;
        privateKeyFromHex(c.curve.c_str(), c.fields.at("d"), key);
        mp_int qx, qy;
        mpFromHex(qx, c.fields.at("Qx"));
        mpFromHex(qy, c.fields.at("Qy"));
        // The file's coordinates go through mp_int so that their leading zeros don't affect the
        // comparison.
        EXPECT_EQ(pointHex(key.point), mpHex(qx) + "," + mpHex(qy)) << c.curve << " d = " << c.fields.at("d");
        ++cases;
    }
    EXPECT_GT(cases, 20);
}

TEST_P(FipsEcdsa, PublicKeyValidation) {
    int cases = 0;
    for (const CavpCase &c : readCavp(ecdsaDir(GetParam()) + "/PKV.rsp")) {
        if (!primeCurve(c.curve)) continue;
        const bool expected = c.fields.at("Result")[0] == 'P';
        _svEccKey viaBytes;
        // Loading alone must refuse a bad point, with no separate validation call.
        EXPECT_EQ(loadPoint(c.curve, c.fields.at("Qx"), c.fields.at("Qy"), viaBytes), expected)
            << c.curve << " " << c.fields.at("Qx") << " " << c.fields.at("Result");
        // The same check on coordinates that do not fit the octet form (out of range).
        _svEccCurve curve;
        _svEccPoint p;
        mp_int x, y;
        LogNull log;
        ASSERT_TRUE(curve.loadCurveByName(c.curve.c_str(), log));
        mpFromHex(x, c.fields.at("Qx"));
        mpFromHex(y, c.fields.at("Qy"));
        // setAffine has to accept even invalid coordinates, leaving the verdict to
        // eccValidatePoint.
        ASSERT_TRUE(p.setAffine(x, y));
        EXPECT_EQ(eccValidatePoint(curve, p, log), expected);
        ++cases;
    }
    EXPECT_GT(cases, 20);
}

INSTANTIATE_TEST_SUITE_P(Cavp, FipsEcdsa, ::testing::Values("FIPS_186-2", "FIPS_186-3"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may not contain a hyphen: "FIPS_186-2" becomes "186"
                             // plus "2", so "1862".
                             return std::string(info.param).substr(5, 3) + std::string(info.param).substr(9);
                         });

TEST(EccVectors, Secp256k1SigGenVerifies) {
    if (ecdsaDir("").empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    int cases = 0;
    for (const CavpCase &c : readCavp(ecdsaDir("SECP256K1") + "/SigGen.txt")) {
        SCOPED_TRACE(c.sha + " R = " + c.fields.at("R"));
        _svEccKey key, pub;
        privateKeyFromHex("secp256k1", c.fields.at("d"), key);
        ASSERT_TRUE(loadPoint("secp256k1", c.fields.at("Qx"), c.fields.at("Qy"), pub));
        // Ties the file's Q to its d; the signature is then verified with the key loaded from Q,
        // not the derived one.
        EXPECT_EQ(pointHex(key.point), pointHex(pub.point));
        const Bytes h = namedDigest(c.sha, testsupport::fromHex(c.fields.at("Msg")));
        const Bytes sig = rawSignature(c.fields.at("R"), c.fields.at("S"), 32);
        LogNull log;
        bool verified = false;
        // Every signature here is valid, so unlike in SigVer the call itself must succeed too.
        ASSERT_TRUE(
            pub.eccVerifyHash(sig.data(), 64, true, 32, h.data(), static_cast<uint32_t>(h.size()), verified, log));
        EXPECT_TRUE(verified);
        ++cases;
    }
    EXPECT_GT(cases, 10);
}

TEST(EccVectors, BrainpoolEcdh) {
    const std::string base = asn1test::cryptographyVectorsDir();
    if (base.empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    int cases = 0;
    for (const auto &c : testsupport::readVecFile(base + "/asymmetric/ECDH/brainpool.txt")) {
        const std::string curve = c.get("curve");
        SCOPED_TRACE(curve);
        _svEccKey a, b;
        privateKeyFromHex(curve.c_str(), c.get("dA"), a);
        privateKeyFromHex(curve.c_str(), c.get("dB"), b);
        mp_int x, y;
        mpFromHex(x, c.get("x_qA"));
        mpFromHex(y, c.get("y_qA"));
        // Checking both public points first separates a wrong key derivation from a wrong shared
        // secret.
        EXPECT_EQ(pointHex(a.point), mpHex(x) + "," + mpHex(y));
        mpFromHex(x, c.get("x_qB"));
        mpFromHex(y, c.get("y_qB"));
        EXPECT_EQ(pointHex(b.point), mpHex(x) + "," + mpHex(y));
        LogNull log;
        DataBuffer zA, zB;
        ASSERT_TRUE(a.sharedSecret(b, zA, log));
        ASSERT_TRUE(b.sharedSecret(a, zB, log));
        // The round trip through bytes evens out the file's letter case but keeps leading zeros,
        // so the secret's length is compared too.
        EXPECT_EQ(hexOf(zA), testsupport::toHex(testsupport::fromHex(c.get("x_Z"))));
        // Both sides must agree, since dA times qB equals dB times qA.
        EXPECT_EQ(hexOf(zB), hexOf(zA));
        ++cases;
    }
    EXPECT_EQ(cases, 3);
}

} // namespace
