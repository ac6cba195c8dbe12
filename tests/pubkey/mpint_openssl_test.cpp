// Big integers at RSA sizes against the openssl tool: raw private-key operations (m^d mod n) and the
// relations between the numbers of keys it generates (n = p q, d = e^-1 mod lcm(p-1, q-1), the CRT
// exponents and coefficient).
#include "mpinttest.h"

#include <fstream>
#include <map>
#include <random>
#include <sstream>

using mpinttest::Num;
using sarvik::mp_int;

namespace {

// The numbers of "openssl pkey -text" as hex, by name.
std::map<std::string, std::string> keyNumbers(const std::string &text) {
    std::map<std::string, std::string> numbers;
    std::istringstream lines(text);
    std::string line, name;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // A line that starts in the first column is a heading and sets the name that the indented
        // lines after it add to.
        if (line[0] != ' ') {
            const size_t colon = line.find(':');
            name = line.substr(0, colon);
            // A small number stands on its heading line in decimal and hex: "publicExponent: 65537
            // (0x10001)" stores "10001".
            const size_t hex = line.find("(0x");
            if (hex != std::string::npos) numbers[name] = line.substr(hex + 3, line.find(')', hex) - hex - 3);
            continue;
        }
        // Longer values run over several indented lines of colon-separated bytes, so the digits
        // are appended and the colons and spaces dropped.
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) numbers[name] += c;
    }
    // A zero byte printed ahead of a set top bit goes away here: "00c35a" becomes "c35a", and a
    // value of zeros alone becomes "0".
    for (auto &n : numbers) {
        const size_t first = n.second.find_first_not_of('0');
        n.second = first == std::string::npos ? "0" : n.second.substr(first);
    }
    return numbers;
}

// The parameter is the modulus length in bits.
class MpIntOpenssl : public ::testing::TestWithParam<int> {};

TEST_P(MpIntOpenssl, RawRsaOperationsAndKeyRelations) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    const int bits = GetParam();
    testsupport::TempDir dir;
    const std::string key = dir.file("key.pem");
    int status = -1;
    testsupport::runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                                " -out " + key + " 2>/dev/null",
                            &status);
    ASSERT_EQ(status, 0);
    auto k = keyNumbers(testsupport::runCommand("openssl pkey -in " + key + " -text -noout"));
    // Looking up a missing name yields an empty string, so a label that openssl did not print
    // fails here by name, before any arithmetic.
    for (const char *field :
         {"modulus", "publicExponent", "privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"})
        ASSERT_FALSE(k[field].empty()) << field;
    Num n(k["modulus"]), e(k["publicExponent"]), d(k["privateExponent"]), p(k["prime1"]), q(k["prime2"]);
    Num dp(k["exponent1"]), dq(k["exponent2"]), qinv(k["coefficient"]);

    // Messages below n: a zero byte first, then random bytes; m^d mod n by openssl's raw decryption.
    std::mt19937 rng(static_cast<unsigned>(bits));
    for (int round = 0; round < 3; ++round) {
        // Raw decryption takes a block as long as the modulus, 256 bytes for 2048 bits. The vector
        // starts zeroed and the loop skips m[0], which keeps m below 2^(bits-8) and so below n.
        std::vector<uint8_t> m(static_cast<size_t>(bits / 8));
        for (size_t i = 1; i < m.size(); ++i)
            m[i] = static_cast<uint8_t>(rng());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl reads it.
        std::ofstream(dir.file("m.bin"), std::ios::binary).write(reinterpret_cast<const char *>(m.data()), m.size());
        testsupport::runCommand("openssl pkeyutl -decrypt -inkey " + key + " -pkeyopt rsa_padding_mode:none -in " +
                                    dir.file("m.bin") + " -out " + dir.file("s.bin"),
                                &status);
        ASSERT_EQ(status, 0);
        // Without -v, od would replace repeated lines with "*" and bytes would be lost; -An leaves
        // out the offsets, which are digits too.
        const std::string sig = testsupport::runCommand("od -An -tx1 -v " + dir.file("s.bin"));
        std::string sigHex;
        for (char c : sig)
            if (std::isxdigit(static_cast<unsigned char>(c))) sigHex += c;
        Num mNum(testsupport::toHex(m)), s(sigHex), ours, back;
        ASSERT_EQ(mp_int::exptMod(mNum.p(), d.p(), n.p(), ours.p()), mp_int::kOk);
        EXPECT_EQ(mp_int::compare(ours.p(), s.p()), 0) << "m^d mod n, round " << round;
        ASSERT_EQ(mp_int::exptMod(s.p(), e.p(), n.p(), back.p()), mp_int::kOk);
        EXPECT_EQ(mp_int::compare(back.p(), mNum.p()), 0) << "s^e mod n, round " << round;
    }

    Num product, pm1, qm1, lambda, inverse, reduced;
    ASSERT_EQ(mp_int::mul(p.p(), q.p(), product.p()), mp_int::kOk);
    EXPECT_EQ(product.hex(), n.hex());
    ASSERT_EQ(mp_int::subDigit(p.p(), 1, pm1.p()), mp_int::kOk);
    ASSERT_EQ(mp_int::subDigit(q.p(), 1, qm1.p()), mp_int::kOk);
    // The lcm matters, since the product gives another inverse: for p = 7, q = 13, e = 5 it is 5
    // mod 12 but 29 mod 72.
    ASSERT_EQ(mp_int::lcm(pm1.p(), qm1.p(), lambda.p()), mp_int::kOk);
    // Both p-1 and q-1 are even, so this inverse has an even modulus, while the one for the
    // coefficient below has the odd p.
    ASSERT_EQ(mp_int::invMod(e.p(), lambda.p(), inverse.p()), mp_int::kOk);
    EXPECT_EQ(inverse.hex(), d.hex());
    ASSERT_EQ(mp_int::mod(d.p(), pm1.p(), reduced.p()), mp_int::kOk);
    EXPECT_EQ(reduced.hex(), dp.hex());
    ASSERT_EQ(mp_int::mod(d.p(), qm1.p(), reduced.p()), mp_int::kOk);
    EXPECT_EQ(reduced.hex(), dq.hex());
    ASSERT_EQ(mp_int::invMod(q.p(), p.p(), inverse.p()), mp_int::kOk);
    EXPECT_EQ(inverse.hex(), qinv.hex());
}

// Sizes must be multiples of 8, as the message length is bits / 8.
INSTANTIATE_TEST_SUITE_P(Sizes, MpIntOpenssl, ::testing::Values(2048, 3072));

} // namespace
