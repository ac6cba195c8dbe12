// RSA both ways with openssl: PKCS#1 v1.5 and PSS signatures (openssl dgst) with every salt choice
// and SHA-1/256/384/512 for hash and MGF1, OAEP with labels and PKCS#1 v1.5 encryption (openssl
// pkeyutl), over one 2048-bit key from openssl genpkey.

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

#include <memory>

using namespace keytest;
using namespace sarvik;

namespace {

// Ties the library's hash id to the name openssl knows it by. The name goes straight into command
// lines, as in -sha256 or rsa_mgf1_md:sha256.
struct HashName {
    int id;
    const char *name;
};
// All four fit the 256-byte modulus in each scheme used here. With SHA-512, PSS with a
// digest-length salt needs 64 + 64 + 2 = 130 bytes, and OAEP leaves 256 - 2 * 64 - 2 = 126 bytes
// for the message.
const HashName kHashes[] = {
    {kHashSha1, "sha1"}, {kHashSha256, "sha256"}, {kHashSha384, "sha384"}, {kHashSha512, "sha512"}};

// The key, the directory and the message are made once and shared by the tests, since generating a
// key for each would be slow. The tests overwrite each other's files such as ours and theirs, so
// each must write a file before reading it.
class RsaOpenssl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without openssl the key and the directory stay null. SetUp then skips the test before
        // its body can use them.
        if (!haveOpenssl()) return;
        dir = std::make_unique<testsupport::TempDir>();
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + file("k.pem") + " 2>/dev/null");
        run("openssl pkey -in " + file("k.pem") + " -pubout -out " + file("pub.pem"));
        LogNull log;
        key = std::make_unique<rsa_key>();
        EXPECT_TRUE(key->loadRsaDer(Buf(pemToDer(testsupport::readFile(file("k.pem")))), log));
        // 14 bytes that serve both as the signed message and as the plaintext to encrypt. openssl
        // hashes the file itself, so the file must hold exactly these bytes, with no line end
        // added.
        msg = Bytes{'Q', 'u', 'o', 'r', 'v', 'e', 'l', ' ', 't', 'i', 'c', 'k', 'e', 't'};
        writeBytes(file("msg"), msg);
    }
    static void TearDownTestSuite() {
        key.reset();
        dir.reset();
    }
    void SetUp() override {
        if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    }
    // Uses the shared directory without a check, so it may be called only after SetUpTestSuite has
    // created it.
    static std::string file(const std::string &name) { return dir->file(name); }

    static std::unique_ptr<testsupport::TempDir> dir;
    static std::unique_ptr<rsa_key> key;
    static Bytes msg;
};
std::unique_ptr<testsupport::TempDir> RsaOpenssl::dir;
std::unique_ptr<rsa_key> RsaOpenssl::key;
Bytes RsaOpenssl::msg;

// Searches for the phrase openssl dgst prints on success, so a line end or other output around it
// does no harm.
bool verifiedOk(const std::string &out) {
    return out.find("Verified OK") != std::string::npos;
}

TEST_F(RsaOpenssl, Pkcs1v15SignaturesBothWays) {
    for (const auto &h : kHashes) {
        SCOPED_TRACE(h.name);
        // The library signs a digest made beforehand, while openssl gets the message file. A match
        // therefore also shows that both hash the message alike.
        const Bytes digestBytes = digest(h.id, msg);
        LogNull log;
        DataBuffer sig;
        ASSERT_TRUE(Rsa2::padAndSignHash(digestBytes.data(), static_cast<uint32_t>(digestBytes.size()), kRsaPkcs1v15,
                                         h.id, 0, *key, 1, false, sig, log));
        writeBytes(file("ours"), bytesOf(sig));
        EXPECT_TRUE(verifiedOk(run("openssl dgst -" + std::string(h.name) + " -verify " + file("pub.pem") +
                                   " -signature " + file("ours") + " " + file("msg"))));
        run("openssl dgst -" + std::string(h.name) + " -sign " + file("k.pem") + " -out " + file("theirs") + " " +
            file("msg"));
        const Bytes theirs = readBytes(file("theirs"));
        EXPECT_EQ(theirs, bytesOf(sig)); // PKCS#1 v1.5 signatures are deterministic
        bool verified = false;
        EXPECT_TRUE(Rsa2::verifyHash(theirs.data(), static_cast<uint32_t>(theirs.size()), digestBytes.data(),
                                     static_cast<uint32_t>(digestBytes.size()), h.id, kRsaPkcs1v15, 0, verified, *key,
                                     0, log));
        EXPECT_TRUE(verified);
    }
}

TEST_F(RsaOpenssl, PssSaltChoicesBothWays) {
    for (const auto &h : kHashes) {
        const Bytes digestBytes = digest(h.id, msg);
        const uint32_t hLen = static_cast<uint32_t>(digestBytes.size());
        // The MGF1 hash is named explicitly so that both sides use the same one as for the
        // message.
        const std::string pss = " -sigopt rsa_padding_mode:pss -sigopt rsa_mgf1_md:" + std::string(h.name);
        // Theirs with the digest-length, the largest and no salt: any salt length verifies here.
        for (const char *salt : {"digest", "max", "0"}) {
            SCOPED_TRACE(std::string(h.name) + " openssl salt " + salt);
            run("openssl dgst -" + std::string(h.name) + " -sign " + file("k.pem") + pss +
                " -sigopt rsa_pss_saltlen:" + salt + " -out " + file("theirs") + " " + file("msg"));
            const Bytes theirs = readBytes(file("theirs"));
            LogNull log;
            // No salt length is passed, so it has to be found from the signature itself. In a
            // 256-byte block the largest salt is 256 - 2 - digest length: 234 bytes for SHA-1 and
            // 190 for SHA-512.
            EXPECT_TRUE(Rsa2::verifyRsaPss(theirs.data(), static_cast<uint32_t>(theirs.size()), digestBytes.data(),
                                           hLen, h.id, h.id, *key, log));
        }
        // Ours with -1 (the largest of at most the digest length: the digest length here), none and 20.
        for (const auto &[ourSalt, check] :
             {std::make_pair(-1, "digest"), std::make_pair(0, "0"), std::make_pair(20, "20")}) {
            SCOPED_TRACE(std::string(h.name) + " our salt " + std::to_string(ourSalt));
            LogNull log;
            DataBuffer sig;
            ASSERT_TRUE(Rsa2::signPss(digestBytes.data(), hLen, *key, h.id, ourSalt, sig, log));
            writeBytes(file("ours"), bytesOf(sig));
            // The exact length proves that signPss used the salt asked for. With auto, openssl
            // takes the length from the signature, which alone would not show a wrong choice.
            for (const char *opensslSalt : {check, "auto"})
                EXPECT_TRUE(verifiedOk(run("openssl dgst -" + std::string(h.name) + " -verify " + file("pub.pem") +
                                           pss + " -sigopt rsa_pss_saltlen:" + opensslSalt + " -signature " +
                                           file("ours") + " " + file("msg"))))
                    << opensslSalt;
        }
    }
    // A signature whose MGF1 hash differs from its message hash.
    const Bytes digestBytes = digest(kHashSha256, msg);
    run("openssl dgst -sha256 -sign " + file("k.pem") +
        " -sigopt rsa_padding_mode:pss -sigopt rsa_mgf1_md:sha1 -sigopt rsa_pss_saltlen:digest -out " + file("theirs") +
        " " + file("msg"));
    const Bytes theirs = readBytes(file("theirs"));
    LogNull log;
    // The two hash ids are separate arguments: SHA-256 for the digest and SHA-1 for the mask.
    // Using one for both would refuse this valid signature.
    EXPECT_TRUE(Rsa2::verifyRsaPss(theirs.data(), static_cast<uint32_t>(theirs.size()), digestBytes.data(), 32,
                                   kHashSha256, kHashSha1, *key, log));
}

TEST_F(RsaOpenssl, OaepWithLabelsBothWays) {
    // The first is the hash of the label, the second that of MGF1. Two pairs are equal and two
    // differ, so swapped arguments would show.
    const std::pair<int, int> pairs[] = {
        {kHashSha256, kHashSha256}, {kHashSha256, kHashSha1}, {kHashSha1, kHashSha1}, {kHashSha512, kHashSha384}};
    const auto name = [](int id) {
        for (const auto &h : kHashes)
            if (h.id == id) return std::string(h.name);
        return std::string();
    };
    const Bytes label{'t', 'i', 'c', 'k', 'e', 't', 's'};
    for (const auto &[oaepHash, mgfHash] : pairs) {
        for (bool withLabel : {true, false}) {
            SCOPED_TRACE(name(oaepHash) + "/" + name(mgfHash) + (withLabel ? " with label" : ""));
            // The same options serve openssl in both directions, so both sides agree on hashes and
            // label. openssl takes the label in hex.
            const std::string opts = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + name(oaepHash) +
                                     " -pkeyopt rsa_mgf1_md:" + name(mgfHash) +
                                     (withLabel ? " -pkeyopt rsa_oaep_label:" + testsupport::toHex(label) : "");
            // The conditional makes a new value in either case, and binding it to a const
            // reference keeps it alive to the end of the block. Leaving the label out of openssl's
            // options means the same as the empty one used here.
            const Bytes &l = withLabel ? label : Bytes();
            run("openssl pkeyutl -encrypt -pubin -inkey " + file("pub.pem") + opts + " -in " + file("msg") + " -out " +
                file("ct"));
            const Bytes ct = readBytes(file("ct"));
            LogNull log;
            DataBuffer pt;
            ASSERT_TRUE(Rsa2::decryptAndUnpad(ct.data(), static_cast<uint32_t>(ct.size()), l.data(),
                                              static_cast<uint32_t>(l.size()), oaepHash, mgfHash, kRsaOaep, false, *key,
                                              1, pt, log));
            EXPECT_EQ(bytesOf(pt), msg);

            DataBuffer ours;
            ASSERT_TRUE(Rsa2::padAndEncrypt(msg.data(), static_cast<uint32_t>(msg.size()), l.data(),
                                            static_cast<uint32_t>(l.size()), oaepHash, mgfHash, kRsaOaep, *key, 0, ours,
                                            log));
            // OAEP is randomized, so two ciphertexts of one message differ. The check has to let
            // openssl decrypt ours and compare the plaintext.
            writeBytes(file("ours"), bytesOf(ours));
            run("openssl pkeyutl -decrypt -inkey " + file("k.pem") + opts + " -in " + file("ours") + " -out " +
                file("pt"));
            EXPECT_EQ(readBytes(file("pt")), msg);
        }
    }
}

TEST_F(RsaOpenssl, Pkcs1v15EncryptionBothWays) {
    // No padding option is given because PKCS#1 v1.5 is what pkeyutl uses for RSA by default.
    run("openssl pkeyutl -encrypt -pubin -inkey " + file("pub.pem") + " -in " + file("msg") + " -out " + file("ct"));
    const Bytes ct = readBytes(file("ct"));
    LogNull log;
    DataBuffer pt;
    // The label and both hash ids are empty or 0, as this padding has neither a label nor a hash.
    ASSERT_TRUE(Rsa2::decryptAndUnpad(ct.data(), static_cast<uint32_t>(ct.size()), nullptr, 0, 0, 0, kRsaPkcs1v15,
                                      false, *key, 1, pt, log));
    EXPECT_EQ(bytesOf(pt), msg);
    DataBuffer ours;
    ASSERT_TRUE(Rsa2::padAndEncrypt(msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, 0, 0, kRsaPkcs1v15, *key,
                                    0, ours, log));
    writeBytes(file("ours"), bytesOf(ours));
    run("openssl pkeyutl -decrypt -inkey " + file("k.pem") + " -in " + file("ours") + " -out " + file("pt"));
    EXPECT_EQ(readBytes(file("pt")), msg);
}

} // namespace
