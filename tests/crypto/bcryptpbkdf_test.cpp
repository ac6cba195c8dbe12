// bcrypt_pbkdf: Botan's table (OpenBSD's and others' reference values), the refusal bounds, and
// random passwords, salts, rounds and key lengths against python3-bcrypt's bcrypt.kdf.

#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/crypto/bcryptpbkdf.h"

#include <fstream>
#include <random>
#include <sstream>

using ciphertest::Bytes;
using ciphertest::RecordingLog;
using testsupport::VecCase;

namespace {

// Each call starts with a new object and an empty output buffer, so hex holds this call's bytes
// and replaces what the caller's string held before. A refused call that writes nothing therefore
// gives an empty string.
bool bcryptPbkdfHex(const Bytes &password, const Bytes &salt, uint32_t rounds, uint32_t keyLength, std::string &hex,
                    RecordingLog &log) {
    sarvik::_svBcrypt b;
    sarvik::DataBuffer out;
    const bool ok = b.bcryptPbkdf(password.data(), static_cast<uint32_t>(password.size()), salt.data(),
                                  static_cast<uint32_t>(salt.size()), rounds, keyLength, out, log);
    // Checked before ok is looked at, so a refused call must leave the buffer marked secure as
    // well.
    EXPECT_TRUE(out.isSecure());
    hex = testsupport::toHex(ciphertest::toBytes(out));
    return ok;
}

TEST(BcryptPbkdf, BotanKnownAnswers) {
    size_t run = 0;
    for (const VecCase &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/bcrypt_pbkdf.vec")) {
        SCOPED_TRACE("bcrypt_pbkdf.vec:" + std::to_string(c.line));
        const Bytes out = c.bytes("Output");
        std::string got;
        RecordingLog log;
        // The key length asked for is the size of the expected output, so each table row sets its
        // own. The passphrase goes in as the characters of the table.
        EXPECT_TRUE(bcryptPbkdfHex(testsupport::bytesOf(c.get("Passphrase")), c.bytes("Salt"),
                                   static_cast<uint32_t>(std::stoul(c.get("Iterations"))),
                                   static_cast<uint32_t>(out.size()), got, log))
            << log.allErrors();
        EXPECT_EQ(got, testsupport::toHex(out));
        ++run;
    }
    // Without this count, a table read as empty would pass with no case run.
    EXPECT_GT(run, 30u);
}

// Refused with a line and nothing written: no password, a salt of 0 or more than 1 MiB, a key
// of 0 or more than 1024 bytes, 0 rounds or more than the cap. The bounds themselves work.
TEST(BcryptPbkdf, Bounds) {
    const Bytes pw = testsupport::bytesOf("password"), salt(16, 7);
    const struct {
        Bytes password, salt;
        uint32_t rounds, keyLength;
        const char *error;
    } refused[] = {
        {{}, salt, 16, 32, "bcrypt_pbkdf needs a password."},
        {pw, {}, 16, 32, "bcrypt_pbkdf salt must be 1 to 1048576 bytes."},
        {pw, Bytes(1048577, 1), 16, 32, "bcrypt_pbkdf salt must be 1 to 1048576 bytes."},
        {pw, salt, 16, 0, "bcrypt_pbkdf key length must be 1 to 1024 bytes."},
        {pw, salt, 16, 1025, "bcrypt_pbkdf key length must be 1 to 1024 bytes."},
        {pw, salt, 0, 32, "bcrypt_pbkdf rounds must be 1 to 16384."},
        {pw, salt, 16385, 32, "bcrypt_pbkdf rounds must be 1 to 16384."},
        {pw, salt, 0xFFFFFFFF, 32, "bcrypt_pbkdf rounds must be 1 to 16384."},
    };
    // Each row breaks one bound and keeps the other arguments valid, so the expected message shows
    // which check refused it.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.error);
        std::string got;
        RecordingLog log;
        EXPECT_FALSE(bcryptPbkdfHex(c.password, c.salt, c.rounds, c.keyLength, got, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
        EXPECT_EQ(got, "");
    }
    std::string got;
    RecordingLog log;
    // Each call puts one size at its limit and keeps the rounds at 1 so that the test stays fast.
    // The output is hex, two digits a byte: 1024 bytes give 2048 characters and 1 byte gives 2.
    EXPECT_TRUE(bcryptPbkdfHex(pw, salt, 1, 1024, got, log));
    EXPECT_EQ(got.size(), 2048u);
    EXPECT_TRUE(bcryptPbkdfHex(pw, Bytes(1048576, 1), 1, 1, got, log));
    EXPECT_EQ(got.size(), 2u);
}

TEST(BcryptPbkdf, AgainstPythonBcrypt) {
    int rc = -1;
    testsupport::runCommand("/usr/bin/python3 -c 'import bcrypt' 2>&1", &rc);
    if (rc != 0) SKIP_OR_FAIL() << "python3-bcrypt is not installed (scripts/setup installs it)";
    // The fixed seed draws the same cases on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    struct Case {
        Bytes password, salt;
        uint32_t rounds, keyLength;
    };
    std::vector<Case> cases;
    testsupport::TempDir dir;
    {
        // Both streams live in this inner block so that they are flushed and closed before python
        // reads the files.
        std::ofstream f(dir.file("cases.txt"));
        for (int i = 0; i < 30; ++i) {
            // Key lengths across the stride changes (32, 64, 96 ...), up to the 512 bytes bcrypt.kdf takes.
            const uint32_t keyLength = i == 0 ? 512 : (i == 1 ? 48 : static_cast<uint32_t>(1 + rng() % 140));
            // The 512-byte key gets 1 or 2 rounds and the shorter ones 1 to 8, as the work grows
            // with both numbers.
            const uint32_t rounds = static_cast<uint32_t>(1 + rng() % (keyLength > 200 ? 2 : 8));
            // Braces evaluate left to right, so the password is drawn before the salt. Neither can
            // be empty: an empty field would vanish in the script's split() and leave three values
            // to unpack into four names.
            Case c{randomBytes(1 + rng() % 80), randomBytes(1 + rng() % 64), rounds, keyLength};
            f << testsupport::toHex(c.password) << " " << testsupport::toHex(c.salt) << " " << c.rounds << " "
              << c.keyLength << "\n";
            cases.push_back(c);
        }
        std::ofstream s(dir.file("kdf.py"));
        // Prints one hex line for each input line, in the same order. The file gives rounds before
        // key length, while bcrypt.kdf takes the key length first, hence int(n) before
        // int(rounds). ignore_few_rounds silences its warning about round counts this low.
        s << "import sys, bcrypt\n"
             "for line in sys.stdin:\n"
             "    pw, salt, rounds, n = line.split()\n"
             "    print(bcrypt.kdf(bytes.fromhex(pw), bytes.fromhex(salt), int(n), int(rounds),\n"
             "                     ignore_few_rounds=True).hex())\n";
    }
    std::istringstream out(
        testsupport::runCommand("/usr/bin/python3 " + dir.file("kdf.py") + " < " + dir.file("cases.txt"), &rc));
    ASSERT_EQ(rc, 0);
    std::string expected, got;
    for (const Case &c : cases) {
        // Results are matched to cases by position alone, so a missing line ends the test.
        ASSERT_TRUE(std::getline(out, expected));
        SCOPED_TRACE("rounds " + std::to_string(c.rounds) + " key length " + std::to_string(c.keyLength));
        RecordingLog log;
        EXPECT_TRUE(bcryptPbkdfHex(c.password, c.salt, c.rounds, c.keyLength, got, log));
        EXPECT_EQ(got, expected);
    }
}

} // namespace
