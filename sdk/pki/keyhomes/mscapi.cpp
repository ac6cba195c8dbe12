#include "sdk/pki/keyhomes/mscapi.h"

#include "platform/os/errortext.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"
#include "sdk/pki/keyhomes/mscsp.h"

namespace sarvik {

using namespace platform;

namespace {

constexpr uint32_t kSignatureRoom = 512; // keys up to 4096 bits
const char kEnhancedAesProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";

// A hash object, destroyed on every path.
struct CapiHash {
    HCRYPTHASH handle = 0;
    ~CapiHash() {
        LogNull quiet;
        if (handle) (void)cryptLibs().CryptDestroyHash(handle, quiet);
    }
};

void logCreateHashFailure(int hashId, ALG_ID alg, LogBase &log) {
    log.logDataLong("hashAlg", hashId);
    log.logDataHex("algId", alg);
    log.logLastWindowsError();
    log.logError("Failed to create HCRYPTHASH");
}

// The bytes a provider reads for HP_HASHVAL under the algorithm; 0 for one whose length it does not fix.
uint32_t calgDigestLength(ALG_ID alg) {
    switch (alg) {
    case CALG_MD5:
        return 16;
    case CALG_SHA1:
        return 20;
    case CALG_SHA_256:
        return 32;
    case CALG_SSL3_SHAMD5:
        return 36;
    case CALG_SHA_384:
        return 48;
    case CALG_SHA_512:
        return 64;
    default:
        return 0;
    }
}

// HP_HASHVAL carries no length: the provider reads the algorithm's digest length, so a shorter hash
// is refused before it is handed over.
bool setHashValue(CapiHash &h, ALG_ID alg, const uint8_t *hash, uint32_t hashLen, LogBase &log) {
    if (hashLen < calgDigestLength(alg)) {
        log.logDataUint("hashLen", hashLen);
        log.logDataUint("digestLen", calgDigestLength(alg));
        log.logError("Failed to CryptSetHashParam");
        return false;
    }
    if (cryptLibs().CryptSetHashParam(h.handle, HP_HASHVAL, hash, 0, log)) return true;
    log.logLastWindowsError();
    log.logError("Failed to CryptSetHashParam");
    return false;
}

// One CryptSignHashA; sig receives the signature most significant byte first.
bool signHash(CapiHash &h, DWORD keySpec, DWORD flags, DataBuffer &sig, LogBase &log) {
    sig.clear();
    if (!sig.ensureCapacity(kSignatureRoom)) return false;
    DWORD size = kSignatureRoom;
    if (!cryptLibs().CryptSignHashA(h.handle, keySpec, nullptr, flags, sig.getData(), &size, log) ||
        size > kSignatureRoom)
        return false;
    sig.setSize(size);
    if (log.isVerbose()) log.logDataUint("cryptSigSize", size);
    sig.reverseBytes();
    return true;
}

bool hashLengthOk(uint32_t hashLen, uint32_t max) {
    return hashLen >= 1 && hashLen <= max;
}

// The algorithm of a hash id, the MD5 and SHA-1 pair included.
ALG_ID signingCalg(int hashId) {
    return hashId == kHashSslShaMd5 ? CALG_SSL3_SHAMD5 : hashIdToCalg(hashId);
}

MsCertificate *msCertificateOf(MsCertSource &cert, LogBase &log) {
    MsCertificate *ms = cert.getMsCertificate(log);
    if (!ms) log.logError("Failed to get MsCertificate.");
    return ms;
}

enum class CapiKey { kHeld, kFallBack, kFailed };

// The CryptoAPI handle of the certificate's key, acquired so the provider may ask for a PIN.
// kFallBack when there is nothing to sign with here (no acquisition function, no handle, or a CNG
// key held from before), so the caller signs through the provider context; kFailed without a
// Windows certificate. noFunctionLine, when given, is logged without the acquisition function.
CapiKey acquireCapiKey(MsCertSource &cert, const char *noFunctionLine, bool logSpec, MsCertificate *&ms,
                       HCRYPTPROV &prov, int32_t &keySpec, LogBase &log) {
    if (!cryptLibs().loadCertPrivateKeyFn(log)) {
        if (noFunctionLine) log.logInfo(noFunctionLine);
        return CapiKey::kFallBack;
    }
    ms = msCertificateOf(cert, log);
    if (!ms) return CapiKey::kFailed;
    prov = ms->msCapiAcquireCertPrivateKey(keySpec, log);
    if (logSpec) logDwKeySpec(keySpec, log);
    return prov && keySpec != -1 ? CapiKey::kHeld : CapiKey::kFallBack;
}

// Create, set and sign with the key in that slot (AT_SIGNATURE or AT_KEYEXCHANGE). Hash id 0 signs the bytes as they
// are, with no algorithm identifier. A failed signing logs signFailed (when given), then the Windows error.
bool capiSign(HCRYPTPROV prov, int hashId, ALG_ID alg, DWORD keySpec, const uint8_t *hash, uint32_t hashLen,
              const char *signFailed, DataBuffer &sig, LogBase &log) {
    CapiHash h;
    if (!cryptLibs().CryptCreateHash(prov, alg, 0, 0, &h.handle, log)) {
        logCreateHashFailure(hashId, alg, log);
        return false;
    }
    if (!setHashValue(h, alg, hash, hashLen, log)) return false;
    if (signHash(h, keySpec, hashId == kHashNone ? CRYPT_NOHASHOID : 0, sig, log)) return true;
    if (signFailed) log.logError(signFailed);
    log.logLastWindowsError();
    return false;
}

} // namespace

bool isSha2(int hashId) {
    return hashId == kHashSha256 || hashId == kHashSha384 || hashId == kHashSha512;
}

ALG_ID hashIdToCalg(int hashId) {
    switch (hashId) {
    case kHashNone:
        return 0;
    case kHashSha384:
        return CALG_SHA_384;
    case kHashSha512:
        return CALG_SHA_512;
    case kHashMd5:
        return CALG_MD5;
    case kHashSha256:
        return CALG_SHA_256;
    default:
        return CALG_SHA1;
    }
}

void logDwKeySpec(int32_t keySpec, LogBase &log) {
    if (const char *name = keySpecName(keySpec))
        log.logDataStr("dwKeySpec", name);
    else
        log.logDataHex("dwKeySpec", static_cast<uint32_t>(keySpec));
}

bool msPadAndSignHash(MsCertSource &cert, int hashId, const uint8_t *hash, uint32_t hashLen, DataBuffer &sig,
                      LogBase &log) {
    LogContextExitor ctx(log, "msPadAndSignHash");
    if (!hash || !hashLengthOk(hashLen, 128)) return false;
    logHashAlg(hashId, log);
    sig.clear();
    MsCertificate *ms = msCertificateOf(cert, log);
    if (!ms) return false;
    const KeyProviderInfo &info = ms->keyProviderInfo(log);
    log.logDataSb("cert_key_container", info.containerName);
    log.logDataSb("cert_def_provider", info.providerName);
    CryptoSP *csp = ms->getCryptoSP(false, log);
    if (!csp) return false;
    CryptLibraries &libs = cryptLibs();
    const ALG_ID alg = signingCalg(hashId);
    CapiHash h;
    if (!libs.CryptCreateHash(csp->handle(), alg, 0, 0, &h.handle, log)) {
        const DWORD err = getLastError();
        logCreateHashFailure(hashId, alg, log);
        if (err != NTE_BAD_ALGID || !isSha2(hashId)) return false;
        // Older providers have no SHA-2; the enhanced AES provider reaches the same key container.
        LogContextExitor retry(log, "retryWithEnhancedRsaAesCsp");
        ms->switchProvider(kEnhancedAesProvider);
        csp = ms->getCryptoSP(false, log);
        if (!csp) return false;
        if (!libs.CryptCreateHash(csp->handle(), alg, 0, 0, &h.handle, log)) {
            log.logLastWindowsError();
            log.logError("Failed to create HCRYPTHASH");
            return false;
        }
    }
    if (!setHashValue(h, alg, hash, hashLen, log)) return false;
    if (signHash(h, AT_SIGNATURE, 0, sig, log) || signHash(h, AT_KEYEXCHANGE, 0, sig, log)) return true;
    log.logLastWindowsError();
    log.logDataStr("failedToSignWith", "AT_KEYEXCHANGE");
    return false;
}

bool msPadAndSignHashV2(MsCertSource &cert, int hashId, const uint8_t *hash, uint32_t hashLen, DataBuffer &sig,
                        LogBase &log) {
    LogContextExitor ctx(log, "msPadAndSignHashV2");
    if (!hash || !hashLengthOk(hashLen, 256)) return false;
    if (log.isVerbose()) logHashAlg(hashId, log);
    sig.clear();
    MsCertificate *ms = nullptr;
    HCRYPTPROV prov = 0;
    int32_t keySpec = 0;
    const CapiKey key = acquireCapiKey(cert, "Unable to acquire private key function.", false, ms, prov, keySpec, log);
    if (key != CapiKey::kHeld)
        return key == CapiKey::kFallBack && msPadAndSignHash(cert, hashId, hash, hashLen, sig, log);
    ALG_ID alg = hashIdToCalg(hashId);
    if (hashId == kHashNone) {
        const StringBuffer &csp = ms->keyProviderInfo(log).providerName;
        if (csp.equals("VinRCSP") || csp.equals("EVOLIUM REDTRUST CSP")) alg = CALG_SHA_256;
    }
    return capiSign(prov, hashId, alg, static_cast<DWORD>(keySpec), hash, hashLen, "CryptSignHash failed.", sig, log) ||
           msPadAndSignHash(cert, hashId, hash, hashLen, sig, log);
}

bool msCalcSslCertVerify(MsCertSource &cert, const uint8_t *hash, uint32_t hashLen, int hashId, DataBuffer &sig,
                         LogBase &log) {
    LogContextExitor ctx(log, "msCalcSslCertVerify");
    if (!hash || !hashLengthOk(hashLen, 128)) return false;
    if (log.isVerbose()) logHashAlg(hashId, log);
    sig.clear();
    MsCertificate *ms = nullptr;
    HCRYPTPROV prov = 0;
    int32_t keySpec = 0;
    const CapiKey key = acquireCapiKey(cert, nullptr, true, ms, prov, keySpec, log);
    if (key != CapiKey::kHeld)
        return key == CapiKey::kFallBack && msPadAndSignHash(cert, hashId, hash, hashLen, sig, log);
    // 36 bytes are the MD5 and SHA-1 pair whatever the id says; id 0 is SHA-1 here.
    const ALG_ID alg = hashLen == 36 ? CALG_SSL3_SHAMD5 : hashId == kHashNone ? CALG_SHA1 : signingCalg(hashId);
    return capiSign(prov, hashId, alg, static_cast<DWORD>(keySpec), hash, hashLen, nullptr, sig, log);
}

} // namespace sarvik
