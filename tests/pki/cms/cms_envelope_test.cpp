// CMS enveloping: every EnvelopedData made here decrypts with `openssl cms -decrypt` to its input,
// under AES, triple DES and (through openssl's legacy provider) DES, RC2 and RC4, with PKCS#1 v1.5
// and OAEP key transport, for several recipients each with their own key; constructed content comes
// in pieces of 1,000 bytes; an EC recipient is refused before any key is drawn.
#include <gtest/gtest.h>

#include <string>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cms/cmssigntest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/cms/pkcs7.h"

using namespace sarvik;

namespace {

// One enveloping call and what it left behind. Each call gets a fresh EnvelopeRun, so its errors
// and bytes can't come from an earlier one. A test may also fill log or der beforehand, to pass an
// option in or to see whether the output is touched.
struct EnvelopeRun {
    testsupport::RecordingLog log;
    DataBuffer der;
    bool ok = false;
};

class CmsEnvelope : public ::testing::Test {
protected:
    // The test bodies use m_pki without a null check, so a missing PKI has to end here, with the
    // reason in the message.
    void SetUp() override {
        std::string why;
        m_pki = testsupport::testPki(&why);
        if (!m_pki) SKIP_OR_FAIL() << why;
    }
    // The content's size goes in twice, once to the source and once as the length to envelope, and
    // the two must agree. Callers that ask for PKCS#1 v1.5 leave both hashes at their defaults.
    void envelope(EnvelopeRun &run, cmssign::CertList &recipients, const std::string &content, int cipherId,
                  int keyBits, bool pkcs15, int oaepHash = kHashSha1, int mgfHash = kHashSha1) {
        _svMemoryDataSource source;
        source.takeData(reinterpret_cast<const uint8_t *>(content.data()), uint32_t(content.size()));
        run.ok = Pkcs7::createPkcs7Enveloped(source, uint32_t(content.size()), 0, true, cipherId, keyBits,
                                             recipients.list(), oaepHash, mgfHash, pkcs15, run.der, run.log);
    }
    // The text openssl cms -decrypt gives with the recipient's key, or its complaint.
    std::string decrypt(const DataBuffer &der, const std::string &recipient, bool legacy) {
        // The directory belongs to this call, so the file read back is the one this decryption
        // wrote.
        testsupport::TempDir dir;
        cmssign::writeDer(dir.file("env.der"), der);
        bool ok = false;
        const std::string text = cmssign::openssl("cms -decrypt -inform DER -in " + dir.file("env.der") + " -recip " +
                                                      m_pki->file(recipient + ".crt") + " -inkey " +
                                                      m_pki->file(recipient + ".key") + " -out " + dir.file("out"),
                                                  &ok, legacy);
        // The prefix keeps a failure apart from a result. Test content is empty or starts with
        // "T", so a complaint never equals it, not even when the expected text is empty, and the
        // mismatch prints what openssl said.
        return ok ? cmssign::fileText(dir.file("out")) : "openssl: " + text;
    }
    // No success flag is taken here. A failed print shows up as the caller's search not finding
    // its text.
    std::string print(const DataBuffer &der) {
        testsupport::TempDir dir;
        cmssign::writeDer(dir.file("env.der"), der);
        return cmssign::openssl("cms -cmsout -print -inform DER -in " + dir.file("env.der"), nullptr);
    }

    const testsupport::TestPki *m_pki = nullptr;
};

// Gives exactly n bytes, the same on each call. The lines are numbered, so a lost or swapped piece
// changes the text. For n = 100, four lines of 27 bytes make 108, and the last is cut short; n = 0
// gives an empty string.
std::string envContent(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += "Ticket " + std::to_string(i) + ": Oslo to Bergen.\r\n";
    s.resize(n);
    return s;
}

TEST_F(CmsEnvelope, EveryCipherAndKeyTransportDecryptsWithOpenssl) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    struct {
        const char *name;
        int cipherId;
        int keyBits;
        bool legacy; // openssl's legacy provider is needed
        // Searched for in openssl's printout. The three rc2 rows share one name, so this check
        // doesn't tell their key lengths apart. "des-cbc" is not part of "des-ede3-cbc", so the
        // single DES row can't pass on a triple DES message.
        const char *oid;
    } const ciphers[] = {
        {"aes-128", CRYPT_AES, 128, false, "aes-128-cbc"},
        {"aes-192", CRYPT_AES, 192, false, "aes-192-cbc"},
        {"aes-256", CRYPT_AES, 256, false, "aes-256-cbc"},
        {"3des", CRYPT_DES, 168, false, "des-ede3-cbc"},
        // Any DES length but 40 is triple DES.
        {"des 128 bits is 3des", CRYPT_DES, 128, false, "des-ede3-cbc"},
        {"des", CRYPT_DES, 40, true, "des-cbc"},
        {"rc2-40", CRYPT_RC2, 40, true, "rc2-cbc"},
        {"rc2-64", CRYPT_RC2, 64, true, "rc2-cbc"},
        {"rc2-128", CRYPT_RC2, 128, true, "rc2-cbc"},
        {"rc4", CRYPT_ARC4, 128, true, "rc4"},
    };
    cmssign::CertList recipient;
    ASSERT_TRUE(recipient.add(m_pki->file("srv.crt"), ""));
    for (const auto &c : ciphers) {
        // Sizes around the padding: 0 gives a block of nothing but padding, 1 a partly filled
        // block, 16 whole blocks with a further one of padding, and 1500 many blocks with a
        // partial last one. RC4 is a stream cipher and has no padding.
        for (size_t size : {size_t(0), size_t(1), size_t(16), size_t(1500)}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size));
            const std::string content = envContent(size);
            EnvelopeRun run;
            envelope(run, recipient, content, c.cipherId, c.keyBits, true);
            ASSERT_TRUE(run.ok) << run.log.allErrors();
            EXPECT_EQ(decrypt(run.der, "srv", c.legacy), content);
            // The algorithm's name doesn't depend on the content's size, so one printout per
            // cipher is enough.
            if (size == 1) {
                EXPECT_NE(print(run.der).find(c.oid), std::string::npos);
            }
        }
    }
    struct {
        const char *name;
        bool pkcs15;
        int oaepHash;
        int mgfHash;
        // Where the two hashes differ, this names the one that isn't SHA-1, or for sha384 with
        // sha512 the mask function's. SHA-1 is the default of both OAEP parameters, so the plain
        // SHA-1 row looks for the scheme's name instead.
        const char *printed;
    } const transports[] = {
        {"pkcs1 v1.5", true, kHashSha1, kHashSha1, "rsaEncryption"},
        {"oaep sha1", false, kHashSha1, kHashSha1, "rsaesOaep"},
        {"oaep sha256", false, kHashSha256, kHashSha256, "sha256"},
        {"oaep sha384", false, kHashSha384, kHashSha384, "sha384"},
        {"oaep sha256 mgf1 sha1", false, kHashSha256, kHashSha1, "sha256"},
        {"oaep sha1 mgf1 sha256", false, kHashSha1, kHashSha256, "sha256"},
        {"oaep sha384 mgf1 sha512", false, kHashSha384, kHashSha512, "sha512"},
    };
    for (const auto &t : transports) {
        SCOPED_TRACE(t.name);
        const std::string content = envContent(100);
        EnvelopeRun run;
        envelope(run, recipient, content, CRYPT_AES, 256, t.pkcs15, t.oaepHash, t.mgfHash);
        ASSERT_TRUE(run.ok) << run.log.allErrors();
        // decrypt gives openssl no padding or hash option, so it has to learn both from the
        // message. Parameters that don't match the encryption would fail here.
        EXPECT_EQ(decrypt(run.der, "srv", false), content);
        EXPECT_NE(print(run.der).find(t.printed), std::string::npos);
    }
}

TEST_F(CmsEnvelope, ThreeRecipientsEachDecryptWithTheirOwnKey) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    cmssign::CertList recipients;
    for (const char *name : {"srv", "client-rsa", "wronghost"})
        ASSERT_TRUE(recipients.add(m_pki->file(name) + ".crt", ""));
    const std::string content = envContent(700);
    EnvelopeRun run;
    envelope(run, recipients, content, CRYPT_AES, 128, false, kHashSha256, kHashSha256);
    ASSERT_TRUE(run.ok) << run.log.allErrors();
    // The same message is opened three times; -recip picks the entry and -inkey must unwrap it.
    for (const char *name : {"srv", "client-rsa", "wronghost"})
        EXPECT_EQ(decrypt(run.der, name, false), content) << name;
}

TEST_F(CmsEnvelope, ConstructedContentComesInPiecesOfAThousandBytes) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    cmssign::CertList recipient;
    ASSERT_TRUE(recipient.add(m_pki->file("srv.crt"), ""));
    // 2,484 bytes of content are 2,496 of AES ciphertext (2,500 with RC4's stream).
    for (int cipher : {CRYPT_AES, CRYPT_ARC4}) {
        // AES pads 2,484 bytes by 12 to 2,496, which splits into 1000, 1000 and 496. RC4 keeps the
        // length, so 2,500 splits into 1000, 1000 and 500.
        const std::string content = envContent(cipher == CRYPT_AES ? 2484 : 2500);
        EnvelopeRun run;
        (void)run.log.uncommonOptions().setString("UseConstructedOctets");
        // The option set above reaches the enveloping only through run.log, so it must be set
        // before this call.
        envelope(run, recipient, content, cipher, 128, true);
        ASSERT_TRUE(run.ok) << run.log.allErrors();
        EXPECT_EQ(decrypt(run.der, "srv", cipher == CRYPT_ARC4), content);
        testsupport::TempDir dir;
        cmssign::writeDer(dir.file("env.der"), run.der);
        const std::string parsed = cmssign::openssl("asn1parse -inform DER -in " + dir.file("env.der"), nullptr);
        const std::string last = cipher == CRYPT_AES ? "l= 496" : "l= 500";
        // If there is no constructed OCTET STRING, the inner find gives npos and the outer search
        // from there finds nothing either, so the one assertion covers both cases.
        const size_t first = parsed.find("prim: OCTET STRING", parsed.find("cons: OCTET STRING"));
        ASSERT_NE(first, std::string::npos) << parsed;
        // The three pieces, in order.
        const size_t a = parsed.rfind("l=1000", first), b = parsed.find("l=1000", first + 1);
        // asn1parse prints the length before the type on each line, so the first piece's length is
        // sought backwards from its type and the second's forwards.
        EXPECT_NE(a, std::string::npos) << parsed;
        EXPECT_NE(b, std::string::npos) << parsed;
        EXPECT_NE(parsed.find(last, b), std::string::npos) << parsed;
    }
}

TEST_F(CmsEnvelope, AnEcRecipientIsRefusedBeforeAnyKeyIsDrawn) {
    cmssign::CertList recipients;
    // The usable RSA certificate comes first, so a check made recipient by recipient while
    // building would already have logged a recipient info for it.
    ASSERT_TRUE(recipients.add(m_pki->file("srv.crt"), ""));
    ASSERT_TRUE(recipients.add(m_pki->file("srv-p256.crt"), ""));
    EnvelopeRun run;
    (void)run.der.appendStr("kept");
    envelope(run, recipients, envContent(10), CRYPT_AES, 128, true);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(
        run.log.hasError("This certificate is not RSA-based.  Only RSA certificates can be used for encryption."))
        << run.log.allErrors();
    EXPECT_EQ(run.log.data("certKeyType"), "ECDSA");
    EXPECT_EQ(run.log.data("certDN"), "CN=localhost");
    EXPECT_FALSE(run.log.hasPrefix("{buildOneRecipientInfo"));
    // A refused call must leave the caller's buffer as it was, neither cleared nor appended to.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(run.der.getData()), run.der.getSize()), "kept");
}

TEST_F(CmsEnvelope, NoRecipientsGiveAnEmptyRecipientSetAndAnUnknownCipherIsRefused) {
    cmssign::CertList none;
    EnvelopeRun empty;
    envelope(empty, none, envContent(10), CRYPT_AES, 128, true);
    ASSERT_TRUE(empty.ok) << empty.log.allErrors();
    // ContentInfo { OID, [0] { SEQUENCE { INTEGER 0, SET {} ...
    const std::string der(reinterpret_cast<const char *>(empty.der.getData()), empty.der.getSize());
    // INTEGER 0 followed by an empty SET. The length 5 is needed because the third byte is zero,
    // where a plain C string would end.
    EXPECT_NE(der.find(std::string("\x02\x01\x00\x31\x00", 5)), std::string::npos);
    EnvelopeRun unknown;
    // Only the cipher id differs from the run above, which succeeded, so the refusal can't be due
    // to the empty recipient list.
    envelope(unknown, none, envContent(10), 333, 128, true);
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.log.hasError("Unsupported PKCS7 encryption algorithm")) << unknown.log.allErrors();
}

} // namespace
