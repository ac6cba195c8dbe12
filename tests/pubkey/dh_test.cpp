// Diffie-Hellman: the fixed groups against RFC 3526's primes, RFC 5114's key pairs and secrets, the
// refusals of weak groups and degenerate peer values, the named groups' short exponents, the spread
// of the exponents' random bytes, and secrets agreed with openssl pkeyutl -derive over groups 14, 16
// and 18.

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/dh.h"

using namespace keytest;
using namespace sarvik;

namespace {

std::string hexOfBignum(const SarvikBignum &v) {
    DataBuffer out;
    EXPECT_TRUE(v.appendBigEndian(out));
    return hexOf(out);
}

SarvikBignum &bignum(SarvikBignum &v, const std::string &hex) {
    const Bytes b = testsupport::fromHex(hex);
    EXPECT_TRUE(v.loadBigEndian(b.data(), static_cast<uint32_t>(b.size())));
    return v;
}

bool setGroupHex(SarvikDh &dh, const std::string &p, const std::string &g, LogBase &log) {
    const Bytes pb = testsupport::fromHex(p), gb = testsupport::fromHex(g.size() % 2 ? "0" + g : g);
    return dh.setGroupBytes(pb.data(), static_cast<uint32_t>(pb.size()), gb.data(), static_cast<uint32_t>(gb.size()),
                            log);
}

} // namespace

TEST(Dh, FixedGroupsAndRfc3526) {
    LogNull log;
    SarvikDh dh;
    ASSERT_TRUE(dh.useGroup(2, log));
    EXPECT_EQ(dh.get_p().bitLength(), 1024u);
    ASSERT_TRUE(dh.useGroup(5, log));
    EXPECT_EQ(dh.get_p().bitLength(), 1024u);
    ASSERT_TRUE(dh.useGroup(14, log));
    EXPECT_EQ(dh.get_q().bitLength(), 2047u);
    EXPECT_EQ(hexOfBignum(dh.get_g()), "02");

    const std::string dir = asn1test::cryptographyVectorsDir();
    if (dir.empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    const auto groups = testsupport::readVecFile(dir + "/asymmetric/DH/rfc3526.txt");
    ASSERT_EQ(groups.size(), 6u);
    const std::map<int, int> ours = {{1, 14}, {3, 16}, {5, 18}}; // COUNT to group number
    for (const auto &g : groups) {
        SarvikDh other;
        ASSERT_TRUE(setGroupHex(other, g.get("P"), g.get("G"), log)) << g.get("COUNT");
        const int count = std::stoi(g.get("COUNT"));
        if (!ours.count(count)) continue;
        ASSERT_TRUE(dh.useGroup(ours.at(count), log));
        EXPECT_EQ(hexOfBignum(dh.get_p()), lower(g.get("P"))) << ours.at(count);
    }
}

TEST(Dh, ExponentBranches) {
    LogNull log;
    SarvikDh dh;
    ASSERT_TRUE(dh.useGroup(14, log));
    // 2048 bits against a 2047-bit q: masked below q.
    ASSERT_TRUE(dh.create_E(2048, log));
    EXPECT_LE(dh.get_x().bitLength(), 2047u);
    EXPECT_EQ(SarvikBignum::compare(dh.get_x(), dh.get_q()), -1);
    EXPECT_GT(dh.get_e().bitLength(), 1u);
    // Against group 16's 4095-bit q: 2^2048 plus 2048 random bits.
    ASSERT_TRUE(dh.useGroup(16, log));
    ASSERT_TRUE(dh.create_E(2048, log));
    EXPECT_EQ(dh.get_x().bitLength(), 2049u);
    for (uint32_t bits : {0u, 60001u}) {
        SarvikDh bad;
        ASSERT_TRUE(bad.useGroup(14, log));
        EXPECT_FALSE(bad.create_E(bits, log));
        EXPECT_EQ(bad.get_e().wordCount(), 0u);
    }
    DataBuffer p, g, e;
    SarvikDh unset;
    EXPECT_FALSE(unset.exportParams(p, g, e));
    ASSERT_TRUE(unset.useGroup(14, log));
    EXPECT_FALSE(unset.exportParams(p, g, e));
    ASSERT_TRUE(unset.create_E(256, log));
    ASSERT_TRUE(unset.exportParams(p, g, e));
    EXPECT_EQ(p.getSize(), 256u);
    EXPECT_EQ(hexOf(g), "02");
}

TEST(Dh, NamedGroupsTakeTheShortExponent) {
    LogNull log;
    // RFC 3526's groups: x = 2^n plus n random bits, n at least twice the group's strength.
    for (const auto &[group, bits] : {std::make_pair(14, 225u), std::make_pair(16, 325u), std::make_pair(18, 400u)}) {
        SarvikDh dh;
        ASSERT_TRUE(dh.useGroup(group, log));
        ASSERT_TRUE(dh.create_E_forGroup(log));
        EXPECT_EQ(dh.get_x().bitLength(), bits + 1) << group;
        EXPECT_GT(dh.get_e().bitLength(), bits) << group;
    }
    // The same groups given by their values (as a TLS server sends them) are the same groups.
    SarvikDh g14;
    ASSERT_TRUE(g14.useGroup(14, log));
    DataBuffer p, g, e;
    ASSERT_TRUE(g14.create_E(256, log) && g14.exportParams(p, g, e));
    SarvikDh given;
    ASSERT_TRUE(given.setGroupBytes(p.getData(), p.getSize(), g.getData(), g.getSize(), log));
    ASSERT_TRUE(given.create_E_forGroup(log));
    EXPECT_EQ(given.get_x().bitLength(), 226u);
    // Group 2, and any other group given by its values (group 14's prime with another generator
    // here), keep an x of full length below q: it falls more than 100 bits short of q with a chance
    // under 2^-100.
    SarvikDh group2, other;
    ASSERT_TRUE(group2.useGroup(2, log));
    ASSERT_TRUE(group2.create_E_forGroup(log));
    EXPECT_GT(group2.get_x().bitLength(), 900u);
    EXPECT_EQ(SarvikBignum::compare(group2.get_x(), group2.get_q()), -1);
    const uint8_t five = 5;
    ASSERT_TRUE(other.setGroupBytes(p.getData(), p.getSize(), &five, 1, log));
    ASSERT_TRUE(other.create_E_forGroup(log));
    EXPECT_GT(other.get_x().bitLength(), 1900u);
    EXPECT_EQ(SarvikBignum::compare(other.get_x(), other.get_q()), -1);
    // A group given after a named one takes its own exponent length.
    ASSERT_TRUE(g14.setGroupBytes(p.getData(), p.getSize(), &five, 1, log));
    ASSERT_TRUE(g14.create_E_forGroup(log));
    EXPECT_GT(g14.get_x().bitLength(), 1900u);
    SarvikDh unset;
    EXPECT_FALSE(unset.create_E_forGroup(log));
}

// The private exponent's random bytes take every value alike, zero included, in both ways of
// drawing it: x = 2^n plus n random bits (group 14's short exponent: 28 whole random bytes) and
// x masked to q's length (group 2: 127 whole random bytes under q's top byte). Over 8,400 and 8,890
// bytes each value is expected about 33 times; the bounds fail a fair draw with a chance under
// 10^-9.
TEST(Dh, ExponentBytesAreUniform) {
    LogNull log;
    const struct {
        int group;
        uint32_t wholeBytes;
        int draws;
    } ways[] = {{14, 28, 300}, {2, 127, 70}};
    for (const auto &w : ways) {
        SCOPED_TRACE(w.group);
        SarvikDh dh;
        ASSERT_TRUE(dh.useGroup(w.group, log));
        std::vector<int> seen(256);
        for (int i = 0; i < w.draws; ++i) {
            ASSERT_TRUE(dh.create_E_forGroup(log));
            for (uint32_t b = 0; b < w.wholeBytes; ++b)
                ++seen[dh.get_x().byteAt(b)];
        }
        const double expected = double(w.wholeBytes) * w.draws / 256;
        EXPECT_GE(seen[0], 5);
        double chi2 = 0;
        for (int v = 0; v < 256; ++v)
            chi2 += (seen[v] - expected) * (seen[v] - expected) / expected;
        // 255 degrees of freedom: a mean of 255 and a standard deviation of about 23.
        EXPECT_LT(chi2, 420.0);
    }
}

TEST(Dh, RefusesWeakGroupsAndPeerValues) {
    LogNull log;
    const std::string p23 = "17";
    struct {
        const char *name, *p, *g;
    } groups[] = {{"even p", "18", "02"},
                  {"g = 1", "17", "01"},
                  {"g = p - 1", "17", "16"},
                  {"g = p", "17", "17"},
                  {"g = 0", "17", "00"}};
    for (const auto &c : groups) {
        SarvikDh dh;
        EXPECT_FALSE(setGroupHex(dh, c.p, c.g, log)) << c.name;
        EXPECT_FALSE(dh.create_E(8, log)) << c.name;
    }
    SarvikDh huge;
    EXPECT_FALSE(setGroupHex(huge, "01" + std::string(4096, 'f'), "02", log));

    SarvikDh dh;
    ASSERT_TRUE(dh.useGroup(14, log));
    ASSERT_TRUE(dh.create_E(2048, log));
    DataBuffer pBytes;
    dh.get_p().appendBigEndian(pBytes);
    const std::string pHex = hexOf(pBytes);
    Bytes pm1 = testsupport::fromHex(pHex);
    pm1.back() -= 1;
    for (const std::string &f : {std::string("00"), std::string("01"), testsupport::toHex(pm1), pHex}) {
        SarvikBignum peer;
        EXPECT_FALSE(dh.computeSharedSecret(bignum(peer, f), log)) << f.substr(0, 8);
        EXPECT_EQ(dh.get_K().wordCount(), 0u);
    }
    // A peer value of small order makes K = 1 for a matching exponent: 2 has order 11 modulo 23.
    SarvikDh small;
    ASSERT_TRUE(setGroupHex(small, p23, "05", log));
    SarvikBignum x, f;
    ASSERT_TRUE(small.useExponent(bignum(x, "0b"), log));
    EXPECT_FALSE(small.computeSharedSecret(bignum(f, "02"), log));
    EXPECT_TRUE(small.computeSharedSecret(bignum(f, "05"), log));
}

TEST(Dh, Rfc5114Pairs) {
    const std::string dir = asn1test::cryptographyVectorsDir();
    if (dir.empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    // Each section's values come in several blank-line separated blocks: merged per section.
    std::map<std::string, testsupport::VecCase> sections;
    for (const auto &block : testsupport::readVecFile(dir + "/asymmetric/DH/RFC5114.txt")) {
        auto &merged = sections[block.section];
        merged.section = block.section;
        merged.fields.insert(block.fields.begin(), block.fields.end());
    }
    int checked = 0;
    for (const auto &[name, c] : sections) {
        if (!c.has("P") || !c.has("Z")) continue;
        SCOPED_TRACE(name);
        LogNull log;
        // Both sides of the pair: each private value gives its published public value and the secret.
        for (const auto &[mine, theirs] : {std::make_pair("IUT", "CAVS"), std::make_pair("CAVS", "IUT")}) {
            SarvikDh dh;
            ASSERT_TRUE(setGroupHex(dh, c.get("P"), c.get("G"), log));
            SarvikBignum x, f;
            ASSERT_TRUE(dh.useExponent(bignum(x, c.get(std::string("Xstat") + mine)), log));
            EXPECT_EQ(hexOfBignum(dh.get_e()), lower(c.get(std::string("Ystat") + mine)));
            ASSERT_TRUE(dh.computeSharedSecret(bignum(f, c.get(std::string("Ystat") + theirs)), log));
            EXPECT_EQ(hexOfBignum(dh.get_K()), lower(c.get("Z")));
        }
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

class DhOpenssl : public ::testing::TestWithParam<int> {};

TEST_P(DhOpenssl, AgreesWithPkeyutlDerive) {
    if (!haveOpenssl() || !havePythonCryptography())
        SKIP_OR_FAIL() << "openssl or python3-cryptography is not installed";
    const int group = GetParam();
    const int bits = group == 14 ? 2048 : group == 16 ? 4096 : 8192;
    testsupport::TempDir dir;
    const std::string theirs = dir.file("theirs.pem");
    run("openssl genpkey -algorithm DH -pkeyopt group:modp_" + std::to_string(bits) + " -out " + theirs +
        " 2>/dev/null");
    const Bytes spki = pemToDer(run("openssl pkey -in " + theirs + " -pubout 2>/dev/null"));
    LogNull log;
    asn1test::Tree tree(DecodeToAsn(spki.data(), static_cast<uint32_t>(spki.size()), nullptr, log));
    ASSERT_TRUE(tree);
    mp_int y;
    ASSERT_TRUE(tree->getSubItem(1)->getBitStringMpInt(y, log));

    // The TLS client's exponent size on group 14 (an SSH-sized one keeps the larger groups quick),
    // then the named group's short exponent that the TLS server draws.
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "short exponent" : "sized exponent");
        SarvikDh dh;
        ASSERT_TRUE(dh.useGroup(group, log));
        ASSERT_TRUE(named ? dh.create_E_forGroup(log) : dh.create_E(group == 14 ? 2048 : 512, log));
        SarvikBignum peer;
        ASSERT_TRUE(peer.fromMpInt(y));
        ASSERT_TRUE(dh.computeSharedSecret(peer, log));

        // Our public value as a key file openssl reads, written by python3-cryptography.
        const std::string ours = dir.file("ours.pem"), z = dir.file("z");
        python("import sys\n"
               "from cryptography.hazmat.primitives.asymmetric import dh\n"
               "from cryptography.hazmat.primitives import serialization as s\n"
               "p, y = int(sys.argv[1], 16), int(sys.argv[2], 16)\n"
               "k = dh.DHParameterNumbers(p, 2)\n"
               "pub = dh.DHPublicNumbers(y, k).public_key()\n"
               "open(sys.argv[3], 'wb').write(pub.public_bytes(s.Encoding.PEM, "
               "s.PublicFormat.SubjectPublicKeyInfo))\n",
               hexOfBignum(dh.get_p()) + " " + hexOfBignum(dh.get_e()) + " " + ours);
        run("openssl pkeyutl -derive -inkey " + theirs + " -peerkey " + ours + " -out " + z + " 2>/dev/null");
        Bytes secret = readBytes(z);
        while (!secret.empty() && secret[0] == 0)
            secret.erase(secret.begin());
        EXPECT_EQ(testsupport::toHex(secret), hexOfBignum(dh.get_K()));
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, DhOpenssl, ::testing::Values(14, 16, 18));
