// MD2 and RIPEMD-128/-256/-320, which the vector tables lack, against PHP's hash extension as an oracle:
// the test messages published with RFC 1319 and the RIPEMD family, random messages around the block
// sizes, and one million 'a's.
#include "hashtest.h"

#include <fstream>
#include <sstream>

using namespace hashtest;

namespace {

std::vector<Bytes> oracleMessages() {
    std::vector<Bytes> msgs;
    for (const char *text : {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                             "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"})
        msgs.push_back(testsupport::bytesOf(text));
    std::string digits;
    for (int i = 0; i < 8; ++i)
        digits += "1234567890";
    msgs.push_back(testsupport::bytesOf(digits));
    msgs.push_back(Bytes(1000000, 'a'));
    std::mt19937 rng(2024);
    for (size_t len : {15, 16, 17, 31, 32, 33, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099}) {
        Bytes m(len);
        for (auto &b : m)
            b = uint8_t(rng());
        msgs.push_back(m);
    }
    return msgs;
}

// One PHP run per algorithm: the messages go in as hex lines, the digests come back as hex lines.
std::vector<std::string> phpDigests(const std::string &phpAlg, const std::vector<Bytes> &msgs) {
    testsupport::TempDir dir;
    {
        std::ofstream in(dir.file("msgs.txt"));
        for (const Bytes &m : msgs)
            in << testsupport::toHex(m) << "\n";
    }
    const std::string cmd = "php -r 'foreach (file($argv[1], FILE_IGNORE_NEW_LINES) as $l) echo hash($argv[2], "
                            "hex2bin($l)), \"\\n\";' " +
                            dir.file("msgs.txt") + " " + phpAlg;
    int rc = -1;
    std::istringstream out(testsupport::runCommand(cmd, &rc));
    EXPECT_EQ(0, rc) << cmd;
    std::vector<std::string> digests;
    for (std::string line; std::getline(out, line);)
        digests.push_back(line);
    return digests;
}

TEST(HashOracle, LegacyDigestsMatchPhp) {
    if (!testsupport::haveProgram("php")) SKIP_OR_FAIL() << "php not installed (Debian package php-cli)";
    const std::vector<Bytes> msgs = oracleMessages();
    std::mt19937 rng(99);
    const std::pair<const char *, const char *> algs[] = {
        {"MD2", "md2"}, {"RIPEMD-128", "ripemd128"}, {"RIPEMD-256", "ripemd256"}, {"RIPEMD-320", "ripemd320"}};
    for (const auto &alg : algs) {
        const std::vector<std::string> expect = phpDigests(alg.second, msgs);
        ASSERT_EQ(msgs.size(), expect.size()) << alg.first;
        for (size_t i = 0; i < msgs.size(); ++i) {
            EXPECT_EQ(expect[i], testsupport::toHex(oneShot(alg.first, msgs[i])))
                << alg.first << " message " << i << " (" << msgs[i].size() << " bytes)";
            EXPECT_EQ(expect[i], testsupport::toHex(streamed(alg.first, msgs[i], randomCuts(msgs[i].size(), rng))))
                << alg.first << " in pieces, message " << i;
        }
    }
}

} // namespace
