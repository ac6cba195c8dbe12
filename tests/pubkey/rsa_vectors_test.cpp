// RSA against published vectors: NIST's SigVer15EMTest (malformed encodings that must fail), RSA
// Laboratories' PKCS#1 v1.5 signature and encryption examples (keys of 1024 to 1031 bits), the FIPS
// 186-2 PKCS#1 v1.5 and PSS signature generation files (primes recovered from n, e and d by
// python3-cryptography, salts given to the PSS core), and the CertificateVerify signatures of the
// RFC 8448 TLS 1.3 example handshakes as RSA-PSS.

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

#include <fstream>
#include <sstream>

using namespace keytest;
using namespace sarvik;

namespace {

// The SHAAlg field of the NIST files is looked up here. The value 0 marks a hash that the tests
// skip, and because they look names up with at(), a name absent from this map throws instead of
// passing unnoticed.
const std::map<std::string, int> kNistHashes = {
    {"SHA1", kHashSha1}, {"SHA224", 0}, {"SHA256", kHashSha256}, {"SHA384", kHashSha384}, {"SHA512", kHashSha512}};

// Shared by the tests that read the RSA vector folder. SetUp leaves dir ending in a slash, so a
// test appends a file name to it directly.
class PublishedRsa : public ::testing::Test {
protected:
    void SetUp() override {
        dir = asn1test::cryptographyVectorsDir();
        if (dir.empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
        dir += "/asymmetric/RSA/";
    }
    std::string dir;
};

// Key building takes e as a 32-bit integer. A wider exponent records a test failure, but the
// function still returns the low 32 bits because EXPECT does not leave it.
uint32_t smallExponent(const std::string &hex) {
    mp_int e;
    setMpHex(e, hex);
    EXPECT_LE(mp_int::bitCount(&e), 32);
    return mp_int::getLow32(&e);
}

// A private key from n, e and d: python3-cryptography recovers the primes, the key is built from them.
void keyFromExponents(const std::string &n, const std::string &e, const std::string &d, rsa_key &key) {
    // The three hex numbers travel as one space-separated argument string. rsa_crt_iqmp(p, q) is
    // the inverse of q modulo p, so the order of p and q must stay the same here, in the printed
    // line and in the call that builds the key.
    std::istringstream out(python("import sys\n"
                                  "from cryptography.hazmat.primitives.asymmetric import rsa\n"
                                  "n, e, d = (int(v, 16) for v in sys.argv[1:4])\n"
                                  "p, q = rsa.rsa_recover_prime_factors(n, e, d)\n"
                                  "print('%x %x %x' % (p, q, rsa.rsa_crt_iqmp(p, q)))\n",
                                  n + " " + e + " " + d));
    std::string p, q, qInv;
    out >> p >> q >> qInv;
    // Python's %x drops leading zeros, so a number can come out with an odd digit count. "abc"
    // becomes "0abc", which is whole bytes again.
    auto even = [](std::string h) { return h.size() % 2 ? "0" + h : h; };
    mp_int pm, qm, dm, qInvm;
    setMpHex(pm, even(p));
    setMpHex(qm, even(q));
    setMpHex(dm, d);
    setMpHex(qInvm, even(qInv));
    _svLogger log;
    // ASSERT macros need a function returning void, which is why the key is an out parameter. A
    // failure here leaves only this helper, not the test that called it.
    ASSERT_TRUE(Rsa2::buildRsaKeyFromPrimes(pm, qm, smallExponent(e), dm, qInvm, key, log)) << logText(log);
    // dm has done its work as d and is reused to hold the published n. The modulus computed from
    // the recovered primes must equal it.
    setMpHex(dm, n);
    ASSERT_EQ(mp_int::compare(&dm, &key.n), 0);
}

// Lets two big-endian numbers be compared by value when one side may have dropped its leading zero
// bytes. 00 00 1a 00 becomes 1a 00, so only the front is cut, and a block of zeros becomes empty.
Bytes stripZeros(Bytes b) {
    while (!b.empty() && b[0] == 0)
        b.erase(b.begin());
    return b;
}

// Filters the file into a temporary copy, then checks the verdict on its signatures against the
// Result field. Records without S only supply key material.
TEST_F(PublishedRsa, SigVer15EMTest) {
    // The file marks some blocks with a line of "!!", which the vector reader does not take.
    testsupport::TempDir tmp;
    std::istringstream in(testsupport::readFile(dir + "SigVer15EMTest.txt"));
    std::ofstream out(tmp.file("em.txt"));
    // rfind with position 0 matches only at the start of the line, so a "!!" further along would
    // not drop it.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("!!", 0) != 0) out << line << "\n";
    // Closing flushes the copy to disk before the reader opens the same path.
    out.close();
    const auto cases = testsupport::readVecFile(tmp.file("em.txt"));
    // The key lives outside the loop because n is given once for a group of cases and must carry
    // over to the ones that follow.
    rsa_key key;
    int checked = 0, rejected = 0;
    for (const auto &c : cases) {
        // This has to come before the check for S, since a record that brings a new modulus need
        // not hold a signature.
        if (c.has("n")) setMpHex(key.n, c.get("n"));
        if (!c.has("S")) continue;
        SCOPED_TRACE(c.section + " line " + std::to_string(c.line));
        const int hashId = kNistHashes.at(c.get("SHAAlg"));
        if (hashId == 0) continue; // SHA-224: no registry id to build its DigestInfo with
        // Unlike n, the exponent is read again for each signature that is checked.
        setMpHex(key.e, c.get("e"));
        const Bytes h = digest(hashId, c.bytes("Msg")), sig = c.bytes("S");
        LogNull log;
        bool verified = false;
        // The return value is not asserted, as a malformed block may make the call itself fail.
        // What counts is verified, which starts as false, so a call that stops early counts as a
        // rejection.
        Rsa2::verifyHash(sig.data(), static_cast<uint32_t>(sig.size()), h.data(), static_cast<uint32_t>(h.size()),
                         hashId, kRsaPkcs1v15, 0, verified, key, 0, log);
        // A Result that begins with P means the signature must verify. Anything else means it must
        // be refused.
        EXPECT_EQ(verified, c.get("Result").rfind("P", 0) == 0) << c.get("Result");
        ++checked;
        rejected += !verified;
    }
    // These floors stop the test from passing on an empty or misread file. The second one makes
    // sure that plenty of bad encodings were really refused.
    EXPECT_GT(checked, 100);
    EXPECT_GT(rejected, 50);
}

// PKCS#1 v1.5 signing has no random part, so the signature made here must equal the published one.
// Verification then runs on the published bytes, which keeps it independent of the signer.
TEST_F(PublishedRsa, Pkcs1v15SignatureExamples) {
    const LabFile f = readLabFile(dir + "pkcs1v15sign-vectors.txt");
    ASSERT_EQ(f.examples.size(), 300u);
    for (const auto &ex : f.examples) {
        // ex.key is a zero-based index into f.keys, and the trace shows it counted from one.
        SCOPED_TRACE("key " + std::to_string(ex.key + 1));
        rsa_key key;
        labKey(f.keys[ex.key], key);
        // SHA-1 gives 20 bytes, the length passed to both calls below.
        const Bytes h = digest(kHashSha1, ex.message);
        LogNull log;
        DataBuffer sig;
        ASSERT_TRUE(Rsa2::padAndSignHash(h.data(), 20, kRsaPkcs1v15, kHashSha1, 0, key, 1, false, sig, log));
        // Compared without stripping zeros, so the output must have the full width of the modulus:
        // a 1031-bit key gives 129 bytes.
        EXPECT_EQ(bytesOf(sig), ex.output);
        bool verified = false;
        EXPECT_TRUE(Rsa2::verifyHash(ex.output.data(), static_cast<uint32_t>(ex.output.size()), h.data(), 20, kHashSha1,
                                     kRsaPkcs1v15, 0, verified, key, 0, log));
        EXPECT_TRUE(verified);
    }
}

// Encryption pads with random bytes, so its output cannot be compared directly. The test decrypts
// the published ciphertext, then rebuilds the padded block from the published seed and encrypts
// that without further padding.
TEST_F(PublishedRsa, Pkcs1v15EncryptionExamples) {
    const LabFile f = readLabFile(dir + "pkcs1v15crypt-vectors.txt");
    ASSERT_EQ(f.examples.size(), 300u);
    for (const auto &ex : f.examples) {
        SCOPED_TRACE("key " + std::to_string(ex.key + 1));
        rsa_key key;
        labKey(f.keys[ex.key], key);
        LogNull log;
        DataBuffer pt;
        ASSERT_TRUE(Rsa2::decryptAndUnpad(ex.output.data(), static_cast<uint32_t>(ex.output.size()), nullptr, 0, 0, 0,
                                          kRsaPkcs1v15, false, key, 1, pt, log));
        EXPECT_EQ(bytesOf(pt), ex.message);
        // The published padding string gives the published ciphertext.
        Bytes block{0x00, 0x02};
        // The block is 00 02, the nonzero padding, a 00 separator and the message. With a 128-byte
        // modulus and a 20-byte message the padding is 128 - 3 - 20 = 105 bytes.
        block.insert(block.end(), ex.seed.begin(), ex.seed.end());
        block.push_back(0);
        block.insert(block.end(), ex.message.begin(), ex.message.end());
        DataBuffer ct;
        // This is the public operation on the finished block. The FIPS test below passes 1 and
        // false in the same places to run the private one.
        ASSERT_TRUE(Rsa2::exptmod(block.data(), static_cast<uint32_t>(block.size()), 0, key, true, ct, log));
        EXPECT_EQ(stripZeros(bytesOf(ct)), stripZeros(ex.output));
    }
}

// FIPS 186-2 SigGen: PKCS#1 v1.5 signatures and PSS ones with the published salts, byte for byte.
class Fips186SigGen : public PublishedRsa, public ::testing::WithParamInterface<const char *> {};
TEST_P(Fips186SigGen, SignaturesByteForByte) {
    if (!havePythonCryptography()) SKIP_OR_FAIL() << "python3-cryptography is not installed";
    {
        const std::string file = std::string("FIPS_186-2/") + GetParam();
        // The file name alone selects the scheme, so a new PSS file needs "PSS" in its name.
        const bool pss = file.find("PSS") != std::string::npos;
        const auto cases = testsupport::readVecFile(dir + file);
        // n is remembered across records because d can arrive in a later record than the modulus.
        std::string n;
        rsa_key key;
        int signedCount = 0;
        for (const auto &c : cases) {
            if (c.has("n")) n = c.get("n");
            // The key is rebuilt only where a record brings d, since recovering the primes starts
            // a Python process.
            if (c.has("d")) keyFromExponents(n, c.get("e"), c.get("d"), key);
            if (!c.has("S")) continue;
            const int hashId = kNistHashes.at(c.get("SHAAlg"));
            if (hashId == 0) continue; // SHA-224: no registry id
            SCOPED_TRACE(c.section + " line " + std::to_string(c.line));
            const Bytes h = digest(hashId, c.bytes("Msg"));
            LogNull log;
            DataBuffer sig;
            if (pss) {
                const Bytes salt = c.bytes("SaltVal");
                DataBuffer em;
                // PSS normally draws a fresh salt, which would make the signature different on
                // each run. Encoding with the published salt fixes the block, and its layout
                // depends on the modulus length in bits, taken here from the key.
                ASSERT_TRUE(pssEncodeWithSalt(h.data(), static_cast<uint32_t>(h.size()), hashId, salt.data(),
                                              static_cast<uint32_t>(salt.size()),
                                              static_cast<uint32_t>(key.getBitLength()), em, log));
                // The block is already padded, so only the bare private key operation remains.
                ASSERT_TRUE(Rsa2::exptmod(em.getData(), em.getSize(), 1, key, false, sig, log));
                // hashId is passed twice, for the message digest and for the mask generation. No
                // salt is passed, as PSS verification recovers it from the block.
                EXPECT_TRUE(Rsa2::verifyRsaPss(sig.getData(), sig.getSize(), h.data(), static_cast<uint32_t>(h.size()),
                                               hashId, hashId, key, log));
            } else {
                ASSERT_TRUE(Rsa2::padAndSignHash(h.data(), static_cast<uint32_t>(h.size()), kRsaPkcs1v15, hashId, 0,
                                                 key, 1, false, sig, log));
            }
            EXPECT_EQ(stripZeros(bytesOf(sig)), stripZeros(c.bytes("S")));
            ++signedCount;
        }
        // The count is exact and leaves out the SHA-224 cases, so a record lost by the reader or a
        // hash newly skipped shows up here.
        EXPECT_EQ(signedCount, 200);
    }
}
INSTANTIATE_TEST_SUITE_P(Files, Fips186SigGen, ::testing::Values("SigGen15_186-2.txt", "SigGenPSS_186-2.txt"),
                         [](const auto &info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the file names with their dots and hyphens cannot serve.
                             return std::string(std::string(info.param).find("PSS") != std::string::npos ? "Pss"
                                                                                                         : "Pkcs1v15");
                         });

// RFC 8448: the server's and client's CertificateVerify signatures (rsa_pss_rsae_sha256) over the
// TLS 1.3 signed content, with the keys of the example certificates.
TEST(Rfc8448, CertificateVerifyIsRsaPss) {
    // Loads the two certificate keys first, then walks the transcripts and checks whichever side's
    // signature a section holds.
    const std::string folder = testsupport::vectorsDir() + "/botan/tls_13_rfc8448/";
    const auto cases = testsupport::readVecFile(folder + "transcripts.vec");
    // Returns nothing because ASSERT is used inside, so the key is handed back by reference.
    auto certificateKey = [&](const char *file, rsa_key &key) {
        const Bytes cert = pemToDer(testsupport::readFile(folder + file));
        LogNull log;
        asn1test::Tree tree(DecodeToAsn(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, log));
        ASSERT_TRUE(tree);
        // tbsCertificate: [0] version, serial, signature, issuer, validity, subject, subjectPublicKeyInfo.
        Asn1 *spki = tree->getSubItem(0)->getSubItem(6);
        ASSERT_NE(spki, nullptr);
        DataBuffer der;
        // The subtree is encoded again as a document of its own, which gives the loader a plain
        // SubjectPublicKeyInfo.
        ASSERT_TRUE(spki->encodeDer(der, false, log));
        ASSERT_TRUE(key.loadRsaDer(der, log));
    };
    rsa_key server, client;
    certificateKey("server_certificate.pem", server);
    certificateKey("client_certificate.pem", client);
    int checked = 0;
    for (const auto &c : cases) {
        // That handshake signs with raw public keys of its own, not the certificates' keys.
        if (c.section.find("RawPublicKey") != std::string::npos) continue;
        // The side's name is also the prefix of the field names, as in Server_MessageToSign and
        // Server_MessageSignature.
        for (const auto &[side, key] : {std::make_pair("Server", &server), std::make_pair("Client", &client)}) {
            const std::string toSign = std::string(side) + "_MessageToSign";
            if (!c.has(toSign)) continue;
            // The server's scheme is named in its CertificateVerify (0x0804 rsa_pss_rsae_sha256; the
            // others here are ECDSA); the client's signatures are all RSA-PSS with its RSA key.
            const Bytes verify =
                c.has("Message_Server_CertificateVerify") ? c.bytes("Message_Server_CertificateVerify") : Bytes();
            // A handshake message starts with one type byte and three length bytes, so the scheme
            // sits at offsets 4 and 5, as in 0f 00 00 84 08 04. A section without the message
            // yields empty bytes and is skipped by the size test, before any indexing.
            if (key == &server && (verify.size() < 6 || verify[4] != 0x08 || verify[5] != 0x04)) continue;
            SCOPED_TRACE(c.section + " " + side);
            const Bytes h = digest(kHashSha256, c.bytes(toSign));
            const Bytes sig = c.bytes(std::string(side) + "_MessageSignature");
            LogNull log;
            // The signature goes through the PSS routine and then through the general verifyHash,
            // and both must accept it.
            EXPECT_TRUE(Rsa2::verifyRsaPss(sig.data(), static_cast<uint32_t>(sig.size()), h.data(), 32, kHashSha256,
                                           kHashSha256, *key, log));
            bool verified = false;
            EXPECT_TRUE(Rsa2::verifyHash(sig.data(), static_cast<uint32_t>(sig.size()), h.data(), 32, kHashSha256,
                                         kRsaPss, kHashSha256, verified, *key, 0, log));
            EXPECT_TRUE(verified);
            Bytes other = h;
            // Flipping the lowest bit of the last digest byte must be enough to make verification
            // fail.
            other[31] ^= 1;
            EXPECT_FALSE(Rsa2::verifyRsaPss(sig.data(), static_cast<uint32_t>(sig.size()), other.data(), 32,
                                            kHashSha256, kHashSha256, *key, log));
            ++checked;
        }
    }
    EXPECT_EQ(checked, 4); // three server signatures and one client signature
}

} // namespace
