// The CBC padding and MAC check runs in constant time: valgrind's memcheck, with the decrypted
// record marked undefined, must find no branch and no memory address that depends on it. The
// probe runs inside valgrind (this executable started again; CTest never runs it alone); valgrind
// cannot run a sanitized build, so only the optimised build has this test.

#include "tls/tlstest.h"

#include <cstdlib>

#include "common/netpeers.h"
#include "sdk/tls/tlsversions.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define SARVIK_HAVE_MEMCHECK 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SARVIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SARVIK_SANITIZED 1
#endif
#endif

using namespace sarvik;
using namespace tlstest;

namespace {

// The decrypted form of a good record: explicit IV (from TLS 1.1), content, MAC, padding.
Bytes goodPlaintext(TlsSecurityParams &params, int minor, uint32_t contentLen) {
    const TlsCipherSuite &s = params.suite();
    const uint32_t block = static_cast<uint32_t>(s.recordIvLen);
    Bytes content(contentLen, 0x62);
    Bytes plain(minor >= kTls11 ? block : 0, 0x17);
    plain.insert(plain.end(), content.begin(), content.end());
    uint8_t mac[48];
    LogNull quiet;
    const uint32_t macLen =
        params.computeRecordMac(kTlsApplicationData, 3, minor, content.data(), contentLen, mac, quiet);
    plain.insert(plain.end(), mac, mac + macLen);
    const uint32_t pad = (block - (static_cast<uint32_t>(plain.size()) + 1) % block) % block;
    plain.insert(plain.end(), pad + 1, static_cast<uint8_t>(pad));
    return plain;
}

// Records of each CBC MAC hash and of SSL 3.0, with good and bad padding and MAC, checked with
// their bytes marked undefined.
TEST(TlsCbcConstantTimeProbe, Records) {
    if (!std::getenv("SARVIK_CT_PROBE")) GTEST_SKIP() << "runs inside valgrind, started by the test below";
#ifdef SARVIK_HAVE_MEMCHECK
    const struct {
        uint16_t suite;
        int minor;
    } kinds[] = {{0x002f, kTls12}, {0x003c, kTls12}, {0xc028, kTls12}, {0x002f, kTls10}, {0x000a, kSsl30}};
    for (const auto &k : kinds) {
        const TlsCipherSuite &s = suite(k.suite);
        TlsSecurityParams params;
        ASSERT_TRUE(installFixedKeys(params, s, false));
        for (uint32_t contentLen : {5u, 100u, 700u}) {
            for (int variant = 0; variant < 3; ++variant) {
                // A good record, one with its MAC changed, one with a padding byte changed.
                Bytes plain = goodPlaintext(params, k.minor, contentLen);
                const uint32_t n = static_cast<uint32_t>(plain.size());
                if (variant == 1) plain[n - plain.back() - 2] ^= 1;
                if (variant == 2 && plain.back() > 0) plain[n - 2] ^= 1;
                if (variant == 2 && plain.back() == 0) plain[n - 1] = 9;
                VALGRIND_MAKE_MEM_UNDEFINED(plain.data(), plain.size());
                uint32_t got = 0;
                bool good = params.checkCbcPaddingAndMac(kTlsApplicationData, 3, k.minor, plain.data(), n, got);
                VALGRIND_MAKE_MEM_DEFINED(&good, sizeof(good));
                VALGRIND_MAKE_MEM_DEFINED(&got, sizeof(got));
                EXPECT_EQ(good, variant == 0) << k.suite << " " << contentLen << " " << variant;
                if (good) {
                    EXPECT_EQ(got, contentLen);
                }
            }
        }
    }
#endif
}

#if !defined(SARVIK_SANITIZED)
TEST(TlsCbcConstantTime, MemcheckFindsNoBranchOnThePlaintext) {
#if !defined(SARVIK_HAVE_MEMCHECK)
    FAIL() << "valgrind's memcheck.h is missing (scripts/setup installs valgrind)";
#else
    SKIP_WITHOUT_PEER("valgrind");
    int rc = -1;
    const std::string out = testsupport::runCommand(
        "SARVIK_CT_PROBE=1 SARVIK_CRYPTO_PORTABLE=1 valgrind --tool=memcheck --error-exitcode=3 "
        "/proc/" +
            std::to_string(getpid()) + "/exe --gtest_filter=TlsCbcConstantTimeProbe.Records 2>&1",
        &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("uninitialised"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR SUMMARY: 0 errors"), std::string::npos) << out;
#endif
}
#endif

} // namespace
