// Argon2d, Argon2i and Argon2id: Botan's known answers (RFC 9106's, with secret and associated
// data, and many more without), the parameter refusals made before any memory is used, and
// random parameters against libargon2 through python3-argon2 and the argon2 command.

#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/argon2.h"

#include <fstream>
#include <random>
#include <sstream>

using ciphertest::Bytes;
using ciphertest::RecordingLog;
using testsupport::VecCase;

namespace {

// Takes the parameters by value because it fills in the secret and associated data, which only
// borrow the caller's bytes for the length of the call. Empty ones are passed with length 0. A
// failed derivation is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value.
std::string argon2Hex(const Bytes &password, const Bytes &salt, sarvik::Argon2Params p, const Bytes &secret = {},
                      const Bytes &ad = {}) {
    p.secret = secret.data();
    p.secretLength = static_cast<uint32_t>(secret.size());
    p.associatedData = ad.data();
    p.associatedLength = static_cast<uint32_t>(ad.size());
    RecordingLog log;
    sarvik::DataBuffer out;
    EXPECT_TRUE(sarvik::argon2Derive(password.data(), static_cast<uint32_t>(password.size()), salt.data(),
                                     static_cast<uint32_t>(salt.size()), p, out, log))
        << log.allErrors();
    EXPECT_TRUE(out.isSecure());
    return testsupport::toHex(ciphertest::toBytes(out));
}

// The order is type, memory in KiB, passes, lanes, tag bytes. Types are 0 for Argon2d, 1 for
// Argon2i and 2 for Argon2id.
sarvik::Argon2Params params(int type, uint32_t m, uint32_t t, uint32_t p, uint32_t tag) {
    sarvik::Argon2Params a;
    a.type = type;
    a.memoryKiB = m;
    a.passes = t;
    a.parallelism = p;
    a.tagLength = tag;
    return a;
}

TEST(Argon2, BotanKnownAnswers) {
    size_t plain = 0, keyed = 0;
    for (const VecCase &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/argon2.vec")) {
        SCOPED_TRACE("argon2.vec:" + std::to_string(c.line));
        // Any section other than the first two is run as Argon2id.
        const int type = c.section == "Argon2d" ? 0 : (c.section == "Argon2i" ? 1 : 2);
        const Bytes out = c.bytes("Output");
        const auto p =
            params(type, static_cast<uint32_t>(std::stoul(c.get("M"))), static_cast<uint32_t>(std::stoul(c.get("T"))),
                   static_cast<uint32_t>(std::stoul(c.get("P"))), static_cast<uint32_t>(out.size()));
        const Bytes secret = c.has("Secret") ? c.bytes("Secret") : Bytes();
        const Bytes ad = c.has("AD") ? c.bytes("AD") : Bytes();
        EXPECT_EQ(argon2Hex(c.bytes("Passphrase"), c.bytes("Salt"), p, secret, ad), testsupport::toHex(out));
        (secret.empty() && ad.empty() ? plain : keyed)++;
    }
    // The minimum counts keep the test from passing on a file that yields few or no cases. A case
    // with either a secret or associated data counts as keyed.
    EXPECT_GT(plain, 300u);
    EXPECT_GT(keyed, 30u);
}

// Every refusal comes before the work memory is allocated, with a line that says why; a memory
// field of 4 GiB costs nothing.
TEST(Argon2, ParameterRefusals) {
    // Some rows break two limits and so fix the order of the checks: 0x1000000 lanes with
    // 0xFFFFFFFF KiB must be reported as a parallelism error, not a memory one. Two lanes need 16
    // KiB, so 15 is refused. With 0xFFFFFF lanes the minimum is 0x7FFFFF8 KiB, which 0xFFFFFFF8
    // exceeds, so that row reaches the upper limit instead.
    const struct {
        sarvik::Argon2Params p;
        const char *error;
    } cases[] = {
        {params(3, 64, 1, 1, 32), "Unknown Argon2 type."},
        {params(-1, 64, 1, 1, 32), "Unknown Argon2 type."},
        {params(2, 64, 1, 0, 32), "Argon2 parallelism must be 1 to 16777215."},
        {params(2, 0xFFFFFFFF, 1, 0x1000000, 32), "Argon2 parallelism must be 1 to 16777215."},
        {params(2, 15, 1, 2, 32), "Argon2 memory must be at least 8 KiB per lane."},
        {params(2, 7, 1, 1, 32), "Argon2 memory must be at least 8 KiB per lane."},
        {params(2, 0xFFFFFFFF, 1, 1, 32), "Argon2 memory is above the 1 GiB limit."},
        {params(2, sarvik::kArgon2MaxMemoryKiB + 1, 1, 1, 32), "Argon2 memory is above the 1 GiB limit."},
        {params(2, 0xFFFFFFF8, 1, 0xFFFFFF, 32), "Argon2 memory is above the 1 GiB limit."},
        {params(2, 64, 0, 1, 32), "Argon2 needs at least one pass."},
        {params(2, 64, 1, 1, 3), "Argon2 tag length must be 4 to 65536 bytes."},
        {params(2, 64, 1, 1, 65537), "Argon2 tag length must be 4 to 65536 bytes."},
    };
    const Bytes password = testsupport::bytesOf("password"), salt = testsupport::bytesOf("somesalt");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        RecordingLog log;
        sarvik::DataBuffer out;
        // Old content is put in first, so that the size check below proves a refusal empties the
        // output.
        ASSERT_TRUE(out.append("old", 3));
        EXPECT_FALSE(sarvik::argon2Derive(password.data(), 8, salt.data(), 8, c.p, out, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
        EXPECT_EQ(out.getSize(), 0u);
    }
    // The limits themselves are accepted: 4 and 65536 bytes of tag, 8 KiB per lane.
    EXPECT_EQ(argon2Hex(password, salt, params(2, 16, 1, 2, 4)).size(), 8u);
    // Hex takes two characters per byte, hence 8 for the 4-byte tag above and 2 * 65536 here.
    EXPECT_EQ(argon2Hex(password, salt, params(0, 8, 1, 1, 65536)).size(), 2u * 65536);
}

struct RandomCase {
    Bytes password;
    std::string salt; // printable, for the command line
    sarvik::Argon2Params p;
};

// Builds n cases from a seed, the same on each run of a build. n must be at least 3, because the
// first three cases are overwritten at the end.
std::vector<RandomCase> randomCases(uint32_t seed, int n) {
    std::mt19937 rng(seed);
    std::vector<RandomCase> cases;
    for (int i = 0; i < n; ++i) {
        RandomCase c;
        // The length is 0 to 39, so empty passwords can occur.
        c.password.resize(rng() % 40);
        for (auto &b : c.password)
            b = static_cast<uint8_t>(rng());
        // 8 to 31 lowercase letters, which can go on a shell command line without quoting.
        c.salt.resize(8 + rng() % 24);
        for (auto &ch : c.salt)
            ch = static_cast<char>('a' + rng() % 26);
        const uint32_t lanes = 1 + rng() % 4;
        // Memory starts at 8 KiB per lane, so no case is refused: 3 lanes give 24 to 323 KiB. The
        // draws are function arguments, whose evaluation order C++ leaves open, so another
        // compiler may produce other cases.
        c.p = params(static_cast<int>(rng() % 3), 8 * lanes + rng() % 300, 1 + rng() % 3, lanes, 4 + rng() % 120);
        cases.push_back(c);
    }
    // Memory that is not a multiple of 4 p is rounded down for the fill but enters H0 as given;
    // tags of 64, 65 and 80 bytes take each form of the long hash.
    cases[0].p = params(2, 4099, 1, 1, 80);
    cases[1].p = params(1, 8 * 3, 2, 3, 64);
    // Here 4 p is 8, so 67 KiB is filled as 64; in the first case 4 p is 4 and 4099 becomes 4096.
    cases[2].p = params(0, 67, 2, 2, 65);
    return cases;
}

TEST(Argon2, AgainstPythonArgon2) {
    int rc = -1;
    // Only probes whether the module can be imported; the exit code decides whether the test goes
    // on.
    testsupport::runCommand("/usr/bin/python3 -c 'import argon2.low_level' 2>&1", &rc);
    if (rc != 0) SKIP_OR_FAIL() << "python3-argon2 is not installed (scripts/setup installs it)";
    testsupport::TempDir dir;
    const auto cases = randomCases(5, 40);
    {
        // The block closes both files, and so flushes them, before Python reads them.
        std::ofstream f(dir.file("cases.txt"));
        // The x before the password keeps the field present when the password is empty; without it
        // split() would return six fields instead of seven. The script removes it with pw[1:].
        for (const auto &c : cases)
            f << c.p.type << " " << c.p.memoryKiB << " " << c.p.passes << " " << c.p.parallelism << " " << c.p.tagLength
              << " " << testsupport::toHex(testsupport::bytesOf(c.salt)) << " x" << testsupport::toHex(c.password)
              << "\n";
        std::ofstream s(dir.file("kdf.py"));
        // One interpreter run handles all cases and prints one hex line for each, in input order.
        // The list of types is indexed by the same numbers that params uses.
        s << "import sys\n"
             "from argon2.low_level import hash_secret_raw, Type\n"
             "types = [Type.D, Type.I, Type.ID]\n"
             "for line in sys.stdin:\n"
             "    t, m, passes, p, tag, salt, pw = line.split()\n"
             "    print(hash_secret_raw(bytes.fromhex(pw[1:]), bytes.fromhex(salt), int(passes), int(m), int(p),\n"
             "                          int(tag), types[int(t)], 0x13).hex())\n";
    }
    std::istringstream out(
        testsupport::runCommand("/usr/bin/python3 " + dir.file("kdf.py") + " < " + dir.file("cases.txt"), &rc));
    ASSERT_EQ(rc, 0);
    std::string expected;
    for (const auto &c : cases) {
        // Results are matched by position, so output that ends early must stop the test here
        // rather than leave the previous line in expected.
        ASSERT_TRUE(std::getline(out, expected));
        SCOPED_TRACE("type " + std::to_string(c.p.type) + " m " + std::to_string(c.p.memoryKiB) + " t " +
                     std::to_string(c.p.passes) + " p " + std::to_string(c.p.parallelism));
        EXPECT_EQ(argon2Hex(c.password, testsupport::bytesOf(c.salt), c.p), expected);
    }
}

// The argon2 command reads the password from its standard input, every byte of it; here the
// password goes through argon2(), as text in the process code page.
TEST(Argon2, AgainstArgon2Command) {
    if (!testsupport::haveProgram("argon2")) SKIP_OR_FAIL() << "argon2 is not installed (scripts/setup installs it)";
    testsupport::TempDir dir;
    auto cases = randomCases(9, 12);
    // Indexed by the type number, so the order must stay d, i, id.
    const char *flags[] = {"-d", "-i", "-id"};
    for (auto &c : cases) {
        // Maps each byte to a character from '!' (33) to 'z' (122). No zero byte can occur, which
        // matters because the password is later passed as a C string.
        for (auto &b : c.password)
            b = static_cast<uint8_t>('!' + b % 90); // printable: the text form of the password
        // The temporary stream is closed at the end of this statement, before the command reads
        // the file. No newline is written, as it would become part of the password.
        std::ofstream(dir.file("pw"), std::ios::binary)
            .write(reinterpret_cast<const char *>(c.password.data()), static_cast<std::streamsize>(c.password.size()));
        int rc = -1;
        // The memory is given with -k, in KiB like memoryKiB, and -r prints only the hash in hex,
        // so the output can be compared directly.
        std::string expected = testsupport::runCommand(
            "argon2 " + c.salt + " " + flags[c.p.type] + " -t " + std::to_string(c.p.passes) + " -k " +
                std::to_string(c.p.memoryKiB) + " -p " + std::to_string(c.p.parallelism) + " -l " +
                std::to_string(c.p.tagLength) + " -r < " + dir.file("pw"),
            &rc);
        ASSERT_EQ(rc, 0) << expected;
        // Cuts the trailing newline. If the output held nothing else, npos + 1 would be 0 and the
        // whole string would be erased.
        expected.erase(expected.find_last_not_of("\n") + 1);
        sarvik::XString password;
        ASSERT_TRUE(password.setFromAnsi(std::string(c.password.begin(), c.password.end()).c_str()));
        sarvik::DataBuffer salt, out;
        ASSERT_TRUE(salt.append(c.salt.data(), c.salt.size()));
        RecordingLog log;
        // Unlike argon2Hex, this goes through the entry point that takes an XString and single
        // parameters, so the text conversion is tested as well.
        ASSERT_TRUE(sarvik::argon2(password, salt, c.p.type, c.p.memoryKiB, c.p.passes, c.p.parallelism, c.p.tagLength,
                                   out, log))
            << log.allErrors();
        EXPECT_EQ(testsupport::toHex(ciphertest::toBytes(out)), expected) << c.salt;
    }
}

} // namespace
