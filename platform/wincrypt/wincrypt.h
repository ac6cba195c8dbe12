// The Windows crypto libraries as the certificate code loads them at run time: the types and
// prototypes of the crypt32, advapi32, ncrypt and bcrypt functions it looks up, and the loader that
// stands in for LoadLibrary/GetProcAddress. On Linux the loader knows one library, "crypt32.dll",
// whose store and certificate-context functions are those of platform/certstore; every other
// library and function is absent, so the callers take their "not available" paths. Tests hand the
// certificate code a loader of their own.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

using BOOL = int;
using DWORD = uint32_t;
using ULONG = uint32_t;
using BYTE = uint8_t;
using PBYTE = uint8_t *;
using PUCHAR = uint8_t *;
using LPCSTR = const char *;
using LPCWSTR = const char16_t *;
using LPWSTR = char16_t *;
using HMODULE = void *;
using HCERTSTORE = void *;
using HCRYPTMSG = void *;
using HCRYPTPROV = uintptr_t;
using HCRYPTPROV_LEGACY = uintptr_t;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = uintptr_t;
using NCRYPT_HANDLE = uintptr_t;
using NCRYPT_PROV_HANDLE = uintptr_t;
using NCRYPT_KEY_HANDLE = uintptr_t;
using BCRYPT_HANDLE = void *;
using BCRYPT_ALG_HANDLE = void *;
using BCRYPT_KEY_HANDLE = void *;
using BCRYPT_HASH_HANDLE = void *;
using SECURITY_STATUS = int32_t;
using NTSTATUS = int32_t;
using HCRYPTKEY = uintptr_t;
using HCRYPTHASH = uintptr_t;
using ALG_ID = uint32_t;

constexpr DWORD X509_ASN_ENCODING = 0x1;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
// The system-store provider is named by a small number in place of a text.
inline LPCSTR certStoreProvSystemW() {
    return reinterpret_cast<LPCSTR>(uintptr_t{10});
}
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x8000;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;
constexpr DWORD CERT_FIND_ISSUER_OF = 0xc0000;

constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD E_INVALIDARG = 0x80070057;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD E_NOTIMPL = 0x80004001;
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
constexpr DWORD NTE_NO_KEY = 0x8009000D;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
constexpr DWORD CRYPT_E_NO_SIGNER = 0x8009200E;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_FAIL = 0x80090020;
constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
constexpr DWORD SCARD_E_UNEXPECTED = 0x8010001F;

// CryptoAPI hashing and signing.
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD CRYPT_NOHASHOID = 1;

// CryptoAPI provider contexts and keys.
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_NEWKEYSET = 0x8;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
constexpr DWORD CRYPT_SILENT = 0x40;
constexpr DWORD PP_ENUMALGS = 1;
constexpr DWORD CRYPT_FIRST = 1;
constexpr DWORD PRIVATEKEYBLOB = 7;
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD CERT_NCRYPT_KEY_SPEC = 0xFFFFFFFF;
constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;

// CryptAcquireCertificatePrivateKey.
constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
constexpr DWORD CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG = 0x10000;
constexpr DWORD CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG = 0x20000;
constexpr DWORD CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG = 0x40000;

// CNG.
constexpr DWORD NCRYPT_SILENT_FLAG = 0x40;
constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x20;
constexpr ULONG NCRYPTBUFFER_PKCS_ALG_OID = 41;
constexpr ULONG NCRYPTBUFFER_PKCS_ALG_PARAM = 42;
constexpr ULONG NCRYPTBUFFER_PKCS_SECRET = 46;
constexpr DWORD NCRYPT_ALLOW_EXPORT_FLAG = 0x1;
constexpr DWORD NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG = 0x2;
constexpr DWORD NCRYPT_ALLOW_ARCHIVING_FLAG = 0x4;
constexpr DWORD NCRYPT_ALLOW_PLAINTEXT_ARCHIVING_FLAG = 0x8;

// What the certificate code derives from a context's encoding (its decoded certificate). Attached
// by the first reader and kept as long as the context, so a certificate of the trust bundle is
// decoded once per process however many stores and searches meet it.
class CertContextData {
public:
    virtual ~CertContextData() = default;
};

// One certificate: its encoding, and the data derived from it.
struct CERT_CONTEXT {
    CERT_CONTEXT() = default;
    CERT_CONTEXT(const CERT_CONTEXT &) = delete;
    CERT_CONTEXT &operator=(const CERT_CONTEXT &) = delete;
    virtual ~CERT_CONTEXT() { delete m_derived.load(); }

    // The data attached so far; null before the first reader.
    CertContextData *derivedData() const { return m_derived.load(std::memory_order_acquire); }
    // Attaches data (ownership passes) unless another reader was first, whose data is then kept and
    // the given data deleted. Returns the attached data.
    CertContextData *attachDerivedData(CertContextData *data) const;

    DWORD dwCertEncodingType = X509_ASN_ENCODING;
    const BYTE *pbCertEncoded = nullptr;
    DWORD cbCertEncoded = 0;

private:
    mutable std::atomic<CertContextData *> m_derived{nullptr};
};
using PCCERT_CONTEXT = const CERT_CONTEXT *;

// Parameter records of functions that no library here provides: declared, never defined.
struct CERT_INFO;
struct CERT_NAME_BLOB;
struct CMSG_STREAM_INFO;
struct CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    void *pfnGetSignerCertificate;
    void *pvGetArg;
};
struct CRYPT_DATA_BLOB {
    DWORD cbData;
    BYTE *pbData;
};
struct CRYPT_ALGORITHM_IDENTIFIER {
    LPCSTR pszObjId;
    CRYPT_DATA_BLOB Parameters;
};
struct CRYPT_ENCRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void *pvEncryptionAuxInfo;
    DWORD dwFlags;
    DWORD dwInnerContentType;
};
struct CRYPT_RC2_CBC_PARAMETERS {
    DWORD dwVersion;
    BOOL fIV;
    BYTE rgbIV[8];
};
struct CMSG_RC4_AUX_INFO {
    DWORD cbSize;
    DWORD dwBitLen;
};
// The structure type of CryptEncodeObject that is a number, not an OID text.
inline LPCSTR x509OctetString() {
    return reinterpret_cast<LPCSTR>(uintptr_t{25});
}
struct CRYPT_DECRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE *rghCertStore;
};
// The low-level message functions' parameters and the decryption control (CryptMsgControl).
constexpr DWORD CMSG_TYPE_PARAM = 1;
constexpr DWORD CMSG_CONTENT_PARAM = 2;
constexpr DWORD CMSG_INNER_CONTENT_TYPE_PARAM = 4;
constexpr DWORD CMSG_RECIPIENT_INFO_PARAM = 19;
constexpr DWORD CMSG_ENVELOPED = 3;
constexpr DWORD CMSG_CTRL_DECRYPT = 2;
struct CMSG_CTRL_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    DWORD dwRecipientIndex;
};
struct NCryptKeyName;

// The key-provider property of a certificate context (CERT_KEY_PROV_INFO_PROP_ID); the property's
// buffer holds the record and the texts it points to.
struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    void *rgProvParam;
    DWORD dwKeySpec;
};

// One entry of a provider's algorithm list (CryptGetProvParam, PP_ENUMALGS).
struct PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    char szName[20];
};

struct NCryptBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void *pvBuffer;
};
struct NCryptBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    NCryptBuffer *pBuffers;
};
// Padding of NCryptSignHash and NCryptDecrypt.
constexpr DWORD BCRYPT_PAD_NONE = 1;
constexpr DWORD BCRYPT_PAD_PKCS1 = 2;
constexpr DWORD BCRYPT_PAD_OAEP = 4;
constexpr DWORD BCRYPT_PAD_PSS = 8;
struct BCRYPT_PKCS1_PADDING_INFO {
    LPCWSTR pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
    LPCWSTR pszAlgId;
    ULONG cbSalt;
};
struct BCRYPT_OAEP_PADDING_INFO {
    LPCWSTR pszAlgId;
    PUCHAR pbLabel;
    ULONG cbLabel;
};
struct NCryptProviderName {
    LPWSTR pszName;
    LPWSTR pszComment;
};

// crypt32.dll
using PFN_CryptEncodeObject = BOOL (*)(DWORD, LPCSTR, const void *, BYTE *, DWORD *);
using PFN_CryptDecodeObject = BOOL (*)(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *);
using PFN_CryptMsgOpenToDecode = HCRYPTMSG (*)(DWORD, DWORD, DWORD, HCRYPTPROV_LEGACY, CERT_INFO *, CMSG_STREAM_INFO *);
using PFN_CryptMsgUpdate = BOOL (*)(HCRYPTMSG, const BYTE *, DWORD, BOOL);
using PFN_CryptMsgGetParam = BOOL (*)(HCRYPTMSG, DWORD, DWORD, void *, DWORD *);
using PFN_CryptMsgControl = BOOL (*)(HCRYPTMSG, DWORD, DWORD, const void *);
using PFN_CryptMsgClose = BOOL (*)(HCRYPTMSG);
using PFN_CryptVerifyMessageSignature = BOOL (*)(CRYPT_VERIFY_MESSAGE_PARA *, DWORD, const BYTE *, DWORD, BYTE *,
                                                 DWORD *, PCCERT_CONTEXT *);
using PFN_CryptVerifyDetachedMessageSignature = BOOL (*)(CRYPT_VERIFY_MESSAGE_PARA *, DWORD, const BYTE *, DWORD, DWORD,
                                                         const BYTE *[], DWORD[], PCCERT_CONTEXT *);
using PFN_CryptEncryptMessage = BOOL (*)(CRYPT_ENCRYPT_MESSAGE_PARA *, DWORD, PCCERT_CONTEXT[], const BYTE *, DWORD,
                                         BYTE *, DWORD *);
using PFN_CryptDecryptMessage = BOOL (*)(CRYPT_DECRYPT_MESSAGE_PARA *, const BYTE *, DWORD, BYTE *, DWORD *,
                                         PCCERT_CONTEXT *);
using PFN_CertOpenStore = HCERTSTORE (*)(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void *);
using PFN_CertCloseStore = BOOL (*)(HCERTSTORE, DWORD);
using PFN_CertEnumCertificatesInStore = PCCERT_CONTEXT (*)(HCERTSTORE, PCCERT_CONTEXT);
using PFN_CertFindCertificateInStore = PCCERT_CONTEXT (*)(HCERTSTORE, DWORD, DWORD, DWORD, const void *,
                                                          PCCERT_CONTEXT);
using PFN_CertGetSubjectCertificateFromStore = PCCERT_CONTEXT (*)(HCERTSTORE, DWORD, CERT_INFO *);
using PFN_CertCreateCertificateContext = PCCERT_CONTEXT (*)(DWORD, const BYTE *, DWORD);
using PFN_CertDuplicateCertificateContext = PCCERT_CONTEXT (*)(PCCERT_CONTEXT);
using PFN_CertFreeCertificateContext = BOOL (*)(PCCERT_CONTEXT);
using PFN_CertGetCertificateContextProperty = BOOL (*)(PCCERT_CONTEXT, DWORD, void *, DWORD *);
using PFN_CertNameToStrW = DWORD (*)(DWORD, CERT_NAME_BLOB *, DWORD, LPWSTR, DWORD);
using PFN_CryptAcquireCertificatePrivateKey = BOOL (*)(PCCERT_CONTEXT, DWORD, void *, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE *,
                                                       DWORD *, BOOL *);
// advapi32.dll
using PFN_CryptSetProvParam = BOOL (*)(HCRYPTPROV, DWORD, const BYTE *, DWORD);
// advapi32.dll: the CryptoAPI base functions, which Windows programs import directly.
using PFN_CryptAcquireContextA = BOOL (*)(HCRYPTPROV *, LPCSTR, LPCSTR, DWORD, DWORD);
using PFN_CryptAcquireContextW = BOOL (*)(HCRYPTPROV *, LPCWSTR, LPCWSTR, DWORD, DWORD);
using PFN_CryptReleaseContext = BOOL (*)(HCRYPTPROV, DWORD);
using PFN_CryptGetProvParam = BOOL (*)(HCRYPTPROV, DWORD, BYTE *, DWORD *, DWORD);
using PFN_CryptGetUserKey = BOOL (*)(HCRYPTPROV, DWORD, HCRYPTKEY *);
using PFN_CryptExportKey = BOOL (*)(HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE *, DWORD *);
using PFN_CryptDestroyKey = BOOL (*)(HCRYPTKEY);
using PFN_CryptCreateHash = BOOL (*)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH *);
using PFN_CryptSetHashParam = BOOL (*)(HCRYPTHASH, DWORD, const BYTE *, DWORD);
using PFN_CryptSignHashA = BOOL (*)(HCRYPTHASH, DWORD, LPCSTR, DWORD, BYTE *, DWORD *);
using PFN_CryptDestroyHash = BOOL (*)(HCRYPTHASH);
// ncrypt.dll
using PFN_NCryptDecrypt = SECURITY_STATUS (*)(NCRYPT_KEY_HANDLE, PBYTE, DWORD, void *, PBYTE, DWORD, DWORD *, DWORD);
using PFN_NCryptOpenKey = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE *, LPCWSTR, DWORD, DWORD);
using PFN_NCryptImportKey = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc *,
                                                NCRYPT_KEY_HANDLE *, PBYTE, DWORD, DWORD);
using PFN_NCryptCreatePersistedKey = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE *, LPCWSTR, LPCWSTR,
                                                         DWORD, DWORD);
using PFN_NCryptFinalizeKey = SECURITY_STATUS (*)(NCRYPT_KEY_HANDLE, DWORD);
using PFN_NCryptExportKey = SECURITY_STATUS (*)(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc *,
                                                PBYTE, DWORD, DWORD *, DWORD);
using PFN_NCryptEnumKeys = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE, LPCWSTR, NCryptKeyName **, void **, DWORD);
using PFN_NCryptFreeBuffer = SECURITY_STATUS (*)(void *);
using PFN_NCryptEnumStorageProviders = SECURITY_STATUS (*)(DWORD *, NCryptProviderName **, DWORD);
using PFN_NCryptOpenStorageProvider = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE *, LPCWSTR, DWORD);
using PFN_NCryptSignHash = SECURITY_STATUS (*)(NCRYPT_KEY_HANDLE, void *, PBYTE, DWORD, PBYTE, DWORD, DWORD *, DWORD);
using PFN_NCryptFreeObject = SECURITY_STATUS (*)(NCRYPT_HANDLE);
using PFN_NCryptSetProperty = SECURITY_STATUS (*)(NCRYPT_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD);
using PFN_NCryptGetProperty = SECURITY_STATUS (*)(NCRYPT_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD *, DWORD);
// bcrypt.dll
using PFN_BCryptGenerateKeyPair = NTSTATUS (*)(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE *, ULONG, ULONG);
using PFN_BCryptFinalizeKeyPair = NTSTATUS (*)(BCRYPT_KEY_HANDLE, ULONG);
using PFN_BCryptExportKey = NTSTATUS (*)(BCRYPT_KEY_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG *, ULONG);
using PFN_BCryptDestroyKey = NTSTATUS (*)(BCRYPT_KEY_HANDLE);
using PFN_BCryptCloseAlgorithmProvider = NTSTATUS (*)(BCRYPT_ALG_HANDLE, ULONG);
using PFN_BCryptOpenAlgorithmProvider = NTSTATUS (*)(BCRYPT_ALG_HANDLE *, LPCWSTR, LPCWSTR, ULONG);
using PFN_BCryptGetProperty = NTSTATUS (*)(BCRYPT_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG *, ULONG);
using PFN_BCryptCreateHash = NTSTATUS (*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE *, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
using PFN_BCryptHashData = NTSTATUS (*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using PFN_BCryptDestroyHash = NTSTATUS (*)(BCRYPT_HASH_HANDLE);
using PFN_BCryptFinishHash = NTSTATUS (*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);

// LoadLibrary and GetProcAddress. Both set the thread's last error when they fail
// (ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND).
class WinCryptLoader {
public:
    virtual ~WinCryptLoader() = default;
    // The library by its file name ("crypt32.dll"); null when there is none.
    virtual HMODULE loadLibrary(const char *name) = 0;
    // The function's entry point; null when the library has no such function.
    virtual void *getProcAddress(HMODULE module, const char *name) = 0;
};

// This system's loader: "crypt32.dll" (any case) with the store and context functions of
// platform/certstore; nothing else.
WinCryptLoader &systemWinCryptLoader();

} // namespace platform
