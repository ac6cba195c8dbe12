// Project Wycheproof's DSA files, one runner per schema (DER signatures and IEEE P1363 r || s) and
// one test per file. The key of each group is loaded from its DER and PEM forms and checked against
// its published numbers.

#include "common/wycheproof.h"
#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/dsasig.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace keytest;
using namespace sarvik;
using nlohmann::json;

namespace {

// Each entry becomes one test of the DER suite: SetUp reads the file by this name.
const char *const kDerFiles[] = {"dsa_2048_224_sha224_test.json", "dsa_2048_224_sha256_test.json",
                                 "dsa_2048_256_sha256_test.json", "dsa_3072_256_sha256_test.json"};
const char *const kP1363Files[] = {"dsa_2048_224_sha224_p1363_test.json", "dsa_2048_224_sha256_p1363_test.json",
                                   "dsa_2048_256_sha256_p1363_test.json", "dsa_3072_256_sha256_p1363_test.json"};

std::string fileTestName(const ::testing::TestParamInfo<const char *> &info) {
    std::string name = info.param;
    // gtest takes only letters, digits and underscores in parameter names, so the dot of ".json"
    // becomes an underscore. The cast is needed because isalnum is undefined for negative char
    // values.
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Holds the loop that both signature formats share; the derived suites differ only in their file
// list and in the callable they pass to run.
class WycheproofDsa : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override { doc = testsupport::readWycheproof(GetParam()); }

    // verify(sig, hash, key) -> whether the signature was found valid.
    template <class Verify> void run(Verify verify) {
        int cases = 0;
        for (const auto &g : doc["testGroups"]) {
            _svLogger log;
            dsa_key key, fromPem;
            // A failed ASSERT returns from run at once, so the file's remaining groups and the
            // final count check are skipped.
            ASSERT_TRUE(key.loadDsaDer(Buf(testsupport::fromHex(g["publicKeyDer"].get<std::string>())), log))
                << logText(log);
            ASSERT_TRUE(fromPem.loadDsaDer(Buf(pemToDer(g["publicKeyPem"].get<std::string>())), log));
            for (const char *field : {"p", "q", "g", "y"}) {
                mp_int expected;
                setMpHex(expected, g["publicKey"][field].get<std::string>());
                const mp_int &ours = field[0] == 'p'   ? key.p
                                     : field[0] == 'q' ? key.q
                                     : field[0] == 'g' ? key.g
                                                       : key.y;
                EXPECT_EQ(mpHex(ours), mpHex(expected)) << field;
            }
            EXPECT_EQ(mpHex(fromPem.y), mpHex(key.y));
            for (const auto &t : g["tests"]) {
                SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
                const Bytes sig = testsupport::fromHex(t["sig"].get<std::string>());
                const Bytes h = namedDigest(g["sha"], testsupport::fromHex(t["msg"].get<std::string>()));
                const bool valid = verify(sig, h, key);
                // An "acceptable" case may verify or not, but it still runs and is counted. For
                // the others the verdict must match: true for "valid", false for anything else.
                if (t["result"] != "acceptable") {
                    EXPECT_EQ(valid, t["result"] == "valid");
                }
                ++cases;
            }
        }
        // Keeps a file with empty or few groups from passing without having tested much; at least
        // 101 cases must have run.
        EXPECT_GT(cases, 100);
    }
    json doc;
};

class WycheproofDsaDer : public WycheproofDsa {};
TEST_P(WycheproofDsaDer, Cases) {
    run([](const Bytes &sig, const Bytes &h, const dsa_key &key) {
        LogNull log;
        // The verdict is read from this flag and not from the call's return value. It starts as
        // false, so a signature given up on before the flag is set counts as rejected.
        bool valid = false;
        dsaVerifyAsnSig(sig.data(), static_cast<uint32_t>(sig.size()), h.data(), static_cast<uint32_t>(h.size()), key,
                        valid, log);
        return valid;
    });
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofDsaDer, ::testing::ValuesIn(kDerFiles), fileTestName);

// P1363: r and s each in exactly the byte length of q.
class WycheproofDsaP1363 : public WycheproofDsa {};
TEST_P(WycheproofDsaP1363, Cases) {
    run([](const Bytes &sig, const Bytes &h, const dsa_key &key) {
        // A 224-bit q gives 28 bytes per half and a 56-byte signature; a 256-bit q gives 32 and
        // 64.
        const size_t half = static_cast<size_t>(mp_int::byteCount(&key.q));
        // Must come before the split: with a shorter signature the iterators below could pass the
        // end, and with a longer one the extra bytes would be taken into s.
        if (sig.size() != 2 * half) return false;
        mp_int r, s;
        setMp(r, Bytes(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(half)));
        setMp(s, Bytes(sig.begin() + static_cast<std::ptrdiff_t>(half), sig.end()));
        LogNull log;
        bool valid = false;
        dsaVerifyRaw(r, s, h.data(), static_cast<uint32_t>(h.size()), key, valid, log);
        return valid;
    });
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofDsaP1363, ::testing::ValuesIn(kP1363Files), fileTestName);

} // namespace
