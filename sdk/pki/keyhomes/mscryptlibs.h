// The Windows crypto libraries, loaded at run time on first need: crypt32.dll, advapi32.dll (the CryptoAPI base
// functions), ncrypt.dll and bcrypt.dll. Each library is tried once per process and each crypt32/advapi32 function
// looked up once, so a missing library or function only disables the operations that need it: the error is logged at
// the first attempt, later calls fail silently with the thread's last error set to ERROR_INVALID_FUNCTION, as a
// missing import would. The CNG libraries count as present only with every function of their table.
//
// The wrappers keep the platform functions' names and arguments, take the log last, and return the
// platform's result unchanged (0 or null when the function is unavailable).
#pragma once

#include <atomic>
#include <mutex>

#include "platform/wincrypt/wincrypt.h"

namespace sarvik {

class LogBase;

// ncrypt.dll, in lookup order.
struct NcryptFunctions {
    platform::PFN_NCryptDecrypt NCryptDecrypt = nullptr;
    platform::PFN_NCryptOpenKey NCryptOpenKey = nullptr;
    platform::PFN_NCryptImportKey NCryptImportKey = nullptr;
    platform::PFN_NCryptCreatePersistedKey NCryptCreatePersistedKey = nullptr;
    platform::PFN_NCryptFinalizeKey NCryptFinalizeKey = nullptr;
    platform::PFN_NCryptExportKey NCryptExportKey = nullptr;
    platform::PFN_NCryptEnumKeys NCryptEnumKeys = nullptr;
    platform::PFN_NCryptFreeBuffer NCryptFreeBuffer = nullptr;
    platform::PFN_NCryptEnumStorageProviders NCryptEnumStorageProviders = nullptr;
    platform::PFN_NCryptOpenStorageProvider NCryptOpenStorageProvider = nullptr;
    platform::PFN_NCryptSignHash NCryptSignHash = nullptr;
    platform::PFN_NCryptFreeObject NCryptFreeObject = nullptr;
    platform::PFN_NCryptSetProperty NCryptSetProperty = nullptr;
    platform::PFN_NCryptGetProperty NCryptGetProperty = nullptr;
};

// bcrypt.dll.
struct BcryptFunctions {
    platform::PFN_BCryptGenerateKeyPair BCryptGenerateKeyPair = nullptr;
    platform::PFN_BCryptFinalizeKeyPair BCryptFinalizeKeyPair = nullptr;
    platform::PFN_BCryptExportKey BCryptExportKey = nullptr;
    platform::PFN_BCryptDestroyKey BCryptDestroyKey = nullptr;
    platform::PFN_BCryptCloseAlgorithmProvider BCryptCloseAlgorithmProvider = nullptr;
    platform::PFN_BCryptOpenAlgorithmProvider BCryptOpenAlgorithmProvider = nullptr;
    platform::PFN_BCryptGetProperty BCryptGetProperty = nullptr;
    platform::PFN_BCryptCreateHash BCryptCreateHash = nullptr;
    platform::PFN_BCryptHashData BCryptHashData = nullptr;
    platform::PFN_BCryptDestroyHash BCryptDestroyHash = nullptr;
    platform::PFN_BCryptFinishHash BCryptFinishHash = nullptr;
};

class CryptLibraries {
public:
    // The libraries as the loader finds them; nothing is loaded before the first need.
    explicit CryptLibraries(platform::WinCryptLoader &loader);
    CryptLibraries(const CryptLibraries &) = delete;
    CryptLibraries &operator=(const CryptLibraries &) = delete;

    bool loadCrypt32(LogBase &log);
    bool loadAdvapi32(LogBase &log);
    // ncrypt.dll with all fourteen functions; isCngAvailable is the same question.
    bool loadNcrypt(LogBase &log);
    bool isCngAvailable(LogBase &log) { return loadNcrypt(log); }
    // bcrypt.dll with all eleven functions.
    bool loadBcrypt(LogBase &log);
    // Whether the Windows private-key path exists at all.
    bool loadCertPrivateKeyFn(LogBase &log);
    // The CNG tables, for use after loadNcrypt or loadBcrypt answered true.
    const NcryptFunctions &ncrypt() const { return m_ncrypt; }
    const BcryptFunctions &bcrypt() const { return m_bcrypt; }

    platform::BOOL CryptEncodeObject(platform::DWORD encoding, platform::LPCSTR structType, const void *info,
                                     platform::BYTE *encoded, platform::DWORD *encodedSize, LogBase &log);
    platform::BOOL CryptDecodeObject(platform::DWORD encoding, platform::LPCSTR structType,
                                     const platform::BYTE *encoded, platform::DWORD encodedSize, platform::DWORD flags,
                                     void *info, platform::DWORD *infoSize, LogBase &log);
    platform::HCRYPTMSG CryptMsgOpenToDecode(platform::DWORD encoding, platform::DWORD flags, platform::DWORD msgType,
                                             platform::HCRYPTPROV_LEGACY prov, platform::CERT_INFO *recipient,
                                             platform::CMSG_STREAM_INFO *stream, LogBase &log);
    platform::BOOL CryptMsgUpdate(platform::HCRYPTMSG msg, const platform::BYTE *data, platform::DWORD size,
                                  platform::BOOL final, LogBase &log);
    platform::BOOL CryptMsgGetParam(platform::HCRYPTMSG msg, platform::DWORD paramType, platform::DWORD index,
                                    void *data, platform::DWORD *size, LogBase &log);
    platform::BOOL CryptMsgControl(platform::HCRYPTMSG msg, platform::DWORD flags, platform::DWORD ctrlType,
                                   const void *ctrlPara, LogBase &log);
    platform::BOOL CryptMsgClose(platform::HCRYPTMSG msg, LogBase &log);
    platform::BOOL CryptVerifyMessageSignature(platform::CRYPT_VERIFY_MESSAGE_PARA *para, platform::DWORD signerIndex,
                                               const platform::BYTE *signedBlob, platform::DWORD signedSize,
                                               platform::BYTE *decoded, platform::DWORD *decodedSize,
                                               platform::PCCERT_CONTEXT *signer, LogBase &log);
    platform::BOOL CryptVerifyDetachedMessageSignature(platform::CRYPT_VERIFY_MESSAGE_PARA *para,
                                                       platform::DWORD signerIndex, const platform::BYTE *signature,
                                                       platform::DWORD signatureSize, platform::DWORD count,
                                                       const platform::BYTE *parts[], platform::DWORD partSizes[],
                                                       platform::PCCERT_CONTEXT *signer, LogBase &log);
    platform::BOOL CryptEncryptMessage(platform::CRYPT_ENCRYPT_MESSAGE_PARA *para, platform::DWORD recipientCount,
                                       platform::PCCERT_CONTEXT recipients[], const platform::BYTE *data,
                                       platform::DWORD size, platform::BYTE *encrypted, platform::DWORD *encryptedSize,
                                       LogBase &log);
    platform::BOOL CryptDecryptMessage(platform::CRYPT_DECRYPT_MESSAGE_PARA *para, const platform::BYTE *encrypted,
                                       platform::DWORD encryptedSize, platform::BYTE *decrypted,
                                       platform::DWORD *decryptedSize, platform::PCCERT_CONTEXT *exchangeCert,
                                       LogBase &log);
    platform::HCERTSTORE CertOpenStore(platform::LPCSTR provider, platform::DWORD encoding,
                                       platform::HCRYPTPROV_LEGACY prov, platform::DWORD flags, const void *para,
                                       LogBase &log);
    platform::BOOL CertCloseStore(platform::HCERTSTORE store, platform::DWORD flags, LogBase &log);
    platform::PCCERT_CONTEXT CertEnumCertificatesInStore(platform::HCERTSTORE store, platform::PCCERT_CONTEXT prev,
                                                         LogBase &log);
    platform::PCCERT_CONTEXT CertFindCertificateInStore(platform::HCERTSTORE store, platform::DWORD encoding,
                                                        platform::DWORD findFlags, platform::DWORD findType,
                                                        const void *findPara, platform::PCCERT_CONTEXT prev,
                                                        LogBase &log);
    platform::PCCERT_CONTEXT CertGetSubjectCertificateFromStore(platform::HCERTSTORE store, platform::DWORD encoding,
                                                                platform::CERT_INFO *certId, LogBase &log);
    platform::PCCERT_CONTEXT CertCreateCertificateContext(platform::DWORD encoding, const platform::BYTE *der,
                                                          platform::DWORD size, LogBase &log);
    platform::PCCERT_CONTEXT CertDuplicateCertificateContext(platform::PCCERT_CONTEXT context, LogBase &log);
    platform::BOOL CertFreeCertificateContext(platform::PCCERT_CONTEXT context, LogBase &log);
    platform::BOOL CertGetCertificateContextProperty(platform::PCCERT_CONTEXT context, platform::DWORD propId,
                                                     void *data, platform::DWORD *size, LogBase &log);
    platform::DWORD CertNameToStrW(platform::DWORD encoding, platform::CERT_NAME_BLOB *name, platform::DWORD strType,
                                   platform::LPWSTR text, platform::DWORD textSize, LogBase &log);
    platform::BOOL CryptAcquireCertificatePrivateKey(platform::PCCERT_CONTEXT context, platform::DWORD flags,
                                                     void *parameters, platform::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE *key,
                                                     platform::DWORD *keySpec, platform::BOOL *callerFree,
                                                     LogBase &log);
    platform::BOOL CryptSetProvParam(platform::HCRYPTPROV prov, platform::DWORD param, const platform::BYTE *data,
                                     platform::DWORD flags, LogBase &log);

    // The CryptoAPI base functions, from advapi32.dll.
    platform::BOOL CryptAcquireContextA(platform::HCRYPTPROV *prov, platform::LPCSTR container,
                                        platform::LPCSTR provider, platform::DWORD provType, platform::DWORD flags,
                                        LogBase &log);
    platform::BOOL CryptAcquireContextW(platform::HCRYPTPROV *prov, platform::LPCWSTR container,
                                        platform::LPCWSTR provider, platform::DWORD provType, platform::DWORD flags,
                                        LogBase &log);
    platform::BOOL CryptReleaseContext(platform::HCRYPTPROV prov, platform::DWORD flags, LogBase &log);
    platform::BOOL CryptGetProvParam(platform::HCRYPTPROV prov, platform::DWORD param, platform::BYTE *data,
                                     platform::DWORD *size, platform::DWORD flags, LogBase &log);
    platform::BOOL CryptGetUserKey(platform::HCRYPTPROV prov, platform::DWORD keySpec, platform::HCRYPTKEY *key,
                                   LogBase &log);
    platform::BOOL CryptExportKey(platform::HCRYPTKEY key, platform::HCRYPTKEY expKey, platform::DWORD blobType,
                                  platform::DWORD flags, platform::BYTE *data, platform::DWORD *size, LogBase &log);
    platform::BOOL CryptDestroyKey(platform::HCRYPTKEY key, LogBase &log);
    platform::BOOL CryptCreateHash(platform::HCRYPTPROV prov, platform::ALG_ID alg, platform::HCRYPTKEY key,
                                   platform::DWORD flags, platform::HCRYPTHASH *hash, LogBase &log);
    platform::BOOL CryptSetHashParam(platform::HCRYPTHASH hash, platform::DWORD param, const platform::BYTE *data,
                                     platform::DWORD flags, LogBase &log);
    platform::BOOL CryptSignHashA(platform::HCRYPTHASH hash, platform::DWORD keySpec, platform::LPCSTR description,
                                  platform::DWORD flags, platform::BYTE *sig, platform::DWORD *sigSize, LogBase &log);
    platform::BOOL CryptDestroyHash(platform::HCRYPTHASH hash, LogBase &log);

    // NCryptFreeObject on the handle; 0 without a call for a null handle or when CNG is not loaded.
    platform::SECURITY_STATUS ncryptFreeObject(platform::NCRYPT_HANDLE handle);
    // BCryptCloseAlgorithmProvider (flags 0) on a non-null handle when bcrypt.dll is loaded.
    void bcryptCloseProvider(platform::BCRYPT_ALG_HANDLE handle);

    enum Function {
        kCryptEncodeObject,
        kCryptDecodeObject,
        kCryptMsgOpenToDecode,
        kCryptMsgUpdate,
        kCryptMsgGetParam,
        kCryptMsgControl,
        kCryptMsgClose,
        kCryptVerifyMessageSignature,
        kCryptVerifyDetachedMessageSignature,
        kCryptEncryptMessage,
        kCryptDecryptMessage,
        kCertOpenStore,
        kCertCloseStore,
        kCertEnumCertificatesInStore,
        kCertFindCertificateInStore,
        kCertGetSubjectCertificateFromStore,
        kCertCreateCertificateContext,
        kCertDuplicateCertificateContext,
        kCertFreeCertificateContext,
        kCertGetCertificateContextProperty,
        kCertNameToStrW,
        kCryptAcquireCertificatePrivateKey,
        // advapi32.dll from here on
        kCryptSetProvParam,
        kCryptAcquireContextA,
        kCryptAcquireContextW,
        kCryptReleaseContext,
        kCryptGetProvParam,
        kCryptGetUserKey,
        kCryptExportKey,
        kCryptDestroyKey,
        kCryptCreateHash,
        kCryptSetHashParam,
        kCryptSignHashA,
        kCryptDestroyHash,
        kNumFunctions
    };

private:
    enum Library { kCrypt32, kAdvapi32, kNcrypt, kBcrypt, kNumLibraries };

    struct LibraryState {
        std::once_flag once;
        platform::HMODULE module = nullptr; // forgotten, not released, when the library counts as absent
    };
    struct FunctionState {
        std::once_flag once;
        void *entry = nullptr; // null after the lookup: unavailable
    };

    // LoadLibrary, with the error lines when it fails.
    bool openModule(Library lib, LogBase &log);
    bool loadLibrary(Library lib, LogBase &log);
    bool loadCng(Library lib, LogBase &log);
    bool lookUpCngTable(Library lib, LogBase &log);
    // The function's entry point; null (last error ERROR_INVALID_FUNCTION) when it is unavailable.
    void *entry(Function fn, LogBase &log);
    template <class Pfn> Pfn resolve(Function fn, LogBase &log) { return reinterpret_cast<Pfn>(entry(fn, log)); }

    platform::WinCryptLoader &m_loader;
    LibraryState m_libraries[kNumLibraries];
    FunctionState m_functions[kNumFunctions];
    NcryptFunctions m_ncrypt;
    BcryptFunctions m_bcrypt;
    std::atomic<bool> m_ncryptLoaded{false};
    std::atomic<bool> m_bcryptLoaded{false};
};

// The process's libraries: over this system's loader, unless a test has installed its own.
CryptLibraries &cryptLibs();

// Replaces the process's libraries (null restores the system's); returns the previous
// replacement. For tests, which run the real paths over a double of the libraries.
CryptLibraries *setCryptLibs(CryptLibraries *libs);

// Installs libraries for the length of a scope. A log's CNG hash handles are closed, when the log
// ends, through the libraries current then: a log that holds such handles must end inside the scope
// whose libraries opened them.
class ScopedCryptLibs {
public:
    explicit ScopedCryptLibs(CryptLibraries *libs) : m_previous(setCryptLibs(libs)) {}
    ~ScopedCryptLibs() { setCryptLibs(m_previous); }
    ScopedCryptLibs(const ScopedCryptLibs &) = delete;
    ScopedCryptLibs &operator=(const ScopedCryptLibs &) = delete;

private:
    CryptLibraries *m_previous;
};

} // namespace sarvik
