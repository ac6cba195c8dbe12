// The private key of a Windows certificate context: its key-provider record, the key handle held
// through CryptAcquireCertificatePrivateKey, the provider context, and the key's export as DER.
#include <cstring>

#include "platform/os/errortext.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/keyhomes/mscng.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"
#include "sdk/pki/keyhomes/mscsp.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pkcs8.h"
#include "sdk/pubkey/safebag.h"

namespace sarvik {

using namespace platform;

namespace {

// Windows reports CERT_NCRYPT_KEY_SPEC as the DWORD 0xFFFFFFFF, and acquireCertPrivateKeyHandle
// casts that to int32_t, which gives -1. A key spec equal to this means the handle belongs to CNG
// and not to a CSP.
constexpr int32_t kNcryptKeySpec = -1;
// Upper bound in bytes (65536) for the whole property: the fixed record together with the texts it
// points to.
constexpr uint32_t kMaxKeyProvInfo = 0x10000;
const char kBit4idProvider[] = "Bit4id Key Storage Provider";

void logAcquired(int32_t keySpec, LogBase &log) {
    if (!log.isVerbose()) return;
    log.logInfo("Acquired cert private key.");
    if (const char *name = keySpecName(keySpec))
        log.logDataStr("keySpec", name);
    else
        log.logDataLong("keySpec", keySpec);
}

// A text of the property buffer: the pointer must lie inside it and the text end there.
bool propertyText(const DataBuffer &prop, const char16_t *text, StringBuffer &out) {
    out.clear();
    // A null pointer counts as an absent name, so the result is an empty text and success.
    if (!text) return true;
    const uint8_t *base = prop.getData();
    const uintptr_t at = reinterpret_cast<uintptr_t>(text), start = reinterpret_cast<uintptr_t>(base);
    // Addresses are compared as integers because the pointer comes out of the property data and
    // need not lie in the buffer. In a buffer of 100 bytes, a text at offset 40 leaves the reader
    // 60 bytes, while a pointer to offset 100 is already outside.
    if (at < start || at >= start + prop.getSize()) return false;
    ByteReader r(base + (at - start), prop.getSize() - (at - start));
    DataBuffer utf16;
    // Starting ch at 1 only lets the loop begin. It ends at the zero unit, which is not copied,
    // and a text that reaches the end of the buffer without one fails in getU16LE.
    for (uint16_t ch = 1; ch != 0;) {
        if (!r.getU16LE(ch)) return false;
        if (ch && !utf16.append(&ch, 2)) return false;
    }
    XString x;
    if (!x.appendUtf16LEN(utf16.getData(), utf16.getSize() / 2)) return false;
    return out.append(x.getUtf8());
}

// The fixed-text export password of old is gone: each export gets its own, never kept.
bool freshExportPassword(XString &password) {
    uint8_t raw[18];
    if (!genRandomBytes(sizeof raw, raw)) return false;
    StringBuffer text;
    text.setSecure(true);
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One character per random byte, so 18 bytes give 18 characters. A byte of 70 gives 70 % 62 =
    // 8, the letter I. The characters are all ASCII, which keeps the text the same whichever
    // encoding the export and the decryption use.
    for (uint8_t b : raw)
        if (!text.appendChar(kDigits[b % 62])) return false;
    std::memset(raw, 0, sizeof raw);
    password.setSecure(true);
    return password.setFromUtf8(text.getString());
}

} // namespace

// Returns null for a value without a name here, so callers must test the result before they print
// it.
const char *keySpecName(int32_t keySpec) {
    switch (keySpec) {
    case 1:
        return "AT_KEYEXCHANGE";
    case 2:
        return "AT_SIGNATURE";
    case kNcryptKeySpec:
        return "CERT_NCRYPT_KEY_SPEC";
    default:
        return nullptr;
    }
}

void logCertKeyNames(MsCertificate &ms, bool withSilent, LogBase &log) {
    XString dn;
    ms.getSubjectDN(dn, log);
    log.logDataX("subjectDN", dn);
    // This may be the first read of the provider record. If that read fails, the names are logged
    // as empty texts and nothing is reported to the caller.
    const KeyProviderInfo &k = ms.keyProviderInfo(log);
    log.logDataSb("keyContainerName", k.containerName);
    log.logDataSb("cspName", k.providerName);
    if (withSilent) log.logDataBool("silent", k.silent);
}

// ---- KeyProviderInfo ----

void KeyProviderInfo::copyNamesTo(SafeBagAttributes &attrs, LogBase &) const {
    (void)attrs.setFriendlyName(containerName.getString());
    (void)attrs.setCspName(providerName.getString());
}

// Judges by the name alone. "Microsoft Strong Cryptographic Provider" gives false, "Microsoft Base
// Smart Card Crypto Provider" gives true through the second test, and an empty name gives true
// because it lacks the prefix.
bool KeyProviderInfo::isSmartCardOrThirdPartyCsp() const {
    return !providerName.beginsWith("Microsoft") || providerName.contains("Smart Card");
}

// ---- key-provider record ----

bool msCertKeyProvInfoProperty(PCCERT_CONTEXT context, DataBuffer &out, LogBase &log) {
    out.clear();
    CryptLibraries &libs = cryptLibs();
    DWORD size = 0;
    // The call without a buffer only asks for the size; the second call below fetches the data.
    if (!libs.CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size, log)) {
        log.logLastWindowsError();
        log.logError("CertGetCertificateContextProperty - CERT_KEY_PROV_INFO_PROP_ID failed.");
        return false;
    }
    // readKeyProviderInfo copies a whole CRYPT_KEY_PROV_INFO out of the result, so anything
    // shorter must be turned away, here and again once the real length is known.
    if (size < sizeof(CRYPT_KEY_PROV_INFO)) {
        log.logError("Key provider info is too short.");
        return false;
    }
    // The record and its two names: a provider cannot make us allocate beyond what those could need.
    if (size > kMaxKeyProvInfo || !out.ensureCapacity(uint64_t{size} + 32)) {
        log.logError("Unable to allocate memory for key provider info.");
        return false;
    }
    // got goes in as the room available and comes back as the length written. It is compared with
    // size before it becomes the length of the buffer.
    DWORD got = size;
    if (!libs.CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, out.getData(), &got, log) ||
        got > size) {
        log.logLastWindowsError();
        log.logError("CertGetCertificateContextProperty - CERT_KEY_PROV_INFO_PROP_ID (2) failed.");
        return false;
    }
    if (got < sizeof(CRYPT_KEY_PROV_INFO)) {
        log.logError("Key provider info is too short.");
        return false;
    }
    out.setSize(got);
    return true;
}

bool MsCertificate::getCryptKeyProvInfo(DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "getCryptKeyProvInfo");
    return msCertKeyProvInfoProperty(m_context, out, log);
}

bool MsCertificate::readKeyProviderInfo(LogBase &log) {
    // The name pointers inside the record refer to places in this same buffer, so prop must stay
    // alive and unmoved until propertyText has copied both names.
    DataBuffer prop;
    if (!getCryptKeyProvInfo(prop, log)) return false;
    CRYPT_KEY_PROV_INFO info;
    std::memcpy(&info, prop.getData(), sizeof info);
    KeyProviderInfo &k = m_keyProviderInfo;
    // Fills the member directly, so a failure on the second name leaves the first one set.
    // getKeyProviderInfo resets the whole record when this method returns false.
    if (!propertyText(prop, info.pwszContainerName, k.containerName) ||
        !propertyText(prop, info.pwszProvName, k.providerName)) {
        log.logError("Key provider info names are malformed.");
        return false;
    }
    k.providerType = info.dwProvType;
    // Each flag is one bit of dwFlags: 0x20 is CRYPT_MACHINE_KEYSET and 0x40 is CRYPT_SILENT, so a
    // value of 0x60 sets both fields.
    k.machineKeyset = info.dwFlags & CRYPT_MACHINE_KEYSET;
    k.silent = info.dwFlags & CRYPT_SILENT;
    // The override replaces the name in the stored record, so later users of the record, such as
    // getCryptoSP and the CNG export, see the forced provider and not the one in the certificate.
    if (!k.providerName.equals(kBit4idProvider) && log.hasUncommonOption("ForceBit4id")) {
        log.logInfo("Forcing the use of the Bit4id Key Storage Provider...");
        log.logDataSb("notUsing", k.providerName);
        k.providerName.clear();
        (void)k.providerName.append(kBit4idProvider);
    }
    if (log.isVerbose()) {
        log.logDataSb("keyContainerName", k.containerName);
        log.logDataSb("cspName", k.providerName);
        log.logDataHex("dwFlags", info.dwFlags);
        log.logDataHex("dwKeySpec", info.dwKeySpec);
        // Key spec 1 is AT_KEYEXCHANGE and 2 is AT_SIGNATURE. The value is logged here but not
        // kept in the record; the spec used later comes from acquiring the key.
        log.logDataBool("forKeyExchange", info.dwKeySpec & 1);
        log.logDataBool("forSignature", info.dwKeySpec & 2);
        log.logDataBool("silent", k.silent);
    }
    return true;
}

// Reads the record at most once. Success and failure are both remembered in their own flags, so a
// certificate without the property does not query Windows again on each call. A missing context is
// not recorded as a failure.
bool MsCertificate::getKeyProviderInfo(LogBase &log) {
    if (m_keyProvInfoLoaded) return true;
    if (m_keyProvInfoFailed || !m_context) {
        if (log.isVerbose()) log.logError("No key provider info is available.");
        return false;
    }
    LogContextExitor ctx(log, "getKeyProviderInfo");
    if (!readKeyProviderInfo(log)) {
        m_keyProvInfoFailed = true;
        // Drops whatever readKeyProviderInfo had filled in before it failed, so keyProviderInfo()
        // hands out a default record and not half of a real one.
        m_keyProviderInfo.copyFrom(KeyProviderInfo());
        return false;
    }
    m_keyProvInfoLoaded = true;
    return true;
}

// Returns a reference to the member even when loading failed, in which case it is the default
// record. The reference lives as long as this object, and switchProvider changes the name behind
// it.
const KeyProviderInfo &MsCertificate::keyProviderInfo(LogBase &log) {
    (void)getKeyProviderInfo(log);
    return m_keyProviderInfo;
}

bool MsCertificate::getKeyContainerName(StringBuffer &out, LogBase &log) {
    out.clear();
    return getKeyProviderInfo(log) && out.appendSb(m_keyProviderInfo.containerName);
}

bool MsCertificate::getCspName(StringBuffer &out, LogBase &log) {
    out.clear();
    return getKeyProviderInfo(log) && out.appendSb(m_keyProviderInfo.providerName);
}

// out is false both when the flag is clear and when the record can't be read; only the return
// value tells the two apart.
bool MsCertificate::getSilentFlag(bool &out, LogBase &log) {
    out = false;
    if (!getKeyProviderInfo(log)) return false;
    out = m_keyProviderInfo.silent;
    return true;
}

// Call it once the record is loaded, because a first load that comes later overwrites the name.
// The argument must not point into the record's own provider name, which is cleared before the new
// text is appended.
void MsCertificate::switchProvider(const char *providerName) {
    m_keyProviderInfo.providerName.clear();
    (void)m_keyProviderInfo.providerName.append(providerName);
    // The cached provider context was opened under the old name, so the next getCryptoSP has to
    // open another.
    dropCryptoSP();
}

// ---- key handles ----

bool acquireCertPrivateKeyHandle(PCCERT_CONTEXT context, DWORD flags, bool logFailure,
                                 HCRYPTPROV_OR_NCRYPT_KEY_HANDLE &handle, int32_t &keySpec, BOOL &callerMustFree,
                                 LogBase &log) {
    // All outputs are zeroed first and the handle again on failure, which lets callers decide by
    // testing the handle alone.
    handle = 0;
    keySpec = 0;
    callerMustFree = 0;
    DWORD spec = 0;
    if (!cryptLibs().CryptAcquireCertificatePrivateKey(context, flags, nullptr, &handle, &spec, &callerMustFree, log)) {
        handle = 0;
        if (logFailure) {
            // Logging may itself change the thread's last error, so the code is saved before it
            // and put back after it.
            const DWORD err = getLastError();
            log.logLastWindowsError();
            setLastError(err); // callers branch on it
        }
        return false;
    }
    // The cast turns 0xFFFFFFFF into -1, the form that kNcryptKeySpec is compared with.
    keySpec = static_cast<int32_t>(spec);
    return true;
}

void MsCertificate::storeKeyHandle(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle, BOOL callerMustFree, int32_t keySpec,
                                   bool isCng, bool silently) {
    // Frees the handle held so far, so the one passed in must be a different handle. From here on
    // this object owns the new one, as far as callerMustFree says it needs freeing.
    releaseKeyHandle();
    m_keyHandle = handle;
    m_callerMustFree = callerMustFree != 0;
    m_keySpec = keySpec;
    m_isCngKey = isCng;
    m_acquiredSilently = silently;
}

void MsCertificate::releaseKeyHandle() {
    // When Windows reports that the caller must not free the handle, it belongs to the certificate
    // context, and it is only forgotten here.
    if (m_keyHandle && m_callerMustFree) {
        CryptLibraries &libs = cryptLibs();
        LogNull quiet;
        // The two kinds of handle have different release functions, so m_isCngKey must describe
        // the handle now held. storeKeyHandle sets it after the old handle has been released for
        // that reason.
        if (m_isCngKey)
            (void)libs.ncryptFreeObject(m_keyHandle);
        else
            (void)libs.CryptReleaseContext(m_keyHandle, 0, quiet);
    }
    // Only the handle is reset. The key spec and the CNG flag keep describing the last key, and a
    // second call finds nothing to free.
    m_keyHandle = 0;
}

void MsCertificate::msCngReleasePrivateKeyContext(LogBase &log) {
    if (!m_context && log.isVerbose()) log.logError("No cert context is available.");
    releaseKeyHandle();
}

bool MsCertificate::acquirePrivateKey(bool preferCng, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE &handle, int32_t &keySpec,
                                      bool &silentContextError, LogBase &log) {
    handle = 0;
    keySpec = 0;
    silentContextError = false;
    // A held handle is returned whatever preferCng says. A caller that wants another choice of
    // provider must call releaseKeyHandle() first, as exportCngKey does before its retry.
    if (m_keyHandle) {
        handle = m_keyHandle;
        keySpec = m_keySpec;
        return true;
    }
    LogContextExitor ctx(log, "acquirePrivateKey");
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadCertPrivateKeyFn(log)) return false;
    // This path never lets Windows show a dialog. Where one would be needed, the call fails with
    // NTE_SILENT_CONTEXT, which is passed on through silentContextError and not logged as an
    // ordinary error.
    DWORD flags = CRYPT_ACQUIRE_SILENT_FLAG;
    if (libs.isCngAvailable(log))
        flags |= preferCng ? CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG : CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG;
    BOOL mustFree = 0;
    int32_t spec = 0;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    // logFailure is false, so the last error must be read straight after the call, before anything
    // else can change it.
    if (!acquireCertPrivateKeyHandle(m_context, flags, false, h, spec, mustFree, log)) {
        if (getLastError() == NTE_SILENT_CONTEXT)
            silentContextError = true;
        else
            log.logLastWindowsError();
        return false;
    }
    if (h) {
        storeKeyHandle(h, mustFree, spec, spec == kNcryptKeySpec, true);
        logAcquired(spec, log);
    }
    // The handle is lent to the caller: this object keeps it and frees it in releaseKeyHandle().
    handle = h;
    keySpec = spec;
    return true;
}

bool MsCertificate::msHasPrivateKey(bool silent, LogBase &log) {
    // A cached export or a held handle already proves that the key exists, so Windows isn't asked
    // again.
    if (!m_cachedKeyDer.isEmpty() || m_keyHandle) return true;
    CryptLibraries &libs = cryptLibs();
    if (!libs.loadCertPrivateKeyFn(log)) {
        log.logError("Unable to acquire private key function.");
        return false;
    }
    if (log.isVerbose()) {
        log.logInfo("Checking for private key via Crypto API...");
        logCertKeyNames(*this, false, log);
    }
    const DWORD silentFlag = silent ? CRYPT_ACQUIRE_SILENT_FLAG : 0;
    // CNG is preferred where it is available; otherwise the flags ask for a plain CSP handle. With
    // silent false the provider may show a dialog.
    DWORD flags = (libs.isCngAvailable(log) ? CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG : 0) | silentFlag;
    int32_t spec = 0;
    BOOL mustFree = 0;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    if (!acquireCertPrivateKeyHandle(m_context, flags, false, h, spec, mustFree, log)) {
        switch (getLastError()) {
        // Without a key property on the certificate, a second attempt is made that merely allows
        // CNG instead of preferring it. Its result is final, and this time a failure is logged.
        case CRYPT_E_NO_KEY_PROPERTY:
            flags = CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | silentFlag;
            if (!acquireCertPrivateKeyHandle(m_context, flags, true, h, spec, mustFree, log)) return false;
            break;
        case NTE_SILENT_CONTEXT:
            return true; // the key is there, behind a dialog we may not show
        case NTE_BAD_PROV_TYPE:
            log.logLastWindowsError();
            // The provider can't be opened by its type, so the answer rests on the provider record
            // alone: true here means a key is named, not that a handle was obtained.
            return getKeyProviderInfo(log);
        case NTE_BAD_PUBLIC_KEY:
            log.logError("The public key in the certificate does not match the public key returned by the "
                         "cryptographic service provider (CSP).");
            // In verbose mode the names were already logged before the attempt.
            if (!log.isVerbose()) logCertKeyNames(*this, false, log);
            log.logLastWindowsError();
            return false;
        default:
            log.logLastWindowsError();
            return false;
        }
    }
    if (h) {
        // The silent argument is kept with the handle, because acquireInteractive doesn't reuse a
        // handle that was obtained silently.
        storeKeyHandle(h, mustFree, spec, spec == kNcryptKeySpec, silent);
        logAcquired(spec, log);
    }
    if (log.isVerbose()) log.logDataBool("privKeyAcquired", true);
    return true;
}

// The returned handle stays owned by this object. Callers must not free it, and it ends with the
// next releaseKeyHandle().
NCRYPT_KEY_HANDLE MsCertificate::msCngAcquireCertPrivateKey(int32_t &keySpec, LogBase &log) {
    LogContextExitor ctx(log, "msCngAcquireCertPrivateKey");
    return acquireInteractive(true, keySpec, log);
}

HCRYPTPROV MsCertificate::msCapiAcquireCertPrivateKey(int32_t &keySpec, LogBase &log) {
    LogContextExitor ctx(log, "msCapiAcquireCertPrivateKey");
    return acquireInteractive(false, keySpec, log);
}

HCRYPTPROV_OR_NCRYPT_KEY_HANDLE MsCertificate::acquireInteractive(bool cngOnly, int32_t &keySpec, LogBase &log) {
    keySpec = 0;
    if (!m_context) {
        if (log.isVerbose()) log.logError("No cert context is available.");
        return 0;
    }
    // A handle acquired silently may not be allowed to ask for a PIN: only a non-silent one of the kind
    // asked for is handed out again.
    if (m_keyHandle && !m_acquiredSilently && (!cngOnly || m_keySpec == kNcryptKeySpec)) {
        keySpec = m_keySpec;
        return m_keyHandle;
    }
    // The held handle goes before the new one is requested, so if this method returns 0 from here
    // on, no handle is held any more.
    releaseKeyHandle();
    if (cngOnly && !cryptLibs().isCngAvailable(log)) {
        if (log.isVerbose()) log.logError("no ncrypt.dll");
        return 0;
    }
    const DWORD flags = cngOnly ? CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG : 0;
    BOOL mustFree = 0;
    int32_t spec = 0;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    // The result is not looked at further because a failed attempt leaves h at zero, which is what
    // the test below relies on.
    if (!acquireCertPrivateKeyHandle(m_context, flags, true, h, spec, mustFree, log) &&
        getLastError() == NTE_SILENT_CONTEXT)
        (void)acquireCertPrivateKeyHandle(m_context, flags, true, h, spec, mustFree, log);
    if (!h) {
        log.logError("CryptAcquireCertificatePrivateKey failed.");
        return 0;
    }
    // cngOnly doubles as the CNG flag: with the ONLY_NCRYPT flag Windows returns nothing but CNG
    // keys, and with no flags it returns CSP handles.
    storeKeyHandle(h, mustFree, spec, cngOnly, false);
    keySpec = spec;
    return h;
}

CryptoSP *MsCertificate::getCryptoSP(bool verifyContext, LogBase &log) {
    // The context is opened once and kept, so verifyContext matters only to the call that opens
    // it. The object is owned here and released by dropCryptoSP; callers must not delete it.
    if (m_cryptoSP) return m_cryptoSP;
    LogContextExitor ctx(log, "getCryptoSP");
    if (!getKeyProviderInfo(log)) {
        log.logError("Unable to get the key provider info.");
        return nullptr;
    }
    const KeyProviderInfo &k = m_keyProviderInfo;
    m_cryptoSP = acquireCSP(k.providerName.getString(), k.providerType, k.containerName.getString(), k.machineKeyset,
                            verifyContext, log);
    if (!m_cryptoSP) log.logError("Failed to acquire legacy CSP.");
    return m_cryptoSP;
}

void MsCertificate::dropCryptoSP() {
    delete m_cryptoSP;
    // Nulling the pointer makes the next getCryptoSP open a new context and keeps a second drop
    // harmless.
    m_cryptoSP = nullptr;
}

// ---- export ----

bool MsCertificate::msCertGetPrivateKeyAsDER(DataBuffer &out, bool noUi, bool &notExportable, LogBase &log) {
    LogContextExitor ctx(log, "msCertGetPrivateKeyAsDER");
    out.setSecure(true);
    // Old contents are wiped before any check, so an early failure can't leave an earlier key in
    // the caller's buffer.
    out.secureClear();
    notExportable = false;
    // A key exported before is served from the cache, even with noUi set, since that touches no
    // provider.
    if (!m_cachedKeyDer.isEmpty()) return m_cachedKeyDer.getSecret(m_cachedKeyKey, out, log);
    // Windows refused this export earlier. The answer is repeated without another attempt.
    if (m_exportRefused) {
        notExportable = true;
        return false;
    }
    if (!m_context) {
        log.logError("No certificate context");
        return false;
    }
    if (!getKeyProviderInfo(log)) {
        if (!noUi)
            log.logInfo("(Informational) There is no key provider info (and therefore no private key is "
                        "available).");
        return false;
    }
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    int32_t spec = 0;
    bool silentError = false;
    if (!acquirePrivateKey(true, h, spec, silentError, log)) {
        if (silentError) {
            if (log.isVerbose()) {
                log.logInfo("Unable to check for private key existence because Windows would display a UI dialog.");
                log.logInfo("This can happen if the cert is on a different smartcard than what is currently in the "
                            "reader.");
            }
            // The key can't be reached for now, but m_exportRefused stays unset, so a later call
            // tries again, for example once the right card is in the reader.
            notExportable = true;
        } else if (log.isVerbose()) {
            log.logInfo("Unable to acquire private key.");
        }
        return false;
    }
    if (log.isVerbose()) log.logInfo("Acquired private key info. (this is not the same as exporting the private key)");
    // The key was acquired silently, but the export itself might still raise a dialog. With noUi
    // set, a key can therefore come only from the cache.
    if (noUi) {
        if (log.isVerbose())
            log.logInfo("Skipping private key access to avoid chance of interactive security dialog from appearing...");
        return false;
    }
    // CNG was preferred, not required, so the acquired key may still belong to a CSP; the key spec
    // decides which export fits it.
    return spec == kNcryptKeySpec ? exportCngKey(out, notExportable, log) : exportCapiKey(out, notExportable, log);
}

// One CNG export under a fresh password, opened by the PKCS#8 code.
bool MsCertificate::exportCngKeyOnce(DataBuffer &out, bool &exported, bool &notExportable, int &failPoint,
                                     int &secStatus, LogBase &log) {
    // Tells the caller which half failed: false means that no blob was obtained, true that CNG
    // delivered one, whatever happened when it was opened.
    exported = false;
    XString password, keyName, provider;
    DataBuffer blob;
    if (!freshExportPassword(password) || !keyName.setFromUtf8(m_keyProviderInfo.containerName.getString()) ||
        !provider.setFromUtf8(m_keyProviderInfo.providerName.getString()))
        return false;
    // The export opens the key again by container and provider name and does not use m_keyHandle.
    // The password goes to CNG as the encryption secret and is used below to open the same blob.
    if (!cng_exportPrivateKey(keyName, provider, m_keyProviderInfo.machineKeyset, m_keyProviderInfo.silent, password,
                              blob, notExportable, failPoint, secStatus, log))
        return false;
    exported = true;
    LogNull quiet;
    RcRef<Asn1> root(DecodeToAsn(blob.getData(), blob.getSize(), nullptr, quiet));
    if (!root) {
        log.logError("(error) Unable to parse PCKS8 exported via CNG.");
        return false;
    }
    int decryptFail = 0;
    if (!pkcs8_decryptSimple(root.get(), password, false, out, nullptr, decryptFail, log)) {
        log.logDataLong("failPoint", decryptFail);
        // Decryption may have written part of the key before it failed.
        out.secureClear();
        return false;
    }
    if (log.isVerbose()) log.logDataUint("privateKeySizeInBytes", out.getSize());
    return true;
}

bool MsCertificate::exportCngKey(DataBuffer &out, bool &notExportable, LogBase &log) {
    int failPoint = 0, secStatus = 0;
    bool exported = false;
    if (exportCngKeyOnce(out, exported, notExportable, failPoint, secStatus, log))
        return finishExport(true, out, false, log);
    if (exported) return finishExport(false, out, false, log); // the blob did not open: not a refusal
    log.logDataLong("failPoint", failPoint);
    log.logDataHex("secStatus", static_cast<uint32_t>(secStatus));
    // secStatus is an int, so a code such as 0x80090016 is negative in it; the cast restores the
    // unsigned form for the comparisons.
    const auto st = static_cast<DWORD>(secStatus);
    // Only a key that wasn't found when it was opened earns a second try. A failure at another
    // step, or with another status, ends the export as a refusal.
    if (failPoint != kCngOpenKey || (st != NTE_BAD_KEYSET && st != NTE_NO_KEY)) {
        log.logError("(warning) Cannot export private key to PKCS8 via CNG.");
        notExportable = true;
        return finishExport(false, out, true, log);
    }
    // The key may belong to a provider CNG reaches only when it is merely allowed, not preferred.
    log.logInfo("Retrying with CNG at lower priority...");
    // Without this, acquirePrivateKey would return the handle it already holds and ignore the
    // lower CNG priority.
    releaseKeyHandle();
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    int32_t spec = 0;
    bool silentError = false;
    if (!acquirePrivateKey(false, h, spec, silentError, log)) {
        if (log.isVerbose()) log.logInfo("Unable to acquire private key.");
        notExportable = true;
        return false;
    }
    // With CNG merely allowed, Windows may now hand out a CSP handle, which the legacy export can
    // use.
    if (spec != kNcryptKeySpec) return exportCapiKey(out, notExportable, log);
    log.logInfo("Acquired another CNG provider/key...");
    if (exportCngKeyOnce(out, exported, notExportable, failPoint, secStatus, log))
        return finishExport(true, out, false, log);
    if (exported) return finishExport(false, out, false, log);
    log.logError("Failed again..");
    log.logDataLong("failPoint", failPoint);
    log.logDataLong("secStatus", secStatus);
    log.logError("(warning) Cannot export private key to PKCS8 via CNG.");
    notExportable = true;
    return finishExport(false, out, true, log);
}

bool MsCertificate::exportCapiKey(DataBuffer &out, bool &notExportable, LogBase &log) {
    if (log.isVerbose()) log.logInfo("Using legacy CryptoAPI.  Calling CryptGetUserKey...");
    CryptLibraries &libs = cryptLibs();
    HCRYPTKEY key = 0;
    // Works on the handle stored by acquirePrivateKey, so m_keyHandle and m_keySpec must still
    // describe the key that was just acquired.
    if (!libs.CryptGetUserKey(m_keyHandle, static_cast<DWORD>(m_keySpec), &key, log)) {
        log.logLastWindowsError();
        return false;
    }
    const bool ok = cryptoKeyExport(key, out, notExportable, log);
    if (!ok)
        log.logError("(warning) Cannot export private key.");
    else if (log.isVerbose())
        log.logDataUint("privateKeySizeInBytes", out.getSize());
    (void)libs.CryptDestroyKey(key, log);
    // The refusal reported by cryptoKeyExport is passed on, so a key that can't be exported isn't
    // tried again.
    return finishExport(ok, out, notExportable, log);
}

// The end of an export attempt: the outcome is remembered either way.
bool MsCertificate::finishExport(bool ok, DataBuffer &out, bool notExportable, LogBase &log) {
    m_exportRefused = notExportable;
    // Only a successful, non-empty export is cached. If storing it fails, the caller still gets
    // the key and the next call exports it again.
    if (ok && !out.isEmpty()) (void)m_cachedKeyDer.setSecret(m_cachedKeyKey, out.getData(), out.getSize(), log);
    if (!ok) {
        out.secureClear();
        log.logError("MsGetCertPrivateKeyAsDer failed.");
    }
    return ok;
}

} // namespace sarvik
