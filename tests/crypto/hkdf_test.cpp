// HKDF against Project Wycheproof: every valid case gives the published key, and an output longer
// than 255 hash lengths is refused.

#include "common/testsupport.h"
#include "common/wycheproof.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hkdf.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using Bytes = std::vector<uint8_t>;

// The parameter is a Wycheproof file and the hash id that both HKDF steps use for it.
class Hkdf : public ::testing::TestWithParam<std::pair<const char *, int>> {};

TEST_P(Hkdf, Wycheproof) {
    const int hashId = GetParam().second;
    const nlohmann::json j = testsupport::readWycheproof(GetParam().first);
    int cases = 0;
    for (const auto &g : j["testGroups"])
        for (const auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const Bytes ikm = testsupport::fromHex(t["ikm"].get<std::string>());
            const Bytes salt = testsupport::fromHex(t["salt"].get<std::string>());
            const Bytes info = testsupport::fromHex(t["info"].get<std::string>());
            const uint32_t size = t["size"].get<uint32_t>();
            // Sized for the longest hash, so one buffer fits all four ids; the expand step below
            // is told the real length, 20 bytes for SHA-1.
            uint8_t prk[sarvik::kMaxHashLen];
            // An empty salt is HashLen zeros (RFC 5869 §2.2), which is also what null gives.
            ASSERT_TRUE(sarvik::hkdfExtract(hashId, salt.empty() ? nullptr : salt.data(),
                                            static_cast<uint32_t>(salt.size()), ikm.data(),
                                            static_cast<uint32_t>(ikm.size()), prk));
            // A size of 0 still gets one byte, so data() points at real storage; the requested
            // size goes to the expand step unchanged.
            Bytes okm(size ? size : 1);
            // Extraction has to succeed for the refused cases too, so the refusal must come from
            // here. With SHA-1 the limit is 255 * 20 = 5100 bytes, and a request for 5101 must
            // return false.
            const bool ok = sarvik::hkdfExpand(hashId, prk, static_cast<uint32_t>(sarvik::hashAlgIdToLen(hashId)),
                                               info.data(), static_cast<uint32_t>(info.size()), okm.data(), size);
            if (t["result"] == "valid") {
                ASSERT_TRUE(ok);
                EXPECT_EQ(testsupport::toHex(okm.data(), size), t["okm"].get<std::string>());
            } else {
                EXPECT_FALSE(ok);
            }
            ++cases;
        }
    // Without this floor a file whose groups came back empty would pass with nothing compared.
    EXPECT_GT(cases, 50);
}

INSTANTIATE_TEST_SUITE_P(Files, Hkdf,
                         ::testing::Values(std::make_pair("hkdf_sha1_test.json", sarvik::kHashSha1),
                                           std::make_pair("hkdf_sha256_test.json", sarvik::kHashSha256),
                                           std::make_pair("hkdf_sha384_test.json", sarvik::kHashSha384),
                                           std::make_pair("hkdf_sha512_test.json", sarvik::kHashSha512)));

} // namespace
