/*
 * Hashes, signs, decrypts and exports private keys through Windows CNG, whose functions are
 * reached through cryptLibs() once loadBcrypt or loadNcrypt has succeeded. Signing and decrypting
 * first ask the certificate object whether it has a key, which also settles whether that key
 * belongs to CNG, and then borrow a handle the certificate keeps. Export instead opens the
 * provider and key by name and frees both itself. Signing hands legacy keys to the older CryptoAPI
 * path and repeats itself after a card reset or without PSS. Hash algorithm handles are cached in
 * the log object, so calls with the same log share them.
 */
#include "sdk/pki/keyhomes/mscng.h"

#include <cstring>

#include "platform/os/errortext.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pki/keyhomes/mscapi.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

using namespace platform;

namespace {

// Frees the provider and key handles opened by one export, on every path.
struct CngExportHandles {
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    // The key is freed before the provider through which it was opened.
    ~CngExportHandles() {
        CryptLibraries &libs = cryptLibs();
        (void)libs.ncryptFreeObject(key);
        (void)libs.ncryptFreeObject(provider);
    }
};

void logSecStatus(const char *line, SECURITY_STATUS status, LogBase &log) {
    log.logError(line);
    log.logDataHex("secStatus", static_cast<uint32_t>(status));
}

// The PKCS#12 encryption CNG applies to the export: triple DES, 2048 iterations, a random salt.
struct CngExportParams {
    DataBuffer secret;
    // Laid out as CNG expects PKCS#12 parameters: four bytes of iteration count, four of salt
    // length, then the salt itself, 4 + 4 + 8 = 16 bytes.
    uint8_t algParam[16] = {};
    NCryptBuffer buffers[3] = {};
    // desc points at this object's own array, and build() points that array at secret and
    // algParam. A copy would still refer to the original, so the object must stay in place until
    // the last NCryptExportKey call has returned.
    NCryptBufferDesc desc = {0, 3, buffers};
    bool build(XString &password) {
        static const char kOid[] = "1.2.840.113549.1.12.1.3";
        secret.setSecure(true);
        if (!password.getUtf16LEDb(true, secret)) return false;
        const uint32_t iterations = 2048, saltLen = 8;
        // Copied in the machine's byte order, as the Windows structure has it: 2048 becomes 00 08
        // 00 00 on a little-endian processor.
        std::memcpy(algParam, &iterations, 4);
        std::memcpy(algParam + 4, &saltLen, 4);
        if (!genRandomBytes(8, algParam + 8)) return false;
        buffers[0] = {secret.getSize(), NCRYPTBUFFER_PKCS_SECRET, secret.getData()};
        // sizeof counts the closing zero too, so the length passed is 24 for a text of 23
        // characters.
        buffers[1] = {sizeof kOid, NCRYPTBUFFER_PKCS_ALG_OID, const_cast<char *>(kOid)};
        buffers[2] = {sizeof algParam, NCRYPTBUFFER_PKCS_ALG_PARAM, algParam};
        return true;
    }
};

// Steps 4 to 6 of the export: the policy must allow a repeatable export.
bool exportPolicyAllows(NCRYPT_KEY_HANDLE key, bool &notExportable, LogBase &log) {
    // The algorithm group is wanted for the log alone; failing to read it doesn't stop the export.
    StringBuffer group;
    if (!msCngGetKeyAlgorithmGroup(key, group, log)) {
        log.logInfo("Unable to get key algorithm group, assuming RSA.");
        group.clear();
        (void)group.append("RSA");
    }
    log.logDataSb("keyAlgorithmGroup", group);
    bool allowExport = false, allowPlain = false, allowArchiving = false, allowPlainArchiving = false;
    // An unreadable policy isn't taken as a refusal: the flags stay false, the archiving test
    // below passes, and the export call itself decides.
    if (msCngGetKeyExportPolicy(key, allowExport, allowPlain, allowArchiving, allowPlainArchiving, log)) {
        log.logDataBool("exportAllowed", allowExport);
        log.logDataBool("exportAllowedInPlainText", allowPlain);
        log.logDataBool("exportOnceAllowed", allowArchiving);
        log.logDataBool("exportOnceAllowedInPlainText", allowPlainArchiving);
        // Either permission is enough here, because the export that follows is encrypted.
        if (!allowExport && !allowPlain) {
            log.logError("This private key is non-exportable.");
            notExportable = true;
            return false;
        }
    } else {
        log.logInfo("Unable to get key export policy, assuming exportable.");
    }
    // A key marked for archiving is refused even if ordinary export is allowed as well, since an
    // export could use up its single permitted one. A policy of 5, export plus archiving, passes
    // the test above and stops here.
    if (allowArchiving || allowPlainArchiving) {
        log.logError("This private key may only be exported once for archive purposes.");
        notExportable = true;
        return false;
    }
    return true;
}

// The CNG name of a hash id.
const char16_t *cngHashName(int hashId) {
    // Ids that aren't listed fall through to SHA1, including 0 for no hash, so signInner tests for
    // 0 before it asks for a name.
    switch (hashId) {
    case kHashSha256:
        return u"SHA256";
    case kHashSha384:
        return u"SHA384";
    case kHashSha512:
        return u"SHA512";
    case kHashMd5:
        return u"MD5";
    case kHashMd2:
        return u"MD2";
    case kHashMd4:
        return u"MD4";
    default:
        return u"SHA1";
    }
}

// The log's slot for the hash; null for a hash CNG does not serve here.
void **cngSlot(int hashId, LogBase &log) {
    // The result points into the log object and is valid only as long as that object. MD5, MD2 and
    // MD4 have a name above for use in padding but no slot here, so they can't be hashed through
    // this code.
    _svCngHandles &h = log.cngHandles();
    switch (hashId) {
    case kHashSha1:
        return &h.sha1;
    case kHashSha256:
        return &h.sha256;
    case kHashSha384:
        return &h.sha384;
    case kHashSha512:
        return &h.sha512;
    default:
        return nullptr;
    }
}

// Gives the close function the plain signature that setCngProviderCloser takes.
void closeProvider(void *handle) {
    cryptLibs().bcryptCloseProvider(handle);
}

bool cngHash(int hashId, const uint8_t *const *data, const uint32_t *lengths, unsigned count, uint8_t *out,
             LogBase &log) {
    // Tested before anything is loaded, so an unsupported hash returns false without the error
    // that cngAlgorithmHandle would log.
    if (!cngSlot(hashId, log)) return false;
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadBcrypt(log)) return false;
    BCRYPT_ALG_HANDLE alg = cngAlgorithmHandle(hashId, log);
    if (!alg) return false;
    const BcryptFunctions &bc = libs.bcrypt();
    uint32_t objectLength = 0;
    ULONG got = 0;
    // BCrypt functions return an NTSTATUS, where negative values are failures. The NCrypt
    // functions further down report success as zero instead.
    if (bc.BCryptGetProperty(alg, u"ObjectLength", reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength, &got,
                             0) < 0) {
        log.logError("msCngHash.BCryptGetProperty failed.");
        return false;
    }
    DataBuffer object;
    // CNG works in memory supplied by the caller, and ObjectLength says how much. Above 1 MiB the
    // value is not believed and the call fails.
    if (objectLength > (1u << 20) || !object.ensureCapacity(uint64_t{objectLength} + 32)) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (bc.BCryptCreateHash(alg, &hash, object.getData(), objectLength, nullptr, 0, 0) < 0) {
        log.logError("msCngHash.BCryptCreateHash failed.");
        return false;
    }
    // The chunks are hashed in order as one message, so "ab" followed by "c" gives the digest of
    // "abc". A count of zero gives the digest of empty input.
    for (unsigned i = 0; i < count; ++i) {
        if (bc.BCryptHashData(hash, const_cast<PUCHAR>(data[i]), lengths[i], 0) < 0) {
            log.logError("msCngHash.BCryptHashData failed.");
            // From BCryptCreateHash on, each way out destroys the hash while the buffer it works
            // in still exists.
            bc.BCryptDestroyHash(hash);
            return false;
        }
    }
    // Writes the full digest of the chosen hash, so out must have room for hashAlgIdToLen(hashId)
    // bytes: 32 for SHA-256, 64 for SHA-512.
    if (bc.BCryptFinishHash(hash, out, static_cast<ULONG>(hashAlgIdToLen(hashId)), 0) < 0) {
        log.logError("msCngHash.BCryptFinishHash failed.");
        bc.BCryptDestroyHash(hash);
        return false;
    }
    bc.BCryptDestroyHash(hash);
    return true;
}

void logNtFail(SECURITY_STATUS st, LogBase &log) {
    // Adds a hint for a general failure code that says little by itself; any other status logs
    // nothing here.
    if (static_cast<DWORD>(st) == NTE_FAIL)
        log.logError("NTE_FAIL - If this is a smartcard, check to see if it is expired.");
}

void logKeySpecInfo(int32_t keySpec, LogBase &log) {
    StringBuffer line;
    const char *name = keySpecName(keySpec);
    if (name && line.append2("key is ", name)) log.logInfo(line.getString());
}

// One attempt of msCngSignWithCert.
bool signInner(MsCertSource &cert, bool isRsa, bool pss, int hashId, int keyBits, const uint8_t *hash, uint32_t hashLen,
               bool releaseFirst, DataBuffer &sig, bool &cardReset, LogBase &log) {
    LogContextExitor ctx(log, "msCngSignWithCert_inner");
    // Each attempt starts with an empty signature and a cleared cardReset, so nothing from the
    // previous attempt affects the decision to retry.
    sig.clear();
    cardReset = false;
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadNcrypt(log)) {
        log.logInfo("No ncrypt.dll found on this system.  Cannot use Microsoft CNG.  Must use older Crypto API...");
        // The legacy path takes over the whole job, and cardReset stays false, so its failure
        // doesn't lead to the card retry.
        return msPadAndSignHashV2(cert, hashId, hash, hashLen, sig, log);
    }
    MsCertificate *ms = cert.getMsCertificate(log);
    if (!ms) {
        log.logError("Failed to get MS Certificate.");
        return false;
    }
    logCertKeyNames(*ms, true, log);
    logHashAlg(hashId, log);
    if (log.isVerbose()) {
        log.logDataBool("isRsa", isRsa);
        log.logDataBool("pss", pss);
    }
    // Must come before isCngKey(), because acquiring the key is what determines whether it belongs
    // to CNG. The argument false allows a PIN dialog.
    if (!ms->msHasPrivateKey(false, log)) {
        log.logError("MS cert has no private key.");
        return false;
    }
    // The handle is dropped only after the key check, so the kind of key is already known, and
    // msCngAcquireCertPrivateKey below has to open a new one. That matters after a card reset,
    // when the old handle no longer works.
    if (releaseFirst) ms->msCngReleasePrivateKeyContext(log);
    // A key of a CSP is signed with the older API. Input without a hash id doesn't take this way
    // and goes on to the CNG call.
    if (!ms->isCngKey() && hashId != kHashNone) {
        LogContextExitor legacy(log, "legacyProvider");
        const StringBuffer &csp = ms->keyProviderInfo(log).providerName;
        // These three providers are turned away for SHA-2 before any signing is tried; with
        // another hash, or another provider name, the legacy path is used.
        if (isSha2(hashId) && (csp.equals("Microsoft Strong Cryptographic Provider") ||
                               csp.equals("Microsoft Enhanced Cryptographic Provider v1.0") ||
                               csp.equals("Microsoft Base Smart Card Crypto Provider"))) {
            log.logError("The Microsoft CSP does not support SHA256, SHA384, or SHA512.");
            log.logInfo("Re-install your certificate + private key such that the private key is exportable to allow "
                        "Sarvik to do the signing instead of being restricted by Microsoft's CSP.");
            return false;
        }
        return msPadAndSignHashV2(cert, hashId, hash, hashLen, sig, log);
    }
    int32_t keySpec = 0;
    // The handle belongs to the certificate object, so no path below frees it.
    const NCRYPT_KEY_HANDLE key = ms->msCngAcquireCertPrivateKey(keySpec, log);
    if (!key) return false;
    log.logInfo("Acquired CNG private key.");
    log.logDataHex("dwKeySpec", static_cast<uint32_t>(keySpec));
    logKeySpecInfo(keySpec, log);

    // Both padding records are built for every key, but only the one chosen below is passed on. A
    // hashId of 0 leaves the algorithm name null.
    BCRYPT_PSS_PADDING_INFO pssInfo = {hashId ? cngHashName(hashId) : nullptr,
                                       pss_max_salt_len(hashId, static_cast<uint32_t>(keyBits))};
    BCRYPT_PKCS1_PADDING_INFO pkcs1Info = {hashId ? cngHashName(hashId) : nullptr};
    // For a key that isn't RSA, such as an elliptic curve key, the padding stays null and the
    // flags zero.
    void *padding = nullptr;
    DWORD flags = 0;
    if (isRsa && pss) {
        log.logInfo("Using RSA PSS padding.");
        padding = &pssInfo;
        flags = BCRYPT_PAD_PSS;
    } else if (isRsa) {
        log.logInfo("Using RSA PCKS1 padding.");
        padding = &pkcs1Info;
        flags = BCRYPT_PAD_PKCS1;
    }
    const NcryptFunctions &nc = libs.ncrypt();
    DWORD size = 0;
    // With no output buffer, the call only reports the signature size, but it can already reach
    // the card and fail there.
    SECURITY_STATUS st = nc.NCryptSignHash(key, padding, const_cast<PBYTE>(hash), hashLen, nullptr, 0, &size, flags);
    if (st != 0) {
        // This status is taken as a sign that the card was reset; msCngSignWithCert then tries
        // again with a new handle.
        if (static_cast<DWORD>(st) == SCARD_E_UNEXPECTED) cardReset = true;
        log.logError("msCngSign.NCryptSignHash failed.");
        log.logError("Failed to get the signature size.");
        logNtFail(st, log);
        log.logDataHex("secStatus", static_cast<uint32_t>(st));
        return false;
    }
    // No signature is expected to exceed 64 KiB; the limit keeps a size reported by a provider
    // from driving the allocation.
    if (size > 0x10000 || !sig.ensureCapacity(uint64_t{size} + 32)) return false;
    DWORD got = 0;
    st = nc.NCryptSignHash(key, padding, const_cast<PBYTE>(hash), hashLen, sig.getData(), size, &got, flags);
    if (static_cast<DWORD>(st) == NTE_SILENT_CONTEXT) {
        log.logError("NTE_SILENT_CONTEXT - Provider could not perform the action since the context was acquired as "
                     "silent.");
        st = nc.NCryptSignHash(key, padding, const_cast<PBYTE>(hash), hashLen, sig.getData(), size, &got, flags);
    }
    if (static_cast<DWORD>(st) == SCARD_E_UNEXPECTED) cardReset = true;
    // The length written may be smaller than the size reported first, so the signature is cut to
    // got, and only after checking that it fits.
    if (st == 0 && got <= size) {
        sig.setSize(got);
        return true;
    }
    log.logError("msCngSign.NCryptSignHash failed..");
    log.logError("Failed to sign.");
    if (static_cast<DWORD>(st) == NTE_NOT_SUPPORTED)
        log.logError("NTE_NOT_SUPPORTED - The requested operation is not supported.");
    else
        logNtFail(st, log);
    log.logDataHex("secStatus", static_cast<uint32_t>(st));
    // Puts the installed providers into the log, which helps to tell a missing provider from a
    // failing one.
    logCngStorageProviders(log);
    return false;
}

} // namespace

bool msCngHashChunks(const uint8_t *const *data, const uint32_t *lengths, unsigned count, int hashId, uint8_t *out,
                     LogBase &log) {
    return out && cngHash(hashId, data, lengths, count, out, log);
}

bool msCngHashBuffer(int hashId, const uint8_t *data, uint32_t length, DataBuffer &out, LogBase &log) {
    const int len = hashAlgIdToLen(hashId);
    if (!cngSlot(hashId, log) || len <= 0) return false;
    // Large enough for each hash that has a slot, SHA-512 being the longest at 64 bytes. The slot
    // test above keeps other hashes from reaching this buffer.
    uint8_t digest[64];
    const uint8_t *p = data;
    if (!cngHash(hashId, &p, &length, 1, digest, log)) return false;
    // Appends to out and doesn't clear it, so the digest follows whatever the caller already put
    // there.
    return out.append(digest, static_cast<size_t>(len));
}

// Opens a provider on first use and afterwards returns the one kept in the log's slot. Callers
// must not close the handle, since the log still refers to it.
BCRYPT_ALG_HANDLE cngAlgorithmHandle(int hashId, LogBase &log) {
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadBcrypt(log)) return nullptr;
    void **slot = cngSlot(hashId, log);
    if (!slot) {
        log.logError("Unsupported hash algorithm in Sarvik/CNG");
        return nullptr;
    }
    if (*slot) return *slot;
    BCRYPT_ALG_HANDLE alg = nullptr;
    const NTSTATUS st = libs.bcrypt().BCryptOpenAlgorithmProvider(&alg, cngHashName(hashId), nullptr, 0);
    // Nothing is stored on failure, so the next call tries to open the provider again.
    if (st < 0) {
        log.logError("BCryptOpenAlgorithmProvider failed");
        log.logDataHex("status", static_cast<uint32_t>(st));
        return nullptr;
    }
    // The log's handles are closed through the hook, installed once with the first handle.
    [[maybe_unused]] static const bool closerInstalled = (setCngProviderCloser(&closeProvider), true);
    *slot = alg;
    return alg;
}

bool CngHashService::hashChunks(int hashId, const uint8_t *const *data, const uint32_t *lengths, unsigned count,
                                uint8_t *out) {
    // Logging is discarded, so a failure shows only in the false result.
    LogNull log;
    return msCngHashChunks(data, lengths, count, hashId, out, log);
}

bool msCngListStorageProviders(ExtPtrArraySb &names, LogBase &log) {
    LogContextExitor ctx(log, "msCngListStorageProviders", log.isVerbose());
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadNcrypt(log)) return false;
    DWORD count = 0;
    NCryptProviderName *list = nullptr;
    (void)libs.ncrypt().NCryptEnumStorageProviders(&count, &list, NCRYPT_SILENT_FLAG);
    // The list pointer, and not the status, decides: it stays null if the enumeration gave
    // nothing.
    if (!list) return false;
    for (DWORD i = 0; i < count; ++i) {
        XString name;
        // A name that can't be converted is skipped, and the others are still collected.
        if (!name.setFromUtf16(list[i].pszName)) continue;
        (void)names.appendString(name.getUtf8());
        if (log.isVerbose()) log.logDataX("providerName", name);
    }
    // CNG allocated the list, so it has to be returned through NCryptFreeBuffer. The names were
    // copied into the array before this.
    libs.ncrypt().NCryptFreeBuffer(list);
    // Reports whether Windows listed a provider at all, even if a name was skipped above.
    return count >= 1;
}

void logCngStorageProviders(LogBase &log) {
    const bool verbose = log.isVerbose();
    // The listing writes names only to a verbose log, so verbosity is raised for this one call and
    // the caller's setting is put back afterwards.
    log.setVerbose(true);
    ExtPtrArraySb names;
    // The array frees its strings when it goes out of scope; here they serve only the logging.
    names.setOwnsObjects(true);
    (void)msCngListStorageProviders(names, log);
    log.setVerbose(verbose);
}

bool msCngDecryptWithMsCert(MsCertificate *ms, const uint8_t *encrypted, uint32_t length, const uint8_t *label,
                            uint32_t labelLen, int hashId, int padding, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "msCngDecryptWithMsCert");
    if (!ms) {
        log.logError("MsCertificate is null.");
        return false;
    }
    // The result is plaintext, so the buffer is marked secure and old contents are wiped before
    // the first check can fail.
    out.setSecure(true);
    out.secureClear();
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadNcrypt(log)) {
        log.logError("No MS CNG available...");
        return false;
    }
    logCertKeyNames(*ms, true, log);
    // As in signing, this call has to precede isCngKey(), which depends on the key it acquires.
    if (!ms->msHasPrivateKey(false, log)) {
        log.logError("MS cert has no private key.");
        return false;
    }
    // Unlike signing, decryption has no legacy fallback here: a key held by a CSP is an error.
    if (!ms->isCngKey()) {
        log.logError("No MS CNG available (2)...");
        return false;
    }
    int32_t keySpec = 0;
    const NCRYPT_KEY_HANDLE key = ms->msCngAcquireCertPrivateKey(keySpec, log);
    if (!key) return false;
    logKeySpecInfo(keySpec, log);
    // A null label is passed with length zero whatever labelLen says. The hash name matters only
    // for OAEP.
    BCRYPT_OAEP_PADDING_INFO oaep = {cngHashName(hashId), const_cast<PUCHAR>(label), label ? labelLen : 0};
    // Any padding value other than none or PKCS1 is treated as OAEP. The record is passed for
    // PKCS1 too, but that mode doesn't read it.
    void *info = padding == kCngPadNone ? nullptr : &oaep;
    const DWORD flags = padding == kCngPadNone    ? BCRYPT_PAD_NONE
                        : padding == kCngPadPkcs1 ? BCRYPT_PAD_PKCS1
                                                  : BCRYPT_PAD_OAEP;
    const NcryptFunctions &nc = libs.ncrypt();
    DWORD size = 0;
    // The size asked for here is only an upper bound. A 2048-bit RSA key can report 256 while the
    // plaintext is a 32-byte key, so the real length comes from got in the second call.
    SECURITY_STATUS st = nc.NCryptDecrypt(key, const_cast<PBYTE>(encrypted), length, info, nullptr, 0, &size, flags);
    if (st != 0) {
        log.logError("msCngDecryptWithCert.NCryptDecrypt failed (1).");
        logNtFail(st, log);
        if (static_cast<DWORD>(st) == SCARD_E_UNEXPECTED) log.logError("SCARD_E_UNEXPECTED");
        log.logDataHex("secStatus", static_cast<uint32_t>(st));
        return false;
    }
    if (size > 0x10000 || !out.ensureCapacity(uint64_t{size} + 32)) return false;
    DWORD got = 0;
    st = nc.NCryptDecrypt(key, const_cast<PBYTE>(encrypted), length, info, out.getData(), size, &got, flags);
    if (st != 0 || got > size) {
        log.logError("msCngDecryptWithCert.NCryptDecrypt failed (2).");
        logNtFail(st, log);
        log.logDataHex("secStatus", static_cast<uint32_t>(st));
        return false;
    }
    out.setSize(got);
    return true;
}

bool msCngSignWithCert(MsCertSource &cert, bool isRsa, bool pss, int hashId, int keyBits, const uint8_t *hash,
                       uint32_t hashLen, DataBuffer &sig, bool &pssUsed, LogBase &log) {
    LogContextExitor ctx(log, "msCngSignWithCert");
    // PSS applies to RSA only, so a request for it with another kind of key is reported as not
    // used.
    pssUsed = isRsa && pss;
    bool cardReset = false;
    if (signInner(cert, isRsa, pss, hashId, keyBits, hash, hashLen, false, sig, cardReset, log)) return true;
    bool ok = false;
    // A second attempt with the same padding makes sense only after a card reset, and it passes
    // true so that the stale handle is released first.
    if (cardReset) {
        ok = signInner(cert, isRsa, pss, hashId, keyBits, hash, hashLen, true, sig, cardReset, log);
        if (ok) return true;
    }
    // ok is false whenever this point is reached, so signing ends here as a failure unless there
    // is a PSS request to fall back from.
    if (!isRsa || !pss) return ok;
    // The caller labels the signature by pssUsed, so the switch is never silent.
    log.logInfo("Retry without PSS.");
    pssUsed = false;
    ok = signInner(cert, isRsa, false, hashId, keyBits, hash, hashLen, false, sig, cardReset, log);
    // The fallback gets its own card retry, which makes four attempts at most: two with PSS and
    // two without.
    if (!ok && cardReset) ok = signInner(cert, isRsa, false, hashId, keyBits, hash, hashLen, true, sig, cardReset, log);
    if (!ok) pssUsed = true; // nothing was signed: the request stands as made
    return ok;
}

bool msCngGetKeyAlgorithmGroup(NCRYPT_KEY_HANDLE key, StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "msCngGetKeyAlgorithmGroup");
    if (!key || !cryptLibs().loadNcrypt(log)) return false;
    // Of the 128 bytes, 126 are offered to CNG, room for 63 UTF-16 units.
    uint8_t buf[128] = {};
    DWORD got = 0;
    // The last two bytes stay zero, so the text always ends.
    const SECURITY_STATUS st =
        cryptLibs().ncrypt().NCryptGetProperty(key, u"Algorithm Group", buf, sizeof buf - 2, &got, 0);
    if (st != 0) {
        logSecStatus("Failed to get NCRYPT_ALGORITHM_GROUP_PROPERTY", st, log);
        return false;
    }
    XString text;
    if (!text.appendUtf16LE(buf)) return false;
    // Cleared only once the new text is ready, so a failure leaves the caller's old value in
    // place.
    out.clear();
    return out.append(text.getUtf8());
}

bool msCngGetKeyExportPolicy(NCRYPT_KEY_HANDLE key, bool &allowExport, bool &allowPlaintextExport, bool &allowArchiving,
                             bool &allowPlaintextArchiving, LogBase &log) {
    LogContextExitor ctx(log, "msCngGetKeyExportPolicy");
    // All four start as false, so after a failed read they say nothing about the key; callers must
    // look at the return value.
    allowExport = allowPlaintextExport = allowArchiving = allowPlaintextArchiving = false;
    if (!key || !cryptLibs().loadNcrypt(log)) return false;
    uint32_t policy = 0;
    DWORD got = 0;
    const SECURITY_STATUS st = cryptLibs().ncrypt().NCryptGetProperty(
        key, u"Export Policy", reinterpret_cast<PBYTE>(&policy), sizeof policy, &got, 0);
    if (st != 0) {
        logSecStatus("Failed to get NCRYPT_EXPORT_POLICY_PROPERTY", st, log);
        return false;
    }
    // Each permission is one bit of the policy. A value of 3 allows export both encrypted and in
    // plain text and sets neither archiving flag.
    allowExport = policy & NCRYPT_ALLOW_EXPORT_FLAG;
    allowPlaintextExport = policy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    allowArchiving = policy & NCRYPT_ALLOW_ARCHIVING_FLAG;
    allowPlaintextArchiving = policy & NCRYPT_ALLOW_PLAINTEXT_ARCHIVING_FLAG;
    return true;
}

bool cng_exportPrivateKey(XString &keyName, XString &storageProvider, bool machineKeyset, bool silent,
                          XString &password, DataBuffer &blob, bool &notExportable, int &failPoint, int &secStatus,
                          LogBase &log) {
    LogContextExitor ctx(log, "cng_exportPrivateKey");
    blob.setSecure(true);
    blob.secureClear();
    notExportable = false;
    // Both are set only by fail(), together with the step that went wrong. A refusal by the export
    // policy leaves them at zero and is reported through notExportable.
    failPoint = secStatus = 0;
    log.logDataX("keyName", keyName);
    log.logDataX("storageProvider", storageProvider);
    log.logDataBool("machineKeyset", machineKeyset);
    log.logDataBool("silentFlag", silent);
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadNcrypt(log)) return false;
    const NcryptFunctions &nc = libs.ncrypt();
    const auto fail = [&](int point, SECURITY_STATUS st, const char *line) {
        logSecStatus(line, st, log);
        failPoint = point;
        secStatus = st;
        return false;
    };

    // Declared before anything is opened, so each return below frees what has been opened by then.
    CngExportHandles h;
    SECURITY_STATUS st = nc.NCryptOpenStorageProvider(&h.provider, storageProvider.getUtf16(), 0);
    if (st != 0) return fail(kCngOpenProvider, st, "NCryptOpenStorageProvider failed.");
    // The key is looked up in the machine's or the user's store according to the certificate's
    // record; the wrong store would report the key as missing.
    const DWORD openFlags = (machineKeyset ? NCRYPT_MACHINE_KEY_FLAG : 0) | (silent ? NCRYPT_SILENT_FLAG : 0);
    st = nc.NCryptOpenKey(h.provider, &h.key, keyName.getUtf16(), 0, openFlags);
    if (st != 0) {
        // After a failed open the value isn't a handle to be freed, so it is reset before the
        // destructor runs.
        h.key = 0;
        return fail(kCngOpenKey, st, "NCryptOpenKey failed.");
    }
    if (!exportPolicyAllows(h.key, notExportable, log)) return false;

    CngExportParams params;
    // Done once, ahead of both export calls, so the size query and the real export use the same
    // password, salt and iteration count.
    if (!params.build(password)) return false;
    const DWORD exportFlags = silent ? NCRYPT_SILENT_FLAG : 0;
    DWORD size = 0;
    st = nc.NCryptExportKey(h.key, 0, u"PKCS8_PRIVATEKEY", &params.desc, nullptr, 0, &size, exportFlags);
    if (st != 0) return fail(kCngExportSize, st, "NCryptExportKey failed.");
    log.logDataUint("exportBlobSize", size);
    // The second export may come out longer than the size reported, so 256 bytes are added: a size
    // of 1300 gives a room of 1556 and a capacity of 1812. The sum is made in 64 bits so that it
    // can't wrap, and the limit below keeps it within a DWORD.
    const uint64_t room = uint64_t{size} + 256;
    if (room > 0xFFFFFFFFu - 256 || !blob.ensureCapacity(room + 256)) return false;
    DWORD got = 0;
    st = nc.NCryptExportKey(h.key, 0, u"PKCS8_PRIVATEKEY", &params.desc, blob.getData(), static_cast<DWORD>(room), &got,
                            exportFlags);
    if (st != 0) return fail(kCngExport, st, "NCryptExportKey failed.");
    // The length is checked against the room offered before it becomes the size of the blob.
    if (got > room) return false;
    log.logDataUint("exportBlobSize", got);
    blob.setSize(got);
    return true;
}

} // namespace sarvik
