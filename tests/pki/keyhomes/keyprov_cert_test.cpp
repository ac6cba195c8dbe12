// The private key of a Windows certificate context over the soft provider: the key-provider record,
// the acquisition flags and error branches, and the export of CNG keys (through the PKCS#8 code) and
// CryptoAPI keys, checked against what the openssl tool makes of the same key.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "pki/keyhomes/softprovider.h"
#include "pki/x509/pkitest.h"
#include "platform/os/errortext.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/keyhomes/mscsp.h"
#include "sdk/pubkey/safebag.h"

using namespace sarvik;
using codectest::logText;
using keyprov::bytesOfFile;
using keyprov::has;
using keyprov::SoftKey;
using keyprov::SoftProvider;

namespace {

// A copy as a vector, which EXPECT_EQ can compare and print byte by byte.
std::vector<uint8_t> vec(const DataBuffer &db) {
    return std::vector<uint8_t>(db.getData(), db.getData() + db.getSize());
}

// One of the names that isSmartCardOrThirdPartyCsp takes for a stock software provider, so its
// keys may be taken into memory. The spelling counts, as the comparison is case-sensitive.
const char kCapiProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";

} // namespace

// Soft providers holding the signer key for the signer certificate, each installed for its scope.
class KeyProv : public keyprov::KeyProviderTest {
protected:
    // Type 24 and the key-exchange specification come back in the first test, as providerType and
    // as "forKeyExchange: True".
    SoftKey capiKey() const { return KeyProviderTest::capiKey(kCapiProvider, 24, platform::AT_KEYEXCHANGE); }
    // A context for the signer certificate made through the installed provider.
    MsCertificate *open(SoftProvider &soft, const SoftKey &key, bool withKey = true) {
        // The certificate is registered before the object is made from the same DER, so that the
        // provider can answer for it. With withKey false the context has no key-provider record.
        // The caller deletes the result.
        soft.addCertificate(m_der, key, withKey);
        _svLogger log;
        return MsCertificate::msCert_createFromDer(m_der.data(), static_cast<uint32_t>(m_der.size()), log);
    }
};

// The record is fetched once per object, and a failure is remembered just as a success is.
TEST_F(KeyProv, TheKeyProviderRecordIsReadOnceAndAFailedReadIsNotRepeated) {
    SoftProvider soft;
    SoftKey key = capiKey();
    // Both flags must come back as separate booleans of the record, machineKeyset and silent.
    key.provFlags = platform::CRYPT_MACHINE_KEYSET | platform::CRYPT_SILENT;
    MsCertificate *ms = open(soft, key);
    ASSERT_NE(ms, nullptr);
    _svLogger log;
    log.setVerbose(true);
    const KeyProviderInfo &info = ms->keyProviderInfo(log);
    EXPECT_STREQ(info.providerName.getString(), kCapiProvider);
    EXPECT_STREQ(info.containerName.getString(), "capi-box");
    EXPECT_EQ(info.providerType, 24u);
    EXPECT_TRUE(info.machineKeyset);
    EXPECT_TRUE(info.silent);
    EXPECT_TRUE(has(logText(log), "forKeyExchange: True")) << logText(log);
    EXPECT_TRUE(has(logText(log), "forSignature: False")) << logText(log);
    StringBuffer name;
    bool silent = false;
    // The getters answer from the record already held, which is why the count below is still 2
    // after them.
    EXPECT_TRUE(ms->getKeyContainerName(name, log) && name.equals("capi-box"));
    EXPECT_TRUE(ms->getCspName(name, log) && name.equals(kCapiProvider));
    EXPECT_TRUE(ms->getSilentFlag(silent, log) && silent);
    EXPECT_EQ(soft.count("CertGetCertificateContextProperty"), 2); // size, then the record
    delete ms;

    // A failed read answers at once from then on.
    SoftProvider failing;
    // The failure is queued after the object exists, so it meets the first read of the record and
    // nothing earlier.
    ms = open(failing, key);
    ASSERT_NE(ms, nullptr);
    failing.failNext("CertGetCertificateContextProperty", {platform::CRYPT_E_NOT_FOUND});
    _svLogger first, second;
    EXPECT_FALSE(ms->getKeyProviderInfo(first));
    EXPECT_TRUE(has(logText(first), "CertGetCertificateContextProperty - CERT_KEY_PROV_INFO_PROP_ID failed."));
    EXPECT_FALSE(ms->getKeyProviderInfo(second));
    // The size query failed, so the second half of the read was not tried, and neither was a
    // second read.
    EXPECT_EQ(failing.count("CertGetCertificateContextProperty"), 1);
    // Even after a failure a record is returned, an empty one, so callers get a valid reference.
    EXPECT_EQ(ms->keyProviderInfo(second).providerName.getSize(), 0u);
    delete ms;
    EXPECT_EQ(failing.openHandles(), 0);
}

// The option is written in lower case and stands second in the list, which shows that it is found
// regardless of case and position.
TEST_F(KeyProv, ForceBit4idReplacesTheProviderAndNamesTheOldOne) {
    SoftProvider soft;
    MsCertificate *ms = open(soft, capiKey());
    ASSERT_NE(ms, nullptr);
    _svLogger log;
    ASSERT_TRUE(log.uncommonOptions().append("Foo,forcebit4id"));
    EXPECT_STREQ(ms->keyProviderInfo(log).providerName.getString(), "Bit4id Key Storage Provider");
    EXPECT_TRUE(has(logText(log), "Forcing the use of the Bit4id Key Storage Provider..."));
    EXPECT_TRUE(has(logText(log), kCapiProvider)); // as notUsing
    delete ms;
}

// Needs no provider. The container name becomes the friendly name and the provider name the CSP
// name. The table then shows that only known software provider names give false: an unknown or
// empty name counts as smart card or third party.
TEST(KeyProviderInfo, NamesAndTheSmartCardTest) {
    KeyProviderInfo info;
    ASSERT_TRUE(info.containerName.append("le-1234"));
    ASSERT_TRUE(info.providerName.append("Microsoft Base Smart Card Crypto Provider"));
    SafeBagAttributes attrs;
    _svLogger log;
    info.copyNamesTo(attrs, log);
    EXPECT_STREQ(attrs.friendlyName().getString(), "le-1234");
    EXPECT_STREQ(attrs.cspName().getString(), "Microsoft Base Smart Card Crypto Provider");
    struct Case {
        const char *provider;
        bool smartCardOrThirdParty;
    } cases[] = {
        {"Microsoft Enhanced Cryptographic Provider v1.0", false},
        {"Microsoft Software Key Storage Provider", false},
        {"Microsoft Base Smart Card Crypto Provider", true},
        {"Microsoft Smart Card Key Storage Provider", true},
        {"microsoft enhanced cryptographic provider v1.0", true}, // case-sensitive
        {"Bit4id Key Storage Provider", true},
        {"", true},
    };
    for (const Case &c : cases) {
        // append adds to what is there, so the name of the row before has to go first.
        info.providerName.clear();
        ASSERT_TRUE(info.providerName.append(c.provider));
        EXPECT_EQ(info.isSmartCardOrThirdPartyCsp(), c.smartCardOrThirdParty) << c.provider;
    }
}

// Runs each operation against a provider that records its calls, and compares the flags of the
// acquisitions. Whether the operation succeeds is not looked at.
TEST_F(KeyProv, AcquisitionFlagsByOperationWithAndWithoutCng) {
    constexpr uint32_t S = platform::CRYPT_ACQUIRE_SILENT_FLAG, ALLOW = platform::CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                       PREFER = platform::CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG,
                       ONLY = platform::CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG;
    // Gives back an operation with preferCng fixed. It is captured by value because the inner
    // lambda outlives this call.
    const auto acquire = [](bool preferCng) {
        return [preferCng](MsCertificate &m, LogBase &l) {
            platform::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h;
            int32_t spec;
            bool silentErr;
            (void)m.acquirePrivateKey(preferCng, h, spec, silentErr, l);
        };
    };
    const auto cngAcquire = [](MsCertificate &m, LogBase &l) {
        int32_t spec;
        (void)m.msCngAcquireCertPrivateKey(spec, l);
    };
    // flags has one entry per expected acquisition. An empty list means that the function is not
    // called at all, while {0} means one call without flags. Without CNG the preference for it
    // drops out: acquire(true) then passes only the silent flag.
    struct Case {
        const char *what;
        bool cng;
        std::function<void(MsCertificate &, LogBase &)> op;
        std::vector<uint32_t> flags;
    } cases[] = {
        {"acquirePrivateKey, CNG preferred", true, acquire(true), {PREFER | S}},
        {"acquirePrivateKey, CNG allowed", true, acquire(false), {ALLOW | S}},
        {"acquirePrivateKey without CNG", false, acquire(true), {S}},
        {"msHasPrivateKey, silent",
         true,
         [](MsCertificate &m, LogBase &l) { (void)m.msHasPrivateKey(true, l); },
         {PREFER | S}},
        {"msHasPrivateKey, not silent, no CNG",
         false,
         [](MsCertificate &m, LogBase &l) { (void)m.msHasPrivateKey(false, l); },
         {0}},
        {"msCngAcquireCertPrivateKey", true, cngAcquire, {ONLY}},
        {"msCngAcquireCertPrivateKey without CNG", false, cngAcquire, {}},
        {"msCapiAcquireCertPrivateKey",
         true,
         [](MsCertificate &m, LogBase &l) {
             int32_t spec;
             (void)m.msCapiAcquireCertPrivateKey(spec, l);
         },
         {0}},
    };
    for (const Case &c : cases) {
        // The set names the libraries that can be loaded. Leaving out ncrypt.dll is what makes CNG
        // unavailable.
        SoftProvider soft(c.cng ? std::set<std::string>{"crypt32.dll", "advapi32.dll", "ncrypt.dll"}
                                : std::set<std::string>{"crypt32.dll", "advapi32.dll"});
        MsCertificate *ms = open(soft, capiKey());
        ASSERT_NE(ms, nullptr);
        _svLogger log;
        c.op(*ms, log);
        std::vector<uint32_t> flags;
        // Taken in call order and in full, so an unwanted second attempt fails the comparison as
        // well.
        for (const auto &call : soft.calls())
            if (call.function == "CryptAcquireCertificatePrivateKey") flags.push_back(call.flags);
        EXPECT_EQ(flags, c.flags) << c.what;
        // Deleting the object releases the handles it holds, so the count of open handles is read
        // only afterwards.
        delete ms;
        EXPECT_EQ(soft.openHandles(), 0) << c.what;
    }
}

// Not every acquisition error means that there is no key. A silent-context error says that the
// provider would have to show a window, so a key is taken to be there. A missing key property
// earns a second try, and a public key mismatch is a plain no.
TEST_F(KeyProv, HasPrivateKeyBranchesOnTheProvidersError) {
    constexpr uint32_t ALLOW = platform::CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG;
    // The failures are used up one per call, and calls after them succeed. With
    // {CRYPT_E_NO_KEY_PROPERTY} the first call fails and the second gets the key, hence true with
    // 2 calls. In the next row the retry fails too, and its code 0x80090016 is logged.
    struct Case {
        std::vector<uint32_t> failures;
        bool result;
        int calls;
        const char *line; // null: none expected
    } cases[] = {
        {{platform::CRYPT_E_NO_KEY_PROPERTY}, true, 2, nullptr},
        {{platform::CRYPT_E_NO_KEY_PROPERTY, platform::NTE_BAD_KEYSET}, false, 2, "0x80090016"},
        {{platform::NTE_SILENT_CONTEXT}, true, 1, nullptr},
        {{platform::NTE_BAD_PROV_TYPE}, true, 1, "0x80090014"}, // the record is read
        {{platform::NTE_BAD_PUBLIC_KEY},
         false,
         1,
         "The public key in the certificate does not match the public key returned by the cryptographic service "
         "provider (CSP)."},
        {{platform::NTE_NO_KEY}, false, 1, nullptr},
        {{}, true, 1, nullptr},
    };
    for (const Case &c : cases) {
        SoftProvider soft;
        MsCertificate *ms = open(soft, capiKey());
        ASSERT_NE(ms, nullptr);
        soft.failNext("CryptAcquireCertificatePrivateKey", c.failures);
        _svLogger log;
        EXPECT_EQ(ms->msHasPrivateKey(true, log), c.result) << logText(log);
        EXPECT_EQ(soft.count("CryptAcquireCertificatePrivateKey"), c.calls);
        // Two calls mean a retry, and the retry must allow CNG keys.
        if (c.calls == 2) {
            EXPECT_EQ(soft.calls().back().flags & ALLOW, ALLOW);
        }
        if (c.line) {
            EXPECT_TRUE(has(logText(log), c.line)) << logText(log);
        }
        // A held handle answers without asking again.
        const int before = soft.count("CryptAcquireCertificatePrivateKey");
        // True does not always come with a handle, as after the silent-context error, so the check
        // applies only where one is held.
        if (ms->holdsKeyHandle()) {
            EXPECT_TRUE(ms->msHasPrivateKey(true, log));
            EXPECT_EQ(soft.count("CryptAcquireCertificatePrivateKey"), before);
        }
        delete ms;
        EXPECT_EQ(soft.openHandles(), 0);
    }
}

// The export is compared with the PKCS#8 file openssl made of the same key, which checks the
// decryption of the provider's blob and the encoding of the result in one go.
TEST_F(KeyProv, ACngExportOpensToTheKeyOpensslShowsAndIsKept) {
    SoftProvider soft;
    MsCertificate *ms = open(soft, cngKey());
    ASSERT_NE(ms, nullptr);
    DataBuffer der;
    // Starts as the opposite of what is expected, so the check below shows that the call wrote it.
    bool notExportable = true;
    _svLogger log;
    ASSERT_TRUE(ms->msCertGetPrivateKeyAsDER(der, false, notExportable, log)) << logText(log);
    EXPECT_FALSE(notExportable);
    EXPECT_EQ(vec(der), bytesOfFile(m_dir + "/signer.p8"));
    // The buffer must be marked secure because it holds a private key in the clear.
    EXPECT_TRUE(der.isSecure());
    // The fixed export password of old is not used, and every export draws its own.
    std::vector<std::string> passwords;
    for (const auto &c : soft.calls())
        if (c.function == "NCryptExportKey") passwords.push_back(c.text);
    ASSERT_EQ(passwords.size(), 2u); // size, then the blob
    // The blob is fetched with the size learnt from the first call, so both calls must describe
    // the same export, password included.
    EXPECT_EQ(passwords[0], passwords[1]);
    EXPECT_NE(passwords[0], "Q4tWnb7ke3R");
    // The password must not show up in the log.
    EXPECT_FALSE(has(logText(log), passwords[0]));

    // Later calls are answered from memory, byte for byte.
    const size_t callsBefore = soft.calls().size();
    DataBuffer again;
    EXPECT_TRUE(ms->msCertGetPrivateKeyAsDER(again, false, notExportable, log));
    EXPECT_EQ(vec(again), vec(der));
    // No provider call of any kind was added, not merely no export.
    EXPECT_EQ(soft.calls().size(), callsBefore);
    EXPECT_TRUE(ms->msHasPrivateKey(true, log));
    delete ms;
    EXPECT_EQ(soft.openHandles(), 0);

    // A new object has no stored answer, so it has to export for itself even though provider and
    // certificate are the same.
    MsCertificate *second = open(soft, cngKey());
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->msCertGetPrivateKeyAsDER(der, false, notExportable, log));
    EXPECT_NE(soft.calls().back().text, passwords[0]);
    delete second;
}

// A certificate made from a store context copies the key-provider record into its bag attributes,
// and takes a stock software provider's key into memory unless asked not to export; a smart-card
// provider's key stays on the card.
TEST_F(KeyProv, ACertificateFromAContextTakesAnExportableSoftwareKey) {
    // In the table noExport is the caller's wish and keyInMemory the expected outcome. The
    // smart-card row allows the export and still expects no key.
    struct Case {
        const char *what;
        SoftKey key;
        bool noExport;
        bool keyInMemory;
    } cases[] = {
        {"CNG software provider", cngKey(), false, true},
        {"CNG software provider, no export", cngKey(), true, false},
        {"CryptoAPI software provider", capiKey(), false, true},
        {"smart-card provider",
         KeyProviderTest::capiKey("Microsoft Base Smart Card Crypto Provider", 1, platform::AT_KEYEXCHANGE), false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a provider of its own, so the export counts below cover this case alone.
        SoftProvider &soft = freshProvider();
        _svLogger log;
        // The object from open() is handed on and not deleted here; the certificate itself is
        // released through its reference count.
        Certificate *cert = createFromMsCert(open(soft, c.key), c.noExport, log);
        ASSERT_NE(cert, nullptr) << logText(log);
        EXPECT_STREQ(cert->bagAttributes().cspName().getString(), c.key.provider.c_str());
        EXPECT_STREQ(cert->bagAttributes().friendlyName().getString(), c.key.container.c_str());
        EXPECT_EQ(cert->privateKey().isPrivateKey(), c.keyInMemory) << logText(log);
        // Where no key is expected in memory, no export may even be asked for. Exporting the key
        // and dropping it afterwards would fail here.
        EXPECT_EQ(soft.count("NCryptExportKey") + soft.count("CryptExportKey") > 0, c.keyInMemory);
        cert->decRefCount();
    }
}

// Keys of CryptoAPI providers come out as bare PKCS#1, unlike the PKCS#8 of the CNG route, so the
// two tests compare with different files.
TEST_F(KeyProv, ACapiExportGivesOpensslsPkcs1) {
    SoftProvider soft;
    MsCertificate *ms = open(soft, capiKey());
    ASSERT_NE(ms, nullptr);
    DataBuffer der;
    bool notExportable = true;
    _svLogger log;
    ASSERT_TRUE(ms->msCertGetPrivateKeyAsDER(der, false, notExportable, log)) << logText(log);
    EXPECT_EQ(vec(der), bytesOfFile(m_dir + "/signer.pkcs1"));
    EXPECT_EQ(soft.count("CryptGetUserKey"), 1);
    // The user key handle is separate from the provider handle and has to be destroyed by itself,
    // once for the one time it was obtained.
    EXPECT_EQ(soft.count("CryptDestroyKey"), 1);
    delete ms;
    EXPECT_EQ(soft.openHandles(), 0);
}

// A refusal is a lasting property of the key, so the object remembers it and spares the provider a
// second question.
TEST_F(KeyProv, ARefusedExportIsAskedForOnlyOnce) {
    // The policy matters to CNG rows and capiExportable to the CryptoAPI row; the other column is
    // filler. In the archiving rows the policy does allow an export, but only one, so it is
    // refused here as well.
    struct Case {
        const char *what;
        bool cng;
        uint32_t policy;
        bool capiExportable;
        const char *line;
    } cases[] = {
        {"CNG, not exportable", true, 0, true, "This private key is non-exportable."},
        {"CNG, export once for archiving", true,
         platform::NCRYPT_ALLOW_EXPORT_FLAG | platform::NCRYPT_ALLOW_ARCHIVING_FLAG, true,
         "This private key may only be exported once for archive purposes."},
        {"CNG, plaintext archiving", true,
         platform::NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG | platform::NCRYPT_ALLOW_PLAINTEXT_ARCHIVING_FLAG, true,
         "This private key may only be exported once for archive purposes."},
        {"CryptoAPI, not marked exportable", false, 0, false, "it was not marked as exportable."},
    };
    for (const Case &c : cases) {
        SoftProvider soft;
        SoftKey key = c.cng ? cngKey() : capiKey();
        key.exportPolicy = c.policy;
        key.capiExportable = c.capiExportable;
        MsCertificate *ms = open(soft, key);
        ASSERT_NE(ms, nullptr);
        DataBuffer der;
        // Starts false and is set back to false before the second call, so that both calls are
        // shown to report the refusal.
        bool notExportable = false;
        _svLogger log;
        EXPECT_FALSE(ms->msCertGetPrivateKeyAsDER(der, false, notExportable, log)) << c.what;
        EXPECT_TRUE(notExportable) << c.what;
        EXPECT_TRUE(has(logText(log), c.line)) << c.what << "\n" << logText(log);
        EXPECT_EQ(soft.count("NCryptExportKey"), 0) << c.what; // the one archiving export is not spent
        const size_t callsBefore = soft.calls().size();
        notExportable = false;
        EXPECT_FALSE(ms->msCertGetPrivateKeyAsDER(der, false, notExportable, log));
        EXPECT_TRUE(notExportable);
        EXPECT_EQ(soft.calls().size(), callsBefore) << c.what;
        delete ms;
        EXPECT_EQ(soft.openHandles(), 0) << c.what;
    }
}

// Makes one provider function fail at a time and checks three things: whether an export still
// results, whether the key is reported as not exportable, and whether the outcome is remembered.
// Failures to acquire the key or the CryptoAPI user key are asked again, while the outcomes of the
// CNG export route are kept.
TEST_F(KeyProv, ExportErrorBranches) {
    // The codes are handed out one per call of failFn, and 0 lets that call pass. So {0,
    // NTE_BAD_KEY_STATE} for NCryptExportKey lets the size query through and fails the fetch of
    // the blob. For NCryptGetProperty the name of the property is part of failFn, so the other
    // properties still answer.
    struct Case {
        const char *what;
        bool cng;
        std::string failFn;
        std::vector<uint32_t> codes;
        bool ok;
        bool notExportable;
        bool remembered; // a second call asks the provider nothing
        std::vector<const char *> lines;
    } cases[] = {
        {"silent context at acquisition",
         true,
         "CryptAcquireCertificatePrivateKey",
         {platform::NTE_SILENT_CONTEXT},
         false,
         true,
         false,
         {}},
        {"no key at acquisition",
         true,
         "CryptAcquireCertificatePrivateKey",
         {platform::NTE_NO_KEY},
         false,
         false,
         false,
         {}},
        {"provider refuses to open",
         true,
         "NCryptOpenStorageProvider",
         {platform::NTE_BAD_PROV_TYPE},
         false,
         true,
         true,
         {"NCryptOpenStorageProvider failed.", "(warning) Cannot export private key to PKCS8 via CNG."}},
        {"key missing: retried at lower priority",
         true,
         "NCryptOpenKey",
         {platform::NTE_BAD_KEYSET},
         true,
         false,
         true,
         {"Retrying with CNG at lower priority...", "Acquired another CNG provider/key..."}},
        {"key missing twice",
         true,
         "NCryptOpenKey",
         {platform::NTE_NO_KEY, platform::NTE_NO_KEY},
         false,
         true,
         true,
         {"Retrying with CNG at lower priority...", "Failed again..", "(warning) Cannot export private key to PKCS8"}},
        {"other key error: no retry",
         true,
         "NCryptOpenKey",
         {platform::NTE_BAD_KEY},
         false,
         true,
         true,
         {"NCryptOpenKey failed."}},
        {"export size",
         true,
         "NCryptExportKey",
         {platform::NTE_BAD_KEY_STATE},
         false,
         true,
         true,
         {"NCryptExportKey failed.", "failPoint"}},
        {"export",
         true,
         "NCryptExportKey",
         {0, platform::NTE_BAD_KEY_STATE},
         false,
         true,
         true,
         {"NCryptExportKey failed."}},
        {"policy unreadable: taken as exportable",
         true,
         "NCryptGetProperty Export Policy",
         {platform::NTE_BAD_TYPE},
         true,
         false,
         true,
         {"Unable to get key export policy, assuming exportable."}},
        {"group unreadable: taken as RSA",
         true,
         "NCryptGetProperty Algorithm Group",
         {platform::NTE_BAD_TYPE},
         true,
         false,
         true,
         {"Unable to get key algorithm group, assuming RSA."}},
        {"CryptoAPI user key missing", false, "CryptGetUserKey", {platform::NTE_NO_KEY}, false, false, false, {}},
    };
    for (const Case &c : cases) {
        SoftProvider soft;
        MsCertificate *ms = open(soft, c.cng ? cngKey() : capiKey());
        ASSERT_NE(ms, nullptr);
        soft.failNext(c.failFn, c.codes);
        DataBuffer der;
        bool notExportable = false;
        _svLogger log;
        EXPECT_EQ(ms->msCertGetPrivateKeyAsDER(der, false, notExportable, log), c.ok) << c.what << "\n" << logText(log);
        EXPECT_EQ(notExportable, c.notExportable) << c.what;
        // The rows expected to succeed are all CNG keys, hence the PKCS#8 file. They show that a
        // retry or an assumed default still gives the very same key.
        if (c.ok) {
            EXPECT_EQ(vec(der), bytesOfFile(m_dir + "/signer.p8")) << c.what;
        }
        for (const char *line : c.lines)
            EXPECT_TRUE(has(logText(log), line)) << c.what << ": " << line;
        const size_t callsBefore = soft.calls().size();
        (void)ms->msCertGetPrivateKeyAsDER(der, false, notExportable, log);
        // The second call runs after the queued failures are used up. A remembered outcome adds no
        // call, and any other must add at least one.
        EXPECT_EQ(soft.calls().size() == callsBefore, c.remembered) << c.what;
        delete ms;
        EXPECT_EQ(soft.openHandles(), 0) << c.what;
    }
}

// Two reasons to stop early. In the first call the second argument is true and the export is not
// attempted; in the second half the certificate has no provider record to start from.
TEST_F(KeyProv, NoUiAndMissingRecordStopBeforeTheExport) {
    SoftProvider soft;
    MsCertificate *ms = open(soft, cngKey());
    ASSERT_NE(ms, nullptr);
    DataBuffer der;
    bool notExportable = true;
    _svLogger log;
    EXPECT_FALSE(ms->msCertGetPrivateKeyAsDER(der, true, notExportable, log));
    // Stopping early says nothing about the key, so it must not be reported as not exportable.
    EXPECT_FALSE(notExportable);
    EXPECT_EQ(soft.count("NCryptExportKey"), 0);
    // Nothing was decided: the export is still tried later.
    EXPECT_TRUE(ms->msCertGetPrivateKeyAsDER(der, false, notExportable, log));
    delete ms;

    // Made with withKey false, so the context has no key-provider record.
    MsCertificate *bare = open(soft, cngKey(), false);
    ASSERT_NE(bare, nullptr);
    _svLogger noRecord;
    EXPECT_FALSE(bare->msCertGetPrivateKeyAsDER(der, false, notExportable, noRecord));
    EXPECT_TRUE(has(logText(noRecord), "There is no key provider info"));
    delete bare;
    EXPECT_EQ(soft.openHandles(), 0);
}

// A handle acquired silently will not do for msCngAcquireCertPrivateKey, which acquires without
// the silent flag. It is replaced once, and the new handle then serves later calls.
TEST_F(KeyProv, HandlesAreReusedOrReplacedByHowTheyWereAcquired) {
    SoftProvider soft;
    MsCertificate *ms = open(soft, cngKey());
    ASSERT_NE(ms, nullptr);
    _svLogger log;
    ASSERT_TRUE(ms->msHasPrivateKey(true, log)); // held, acquired silently
    int32_t spec = 0;
    const platform::NCRYPT_KEY_HANDLE h = ms->msCngAcquireCertPrivateKey(spec, log);
    EXPECT_NE(h, 0u);
    // Windows gives -1 as the key specification of a CNG key, where CryptoAPI keys have a positive
    // one.
    EXPECT_EQ(spec, -1);
    EXPECT_EQ(soft.count("CryptAcquireCertificatePrivateKey"), 2); // the silent one was replaced
    EXPECT_EQ(ms->msCngAcquireCertPrivateKey(spec, log), h);       // this one is kept
    EXPECT_EQ(soft.count("CryptAcquireCertificatePrivateKey"), 2);
    // After the release the next request has to go to the provider again, which the queued failure
    // below relies on.
    ms->msCngReleasePrivateKeyContext(log);
    EXPECT_FALSE(ms->holdsKeyHandle());
    // A silent context error on the first try gets one more.
    soft.failNext("CryptAcquireCertificatePrivateKey", {platform::NTE_SILENT_CONTEXT});
    EXPECT_NE(ms->msCngAcquireCertPrivateKey(spec, log), 0u);
    // Two acquisitions from before, the one that failed and its retry make 4.
    EXPECT_EQ(soft.count("CryptAcquireCertificatePrivateKey"), 4);
    delete ms;
    EXPECT_EQ(soft.openHandles(), 0);
}

// Only success is kept: the first failure is not remembered, so the same call can succeed when
// made again.
TEST_F(KeyProv, TheProviderContextIsKeptOnceAcquired) {
    SoftProvider soft;
    MsCertificate *ms = open(soft, capiKey());
    ASSERT_NE(ms, nullptr);
    _svLogger log;
    soft.failNext("CryptAcquireContextA", {platform::NTE_BAD_PROV_TYPE});
    EXPECT_EQ(ms->getCryptoSP(false, log), nullptr);
    EXPECT_TRUE(has(logText(log), "Failed to acquire legacy CSP."));
    CryptoSP *sp = ms->getCryptoSP(false, log);
    ASSERT_NE(sp, nullptr);
    // The other value of the flag still gives the context already held, with no new acquisition.
    EXPECT_EQ(ms->getCryptoSP(true, log), sp);
    // One failed and one successful attempt.
    EXPECT_EQ(soft.count("CryptAcquireContextA"), 2);
    // The provider records the names as provider|container, so this shows that both came from the
    // key-provider record.
    EXPECT_EQ(soft.calls().back().text, std::string(kCapiProvider) + "|capi-box");
    // The context belongs to the object and goes with it; sp must not be used after this.
    delete ms;
    EXPECT_EQ(soft.openHandles(), 0);
}

// Three certificates keep two answers apart: having no extended key usage at all, and having one
// that does not list e-mail protection.
TEST(MsCertEku, EmailProtectionAndItsAbsence) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    pkitest::OpenSslPki pki;
    pki.makeCert("mail", "/CN=mail", "", "extendedKeyUsage=clientAuth,emailProtection");
    pki.makeCert("tls", "/CN=tls", "", "extendedKeyUsage=serverAuth");
    pki.makeCert("none", "/CN=none", "", "basicConstraints=CA:FALSE");
    struct Case {
        const char *name;
        bool hasEku, email;
    } cases[] = {{"mail", true, true}, {"tls", true, false}, {"none", false, false}};
    for (const Case &c : cases) {
        const std::vector<uint8_t> der = pki.der(c.name);
        _svLogger log;
        MsCertificate *ms = MsCertificate::msCert_createFromDer(der.data(), static_cast<uint32_t>(der.size()), log);
        ASSERT_NE(ms, nullptr);
        // Both start as the opposite of the expected value, so an output that is left unwritten
        // fails the row.
        bool hasEku = !c.hasEku, email = !c.email;
        msCertEkuInfo(ms->context(), hasEku, email);
        EXPECT_EQ(hasEku, c.hasEku) << c.name;
        EXPECT_EQ(email, c.email) << c.name;
        delete ms;
    }
    bool hasEku = true, email = true;
    // A null context is accepted and sets both outputs to false.
    msCertEkuInfo(nullptr, hasEku, email);
    EXPECT_FALSE(hasEku || email);
}

// No soft provider is installed here, so the calls go to the system's own loader. On a system
// without the Windows libraries each route has to fail with its message and must not crash.
TEST(MsCertKey, WithTheSystemLoaderEveryRouteSaysItIsNotAvailable) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    pkitest::OpenSslPki pki;
    pki.makeCert("c", "/CN=c", "", "basicConstraints=CA:FALSE");
    const std::vector<uint8_t> der = pki.der("c");
    _svLogger log;
    MsCertificate *ms = MsCertificate::msCert_createFromDer(der.data(), static_cast<uint32_t>(der.size()), log);
    ASSERT_NE(ms, nullptr);
    _svLogger has1, export1, csp, cng;
    EXPECT_FALSE(ms->msHasPrivateKey(true, has1));
    EXPECT_TRUE(has(logText(has1), "Unable to acquire private key function."));
    DataBuffer out;
    bool notExportable = true;
    EXPECT_FALSE(ms->msCertGetPrivateKeyAsDER(out, false, notExportable, export1));
    // Failing to reach the key is not the same as a key that may not be exported.
    EXPECT_FALSE(notExportable);
    EXPECT_TRUE(has(logText(export1), "There is no key provider info"));
    EXPECT_EQ(ms->getCryptoSP(false, csp), nullptr);
    EXPECT_TRUE(has(logText(csp), "Unable to get the key provider info."));
    int32_t spec = 0;
    cng.setVerbose(true);
    EXPECT_EQ(ms->msCngAcquireCertPrivateKey(spec, cng), 0u);
    EXPECT_TRUE(has(logText(cng), "no ncrypt.dll"));
    delete ms;
}

// Two threads, each with its own certificate object over one provider, export at once.
TEST_F(KeyProv, ThreadsExportTheirOwnCertificatesAtOnce) {
    // Registered once, before the threads start; they only make objects from the same DER and do
    // not change the registration.
    SoftProvider soft;
    soft.addCertificate(m_der, cngKey());
    const std::vector<uint8_t> want = bytesOfFile(m_dir + "/signer.p8");
    std::vector<uint8_t> got[2];
    std::thread threads[2];
    // t is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes only its own element of got, so no lock is needed.
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            _svLogger log;
            // A new object per round has nothing in memory, so the second round goes through the
            // whole export again.
            for (int round = 0; round < 2; ++round) {
                MsCertificate *ms =
                    MsCertificate::msCert_createFromDer(m_der.data(), static_cast<uint32_t>(m_der.size()), log);
                // Leaves got[t] as it was. If that is still empty, the comparison after the join
                // reports it.
                if (!ms) return;
                DataBuffer der;
                bool notExportable = false;
                if (ms->msCertGetPrivateKeyAsDER(der, false, notExportable, log)) got[t] = vec(der);
                delete ms;
            }
        });
    // got may be read only after both threads have ended.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(got[1], want);
    // Checked once for both threads: the handles of four objects must be back.
    EXPECT_EQ(soft.openHandles(), 0);
}
