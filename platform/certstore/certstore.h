// The system certificate stores on Linux, behind the crypt32 store and certificate-context
// functions. The local machine's "ROOT" store is the operating system's trust bundle
// ($SSL_CERT_FILE and $SSL_CERT_DIR when set, else /etc/ssl/certs/ca-certificates.crt), read once per
// process and shared by every opening. Every other store, and the current user's "ROOT", is a folder
// $SARVIK_CERTSTORE/{CurrentUser,LocalMachine}/<NAME>/ of PEM or DER files read in name order when
// the store is opened; PFX files are passed over (there is no key store here to receive their keys).
// A store whose folder does not exist cannot be opened.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wincrypt/wincrypt.h"

namespace platform {

// The certificates of PEM text (every CERTIFICATE block) or, when the bytes hold no PEM block, of
// the bytes as one DER certificate. Appended to out.
void certStoreParseFile(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> &out);

// Forgets the trust bundle read so far, so the next opening reads the environment again (tests).
// Contexts handed out before stay valid.
void certStoreResetRootBundle();

// What the run-time loader's "crypt32.dll" exports. Contexts are reference counted: the enumeration
// and the search return one reference for the caller and release the previous context they are
// given; a store's contexts outlive the store handle as long as a reference is held.
namespace crypt32 {
// A system store: provider certStoreProvSystemW(), the store's name (wide text, any case) as the
// parameter, CERT_SYSTEM_STORE_CURRENT_USER or CERT_SYSTEM_STORE_LOCAL_MACHINE in the flags. A
// store that does not exist: null, last error 2 (file not found).
HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags, const void *para);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// The store's certificates in store order; null at the end (last error CRYPT_E_NOT_FOUND).
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev);
// Only CERT_FIND_ISSUER_OF (the parameter is the child's context) is known.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                          const void *findPara, PCCERT_CONTEXT prev);
// A context holding a copy of the DER; null (CRYPT_E_ASN1_BADTAG) when it is not a certificate.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE *der, DWORD n);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
} // namespace crypt32

} // namespace platform
