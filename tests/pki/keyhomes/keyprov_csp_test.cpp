// Provider contexts, algorithm choice and the PRIVATEKEYBLOB export, over the soft provider; the
// blobs and the DER they must give come from the openssl tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "pki/keyhomes/softprovider.h"
#include "platform/os/errortext.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pki/keyhomes/mscsp.h"

using namespace sarvik;
using codectest::logText;
using keyprov::alg;
using keyprov::bytesOfFile;
using keyprov::has;
using keyprov::SoftProvider;
using platform::PROV_ENUMALGS;

namespace {

// Runs the CryptoAPI key code over a soft provider and checks blob conversion, cipher choice, OID
// lookup, context acquisition and key export. A test installs a SoftProvider, scripts its
// algorithm list or its next failures, makes the call, and then compares the result, the log text
// and the recorded calls. The expected DER is read from the key cache directory, so the tests that
// use it cannot run without one. The last test creates no SoftProvider, which leaves the system
// loader to look the functions up.
std::vector<uint8_t> blobToDer(const std::vector<uint8_t> &blob, std::string *log = nullptr) {
    DataBuffer der;
    _svLogger lg;
    const bool ok = privateKeyBlobToDer(blob.data(), static_cast<uint32_t>(blob.size()), der, lg);
    // The log is copied out before the result is looked at, so a refused blob returns an empty
    // vector and still hands its reason to the caller.
    if (log) *log = logText(lg);
    if (!ok) return {};
    return std::vector<uint8_t>(der.getData(), der.getData() + der.getSize());
}

} // namespace

// Blob fields are little-endian and of fixed width, while DER integers are big-endian, signed and
// as short as possible. A field with its top bit set therefore gains a zero byte and one with
// leading zeros loses them. Comparing the whole DER shows a slip in either.
TEST(PrivateKeyBlob, OpensslBlobsGiveOpensslsPkcs1Der) {
    std::string why;
    const std::string dir = keyprov::keyCache(&why);
    if (dir.empty()) SKIP_OR_FAIL() << why;
    for (int i = 1; i <= 16; ++i) {
        const std::string k = dir + "/k" + std::to_string(i);
        EXPECT_EQ(blobToDer(bytesOfFile(k + ".blob")), bytesOfFile(k + ".der")) << k;
    }
    // A length that is no multiple of 16: fields of 65 and 33 bytes.
    EXPECT_EQ(blobToDer(bytesOfFile(dir + "/k520.blob")), bytesOfFile(dir + "/k520.der"));
    // A 2048-bit key: 256-byte modulus field, five 128-byte fields.
    EXPECT_EQ(blobToDer(bytesOfFile(dir + "/signer.blob")), bytesOfFile(dir + "/signer.pkcs1"));
}

// Each bad blob is a single change away from k1, which converts, so the refusal can be put down to
// that change alone.
TEST(PrivateKeyBlob, RefusesOtherMagicsBadSizesAndShortBlobs) {
    std::string why;
    const std::string dir = keyprov::keyCache(&why);
    if (dir.empty()) SKIP_OR_FAIL() << why;
    const std::vector<uint8_t> good = bytesOfFile(dir + "/k1.blob");
    // The header takes 8 + 12 bytes. Modulus and private exponent take bits/8 each and the five
    // CRT fields bits/16 each, which is nine sixteenths of the bit length: 64 + 5 * 32 + 64 = 288,
    // so 308 bytes in all.
    ASSERT_EQ(good.size(), 20u + 9 * 512 / 16);
    const auto withBits = [&](uint32_t bits) {
        std::vector<uint8_t> b = good;
        // The bit length sits at offset 12, right after the magic. The number is copied in host
        // byte order, which is the blob's own order on a little-endian machine.
        std::memcpy(b.data() + 12, &bits, 4);
        return b;
    };
    const auto withMagic = [&](const char *magic) {
        std::vector<uint8_t> b = good;
        // The magic is four characters at offset 8. Copying exactly 4 bytes leaves out the
        // string's terminator, which would spill into the bit length.
        std::memcpy(b.data() + 8, magic, 4);
        return b;
    };
    // The size rows sit on the edges: 16392 is 8 bits above the limit, while 16384 is accepted as
    // a size but needs 20 + 9216 bytes. For 520 bits the layout needs 20 + 2 * 65 + 5 * 33 = 315
    // bytes against the 308 held; rounding the widths down would let that blob through.
    struct Case {
        const char *what;
        std::vector<uint8_t> blob;
        const char *line;
    } cases[] = {
        {"public key magic", withMagic("RSA1"), "Not an RSA private key blob."},
        {"DSS magic", withMagic("DSS2"), "Not an RSA private key blob."},
        {"zero bits", withBits(0), "Invalid RSA key size"},
        {"above 16384 bits", withBits(16392), "Invalid RSA key size"},
        {"length far beyond the blob", withBits(16384), "too short"},
        {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), "too short"},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20), "too short"},
        {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 15), "too short"},
        {"empty", {}, "too short"},
        // 520 bits: fields of 65 and 33 bytes, so the blob that fits 512 is short.
        {"widths rounded up", withBits(520), "too short"},
    };
    for (const Case &c : cases) {
        std::string log;
        EXPECT_TRUE(blobToDer(c.blob, &log).empty()) << c.what;
        EXPECT_TRUE(has(log, c.line)) << c.what << "\n" << log;
    }
    // Bytes past the layout are not the key's: ignored.
    std::vector<uint8_t> longer = good;
    // The blob is now 309 bytes long, and the result must still be k1's DER to the byte.
    longer.push_back(0x55);
    EXPECT_EQ(blobToDer(longer), bytesOfFile(dir + "/k1.der"));
}

// The choice goes by rank and not by the provider's order, except among ciphers the ranking does
// not know, where the first one offered wins. Hashes are passed over: the top three bits of an id
// are its class, and 0x8004 >> 13 gives 4 (hash) where 0x660E >> 13 gives 3 (data encryption).
TEST(CryptoSP, ChoosesTheStrongestEncryptionAlgorithm) {
    SoftProvider soft;
    const PROV_ENUMALGS aes128 = alg(0x660E, 128, "AES 128"), aes256 = alg(0x6610, 256, "AES 256"),
                        rc2 = alg(0x6602, 128, "RC2"), rc4 = alg(0x6801, 128, "RC4"), sha1 = alg(0x8004, 160, "SHA-1"),
                        odd1 = alg(0x6620, 64, "CYLINK_MEK"), odd2 = alg(0x4C01, 40, "OTHER");
    // endError is what the provider reports after the last entry. Only ERROR_NO_MORE_ITEMS is a
    // regular end; with another error the list may be incomplete, so even an AES-256 already seen
    // is not returned.
    struct Case {
        const char *what;
        std::vector<PROV_ENUMALGS> algs;
        uint32_t endError;
        const char *chosen; // null: no result
    } cases[] = {
        {"AES-256 after AES-128", {sha1, aes128, aes256}, platform::ERROR_NO_MORE_ITEMS, "AES 256"},
        {"AES-256 before AES-128", {aes256, aes128}, platform::ERROR_NO_MORE_ITEMS, "AES 256"},
        {"RC4 over RC2", {rc2, rc4}, platform::ERROR_NO_MORE_ITEMS, "RC4"},
        {"the first unlisted cipher", {sha1, odd1, odd2}, platform::ERROR_NO_MORE_ITEMS, "CYLINK_MEK"},
        {"a listed cipher over an unlisted one", {odd1, rc2}, platform::ERROR_NO_MORE_ITEMS, "RC2"},
        {"the list breaks off", {aes256}, platform::NTE_BAD_KEY, nullptr},
        {"no cipher at all (DES is not offered)", {sha1}, platform::ERROR_NO_MORE_ITEMS, nullptr},
    };
    // One context serves all rows, so each call has to start the enumeration afresh and keep
    // nothing from the row before.
    CryptoSP csp(soft.newHandle({SoftProvider::Handle::kCapiProv, -1}));
    for (const Case &c : cases) {
        soft.setAlgorithms(c.algs, c.endError);
        // The provider's counter runs on across the rows, so only the difference belongs to this
        // call. For the first row that is 3 entries and the end, 4 calls.
        const int asked = soft.count("CryptGetProvParam");
        _svLogger log;
        CryptoAlg *a = csp.chooseEncryptionAlg(log);
        // EXPECT_STREQ takes two null pointers as equal and a null against a string as different,
        // so the rows without a result need no branch of their own.
        EXPECT_STREQ(a ? a->name().getString() : nullptr, c.chosen) << c.what;
        // One walk of the list: each entry, then its end.
        EXPECT_EQ(soft.count("CryptGetProvParam") - asked, static_cast<int>(c.algs.size()) + 1) << c.what;
        // The caller owns the returned algorithm; deleting null does nothing.
        delete a;
    }
}

// Names match in either case, and for plain AES the bit length picks the OID, with 0 taken as 256.
// The CYLINK_MEK row shows that a false return can still leave text behind: RC2's OID is written
// as a fallback, so callers must look at the return value and not at whether the string is empty.
TEST(CryptoAlg, OidByNameAndLength) {
    struct Case {
        uint32_t id, bits;
        const char *name;
        bool ok;
        const char *oid;
    } cases[] = {
        {0x6601, 56, "DES", true, "1.3.14.3.2.7"},
        {0x6603, 168, "3DES", true, "1.2.840.113549.3.7"},
        {0x6609, 112, "3DES TWO KEY", true, "1.2.840.113549.3.7"},
        {0x6602, 128, "rc2", true, "1.2.840.113549.3.2"},
        {0x6801, 128, "RC4", true, "1.2.840.113549.3.4"},
        {0x6801, 128, "ARC4", true, "1.2.840.113549.3.4"},
        {0x6801, 128, "arc4", true, "1.2.840.113549.3.4"},
        {0x661E, 256, "GOST 28147-89", true, "1.2.643.2.2.21"},
        {0x660E, 128, "AES 128", true, "2.16.840.1.101.3.4.1.2"},
        {0x660F, 192, "aes 192", true, "2.16.840.1.101.3.4.1.22"},
        {0x6611, 256, "AES", true, "2.16.840.1.101.3.4.1.42"},
        {0x6611, 0, "AES", true, "2.16.840.1.101.3.4.1.42"},
        {0x6620, 64, "CYLINK_MEK", false, "1.2.840.113549.3.2"},
        {0x8004, 160, "DES", false, ""}, // a hash class: nothing written
    };
    for (const Case &c : cases) {
        CryptoAlg a(c.id, c.bits);
        // The constructor takes only id and length, so the name has to be filled in before toOid
        // can match on it.
        ASSERT_TRUE(a.name().append(c.name));
        StringBuffer oid;
        EXPECT_EQ(a.toOid(oid), c.ok) << c.name;
        EXPECT_STREQ(oid.getString(), c.oid) << c.name;
    }
}

// The first half checks what reaches CryptAcquireContextA, the second when a failed call is tried
// again. The recorded text is the container and provider as passed, joined by a bar, with (null)
// for an absent one.
TEST(CryptoSP, AcquisitionFlagsNamesAndTheNewKeysetRetry) {
    SoftProvider soft;
    {
        _svLogger log;
        // The two booleans ask for the machine keyset and for a verify context, as the recorded
        // flags show below. Blanks, tabs and line ends around both names are trimmed before the
        // call.
        CryptoSP *sp = acquireCSP(" \tMy CSP\r\n", 1, " box ", true, false, log);
        ASSERT_NE(sp, nullptr);
        delete sp;
        // Verify contexts never pass a container; blank names are absent.
        sp = acquireCSP("My CSP", 24, "box", false, true, log);
        ASSERT_NE(sp, nullptr);
        delete sp;
        sp = acquireCSP("  ", 1, "", false, false, log);
        ASSERT_NE(sp, nullptr);
        delete sp;
    }
    // Deleting each CryptoSP records a release between the acquisitions, so the list is filtered
    // before it is indexed.
    std::vector<SoftProvider::Call> calls;
    for (const auto &c : soft.calls())
        if (c.function == "CryptAcquireContextA") calls.push_back(c);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].text, "My CSP|box");
    EXPECT_EQ(calls[0].flags, platform::CRYPT_MACHINE_KEYSET);
    EXPECT_EQ(calls[1].text, "My CSP|(null)");
    EXPECT_EQ(calls[1].flags, platform::CRYPT_VERIFYCONTEXT);
    EXPECT_EQ(calls[2].text, "(null)|(null)");
    // Deleting the object is what releases its context: three acquired, three released, none left
    // open.
    EXPECT_EQ(soft.count("CryptReleaseContext"), 3);
    EXPECT_EQ(soft.openHandles(), 0);

    // The failures are used up one per call, and later calls go through. The two keyset errors
    // mean the container is missing, which creating it can cure, so they earn one retry; a wrong
    // provider type does not. A second failure ends the matter.
    struct Case {
        std::vector<uint32_t> failures;
        bool ok;
        int attempts;
        bool retryLine;
    } cases[] = {
        {{platform::NTE_BAD_KEYSET}, true, 2, true},
        {{platform::NTE_KEYSET_NOT_DEF}, true, 2, true},
        {{platform::NTE_BAD_KEYSET, platform::NTE_BAD_KEYSET}, false, 2, true},
        {{platform::NTE_BAD_PROV_TYPE}, false, 1, false},
    };
    for (const Case &c : cases) {
        SoftProvider fresh;
        fresh.failNext("CryptAcquireContextA", c.failures);
        _svLogger log;
        CryptoSP *sp = acquireCSP("CSP", 1, "box", false, false, log);
        EXPECT_EQ(sp != nullptr, c.ok);
        delete sp;
        // The record is taken after the delete and holds the release as well. Entry 1 is still the
        // retry, since a failed first attempt opens nothing that could be released in between.
        const auto made = fresh.calls();
        EXPECT_EQ(fresh.count("CryptAcquireContextA"), c.attempts);
        if (c.attempts == 2) {
            // Neither the machine keyset nor a verify context was asked for, so the new-keyset
            // flag stands alone.
            EXPECT_EQ(made[1].flags, platform::CRYPT_NEWKEYSET);
        }
        EXPECT_EQ(has(logText(log), "Retry with new keyset..."), c.retryLine);
        if (!c.ok) {
            EXPECT_TRUE(has(logText(log), "Failed"));
        }
    }
}

// An export makes two calls, one for the size and one to fill the buffer. Failure of the first
// counts as the key's refusal and sets notExportable; failure of the second does not.
TEST(CryptoKeyExport, EachRefusalSaysWhyAndMarksTheKeyNotExportable) {
    std::string why;
    const std::string dir = keyprov::keyCache(&why);
    if (dir.empty()) SKIP_OR_FAIL() << why;
    struct Case {
        uint32_t error;
        std::vector<const char *> lines;
    } cases[] = {
        {platform::ERROR_INVALID_PARAMETER, {"(warning) Cannot export private key blob (10)"}},
        {platform::E_NOTIMPL, {"Unable access/export private key (on smart card?)"}},
        {platform::NTE_BAD_KEY, {"(warning) Cannot export private key blob (bad key error)"}},
        {platform::NTE_BAD_TYPE, {"it may be on a smart card or usb token."}},
        {platform::NTE_BAD_KEY_STATE,
         {"it was not marked as exportable.", "Re-install the certificate and private key from a PFX.",
          "Make sure to mark the key as exportable."}},
        {platform::NTE_NO_KEY, {"Failed to access private key blob (7)"}},
    };
    for (const Case &c : cases) {
        SoftProvider soft;
        soft.addCertificate({}, {dir + "/signer.key", "CSP", "box", 1, 0, platform::AT_KEYEXCHANGE});
        soft.failNext("CryptExportKey", {c.error});
        const platform::HCRYPTKEY key = soft.newHandle({SoftProvider::Handle::kCapiKey, 0});
        DataBuffer der;
        // Starts false, so a true afterwards was set by the call. The second export below then
        // begins with true and has to clear it.
        bool notExportable = false;
        _svLogger log;
        EXPECT_FALSE(cryptoKeyExport(key, der, notExportable, log));
        EXPECT_TRUE(notExportable) << std::hex << c.error;
        for (const char *line : c.lines)
            EXPECT_TRUE(has(logText(log), line)) << line;
        // Once the size is known, a failure to fill the buffer is no refusal.
        soft.failNext("CryptExportKey", {0, platform::NTE_BAD_KEY});
        // With a log of its own, the (8) looked for below can only come from the second export.
        // That number marks the fill step, where (7) marks the size step.
        _svLogger second;
        // The scripted 0 lets the size query pass and the bad key error meets the fill. The same
        // error on the size query gave the warning line above.
        EXPECT_FALSE(cryptoKeyExport(key, der, notExportable, second));
        EXPECT_FALSE(notExportable);
        EXPECT_TRUE(has(logText(second), "Failed to access private key blob (8)"));
    }
    SoftProvider soft;
    soft.addCertificate({}, {dir + "/signer.key", "CSP", "box", 1, 0, platform::AT_KEYEXCHANGE});
    DataBuffer der;
    // Starts true, so that success has to clear it.
    bool notExportable = true;
    _svLogger log;
    EXPECT_TRUE(cryptoKeyExport(soft.newHandle({SoftProvider::Handle::kCapiKey, 0}), der, notExportable, log));
    EXPECT_FALSE(notExportable);
    EXPECT_EQ(std::vector<uint8_t>(der.getData(), der.getData() + der.getSize()), bytesOfFile(dir + "/signer.pkcs1"));
    // A zero handle is turned away with its own message.
    EXPECT_FALSE(cryptoKeyExport(0, der, notExportable, log));
    EXPECT_TRUE(has(logText(log), "No key"));
}

TEST(CryptoSP, WithTheSystemLoaderEveryRouteSaysItIsNotAvailable) {
    _svLogger log;
    EXPECT_EQ(acquireCSP("Microsoft Enhanced Cryptographic Provider v1.0", 1, "box", false, false, log), nullptr);
    EXPECT_EQ(platform::getLastError(), 1u);
    EXPECT_TRUE(has(logText(log), "Failed"));
    DataBuffer der;
    bool notExportable = false;
    // The 5 stands for no real key. It is merely not zero, so the call gets past the handle check
    // and fails at the size step, hence the (7).
    EXPECT_FALSE(cryptoKeyExport(5, der, notExportable, log));
    EXPECT_TRUE(has(logText(log), "Failed to access private key blob (7)"));
}
