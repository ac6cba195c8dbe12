#include "sdk/pki/keyhomes/mscryptlibs.h"

#include "platform/os/errortext.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

using namespace platform;

namespace {

struct LibraryInfo {
    const char *file;
    const char *loadFailed;
};

const LibraryInfo kLibraries[] = {
    {"crypt32.dll", "Failed to load crypt32.dll"},
    {"advapi32.dll", "Failed to load advapi32.dll"},
    {"ncrypt.dll", "Failed to load ncrypt.dll"},
    {"bcrypt.dll", "Failed to load bcrypt.dll"},
};

const char *const kFunctionNames[CryptLibraries::kNumFunctions] = {
    "CryptEncodeObject",
    "CryptDecodeObject",
    "CryptMsgOpenToDecode",
    "CryptMsgUpdate",
    "CryptMsgGetParam",
    "CryptMsgControl",
    "CryptMsgClose",
    "CryptVerifyMessageSignature",
    "CryptVerifyDetachedMessageSignature",
    "CryptEncryptMessage",
    "CryptDecryptMessage",
    "CertOpenStore",
    "CertCloseStore",
    "CertEnumCertificatesInStore",
    "CertFindCertificateInStore",
    "CertGetSubjectCertificateFromStore",
    "CertCreateCertificateContext",
    "CertDuplicateCertificateContext",
    "CertFreeCertificateContext",
    "CertGetCertificateContextProperty",
    "CertNameToStrW",
    "CryptAcquireCertificatePrivateKey",
    "CryptSetProvParam",
    "CryptAcquireContextA",
    "CryptAcquireContextW",
    "CryptReleaseContext",
    "CryptGetProvParam",
    "CryptGetUserKey",
    "CryptExportKey",
    "CryptDestroyKey",
    "CryptCreateHash",
    "CryptSetHashParam",
    "CryptSignHashA",
    "CryptDestroyHash",
};

// A null guarded argument: the error line, no call.
template <class R> R guardFailed(const char *line, LogBase &log) {
    log.logError(line);
    return R();
}

// Looks the functions of a CNG table up in order. With stopAtMissing the lookup ends at the first
// missing one; otherwise every one is tried.
class TableLookup {
public:
    TableLookup(WinCryptLoader &loader, HMODULE module, bool stopAtMissing)
        : m_loader(loader), m_module(module), m_stop(stopAtMissing) {}
    template <class Pfn> void operator()(const char *name, Pfn &slot) {
        if (m_missing && m_stop) return;
        slot = reinterpret_cast<Pfn>(m_loader.getProcAddress(m_module, name));
        if (!slot && !m_missing) m_missing = name;
    }
    const char *missing() const { return m_missing; }

private:
    WinCryptLoader &m_loader;
    HMODULE m_module;
    bool m_stop;
    const char *m_missing = nullptr;
};

} // namespace

CryptLibraries::CryptLibraries(WinCryptLoader &loader) : m_loader(loader) {}

bool CryptLibraries::openModule(Library lib, LogBase &log) {
    LibraryState &state = m_libraries[lib];
    state.module = m_loader.loadLibrary(kLibraries[lib].file);
    if (state.module) return true;
    log.logLastWindowsError();
    log.logError(kLibraries[lib].loadFailed);
    return false;
}

bool CryptLibraries::loadLibrary(Library lib, LogBase &log) {
    LibraryState &state = m_libraries[lib];
    std::call_once(state.once, [&] { (void)openModule(lib, log); });
    return state.module != nullptr;
}

bool CryptLibraries::loadCrypt32(LogBase &log) {
    return loadLibrary(kCrypt32, log);
}

bool CryptLibraries::loadAdvapi32(LogBase &log) {
    return loadLibrary(kAdvapi32, log);
}

// The library's table, looked up once, right after the library loaded (so under its once flag).
bool CryptLibraries::lookUpCngTable(Library lib, LogBase &log) {
    TableLookup get(m_loader, m_libraries[lib].module, lib == kNcrypt);
    if (lib == kNcrypt) {
        NcryptFunctions &t = m_ncrypt;
        get("NCryptDecrypt", t.NCryptDecrypt);
        get("NCryptOpenKey", t.NCryptOpenKey);
        get("NCryptImportKey", t.NCryptImportKey);
        get("NCryptCreatePersistedKey", t.NCryptCreatePersistedKey);
        get("NCryptFinalizeKey", t.NCryptFinalizeKey);
        get("NCryptExportKey", t.NCryptExportKey);
        get("NCryptEnumKeys", t.NCryptEnumKeys);
        get("NCryptFreeBuffer", t.NCryptFreeBuffer);
        get("NCryptEnumStorageProviders", t.NCryptEnumStorageProviders);
        get("NCryptOpenStorageProvider", t.NCryptOpenStorageProvider);
        get("NCryptSignHash", t.NCryptSignHash);
        get("NCryptFreeObject", t.NCryptFreeObject);
        get("NCryptSetProperty", t.NCryptSetProperty);
        get("NCryptGetProperty", t.NCryptGetProperty);
        if (get.missing()) {
            StringBuffer line;
            if (line.append2(get.missing(), " function not found.")) log.logError(line.getString());
            m_ncrypt = NcryptFunctions();
        }
    } else {
        BcryptFunctions &t = m_bcrypt;
        get("BCryptGenerateKeyPair", t.BCryptGenerateKeyPair);
        get("BCryptFinalizeKeyPair", t.BCryptFinalizeKeyPair);
        get("BCryptExportKey", t.BCryptExportKey);
        get("BCryptDestroyKey", t.BCryptDestroyKey);
        get("BCryptCloseAlgorithmProvider", t.BCryptCloseAlgorithmProvider);
        get("BCryptOpenAlgorithmProvider", t.BCryptOpenAlgorithmProvider);
        get("BCryptGetProperty", t.BCryptGetProperty);
        get("BCryptCreateHash", t.BCryptCreateHash);
        get("BCryptHashData", t.BCryptHashData);
        get("BCryptDestroyHash", t.BCryptDestroyHash);
        get("BCryptFinishHash", t.BCryptFinishHash);
        if (get.missing()) {
            log.logError("BCrypt function(s) not found.");
            m_bcrypt = BcryptFunctions();
        }
    }
    if (!get.missing()) return true;
    m_libraries[lib].module = nullptr;
    return false;
}

bool CryptLibraries::loadCng(Library lib, LogBase &log) {
    std::atomic<bool> &loaded = lib == kNcrypt ? m_ncryptLoaded : m_bcryptLoaded;
    std::call_once(m_libraries[lib].once, [&] {
        if (openModule(lib, log)) loaded.store(lookUpCngTable(lib, log), std::memory_order_release);
    });
    return loaded.load(std::memory_order_acquire);
}

bool CryptLibraries::loadNcrypt(LogBase &log) {
    return loadCng(kNcrypt, log);
}

bool CryptLibraries::loadBcrypt(LogBase &log) {
    return loadCng(kBcrypt, log);
}

void *CryptLibraries::entry(Function fn, LogBase &log) {
    FunctionState &state = m_functions[fn];
    std::call_once(state.once, [&] {
        const Library lib = fn >= kCryptSetProvParam ? kAdvapi32 : kCrypt32;
        if (!loadLibrary(lib, log)) return;
        state.entry = m_loader.getProcAddress(m_libraries[lib].module, kFunctionNames[fn]);
        if (!state.entry && fn == kCryptAcquireCertificatePrivateKey) {
            log.logLastWindowsError();
            log.logError("Failed to find CryptAcquireCertificatePrivateKey function in crypt32.dll");
        }
    });
    if (!state.entry) setLastError(ERROR_INVALID_FUNCTION);
    return state.entry;
}

bool CryptLibraries::loadCertPrivateKeyFn(LogBase &log) {
    return entry(kCryptAcquireCertificatePrivateKey, log) != nullptr;
}

BOOL CryptLibraries::CryptEncodeObject(DWORD encoding, LPCSTR structType, const void *info, BYTE *encoded,
                                       DWORD *encodedSize, LogBase &log) {
    auto fn = resolve<PFN_CryptEncodeObject>(kCryptEncodeObject, log);
    return fn ? fn(encoding, structType, info, encoded, encodedSize) : 0;
}

BOOL CryptLibraries::CryptDecodeObject(DWORD encoding, LPCSTR structType, const BYTE *encoded, DWORD encodedSize,
                                       DWORD flags, void *info, DWORD *infoSize, LogBase &log) {
    auto fn = resolve<PFN_CryptDecodeObject>(kCryptDecodeObject, log);
    return fn ? fn(encoding, structType, encoded, encodedSize, flags, info, infoSize) : 0;
}

HCRYPTMSG CryptLibraries::CryptMsgOpenToDecode(DWORD encoding, DWORD flags, DWORD msgType, HCRYPTPROV_LEGACY prov,
                                               CERT_INFO *recipient, CMSG_STREAM_INFO *stream, LogBase &log) {
    auto fn = resolve<PFN_CryptMsgOpenToDecode>(kCryptMsgOpenToDecode, log);
    return fn ? fn(encoding, flags, msgType, prov, recipient, stream) : nullptr;
}

BOOL CryptLibraries::CryptMsgUpdate(HCRYPTMSG msg, const BYTE *data, DWORD size, BOOL final, LogBase &log) {
    auto fn = resolve<PFN_CryptMsgUpdate>(kCryptMsgUpdate, log);
    return fn ? fn(msg, data, size, final) : 0;
}

BOOL CryptLibraries::CryptMsgGetParam(HCRYPTMSG msg, DWORD paramType, DWORD index, void *data, DWORD *size,
                                      LogBase &log) {
    auto fn = resolve<PFN_CryptMsgGetParam>(kCryptMsgGetParam, log);
    return fn ? fn(msg, paramType, index, data, size) : 0;
}

BOOL CryptLibraries::CryptMsgControl(HCRYPTMSG msg, DWORD flags, DWORD ctrlType, const void *ctrlPara, LogBase &log) {
    auto fn = resolve<PFN_CryptMsgControl>(kCryptMsgControl, log);
    return fn ? fn(msg, flags, ctrlType, ctrlPara) : 0;
}

BOOL CryptLibraries::CryptMsgClose(HCRYPTMSG msg, LogBase &log) {
    auto fn = resolve<PFN_CryptMsgClose>(kCryptMsgClose, log);
    return fn ? fn(msg) : 0;
}

BOOL CryptLibraries::CryptVerifyMessageSignature(CRYPT_VERIFY_MESSAGE_PARA *para, DWORD signerIndex,
                                                 const BYTE *signedBlob, DWORD signedSize, BYTE *decoded,
                                                 DWORD *decodedSize, PCCERT_CONTEXT *signer, LogBase &log) {
    auto fn = resolve<PFN_CryptVerifyMessageSignature>(kCryptVerifyMessageSignature, log);
    return fn ? fn(para, signerIndex, signedBlob, signedSize, decoded, decodedSize, signer) : 0;
}

BOOL CryptLibraries::CryptVerifyDetachedMessageSignature(CRYPT_VERIFY_MESSAGE_PARA *para, DWORD signerIndex,
                                                         const BYTE *signature, DWORD signatureSize, DWORD count,
                                                         const BYTE *parts[], DWORD partSizes[], PCCERT_CONTEXT *signer,
                                                         LogBase &log) {
    auto fn = resolve<PFN_CryptVerifyDetachedMessageSignature>(kCryptVerifyDetachedMessageSignature, log);
    return fn ? fn(para, signerIndex, signature, signatureSize, count, parts, partSizes, signer) : 0;
}

BOOL CryptLibraries::CryptEncryptMessage(CRYPT_ENCRYPT_MESSAGE_PARA *para, DWORD recipientCount,
                                         PCCERT_CONTEXT recipients[], const BYTE *data, DWORD size, BYTE *encrypted,
                                         DWORD *encryptedSize, LogBase &log) {
    auto fn = resolve<PFN_CryptEncryptMessage>(kCryptEncryptMessage, log);
    return fn ? fn(para, recipientCount, recipients, data, size, encrypted, encryptedSize) : 0;
}

BOOL CryptLibraries::CryptDecryptMessage(CRYPT_DECRYPT_MESSAGE_PARA *para, const BYTE *encrypted, DWORD encryptedSize,
                                         BYTE *decrypted, DWORD *decryptedSize, PCCERT_CONTEXT *exchangeCert,
                                         LogBase &log) {
    auto fn = resolve<PFN_CryptDecryptMessage>(kCryptDecryptMessage, log);
    return fn ? fn(para, encrypted, encryptedSize, decrypted, decryptedSize, exchangeCert) : 0;
}

HCERTSTORE CryptLibraries::CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags,
                                         const void *para, LogBase &log) {
    auto fn = resolve<PFN_CertOpenStore>(kCertOpenStore, log);
    return fn ? fn(provider, encoding, prov, flags, para) : nullptr;
}

BOOL CryptLibraries::CertCloseStore(HCERTSTORE store, DWORD flags, LogBase &log) {
    auto fn = resolve<PFN_CertCloseStore>(kCertCloseStore, log);
    if (!fn) return 0;
    return store ? fn(store, flags) : guardFailed<BOOL>("hCertStore is null", log);
}

PCCERT_CONTEXT CryptLibraries::CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev, LogBase &log) {
    auto fn = resolve<PFN_CertEnumCertificatesInStore>(kCertEnumCertificatesInStore, log);
    if (!fn) return nullptr;
    return store ? fn(store, prev) : guardFailed<PCCERT_CONTEXT>("hCertStore is null", log);
}

PCCERT_CONTEXT CryptLibraries::CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags,
                                                          DWORD findType, const void *findPara, PCCERT_CONTEXT prev,
                                                          LogBase &log) {
    auto fn = resolve<PFN_CertFindCertificateInStore>(kCertFindCertificateInStore, log);
    if (!fn) return nullptr;
    return store ? fn(store, encoding, findFlags, findType, findPara, prev)
                 : guardFailed<PCCERT_CONTEXT>("hCertStore is null", log);
}

PCCERT_CONTEXT CryptLibraries::CertGetSubjectCertificateFromStore(HCERTSTORE store, DWORD encoding, CERT_INFO *certId,
                                                                  LogBase &log) {
    auto fn = resolve<PFN_CertGetSubjectCertificateFromStore>(kCertGetSubjectCertificateFromStore, log);
    if (!fn) return nullptr;
    return store ? fn(store, encoding, certId) : guardFailed<PCCERT_CONTEXT>("hCertStore is null", log);
}

PCCERT_CONTEXT CryptLibraries::CertCreateCertificateContext(DWORD encoding, const BYTE *der, DWORD size, LogBase &log) {
    auto fn = resolve<PFN_CertCreateCertificateContext>(kCertCreateCertificateContext, log);
    return fn ? fn(encoding, der, size) : nullptr;
}

PCCERT_CONTEXT CryptLibraries::CertDuplicateCertificateContext(PCCERT_CONTEXT context, LogBase &log) {
    auto fn = resolve<PFN_CertDuplicateCertificateContext>(kCertDuplicateCertificateContext, log);
    if (!fn) return nullptr;
    return context ? fn(context) : guardFailed<PCCERT_CONTEXT>("pCertContext is null", log);
}

BOOL CryptLibraries::CertFreeCertificateContext(PCCERT_CONTEXT context, LogBase &log) {
    auto fn = resolve<PFN_CertFreeCertificateContext>(kCertFreeCertificateContext, log);
    if (!fn) return 0;
    return context ? fn(context) : guardFailed<BOOL>("pCertContext is null", log);
}

BOOL CryptLibraries::CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void *data, DWORD *size,
                                                       LogBase &log) {
    auto fn = resolve<PFN_CertGetCertificateContextProperty>(kCertGetCertificateContextProperty, log);
    if (!fn) return 0;
    return context ? fn(context, propId, data, size) : guardFailed<BOOL>("pCertContext is null", log);
}

DWORD CryptLibraries::CertNameToStrW(DWORD encoding, CERT_NAME_BLOB *name, DWORD strType, LPWSTR text, DWORD textSize,
                                     LogBase &log) {
    auto fn = resolve<PFN_CertNameToStrW>(kCertNameToStrW, log);
    return fn ? fn(encoding, name, strType, text, textSize) : 0;
}

BOOL CryptLibraries::CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void *parameters,
                                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE *key, DWORD *keySpec,
                                                       BOOL *callerFree, LogBase &log) {
    auto fn = resolve<PFN_CryptAcquireCertificatePrivateKey>(kCryptAcquireCertificatePrivateKey, log);
    return fn ? fn(context, flags, parameters, key, keySpec, callerFree) : 0;
}

BOOL CryptLibraries::CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE *data, DWORD flags, LogBase &log) {
    auto fn = resolve<PFN_CryptSetProvParam>(kCryptSetProvParam, log);
    if (fn) return fn(prov, param, data, flags);
    log.logError("No CryptSetProvParam function!");
    return 0;
}

BOOL CryptLibraries::CryptAcquireContextA(HCRYPTPROV *prov, LPCSTR container, LPCSTR provider, DWORD provType,
                                          DWORD flags, LogBase &log) {
    auto fn = resolve<PFN_CryptAcquireContextA>(kCryptAcquireContextA, log);
    return fn ? fn(prov, container, provider, provType, flags) : 0;
}

BOOL CryptLibraries::CryptAcquireContextW(HCRYPTPROV *prov, LPCWSTR container, LPCWSTR provider, DWORD provType,
                                          DWORD flags, LogBase &log) {
    auto fn = resolve<PFN_CryptAcquireContextW>(kCryptAcquireContextW, log);
    return fn ? fn(prov, container, provider, provType, flags) : 0;
}

BOOL CryptLibraries::CryptReleaseContext(HCRYPTPROV prov, DWORD flags, LogBase &log) {
    auto fn = resolve<PFN_CryptReleaseContext>(kCryptReleaseContext, log);
    return fn ? fn(prov, flags) : 0;
}

BOOL CryptLibraries::CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE *data, DWORD *size, DWORD flags,
                                       LogBase &log) {
    auto fn = resolve<PFN_CryptGetProvParam>(kCryptGetProvParam, log);
    return fn ? fn(prov, param, data, size, flags) : 0;
}

BOOL CryptLibraries::CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY *key, LogBase &log) {
    auto fn = resolve<PFN_CryptGetUserKey>(kCryptGetUserKey, log);
    return fn ? fn(prov, keySpec, key) : 0;
}

BOOL CryptLibraries::CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE *data,
                                    DWORD *size, LogBase &log) {
    auto fn = resolve<PFN_CryptExportKey>(kCryptExportKey, log);
    return fn ? fn(key, expKey, blobType, flags, data, size) : 0;
}

BOOL CryptLibraries::CryptDestroyKey(HCRYPTKEY key, LogBase &log) {
    auto fn = resolve<PFN_CryptDestroyKey>(kCryptDestroyKey, log);
    return fn ? fn(key) : 0;
}

BOOL CryptLibraries::CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH *hash,
                                     LogBase &log) {
    auto fn = resolve<PFN_CryptCreateHash>(kCryptCreateHash, log);
    return fn ? fn(prov, alg, key, flags, hash) : 0;
}

BOOL CryptLibraries::CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE *data, DWORD flags, LogBase &log) {
    auto fn = resolve<PFN_CryptSetHashParam>(kCryptSetHashParam, log);
    return fn ? fn(hash, param, data, flags) : 0;
}

BOOL CryptLibraries::CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR description, DWORD flags, BYTE *sig,
                                    DWORD *sigSize, LogBase &log) {
    auto fn = resolve<PFN_CryptSignHashA>(kCryptSignHashA, log);
    return fn ? fn(hash, keySpec, description, flags, sig, sigSize) : 0;
}

BOOL CryptLibraries::CryptDestroyHash(HCRYPTHASH hash, LogBase &log) {
    auto fn = resolve<PFN_CryptDestroyHash>(kCryptDestroyHash, log);
    return fn ? fn(hash) : 0;
}

SECURITY_STATUS CryptLibraries::ncryptFreeObject(NCRYPT_HANDLE handle) {
    if (!handle || !m_ncryptLoaded.load(std::memory_order_acquire)) return 0;
    return m_ncrypt.NCryptFreeObject(handle);
}

void CryptLibraries::bcryptCloseProvider(BCRYPT_ALG_HANDLE handle) {
    if (handle && m_bcryptLoaded.load(std::memory_order_acquire)) m_bcrypt.BCryptCloseAlgorithmProvider(handle, 0);
}

namespace {
std::atomic<CryptLibraries *> g_installedLibs{nullptr};
} // namespace

CryptLibraries &cryptLibs() {
    if (CryptLibraries *installed = g_installedLibs.load(std::memory_order_acquire)) return *installed;
    // Never released: the libraries stay loaded for the life of the process.
    static CryptLibraries *libs = new CryptLibraries(systemWinCryptLoader());
    return *libs;
}

CryptLibraries *setCryptLibs(CryptLibraries *libs) {
    return g_installedLibs.exchange(libs, std::memory_order_acq_rel);
}

} // namespace sarvik
