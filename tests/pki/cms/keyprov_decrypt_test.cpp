// Opening enveloped messages with a recipient key that Windows holds, over the soft provider: the
// messages are openssl cms -encrypt output for the test certificate, whose key stays in the
// provider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/keyhomes/softprovider.h"
#include "sdk/core/databuffer.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/msmessage.h"
#include "sdk/pki/cms/pkcs7.h"

using namespace sarvik;
using keyprov::bytesOfFile;
using keyprov::SoftKey;
using keyprov::SoftProvider;

namespace {

const char kKpdPlain[] = "e-ticket 4711: seat 12A";

std::string kpdText(const DataBuffer &b) {
    return std::string(reinterpret_cast<const char *>(b.getData()), b.getSize());
}

// The DER a holder's certificate encodes; empty without one.
std::vector<uint8_t> kpdHolderDer(CertificateHolder *holder) {
    testsupport::RecordingLog log;
    Certificate *cert = holder ? holder->getCertPtr(log) : nullptr;
    DataBuffer der;
    if (!cert || !cert->getDer(der, log)) return {};
    return std::vector<uint8_t>(der.getData(), der.getData() + der.getSize());
}

} // namespace

// The test certificate, its key in a soft provider installed for the test.
class KeyDecrypt : public keyprov::KeyProviderTest {
protected:
    // Each table case calls this before it queues failures or reads call counts. With withKey
    // false the certificate is registered without its key, which the "no key" case needs.
    SoftProvider &provider(const SoftKey &key, bool withKey = true) {
        SoftProvider &soft = freshProvider();
        soft.addCertificate(m_der, key, withKey);
        return soft;
    }
    // This name hides the base class's capiKey, so the call has to be qualified: plain lookup
    // would stop at this version, which takes no arguments.
    SoftKey capiKey() const {
        return KeyProviderTest::capiKey("Microsoft Enhanced Cryptographic Provider v1.0", 1, platform::AT_KEYEXCHANGE);
    }
    // openssl cms with the options over the plaintext, as DER.
    std::vector<uint8_t> cms(const std::string &options) {
        testsupport::TempDir tmp;
        testsupport::writeFile(tmp.file("in"), kKpdPlain);
        // The exit status is not looked at and stderr is dropped, so a failing openssl has to show
        // in what the callers check about the returned bytes.
        testsupport::runCommand("openssl cms " + options + " -binary -outform DER -in " + tmp.file("in") + " -out " +
                                tmp.file("out") + " 2>/dev/null");
        return bytesOfFile(tmp.file("out"));
    }
    // The options of the recipient's key (-keyopt) follow the other options.
    std::vector<uint8_t> envelope(const std::string &options = "-aes256", const std::string &keyOptions = "") {
        // openssl ties -keyopt to the recipient named before it, so OAEP settings placed ahead of
        // -recip would not reach this one.
        return cms("-encrypt " + options + " -recip " + m_dir + "/signer.pem " + keyOptions);
    }
};

// Takes msDecrypt through both of its routes: first CryptDecryptMessage, which handles the whole
// message in one call, then the step-by-step calls it falls back on when that fails. The plaintext
// must be the same either way, and the returned holder and the number of opened key containers
// show which route did the work.
TEST_F(KeyDecrypt, MsDecryptOpensOpensslEnvelopesByEitherRoute) {
    struct Case {
        const char *what;
        std::string options, keyOptions;
        // wholeMessageFails both causes the fallback and selects the expectations. False expects
        // the recipient's certificate and no CryptAcquireContextW call; true expects no
        // certificate, one such call and the logged error of the first attempt.
        bool localMachine, wholeMessageFails;
    } cases[] = {
        {"AES-256, current user", "-aes256", "", false, false},
        {"triple DES, local machine", "-des3", "", true, false},
        {"AES-128 key identifier, current user", "-aes128 -keyid", "", false, false},
        {"step by step, AES-256", "-aes256", "", false, true},
        {"step by step, OAEP", "-aes192", "-keyopt rsa_padding_mode:oaep", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SoftKey key = capiKey();
        // No row combines localMachine with wholeMessageFails, because the step-by-step route does
        // not find a local-machine certificate; the failure test below has a case for that.
        key.localMachine = c.localMachine;
        SoftProvider &soft = provider(key);
        if (c.wholeMessageFails) soft.failNext("CryptDecryptMessage", {platform::NTE_FAIL});
        const std::vector<uint8_t> msg = envelope(c.options, c.keyOptions);
        ASSERT_FALSE(msg.empty());
        DataBuffer in, out;
        ASSERT_TRUE(in.append(msg.data(), uint32_t(msg.size())));
        testsupport::RecordingLog log;
        CertificateHolder *holder = nullptr;
        ASSERT_TRUE(msDecrypt(in, out, &holder, log)) << log.all();
        EXPECT_EQ(kpdText(out), kKpdPlain);
        // The recipient's certificate comes back from the whole-message route only.
        EXPECT_EQ(kpdHolderDer(holder), c.wholeMessageFails ? std::vector<uint8_t>() : m_der);
        // The holder is the caller's to free. Deleting null does nothing, so the rows that get
        // none need no check of their own.
        delete holder;
        // The step-by-step route opens the provider the certificate names, with its key spec.
        EXPECT_EQ(soft.count("CryptAcquireContextW"), c.wholeMessageFails ? 1 : 0);
        if (c.wholeMessageFails) {
            // The first attempt's error stays in the log although msDecrypt succeeds, so a logged
            // error alone does not mean the call failed.
            EXPECT_TRUE(log.hasError("cryptoAPI decrypt failed (2)"));
        }
    }
}

// Stops the step-by-step route at one stage per case, in about the order the route reaches them:
// opening the message, its type, the inner content type, the recipient, the store, the key and the
// content. After each failure there must be no output, no holder and no open handle, and the log
// must name the stage that failed.
TEST_F(KeyDecrypt, MsDecryptFailuresReleaseEverything) {
    // A well-formed message of the wrong type: the "signed" case is turned down for what it is and
    // needs no queued failure.
    const std::vector<uint8_t> signedMsg =
        cms("-sign -nodetach -signer " + m_dir + "/signer.pem -inkey " + m_dir + "/signer.key");
    ASSERT_FALSE(signedMsg.empty());
    struct Case {
        const char *what;
        // Each pair names a call and the results of its next uses in order, with 0 letting one
        // through. For "inner value", {0, NTE_FAIL} lets the size query of parameter 4 pass and
        // fails the second query, which fetches the value.
        std::vector<std::pair<std::string, std::vector<uint32_t>>> failures;
        std::string error;
        bool localMachine = false, isSigned = false;
    } cases[] = {
        {"open", {{"CryptMsgOpenToDecode", {platform::NTE_FAIL}}}, "CryptMsgOpenToDecode failed."},
        {"type", {{"CryptMsgGetParam 1", {platform::NTE_FAIL}}}, "CryptMsgGetParam CMSG_TYPE_PARAM failed."},
        {"signed", {}, "Not a PKCS7 enveloped message.", false, true},
        {"inner size",
         {{"CryptMsgGetParam 4", {platform::NTE_FAIL}}},
         "CryptMsgGetParam CMSG_INNER_CONTENT_TYPE_PARAM failed."},
        {"inner value",
         {{"CryptMsgGetParam 4", {0, platform::NTE_FAIL}}},
         "CryptMsgGetParam CMSG_INNER_CONTENT_TYPE_PARAM(2) failed."},
        {"recipient size",
         {{"CryptMsgGetParam 19", {platform::NTE_FAIL}}},
         "CryptMsgGetParam CMSG_RECIPIENT_INFO_PARAM failed."},
        {"recipient value",
         {{"CryptMsgGetParam 19", {0, platform::NTE_FAIL}}},
         "CryptMsgGetParam CMSG_RECIPIENT_INFO_PARAM(2) failed."},
        {"no store",
         {{"CertOpenStore", {platform::NTE_FAIL, platform::NTE_FAIL, platform::NTE_FAIL}}},
         "Failed to open current-user cert store."},
        // The step-by-step route looks in the current user's store alone.
        {"local machine only", {}, "CertGetSubjectCertificateFromStore failed.", true},
        {"key property",
         {{"CertGetCertificateContextProperty", {platform::CRYPT_E_NOT_FOUND}}},
         "CertGetCertificateContextProperty failed."},
        {"acquire", {{"CryptAcquireContextW", {platform::NTE_BAD_KEYSET}}}, "CryptAcquireContext failed."},
        {"decrypt", {{"CryptMsgControl", {platform::NTE_BAD_KEY}}}, "CryptMsgControl failed."},
        {"content", {{"CryptMsgGetParam 2", {platform::NTE_FAIL}}}, "CryptMsgControl failed."},
    };
    const std::vector<uint8_t> enveloped = envelope();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SoftKey key = capiKey();
        key.localMachine = c.localMachine;
        SoftProvider &soft = provider(key);
        // Needed in every case: if the whole-message route succeeded, the step-by-step calls under
        // test would not be reached.
        soft.failNext("CryptDecryptMessage", {platform::NTE_FAIL});
        for (const auto &f : c.failures)
            soft.failNext(f.first, f.second);
        const std::vector<uint8_t> &msg = c.isSigned ? signedMsg : enveloped;
        DataBuffer in, out;
        ASSERT_TRUE(in.append(msg.data(), uint32_t(msg.size())));
        testsupport::RecordingLog log;
        CertificateHolder *holder = nullptr;
        EXPECT_FALSE(msDecrypt(in, out, &holder, log));
        // This also covers the "content" case, where CryptMsgControl has already gone through and
        // only the reading of the decrypted bytes fails.
        EXPECT_TRUE(out.isEmpty());
        EXPECT_EQ(holder, nullptr);
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        // Later stages fail with more already open, so each way out has to close whatever the
        // earlier steps acquired.
        EXPECT_EQ(soft.openHandles(), 0);
    }
    // Neither store opens: the whole-message route gives up before decrypting.
    SoftProvider &soft = provider(capiKey());
    // Two failures use up the two store openings of the whole-message route; the third, made by
    // the step-by-step route, goes through and the message opens. The "no store" case above queues
    // three so that this last one fails as well.
    soft.failNext("CertOpenStore", {platform::NTE_FAIL, platform::NTE_FAIL});
    DataBuffer in, out;
    ASSERT_TRUE(in.append(enveloped.data(), uint32_t(enveloped.size())));
    testsupport::RecordingLog log;
    // A null holder is accepted here: the route that does the work returns no certificate anyway.
    EXPECT_TRUE(msDecrypt(in, out, nullptr, log)) << log.all();
    EXPECT_TRUE(log.hasError("Failed to open Windows certificate stores."));
    EXPECT_EQ(soft.count("CryptDecryptMessage"), 0);
    EXPECT_EQ(kpdText(out), kKpdPlain);
}

// Does not call provider(), so the calls go through the system loader. Both routes are tried and
// both must fail cleanly, leaving their errors in the log.
TEST_F(KeyDecrypt, MsDecryptWithTheSystemLoaderIsNotAvailable) {
    // The stores open (the recipient's certificate is in the user's), but no message function exists.
    testsupport::TempDir store;
    // The certificate store is a directory tree here: CurrentUser/MY below the root holds the
    // certificate files, and SARVIK_CERTSTORE names the root.
    ASSERT_EQ(system(("mkdir -p '" + store.path() + "/CurrentUser/MY'").c_str()), 0);
    testsupport::writeFile(store.file("CurrentUser/MY/signer.crt"), testsupport::readFile(m_dir + "/signer.pem"));
    setenv("SARVIK_CERTSTORE", store.path().c_str(), 1);
    const std::vector<uint8_t> msg = envelope();
    DataBuffer in, out;
    ASSERT_TRUE(in.append(msg.data(), uint32_t(msg.size())));
    testsupport::RecordingLog log;
    CertificateHolder *holder = nullptr;
    EXPECT_FALSE(msDecrypt(in, out, &holder, log));
    // Removed straight after the call, so later tests in this process do not look in a temporary
    // folder that is gone. The EXPECT_FALSE above does not end the test, so this runs even if that
    // check fails.
    unsetenv("SARVIK_CERTSTORE");
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(log.hasError("cryptoAPI decrypt failed (2)")) << log.all();
    EXPECT_TRUE(log.hasError("CryptMsgOpenToDecode failed."));
    EXPECT_EQ(log.count("D:WindowsErrorCode=0x1"), 2); // ERROR_INVALID_FUNCTION, from both routes
}

// Opens envelopes with a key that stays inside the CNG provider, over both ways of naming the
// recipient and over several RSA paddings. The message is loaded first, and decryptNonExportable
// then finds the certificate through the provider and returns it with the plaintext.
TEST_F(KeyDecrypt, NonExportableCngKeyOpensEnvelopes) {
    struct Case {
        const char *what;
        std::string options, keyOptions;
    } cases[] = {
        {"issuer and serial, AES-256", "-aes256", ""},
        {"key identifier, triple DES", "-des3 -keyid", ""},
        {"OAEP SHA-256", "-aes128", "-keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256"},
        // The label goes to the provider: without it the padding check fails.
        {"OAEP SHA-256 with a label", "-aes128",
         "-keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256 -keyopt rsa_oaep_label:0102ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SoftProvider &soft = provider(cngKey());
        const std::vector<uint8_t> msg = envelope(c.options, c.keyOptions);
        ASSERT_FALSE(msg.empty());
        DataBuffer der, out;
        ASSERT_TRUE(der.append(msg.data(), uint32_t(msg.size())));
        testsupport::RecordingLog log;
        Pkcs7 p7;
        bool useMsCryptoApi = false;
        // Loading only has to parse the envelope: it gets neither a password nor a collection, and
        // the plaintext comes from the separate call below.
        ASSERT_TRUE(p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, nullptr, log)) << log.all();
        // Nothing is added to this collection, so the private key can only come from the provider.
        SystemCerts *certs = SystemCerts::createNewObject();
        CertificateHolder *holder = nullptr;
        EXPECT_TRUE(p7.decryptNonExportable(*certs, out, &holder, log)) << log.all();
        EXPECT_EQ(kpdText(out), kKpdPlain);
        EXPECT_EQ(kpdHolderDer(holder), m_der);
        EXPECT_EQ(soft.count("NCryptDecrypt"), 2); // size, then value
        delete holder;
        certs->decRefCount();
    }
}

// Checks that each reason for failing leaves its own line in the log: a key of the wrong kind, a
// certificate without a key, and a provider that refuses to decrypt.
TEST_F(KeyDecrypt, NonExportableKeyFailuresTellWhy) {
    struct Case {
        const char *what;
        bool cng, withKey;
        // Null queues no failure; in those rows the kind of key, or the lack of one, is enough to
        // make the call fail.
        const char *failing;
        // Compared with its level prefix: the CryptoAPI key is reported as information (I:), the
        // other two causes as errors (E:).
        std::string line;
    } cases[] = {
        {"CryptoAPI key", false, true, nullptr, "I:MS cert has a private key, but the key handle is not CNG."},
        {"no key", true, false, nullptr, "E:MS cert has no private key via CryptoAPI/CNG."},
        {"CNG refuses", true, true, "NCryptDecrypt", "E:msCngDecryptWithCert.NCryptDecrypt failed (1)."},
    };
    // One envelope serves all the cases, since they differ in the key the provider holds and not
    // in the message.
    const std::vector<uint8_t> msg = envelope();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SoftProvider &soft = provider(c.cng ? cngKey() : capiKey(), c.withKey);
        if (c.failing) soft.failNext(c.failing, {platform::NTE_BAD_KEY});
        DataBuffer der, out;
        ASSERT_TRUE(der.append(msg.data(), uint32_t(msg.size())));
        testsupport::RecordingLog log;
        Pkcs7 p7;
        bool useMsCryptoApi = false;
        // The load must succeed even where no usable key exists, so that the failure checked below
        // comes from the decryption.
        ASSERT_TRUE(p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, nullptr, log));
        SystemCerts *certs = SystemCerts::createNewObject();
        CertificateHolder *holder = nullptr;
        EXPECT_FALSE(p7.decryptNonExportable(*certs, out, &holder, log));
        EXPECT_EQ(holder, nullptr);
        EXPECT_TRUE(out.isEmpty());
        EXPECT_TRUE(log.has(c.line)) << log.all();
        // This closing error is the same for every cause, so only the specific line checked before
        // it tells the cases apart.
        EXPECT_TRUE(log.hasError("Failed to decrypt with non-exportable private key."));
        certs->decRefCount();
    }
}
