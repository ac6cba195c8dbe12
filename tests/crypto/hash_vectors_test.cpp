// The hash functions against published tables: Botan's known answers and NIST's CAVP messages and
// Monte Carlo chains, each case one-shot and fed in random pieces, on the accelerated and the portable code.
#include "hashtest.h"
#include "vectorfiles.h"

using namespace hashtest;
using testsupport::VecCase;

namespace {

// Botan's section names to ours; sections we do not implement are left out.
std::string botanName(const std::string &section) {
    if (section.rfind("SHA-3(", 0) == 0) return "SHA3-" + section.substr(6, section.size() - 7);
    if (section.rfind("BLAKE2b(", 0) == 0) return "BLAKE2b-" + std::to_string(std::stoi(section.substr(8)) / 8);
    return section;
}

// Checks one message both ways; returns false after the first mismatch so a broken table does not flood.
bool checkCase(const std::string &alg, const Bytes &msg, const std::string &expectHex, const std::string &where,
               std::mt19937 &rng) {
    const Bytes expect = testsupport::fromHex(expectHex);
    const Bytes one = oneShot(alg, msg);
    EXPECT_EQ(testsupport::toHex(expect), testsupport::toHex(one)) << alg << " one-shot, " << where;
    const Bytes pieces = streamed(alg, msg, randomCuts(msg.size(), rng));
    EXPECT_EQ(testsupport::toHex(expect), testsupport::toHex(pieces)) << alg << " in pieces, " << where;
    return expect == one && expect == pieces;
}

// Every case of the file that names an algorithm we implement; a file that yields none is a failure.
void runKnownAnswers(const std::string &path, const std::string &fixedAlg) {
    std::mt19937 rng(12345);
    size_t ran = 0;
    for (const VecCase &c : testsupport::readVecFile(path)) {
        const std::string alg = fixedAlg.empty() ? botanName(c.section) : fixedAlg;
        if (!knownAlgorithm(alg) || !c.has(c.has("In") ? "In" : "Msg")) continue;
        Bytes msg;
        if (c.has("In")) {
            msg = c.bytes("In");
        } else if (std::stoul(c.get("Len")) != 0) { // CAVP writes the empty message as "Msg = 00"
            msg = c.bytes("Msg");
        }
        const std::string where = path + ":" + std::to_string(c.line);
        if (!checkCase(alg, msg, c.get(c.has("Out") ? "Out" : "MD"), where, rng)) return;
        ++ran;
    }
    EXPECT_GT(ran, 0u) << "no usable case in " << path;
}

class HashVectors : public BothPaths {};

TEST_P(HashVectors, BotanTables) {
    for (const char *file : {"md4", "md5", "ripemd160", "sha1", "sha2_32", "sha2_64", "sha3", "blake2b"})
        runKnownAnswers(testsupport::vectorsDir() + "/botan/hash/" + file + ".vec", "");
}

TEST_P(HashVectors, NistMessages) {
    SKIP_WITHOUT_CAVP();
    const std::string dir = std::string(cryptotest::kCavpDir) + "/hashes";
    for (const char *kind : {"ShortMsg", "LongMsg"}) {
        runKnownAnswers(dir + "/SHA1/SHA1" + kind + ".rsp", "SHA-1");
        for (const char *bits : {"224", "256", "384", "512"}) {
            runKnownAnswers(dir + "/SHA2/SHA" + bits + kind + ".rsp", std::string("SHA-") + bits);
            runKnownAnswers(dir + "/SHA3/SHA3_" + bits + kind + ".rsp", std::string("SHA3-") + bits);
        }
    }
    runKnownAnswers(dir + "/MD5/rfc-1321.txt", "MD5");
    runKnownAnswers(dir + "/ripemd160/ripevectors.txt", "RIPEMD-160");
    runKnownAnswers(dir + "/blake2/blake2b.txt", "BLAKE2b-64");
}

// CAVP's Monte Carlo chains: SHA-1/SHA-2 hash the last three digests, SHA-3 the last one; a thousand
// iterations per checkpoint exercise the compression functions far beyond the short tables.
void runMonte(const std::string &path, const std::string &alg, bool sha3) {
    const std::vector<VecCase> cases = testsupport::readVecFile(path);
    Bytes seed;
    size_t checked = 0;
    for (const VecCase &c : cases) {
        if (c.has("Seed")) {
            seed = c.bytes("Seed");
            continue;
        }
        if (!c.has("MD")) continue;
        Bytes md = seed;
        if (sha3) {
            for (int i = 0; i < 1000; ++i)
                md = oneShot(alg, md);
        } else {
            Bytes m0 = seed, m1 = seed, m2 = seed;
            for (int i = 0; i < 1000; ++i) {
                Bytes msg = m0;
                msg.insert(msg.end(), m1.begin(), m1.end());
                msg.insert(msg.end(), m2.begin(), m2.end());
                m0 = m1;
                m1 = m2;
                m2 = oneShot(alg, msg);
            }
            md = m2;
        }
        ASSERT_EQ(c.get("MD"), testsupport::toHex(md)) << path << ":" << c.line;
        seed = md;
        ++checked;
    }
    EXPECT_EQ(100u, checked) << path;
}

TEST_P(HashVectors, NistMonteCarlo) {
    SKIP_WITHOUT_CAVP();
    const std::string dir = std::string(cryptotest::kCavpDir) + "/hashes";
    runMonte(dir + "/SHA1/SHA1Monte.rsp", "SHA-1", false);
    for (const char *bits : {"224", "256", "384", "512"}) {
        runMonte(dir + "/SHA2/SHA" + std::string(bits) + "Monte.rsp", std::string("SHA-") + bits, false);
        runMonte(dir + "/SHA3/SHA3_" + std::string(bits) + "Monte.rsp", std::string("SHA3-") + bits, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HashVectors, ::testing::Bool(), pathName);

} // namespace
