// Ed25519 against published data: the 1,024 signatures of the reference sign.input (which begins
// with RFC 8032's TEST 1 to 3; signed on both field forms), RFC 8032's TEST SHA(abc) and its
// Ed25519ph example through the prefix and pre-hash options, Project Wycheproof, and scalar
// reduction against Python.
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "common/wycheproof.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/ed25519.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <sstream>

using testsupport::fromHex;
using testsupport::toHex;

namespace {

typedef std::vector<uint8_t> Bytes;

const char *kSignInput = "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/Ed25519/sign.input";

using testsupport::RecordingLog;

struct Verdict {
    bool valid;
    std::vector<std::string> errors;
};

Verdict verify(const Bytes &sig, const Bytes &msg, const Bytes &pub, const Bytes &prefix = {}, bool preHash = false) {
    sarvik::DataBuffer db;
    EXPECT_TRUE(db.append(prefix.data(), prefix.size()));
    RecordingLog log;
    const bool ok = sarvik::ed25519Verify(sig.data(), msg.data(), msg.size(), pub.data(), db, preHash, log);
    return {ok, log.errors()};
}

Bytes sign(const Bytes &seed, const Bytes &msg) {
    uint8_t pub[32], secret[32];
    EXPECT_TRUE(sarvik::ed25519PublicFromSeed(seed.data(), pub, secret));
    Bytes sk(seed);
    sk.insert(sk.end(), pub, pub + 32);
    Bytes out(msg.size() + 64);
    uint64_t len = 0;
    EXPECT_TRUE(sarvik::ed25519Sign(out.data(), &len, msg.data(), msg.size(), sk.data()));
    EXPECT_EQ(len, msg.size() + 64);
    EXPECT_EQ(Bytes(out.begin() + 64, out.end()), msg);
    out.resize(64);
    return out;
}

Bytes publicOf(const Bytes &seed) {
    uint8_t pub[32], secret[32];
    EXPECT_TRUE(sarvik::ed25519PublicFromSeed(seed.data(), pub, secret));
    EXPECT_EQ(Bytes(secret, secret + 32), seed);
    return Bytes(pub, pub + 32);
}

// Lines "secret||public:public:message:signature||message:".
TEST(Ed25519, ReferenceSignInput) {
    std::ifstream in(kSignInput);
    if (!in.good()) SKIP_OR_FAIL() << kSignInput << " not found (python3-cryptography-vectors)";
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ':'))
            f.push_back(field);
        ASSERT_GE(f.size(), 4u);
        SCOPED_TRACE("line " + std::to_string(count + 1));
        const Bytes seed = fromHex(f[0].substr(0, 64)), pub = fromHex(f[1]), msg = fromHex(f[2]);
        const Bytes sig = fromHex(f[3].substr(0, 128));
        // The fixed-base product on the MULX/ADX field where the CPU has it, then on the portable one.
        for (const uint32_t mask : {sarvik::CPU_ALL, 0u}) {
            sarvik::ScopedCryptoFeatures features(mask);
            EXPECT_EQ(publicOf(seed), pub) << "features " << mask;
            EXPECT_EQ(toHex(sign(seed, msg)), toHex(sig)) << "features " << mask;
        }
        EXPECT_TRUE(verify(sig, msg, pub).valid);
        ++count;
    }
    EXPECT_EQ(count, 1024);
}

const Bytes kAbcSeed = fromHex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
const Bytes kAbcPub = fromHex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");

TEST(Ed25519, Rfc8032ShaAbc) {
    const Bytes msg = fromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    const std::string sig = "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
                            "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704";
    EXPECT_EQ(publicOf(kAbcSeed), kAbcPub);
    EXPECT_EQ(toHex(sign(kAbcSeed, msg)), sig);
    EXPECT_TRUE(verify(fromHex(sig), msg, kAbcPub).valid);
}

// dom2(phflag, context) of RFC 8032 section 2.
Bytes dom2(uint8_t phflag, const Bytes &context) {
    const std::string tag = "SigEd25519 no Ed25519 collisions";
    Bytes d(tag.begin(), tag.end());
    d.push_back(phflag);
    d.push_back(static_cast<uint8_t>(context.size()));
    d.insert(d.end(), context.begin(), context.end());
    return d;
}

// Ed25519ph (RFC 8032 section 7.3): the prefix is dom2(1, ""), the message its SHA-512 digest.
TEST(Ed25519, PrefixAndPreHashVerifyRfc8032Ph) {
    const Bytes abc = {'a', 'b', 'c'};
    const Bytes phSig = fromHex("98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
                                "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
    EXPECT_TRUE(verify(phSig, abc, kAbcPub, dom2(1, {}), true).valid);
    EXPECT_FALSE(verify(phSig, abc, kAbcPub, dom2(1, {}), false).valid);
    EXPECT_FALSE(verify(phSig, abc, kAbcPub, {}, true).valid);
}

// Valid signatures verify, invalid ones do not; a signature of another length than 64 bytes is
// refused by the caller, which passes exactly 64.
TEST(Ed25519, Wycheproof) {
    const nlohmann::json j = testsupport::readWycheproof("ed25519_test.json");
    int checked = 0;
    for (const auto &group : j["testGroups"]) {
        const Bytes pub = fromHex(group["publicKey"]["pk"]);
        for (const auto &t : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const Bytes msg = fromHex(t["msg"]), sig = fromHex(t["sig"]);
            const bool valid = t["result"] == "valid";
            const bool ours = sig.size() == 64 && verify(sig, msg, pub).valid;
            EXPECT_EQ(ours, valid);
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

const Bytes kSeed1 = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Bytes kPub1 = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes kSig1 = fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

// S + L, which verifies when S is only reduced, must be refused: signatures are not malleable.
TEST(Ed25519, MalformedSignaturesAndKeysAreRefusedWithTheirMessage) {
    Bytes sPlusL = kSig1;
    const Bytes order = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    int carry = 0;
    for (int i = 0; i < 32; ++i) {
        const int v = sPlusL[32 + i] + order[i] + carry;
        sPlusL[32 + i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    ASSERT_LT(sPlusL[63], 0x20); // still below 2^253
    Bytes topBits = kSig1;
    topBits[63] |= 0xE0;
    for (const Bytes &sig : {sPlusL, topBits}) {
        const Verdict v = verify(sig, {}, kPub1);
        EXPECT_FALSE(v.valid);
        EXPECT_EQ(v.errors, std::vector<std::string>{"Invalid Ed25519 signature"});
    }

    // Not points: y = 2 (x^2 would be a non-square), y = p (a non-canonical 0), and x = 0 (y = 1)
    // with the sign bit set.
    for (const Bytes &pub : {Bytes(fromHex("0200000000000000000000000000000000000000000000000000000000000000")),
                             Bytes(fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
                             Bytes(fromHex("0100000000000000000000000000000000000000000000000000000000000080"))}) {
        const Verdict v = verify(kSig1, {}, pub);
        EXPECT_FALSE(v.valid) << toHex(pub);
        EXPECT_EQ(v.errors, std::vector<std::string>{"Failed to verify Ed25519 signature (A)"}) << toHex(pub);
    }
}

TEST(Ed25519, AChangedMessageOrSignatureFailsQuietly) {
    ASSERT_TRUE(verify(kSig1, {}, kPub1).valid);
    const Verdict other = verify(kSig1, {0x00}, kPub1);
    EXPECT_FALSE(other.valid);
    EXPECT_TRUE(other.errors.empty());
    Bytes r = kSig1;
    r[5] ^= 0x10;
    EXPECT_FALSE(verify(r, {}, kPub1).valid);
    Bytes s = kSig1;
    s[40] ^= 0x01;
    EXPECT_FALSE(verify(s, {}, kPub1).valid);
}

// The public half of the 64-byte secret key is not trusted: with a wrong one, the signature is
// still the one for the seed's own key, so two signatures can never reveal the scalar.
TEST(Ed25519, SigningUsesTheSeedsOwnPublicKey) {
    const Bytes msg = {'h', 'i'};
    Bytes sk = kSeed1;
    sk.insert(sk.end(), 32, 0x42);
    Bytes out(msg.size() + 64);
    uint64_t len = 0;
    ASSERT_TRUE(sarvik::ed25519Sign(out.data(), &len, msg.data(), msg.size(), sk.data()));
    out.resize(64);
    EXPECT_EQ(out, sign(kSeed1, msg));
    EXPECT_TRUE(verify(out, msg, kPub1).valid);
}

TEST(Ed25519, SigningInPlaceAndNullArguments) {
    const Bytes msg = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes sk = kSeed1;
    sk.insert(sk.end(), kPub1.begin(), kPub1.end());
    Bytes buf(64);
    buf.insert(buf.end(), msg.begin(), msg.end());
    uint64_t len = 0;
    ASSERT_TRUE(sarvik::ed25519Sign(buf.data(), &len, buf.data() + 64, msg.size(), sk.data()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 64), sign(kSeed1, msg));
    EXPECT_EQ(Bytes(buf.begin() + 64, buf.end()), msg);

    uint8_t pub[32], secret[32];
    EXPECT_FALSE(sarvik::ed25519PublicFromSeed(nullptr, pub, secret));
    EXPECT_FALSE(sarvik::ed25519PublicFromSeed(kSeed1.data(), pub, nullptr));
    EXPECT_FALSE(sarvik::ed25519Sign(buf.data(), nullptr, msg.data(), msg.size(), sk.data()));
}

TEST(Ed25519, ScalarReductionMatchesPython) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    std::mt19937_64 rng(7);
    std::vector<Bytes> inputs = {
        Bytes(64, 0),
        Bytes(64, 0xff),
        fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010" + std::string(64, '0')),
        fromHex("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010" + std::string(64, '0')),
        fromHex("dba7ebb934c624b0ac39ef45bdf3bd2900000000000000000000000000000020" + std::string(64, '0')),
        fromHex(std::string(62, 'f') + "1f" + std::string(64, '0')),
    };
    for (int i = 0; i < 500; ++i) {
        Bytes b(64);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        if (i % 3 == 0) std::fill(b.begin() + 32 + static_cast<long>(rng() % 32), b.end(), 0);
        inputs.push_back(b);
    }
    std::string script = "import sys\nL = 2**252 + 27742317777372353535851937790883648493\n"
                         "for line in sys.stdin:\n"
                         "    v = int.from_bytes(bytes.fromhex(line.strip()), 'little')\n"
                         "    print((v % L).to_bytes(32, 'little').hex())\n";
    testsupport::TempDir dir;
    {
        std::ofstream(dir.file("oracle.py")) << script;
        std::ofstream values(dir.file("in.txt"));
        for (const Bytes &b : inputs)
            values << toHex(b) << "\n";
    }
    std::istringstream expected(
        testsupport::runCommand("/usr/bin/python3 " + dir.file("oracle.py") + " < " + dir.file("in.txt")));
    for (const Bytes &b : inputs) {
        std::string want;
        ASSERT_TRUE(std::getline(expected, want));
        uint8_t out[32];
        sarvik::ed25519ReduceScalar(out, b.data());
        EXPECT_EQ(toHex(out, 32), want) << toHex(b);
    }
}

} // namespace
