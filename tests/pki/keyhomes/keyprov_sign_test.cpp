// Signing, decrypting and hashing through the Windows key providers, over the soft provider: the
// signatures are checked with openssl pkeyutl against the certificate, the decryptions open what
// openssl encrypted for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "pki/keyhomes/softprovider.h"
#include "pki/x509/pkitest.h"
#include "platform/os/errortext.h"
#include "sdk/core/bufferview.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/logger.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/platformhash.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cms/msmessage.h"
#include "sdk/pki/keyhomes/mscapi.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/keyhomes/mscng.h"

using namespace sarvik;
using codectest::logText;
using keyprov::bytesOfFile;
using keyprov::has;
using keyprov::SoftKey;
using keyprov::SoftProvider;

namespace {

// Drives signing, decryption, hashing and the older CMS message functions through the Windows
// providers and lets openssl judge what comes out. The KeySign tests install a fresh soft
// provider, register the signer certificate with a chosen kind of key and pass the certificate to
// the code, which finds the key through it. Certificates have to go before the provider that holds
// their contexts. Scripted failures and call counts show which route was taken and how often it
// was retried. The tests named for the system loader install no provider and check the messages
// given when the functions cannot be had.
std::string str(const std::vector<uint8_t> &v) {
    return std::string(v.begin(), v.end());
}

} // namespace

// The signer certificate with its key in a soft provider installed for the test.
class KeySign : public keyprov::KeyProviderTest {
protected:
    // The certificate goes before the provider that holds its context.
    void release() override {
        // The pointer is cleared after the reference is dropped, so a later release() finds
        // nothing to drop again. The loops below call release() between rows.
        if (m_cert) m_cert->decRefCount();
        m_cert = nullptr;
        KeyProviderTest::release();
    }
    // Hides the base version to fix the provider type at 1. The default is a signature key of a
    // provider that is not one of Microsoft's; tests that need another name or a key exchange key
    // pass their own.
    SoftKey capiKey(const char *provider = "Contoso Smart Card CSP", uint32_t spec = platform::AT_SIGNATURE) const {
        return KeyProviderTest::capiKey(provider, 1, spec);
    }
    // The DER is registered with its key first, then loaded as a Certificate, so the key is
    // already there when signing code looks for it. The fixture keeps the reference in m_cert and
    // drops it in release(); the caller only borrows.
    Certificate &cert(SoftProvider &soft, const SoftKey &key) {
        soft.addCertificate(m_der, key);
        _svLogger log;
        m_cert = certCreateFromDer(m_der.data(), static_cast<uint32_t>(m_der.size()), nullptr, log);
        EXPECT_NE(m_cert, nullptr);
        return *m_cert;
    }
    // openssl pkeyutl -verify against the certificate's key.
    bool verifies(const std::vector<uint8_t> &input, const DataBuffer &sig, const std::string &options) {
        // The input is the hash and not the message. With a digest option openssl wraps it in a
        // DigestInfo before comparing; without one it compares the recovered bytes with the input
        // as they are.
        testsupport::TempDir tmp;
        testsupport::writeFile(tmp.file("in"), str(input));
        testsupport::writeFile(tmp.file("sig"),
                               std::string(reinterpret_cast<const char *>(sig.getData()), sig.getSize()));
        int rc = 0;
        const std::string out =
            testsupport::runCommand("openssl pkeyutl -verify -certin -inkey " + m_dir + "/signer.pem " + options +
                                        " -in " + tmp.file("in") + " -sigfile " + tmp.file("sig") + " 2>&1",
                                    &rc);
        // Both the exit status and the printed line must agree. The command sends its error output
        // into the same text, so either stream may carry the line.
        return rc == 0 && has(out, "Signature Verified Successfully");
    }
    std::vector<uint8_t> opensslEncrypt(const std::string &plain, const std::string &options) {
        testsupport::TempDir tmp;
        testsupport::writeFile(tmp.file("in"), plain);
        // The exit status is not looked at here; the caller asserts the length of the ciphertext
        // instead.
        testsupport::runCommand("openssl pkeyutl -encrypt -certin -inkey " + m_dir + "/signer.pem " + options +
                                " -in " + tmp.file("in") + " -out " + tmp.file("out"));
        return bytesOfFile(tmp.file("out"));
    }
    Certificate *m_cert = nullptr;
};

// Hashes with the library's own code. The ids used in these tests are 1 for SHA-1, 2 for SHA-384,
// 3 for SHA-512, 5 for MD5 and 7 for SHA-256.
std::vector<uint8_t> sha(int id, const std::string &text) {
    DataBuffer d;
    EXPECT_TRUE(hashBytesToDb(text.data(), static_cast<uint32_t>(text.size()), id, d));
    return std::vector<uint8_t>(d.getData(), d.getData() + d.getSize());
}

TEST_F(KeySign, CngSignaturesVerifyWithOpenssl) {
    const std::vector<uint8_t> h256 = sha(7, "ticket"), h384 = sha(2, "ticket");
    // The DigestInfo of SHA-256, which the TLS 1.2 client hands over ready with hash id 0.
    std::vector<uint8_t> digestInfo = testsupport::fromHex("3031300d060960864801650304020105000420");
    // The 19-byte prefix ends by announcing 32 bytes, and the SHA-256 value supplies them, 51
    // bytes in all. With hash id 0 the signer must pad these as they are; adding another
    // DigestInfo would break the last row.
    digestInfo.insert(digestInfo.end(), h256.begin(), h256.end());
    struct Case {
        const char *what;
        bool pss;
        int hashId;
        std::vector<uint8_t> hash;
        std::string verifyOptions;
    } cases[] = {
        {"PKCS#1 v1.5, SHA-256", false, 7, h256, "-pkeyopt digest:sha256"},
        {"PKCS#1 v1.5, SHA-384", false, 2, h384, "-pkeyopt digest:sha384"},
        {"PSS, SHA-256", true, 7, h256, "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss"},
        {"a ready DigestInfo", false, 0, digestInfo, ""},
    };
    for (const Case &c : cases) {
        SoftProvider &soft = freshProvider();
        Certificate &crt = cert(soft, cngKey());
        DataBuffer sig;
        // Starts as the opposite of what is expected, so the check below fails if the call leaves
        // it alone.
        bool pssUsed = !c.pss;
        _svLogger log;
        ASSERT_TRUE(msCngSignWithCert(crt, true, c.pss, c.hashId, 2048, c.hash.data(),
                                      static_cast<uint32_t>(c.hash.size()), sig, pssUsed, log))
            << c.what << "\n"
            << logText(log);
        EXPECT_EQ(pssUsed, c.pss) << c.what;
        // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
        EXPECT_EQ(sig.getSize(), 256u);
        EXPECT_TRUE(verifies(c.hash, sig, c.verifyOptions)) << c.what;
        // Drops this row's certificate and provider before the next row installs its own.
        release();
    }
}

TEST_F(KeySign, ACardWithoutPssSignsPkcs1AndSaysSo) {
    SoftProvider &soft = freshProvider();
    SoftKey key = cngKey();
    // Makes the soft key refuse PSS, as the NTE_NOT_SUPPORTED line in the log confirms.
    key.cngPss = false;
    Certificate &crt = cert(soft, key);
    const std::vector<uint8_t> h = sha(7, "ticket");
    DataBuffer sig;
    bool pssUsed = true;
    _svLogger log;
    // PSS is asked for, and the call still succeeds with the other padding. A caller that must
    // name the padding to its peer has to read pssUsed and not its own request.
    ASSERT_TRUE(msCngSignWithCert(crt, true, true, 7, 2048, h.data(), 32, sig, pssUsed, log)) << logText(log);
    EXPECT_FALSE(pssUsed);
    EXPECT_TRUE(has(logText(log), "Retry without PSS."));
    EXPECT_TRUE(has(logText(log), "NTE_NOT_SUPPORTED - The requested operation is not supported."));
    EXPECT_TRUE(verifies(h, sig, "-pkeyopt digest:sha256"));
    // The same bytes must fail as PSS. This shows that the padding really changed and that the
    // openssl check can tell the two apart.
    EXPECT_FALSE(verifies(h, sig, "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss"));
}

TEST_F(KeySign, ACardResetGetsOneMoreAttemptWithANewHandle) {
    // One signature takes two NCryptSignHash calls, the size first. In the second row the size
    // query passes and the reset meets the signing call, which also leads to a new handle. In the
    // fourth row two resets use up both PSS attempts, and the change to PKCS#1 v1.5 keeps the
    // second handle, so the count stays at 2. NTE_FAIL is no reset and brings no new handle.
    struct Case {
        std::vector<uint32_t> statuses; // of NCryptSignHash, call by call (0: goes through)
        bool pss, ok;
        bool pssUsed; // the padding of the signature made, else the one asked for
        int acquisitions;
    } cases[] = {
        {{platform::SCARD_E_UNEXPECTED}, false, true, false, 2},
        {{0, platform::SCARD_E_UNEXPECTED}, false, true, false, 2},
        {{platform::SCARD_E_UNEXPECTED, platform::SCARD_E_UNEXPECTED}, false, false, false, 2},
        // PSS: reset, reset again, then PKCS#1 v1.5 works with the handle of the second attempt.
        {{platform::SCARD_E_UNEXPECTED, platform::SCARD_E_UNEXPECTED}, true, true, false, 2},
        {{platform::NTE_FAIL}, false, false, false, 1},
        // PSS refused, and PKCS#1 v1.5 too: nothing signed, the request stands as made.
        {{platform::NTE_FAIL, platform::NTE_FAIL}, true, false, true, 1},
    };
    for (const Case &c : cases) {
        SoftProvider &soft = freshProvider();
        Certificate &crt = cert(soft, cngKey());
        soft.failNext("NCryptSignHash", c.statuses);
        const std::vector<uint8_t> h = sha(7, "ticket");
        DataBuffer sig;
        // Set to the wrong answer beforehand, so that even the failing rows show the call writing
        // the flag.
        bool pssUsed = !c.pssUsed;
        _svLogger log;
        EXPECT_EQ(msCngSignWithCert(crt, true, c.pss, 7, 2048, h.data(), 32, sig, pssUsed, log), c.ok) << logText(log);
        if (c.ok) {
            // The rows that succeed all end in PKCS#1 v1.5, including the one that asked for PSS,
            // so a single set of options fits them.
            EXPECT_TRUE(verifies(h, sig, "-pkeyopt digest:sha256"));
        }
        EXPECT_EQ(pssUsed, c.pssUsed);
        // Each acquisition stands for one handle, so this tells a retry on a new handle from a
        // retry on the old one.
        EXPECT_EQ(soft.count("CryptAcquireCertificatePrivateKey"), c.acquisitions);
        release();
    }
}

// msCngSignWithCert also accepts a certificate whose key belongs to a CryptoAPI provider and then
// signs by way of that provider.
TEST_F(KeySign, CryptoApiKeysSignThroughTheirProvider) {
    const std::vector<uint8_t> h = sha(7, "ticket"), h1 = sha(1, "ticket");
    {
        // The stock Microsoft CSPs cannot sign SHA-2: said plainly, nothing signed.
        SoftProvider &soft = freshProvider();
        Certificate &crt = cert(soft, capiKey("Microsoft Enhanced Cryptographic Provider v1.0"));
        DataBuffer sig;
        bool pssUsed = false;
        _svLogger log;
        EXPECT_FALSE(msCngSignWithCert(crt, true, false, 7, 2048, h.data(), 32, sig, pssUsed, log));
        EXPECT_TRUE(has(logText(log), "The Microsoft CSP does not support SHA256, SHA384, or SHA512."));
        // SHA-1 goes through, and the signature leaves big-endian.
        ASSERT_TRUE(msCngSignWithCert(crt, true, false, 1, 2048, h1.data(), 20, sig, pssUsed, log));
        // CryptSignHash gives the least significant byte first and openssl reads the most
        // significant first, so an unreversed signature would not verify.
        EXPECT_TRUE(verifies(h1, sig, "-pkeyopt digest:sha1"));
    }
    SoftProvider &soft = freshProvider();
    Certificate &crt = cert(soft, capiKey());
    DataBuffer sig;
    bool pssUsed = false;
    _svLogger log;
    ASSERT_TRUE(msCngSignWithCert(crt, true, false, 7, 2048, h.data(), 32, sig, pssUsed, log)) << logText(log);
    EXPECT_TRUE(verifies(h, sig, "-pkeyopt digest:sha256"));
    // The counts prove the route: nothing went to CNG, and CryptoAPI was asked to sign once,
    // without a separate size query.
    EXPECT_EQ(soft.count("NCryptSignHash"), 0);
    EXPECT_EQ(soft.count("CryptSignHashA"), 1);
}

// The key is a key exchange key in a provider without SHA-2, so signing has to change both the
// provider and the key spec before it succeeds.
TEST_F(KeySign, PadAndSignHashTriesBothKeySpecsAndMovesToTheAesProvider) {
    SoftProvider &soft = freshProvider();
    SoftKey key = capiKey("Microsoft Enhanced Cryptographic Provider v1.0", platform::AT_KEYEXCHANGE);
    // Takes SHA-2 away from the key's own provider, which forces the move to the AES provider.
    key.capiSha2 = false;
    Certificate &crt = cert(soft, key);
    const std::vector<uint8_t> h = sha(7, "ticket");
    DataBuffer sig;
    _svLogger log;
    // The streamed lambda runs only if the assertion fails and then lists the provider calls in
    // order, which shows where the route went wrong.
    ASSERT_TRUE(msPadAndSignHash(crt, 7, h.data(), 32, sig, log)) << [&] {
        std::string t;
        for (const auto &c : soft.calls())
            t += c.function + " " + std::to_string(c.flags) + " " + c.text + "\n";
        return t;
    }();
    EXPECT_TRUE(verifies(h, sig, "-pkeyopt digest:sha256"));
    EXPECT_FALSE(has(logText(log), "failedToSignWith")); // the AT_SIGNATURE attempt is no error
    EXPECT_TRUE(has(logText(log), "retryWithEnhancedRsaAesCsp"));
    // The first provider refuses the SHA-256 hash object and the AES provider makes it, hence two
    // CryptCreateHash calls. Signing with AT_SIGNATURE then fails and AT_KEYEXCHANGE works, hence
    // two CryptSignHashA calls.
    EXPECT_EQ(soft.count("CryptSignHashA"), 2);
    EXPECT_EQ(soft.count("CryptCreateHash"), 2);
    // Later signings start with the AES provider.
    ASSERT_TRUE(msPadAndSignHash(crt, 7, h.data(), 32, sig, log));
    // One more hash object and no more contexts: the AES provider's context was kept from the
    // first signing, so the refused attempt is not repeated.
    EXPECT_EQ(soft.count("CryptCreateHash"), 3);
    EXPECT_EQ(soft.count("CryptAcquireContextA"), 2);
    for (const auto &c : soft.calls())
        if (c.function == "CryptAcquireContextA") {
            // The container name has to travel to the second provider as well, or the key would
            // not be found there.
            EXPECT_NE(c.text.find("|capi-box"), std::string::npos);
        }
    // The hash object is destroyed at the end of a signing, while the context stays open for the
    // next one.
    EXPECT_EQ(soft.calls().back().function, "CryptDestroyHash");
    // A hash of more than 128 bytes is refused before anything is asked.
    std::vector<uint8_t> big(129, 1);
    // 129 is the first length over the limit. An unchanged number of recorded calls shows that the
    // refusal comes before the provider is touched.
    const size_t before = soft.calls().size();
    EXPECT_FALSE(msPadAndSignHash(crt, 7, big.data(), 129, sig, log));
    EXPECT_EQ(soft.calls().size(), before);
}

TEST_F(KeySign, SslCertVerifySignsA36ByteHashAsShaMd5) {
    SoftProvider &soft = freshProvider();
    Certificate &crt = cert(soft, capiKey("Contoso CSP", platform::AT_KEYEXCHANGE));
    std::vector<uint8_t> md5sha1 = sha(5, "handshake");
    const std::vector<uint8_t> s1 = sha(1, "handshake");
    // The order matters, MD5 first. The signature covers the joined bytes exactly as they stand.
    md5sha1.insert(md5sha1.end(), s1.begin(), s1.end());
    DataBuffer sig;
    _svLogger log;
    ASSERT_TRUE(msCalcSslCertVerify(crt, md5sha1.data(), 36, 1, sig, log)) << logText(log);
    EXPECT_TRUE(verifies(md5sha1, sig, "")); // PKCS#1 type 1 over the 36 bytes, no DigestInfo
    EXPECT_TRUE(has(logText(log), "AT_KEYEXCHANGE"));
    // CryptCreateHash records its algorithm id in the flags field, which is where the loop looks
    // for the combined hash.
    bool sawShaMd5 = false;
    for (const auto &c : soft.calls())
        sawShaMd5 |= c.function == "CryptCreateHash" && c.flags == platform::CALG_SSL3_SHAMD5;
    EXPECT_TRUE(sawShaMd5);
    // V2 with the same key: the acquired handle, its own key spec.
    const std::vector<uint8_t> h = sha(7, "ticket");
    // The same certificate goes through the second signer, so the key works both by its provider's
    // name and by the handle acquired from the certificate.
    ASSERT_TRUE(msPadAndSignHashV2(crt, 7, h.data(), 32, sig, log));
    EXPECT_TRUE(verifies(h, sig, "-pkeyopt digest:sha256"));
}

// The provider reads as many bytes as the hash object's algorithm makes, whatever the caller holds:
// a hash shorter than that is refused before it is handed over, and nothing is signed.
TEST_F(KeySign, AHashShorterThanItsAlgorithmNeverReachesTheProvider) {
    // The lengths that belong to the ids are 32, 64 and 48 bytes, and 20 for the SHA-1 that id 0
    // falls back to. Each row stays below its own: 20, 48, 32 and 16. The three signers are
    // covered because each one hands a hash over.
    struct Case {
        const char *what;
        int signer; // 0 msPadAndSignHash, 1 msPadAndSignHashV2, 2 msCalcSslCertVerify
        int hashId;
        uint32_t length;
    } cases[] = {
        {"SHA-256 id, 20 bytes", 0, 7, 20},
        {"SHA-512 id, 48 bytes", 0, 3, 48},
        {"the key's own handle, SHA-384 id, 32 bytes", 1, 2, 32},
        {"CertificateVerify, SHA-1 by default, 16 bytes", 2, 0, 16},
    };
    for (const Case &c : cases) {
        SoftProvider &soft = freshProvider();
        Certificate &crt = cert(soft, capiKey("Contoso CSP"));
        const std::vector<uint8_t> h(c.length, 0x5a); // on the heap, so a read past it is seen
        DataBuffer sig;
        _svLogger log;
        // Starts true, so a false can only come from the signer that was called.
        bool ok = true;
        if (c.signer == 0)
            ok = msPadAndSignHash(crt, c.hashId, h.data(), c.length, sig, log);
        else if (c.signer == 1)
            ok = msPadAndSignHashV2(crt, c.hashId, h.data(), c.length, sig, log);
        else
            ok = msCalcSslCertVerify(crt, h.data(), c.length, c.hashId, sig, log);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(has(logText(log), "Failed to CryptSetHashParam")) << c.what << "\n" << logText(log);
        EXPECT_EQ(soft.count("CryptSignHashA"), 0) << c.what;
        // A refused signing must leave the output empty, so that no caller can take old or partial
        // bytes for a signature.
        EXPECT_TRUE(sig.isEmpty()) << c.what;
        release();
    }
}

TEST_F(KeySign, CngDecryptionOpensWhatOpensslEncrypted) {
    struct Case {
        const char *what;
        // Padding 1 is PKCS#1 v1.5 and 2 is OAEP. The hash id matters for OAEP, where it must be
        // the hash openssl encrypted with.
        int padding, hashId;
        std::string options;
    } cases[] = {
        {"PKCS#1 v1.5", 1, 1, ""},
        {"OAEP SHA-1", 2, 1, "-pkeyopt rsa_padding_mode:oaep"},
        {"OAEP SHA-256", 2, 7, "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256"},
    };
    for (const Case &c : cases) {
        SoftProvider &soft = freshProvider();
        soft.addCertificate(m_der, cngKey());
        _svLogger log;
        // Loads the certificate as an MsCertificate, the form that the decryption call takes. The
        // test owns it and has to delete it.
        MsCertificate *ms = MsCertificate::msCert_createFromDer(m_der.data(), static_cast<uint32_t>(m_der.size()), log);
        ASSERT_NE(ms, nullptr);
        const std::vector<uint8_t> enc = opensslEncrypt("a content key 123", c.options);
        // Catches a failed openssl run before its output is blamed on the decryption; with a
        // 2048-bit key a ciphertext is 256 bytes.
        ASSERT_EQ(enc.size(), 256u) << c.what;
        DataBuffer out;
        ASSERT_TRUE(msCngDecryptWithMsCert(ms, enc.data(), 256, nullptr, 0, c.hashId, c.padding, out, log))
            << c.what << "\n"
            << logText(log);
        EXPECT_EQ(codectest::bytesOf(out), "a content key 123") << c.what;
        // The buffer was new, so the call itself must have turned the flag on for the decrypted
        // key.
        EXPECT_TRUE(out.isSecure());
        // The wrong OAEP hash does not open it.
        if (c.padding == 2) {
            // Swaps the hash, 7 for 1 and 1 for 7, on the ciphertext that has just opened. The
            // failure therefore comes from the hash and not from the data.
            EXPECT_FALSE(msCngDecryptWithMsCert(ms, enc.data(), 256, nullptr, 0, c.hashId == 7 ? 1 : 7, 2, out, log));
        }
        // The certificate goes first, as it holds handles; only then can the count of open ones
        // come to zero.
        delete ms;
        EXPECT_EQ(soft.openHandles(), 0);
    }
    // A CryptoAPI key is no CNG key.
    SoftProvider &soft = freshProvider();
    soft.addCertificate(m_der, capiKey());
    _svLogger log;
    MsCertificate *ms = MsCertificate::msCert_createFromDer(m_der.data(), static_cast<uint32_t>(m_der.size()), log);
    DataBuffer out;
    // The first 256 bytes of the certificate serve as ciphertext. Their content does not matter,
    // because the call gives up when the key turns out not to be a CNG key.
    EXPECT_FALSE(msCngDecryptWithMsCert(ms, m_der.data(), 256, nullptr, 0, 1, 1, out, log));
    EXPECT_TRUE(has(logText(log), "No MS CNG available (2)..."));
    delete ms;
}

// Opened algorithm providers are kept with the log object, so hashes that share a log share a
// provider and the handles are closed when the log goes.
TEST(CngHash, ProvidersLiveInTheLogAndOnlyShaIsServed) {
    SoftProvider soft;
    const std::string msg = "The quick brown fox";
    {
        _svLogger log;
        DataBuffer d256, again, d1;
        ASSERT_TRUE(msCngHashBuffer(7, reinterpret_cast<const uint8_t *>(msg.data()), 19, d256, log)) << logText(log);
        ASSERT_TRUE(msCngHashBuffer(7, reinterpret_cast<const uint8_t *>(msg.data()), 19, again, log));
        ASSERT_TRUE(msCngHashBuffer(1, reinterpret_cast<const uint8_t *>(msg.data()), 19, d1, log));
        // The reference values come from the library's own hash code. No hash service has been
        // installed by this test at this point, so the provider is not compared with itself.
        EXPECT_EQ(codectest::bytesOf(d256), str(sha(7, msg)));
        EXPECT_EQ(codectest::bytesOf(again), str(sha(7, msg)));
        EXPECT_EQ(codectest::bytesOf(d1), str(sha(1, msg)));
        EXPECT_EQ(soft.count("BCryptOpenAlgorithmProvider"), 2); // SHA256 once, SHA1 once
        EXPECT_EQ(soft.count("BCryptCloseAlgorithmProvider"), 0);
        // MD5 is not asked of CNG.
        DataBuffer md5;
        // The refusal comes without a call to open a provider, as the unchanged count below shows.
        EXPECT_FALSE(msCngHashBuffer(5, reinterpret_cast<const uint8_t *>(msg.data()), 19, md5, log));
        EXPECT_EQ(soft.count("BCryptOpenAlgorithmProvider"), 2);
        // Chunks hash as one message.
        const uint8_t *parts[2] = {reinterpret_cast<const uint8_t *>(msg.data()),
                                   reinterpret_cast<const uint8_t *>(msg.data()) + 7};
        // The pieces of 7 and 12 bytes make up the 19 of the message. In the call below the first
        // 2 is the number of pieces and the second is the id of SHA-384, hence the 48-byte output.
        const uint32_t lengths[2] = {7, 12};
        uint8_t out[48];
        ASSERT_TRUE(msCngHashChunks(parts, lengths, 2, 2, out, log));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 48), str(sha(2, msg)));
    }
    // One close for each of SHA-256, SHA-1 and SHA-384. Before the block ended the count was 0.
    EXPECT_EQ(soft.count("BCryptCloseAlgorithmProvider"), 3); // with the log
    EXPECT_EQ(soft.openHandles(), 0);

    // Installed as the hash service, it serves the hash code's SHA-256.
    CngHashService service;
    // The service is a setting shared by the whole process and this one is a local object, so the
    // previous one has to be put back before the test returns. Otherwise later hashing would use a
    // dead object.
    PlatformHashService *previous = setPlatformHashService(&service);
    const std::vector<uint8_t> viaService = sha(7, msg);
    setPlatformHashService(previous);
    EXPECT_EQ(viaService, sha(7, msg));
    // Three opens came from the block above and one from the service. The comparison hash runs
    // after the old service is back and adds none.
    EXPECT_EQ(soft.count("BCryptOpenAlgorithmProvider"), 4);
    // The service object is still alive here, so it does not hold a provider open between hashes.
    EXPECT_EQ(soft.openHandles(), 0);
}

// Ordinary hashing must still give the right digest when the CNG functions cannot be loaded, and
// must not put that in the caller's log. Only a direct request to CNG fails.
TEST(CngHash, WithTheSystemLoaderAHashingLogHoldsNoBcryptLine) {
    _svLogger log;
    _svBufferSet set;
    ASSERT_TRUE(set.addRange("abc", 3));
    uint8_t out[32];
    ASSERT_TRUE(hashBufferSet(set, 7, out, log));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 32), str(sha(7, "abc")));
    EXPECT_FALSE(has(logText(log), "bcrypt"));
    DataBuffer d;
    // The direct call may log what it likes; only its result is checked here.
    LogNull quiet;
    EXPECT_FALSE(msCngHashBuffer(7, reinterpret_cast<const uint8_t *>("abc"), 3, d, quiet));
}

TEST(CngSign, WithTheSystemLoaderSigningSaysItIsNotAvailable) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    std::string why;
    const std::string dir = keyprov::keyCache(&why);
    if (dir.empty()) SKIP_OR_FAIL() << why;
    const std::vector<uint8_t> der = bytesOfFile(dir + "/signer.der");
    _svLogger log;
    Certificate *crt = certCreateFromDer(der.data(), static_cast<uint32_t>(der.size()), nullptr, log);
    ASSERT_NE(crt, nullptr);
    const std::vector<uint8_t> h = sha(7, "ticket");
    DataBuffer sig;
    bool pssUsed = false;
    // Each signer gets its own log. The three reach the key by different ways, and a shared log
    // could let one signer's message satisfy another's check.
    _svLogger sign, ssl, v2;
    EXPECT_FALSE(msCngSignWithCert(*crt, true, false, 7, 2048, h.data(), 32, sig, pssUsed, sign));
    EXPECT_TRUE(has(logText(sign), "No ncrypt.dll found on this system."));
    EXPECT_FALSE(msCalcSslCertVerify(*crt, h.data(), 32, 7, sig, ssl));
    EXPECT_TRUE(has(logText(ssl), "Unable to get the key provider info."));
    EXPECT_FALSE(msPadAndSignHashV2(*crt, 7, h.data(), 32, sig, v2));
    EXPECT_TRUE(has(logText(v2), "Unable to acquire private key function."));
    // There is no fixture here to drop the reference, so the test does it.
    crt->decRefCount();
}

TEST(MsLegacyVerify, SignaturesOpensslMadeAreVerifiedSignerBySigner) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    pkitest::OpenSslPki pki;
    // Three signers with distinct subjects, so the list that comes back shows both who was found
    // and in what order.
    for (const char *name : {"a", "b", "c"}) {
        pki.makeKey(name, "rsa1024");
        pki.makeCert(name, std::string("/CN=signer ") + name, "", pkitest::kLeafExt);
    }
    testsupport::writeFile(pki.path("content"), "The tickets of order 42.\n");
    bool ok = false;
    // The detached form leaves the content out of the message, so verification needs it passed
    // alongside. The -binary option keeps openssl from changing the line ends, which would make
    // the signed bytes differ from the file.
    pki.openssl("cms -sign -binary -outform DER -in content -out detached.p7s -signer a.pem -inkey a.key "
                "-signer b.pem -inkey b.key -signer c.pem -inkey c.key",
                &ok);
    ASSERT_TRUE(ok);
    pki.openssl("cms -sign -binary -nodetach -outform DER -in content -out opaque.p7m -signer b.pem -inkey b.key", &ok);
    ASSERT_TRUE(ok);
    DataBuffer detached, opaque, empty;
    for (auto [name, db] :
         {std::pair<const char *, DataBuffer *>{"detached.p7s", &detached}, {"opaque.p7m", &opaque}}) {
        const std::string bytes = testsupport::readFile(pki.path(name));
        ASSERT_TRUE(db->append(bytes.data(), bytes.size()));
    }
    const std::string content = testsupport::readFile(pki.path("content"));
    // Joins the subjects in list order, so one string comparison checks the number, the order and
    // the identity of the signers.
    const auto subjects = [](ExtPtrArray &list) {
        std::string out;
        LogNull quiet;
        for (int i = 0; i < list.getSize(); ++i) {
            XString dn;
            Certificate *c = static_cast<CertificateHolder *>(list.elementAt(i))->getCertPtr(quiet);
            if (c && c->getSubjectDN(dn, quiet)) out += std::string(dn.getUtf8()) + ";";
        }
        return out;
    };
    // Lives outside the blocks below, so the certificates in their lists go before the provider
    // does, and the handle count after them covers both blocks.
    SoftProvider soft;
    {
        ExtPtrArray signers;
        // The list deletes its holders when it goes, which is what lets the open handles fall back
        // to zero.
        signers.setOwnsObjects(true);
        _svLogger log;
        // The signers are verified by index, 0, 1, 2 and so on, until the provider reports that
        // there are no more. That end counts as success because signers were verified before it.
        EXPECT_TRUE(msLegacyVerifyDetachedSignature(detached, reinterpret_cast<const uint8_t *>(content.data()),
                                                    static_cast<uint32_t>(content.size()), signers, log));
        EXPECT_TRUE(has(logText(log), "No more signers..."));
        EXPECT_EQ(subjects(signers), "CN=signer a;CN=signer b;CN=signer c;");
        // Content that was not signed fails at signer 0.
        ExtPtrArray none;
        none.setOwnsObjects(true);
        _svLogger bad;
        EXPECT_FALSE(
            msLegacyVerifyDetachedSignature(detached, reinterpret_cast<const uint8_t *>("other"), 5, none, bad));
        EXPECT_TRUE(has(logText(bad), "Failed to verify signature;"));
        // A failed verification must not leave a certificate in the list, or a caller could take
        // it for a verified signer.
        EXPECT_EQ(none.getSize(), 0);
    }
    {
        ExtPtrArray signers;
        signers.setOwnsObjects(true);
        DataBuffer out;
        _svLogger log;
        EXPECT_TRUE(msLegacyVerifySignature(opaque, out, signers, log)) << logText(log);
        // The opaque message carries its content, so the call returns it as well as the signer.
        EXPECT_EQ(codectest::bytesOf(out), content);
        EXPECT_EQ(subjects(signers), "CN=signer b;");
        EXPECT_TRUE(has(logText(log), "Opaque signature verified."));
    }
    EXPECT_EQ(soft.openHandles(), 0);
    // The checks made before CryptoAPI is asked.
    struct Case {
        // The order of the checks shows in the first row: with a null pointer and length 0, the
        // length is what gets reported. A null pointer is named only when the length is not 0.
        const uint8_t *content;
        uint32_t length;
        bool emptySignature;
        const char *line;
    } cases[] = {
        {nullptr, 0, false, "length of signed data is 0"},
        {nullptr, 4, false, "signed data is null"},
        {reinterpret_cast<const uint8_t *>("abcd"), 0, false, "length of signed data is 0"},
        {reinterpret_cast<const uint8_t *>("abcd"), 4, true, "signature is empty"},
    };
    for (const Case &c : cases) {
        ExtPtrArray signers;
        _svLogger log;
        EXPECT_FALSE(
            msLegacyVerifyDetachedSignature(c.emptySignature ? empty : detached, c.content, c.length, signers, log));
        EXPECT_TRUE(has(logText(log), c.line)) << c.line;
    }
    // The good message took four calls, one for each of the three signers and one to learn that
    // there are no more. The altered content took one. The four rows above added none.
    EXPECT_EQ(soft.count("CryptVerifyDetachedMessageSignature"), 5);
}

TEST(MsLegacyVerify, WithTheSystemLoaderTheMessageFunctionsFailWithLastError1) {
    DataBuffer msg, out;
    // A small but well-formed DER value, a SEQUENCE holding the INTEGER 0. It is not empty, so it
    // gets past the first checks and on to the system call. The length is given because the last
    // byte is zero and would end a C string early.
    ASSERT_TRUE(msg.append("0\x03\x02\x01\x00", 5));
    ExtPtrArray signers;
    _svLogger log;
    EXPECT_FALSE(msLegacyVerifySignature(msg, out, signers, log));
    // Read straight after the call, before other code can set the last error anew.
    EXPECT_EQ(platform::getLastError(), 1u);
    EXPECT_TRUE(has(logText(log), "CryptVerifyMessageSignature failed (1)"));
    EXPECT_FALSE(msLegacyVerifyDetachedSignature(msg, reinterpret_cast<const uint8_t *>("x"), 1, signers, log));
    EXPECT_EQ(platform::getLastError(), 1u);
    EXPECT_TRUE(has(logText(log), "Failed to verify signature;"));
}

// The cipher follows from the provider's algorithm list, and openssl then opens the message with
// the recipient's key. Rows without an OID expect a refusal; for RC2 the encoded parameters are
// checked all the same.
TEST_F(KeySign, LegacyEncryptionOpensWithOpensslCms) {
    using keyprov::alg;
    using platform::PROV_ENUMALGS;
    const std::string content = "Vos billets pour la commande 42.";
    struct Case {
        const char *what;
        std::vector<PROV_ENUMALGS> algs;
        const char *oid;       // null: the encryption is refused
        const char *rc2Params; // hex of the parameters encoded for RC2
    } cases[] = {
        {"AES-256", {alg(0x6602, 128, "RC2"), alg(0x6610, 256, "AES 256")}, "2.16.840.1.101.3.4.1.42", nullptr},
        {"triple DES", {alg(0x6603, 168, "3DES"), alg(0x6601, 56, "DES")}, "1.2.840.113549.3.7", nullptr},
        // RC2: the parameters carry the effective-key-bits code (58 for 128 bits) and a zero IV.
        {"RC2", {alg(0x6602, 128, "RC2")}, nullptr, "300d02013a04080000000000000000"},
        {"nothing to encrypt with", {alg(0x8004, 160, "SHA-1")}, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SoftProvider &soft = freshProvider();
        soft.setAlgorithms(c.algs);
        cert(soft, capiKey());
        ExtPtrArray recipients;
        recipients.setOwnsObjects(true);
        _svLogger log;
        CertificateHolder *holder = CertificateHolder::createFromCert(m_cert, log);
        ASSERT_NE(holder, nullptr);
        // The list owns the holder from here on.
        ASSERT_TRUE(recipients.appendObject(holder));
        DataBuffer msg;
        EXPECT_EQ(msLegacyEncrypt(reinterpret_cast<const uint8_t *>(content.data()),
                                  static_cast<uint32_t>(content.size()), msg, recipients, log),
                  c.oid != nullptr)
            << c.what << "\n"
            << logText(log);
        if (c.oid) {
            testsupport::TempDir tmp;
            testsupport::writeFile(tmp.file("msg"), codectest::bytesOf(msg));
            int rc = 0;
            const std::string plain =
                testsupport::runCommand("openssl cms -decrypt -binary -inform DER -in " + tmp.file("msg") + " -recip " +
                                            m_dir + "/signer.pem -inkey " + m_dir + "/signer.key",
                                        &rc);
            EXPECT_EQ(rc, 0) << c.what;
            // A zero exit status alone would not show that the content survived; the decrypted
            // bytes have to match as well.
            EXPECT_EQ(plain, content) << c.what;
            // The last recorded call carries the OID of the content cipher, so it shows what was
            // really asked for, apart from what openssl is able to open.
            EXPECT_EQ(soft.calls().back().text, c.oid);
        }
        if (c.rc2Params) {
            // The parameters 300d02013a0408... are a SEQUENCE of 13 bytes: 3 for the INTEGER 0x3a,
            // which is 58, and 10 for the OCTET STRING with its 8 zero bytes.
            bool seen = false;
            for (const auto &call : soft.calls())
                seen |= call.function == "CryptEncodeObject" && call.text == c.rc2Params;
            EXPECT_TRUE(seen) << c.what;
        }
        // The provider context is a verify context: no container passed.
        for (const auto &call : soft.calls())
            if (call.function == "CryptAcquireContextA") {
                EXPECT_EQ(call.flags, platform::CRYPT_VERIFYCONTEXT);
            }
        // Deletes the holder while this row's provider is still installed.
        recipients.removeAllObjects();
    }
    ExtPtrArray none;
    _svLogger log;
    DataBuffer msg;
    EXPECT_FALSE(msLegacyEncrypt(reinterpret_cast<const uint8_t *>("x"), 1, msg, none, log));
    EXPECT_TRUE(has(logText(log), "Must encrypt with at least one certificate."));
    // The list is empty here too, and yet the missing data is what gets reported, so the size is
    // checked before the recipients.
    EXPECT_FALSE(msLegacyEncrypt(nullptr, 0, msg, none, log));
    EXPECT_TRUE(has(logText(log), "Nothing to encrypt, data size is zero"));
}
