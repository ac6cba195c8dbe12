// The system certificate stores on Linux. The local machine's "ROOT" store is the operating
// system's trust bundle ($SSL_CERT_FILE and $SSL_CERT_DIR when set, else
// /etc/ssl/certs/ca-certificates.crt), read once per process. Every other store, and the current
// user's "ROOT", is a folder $SARVIK_CERTSTORE/{CurrentUser,LocalMachine}/<NAME>/ of PEM or DER
// files read in name order when the store is opened; PFX files are passed over (there is no key
// store here to receive their keys). A store whose folder does not exist cannot be opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The certificates of one opened store, in store order; read-only.
class CertStore {
public:
    size_t count() const { return m_certs ? m_certs->size() : 0; }
    // The DER of the certificate at the index; null when out of range.
    const std::vector<uint8_t> *derAt(size_t index) const;
    // Two opened stores with the same identity hold the same certificates (the trust bundle is read
    // once and shared), so what callers derive from them can be shared too.
    const void *identity() const { return m_certs.get(); }

private:
    friend CertStore *certStoreOpen(bool localMachine, const char16_t *name);
    std::shared_ptr<const std::vector<std::vector<uint8_t>>> m_certs;
};

// Opens a store by its name (compared without regard to case, "MY" and "My" name one store); null
// when the store does not exist. Free with certStoreClose.
CertStore *certStoreOpen(bool localMachine, const char16_t *name);
void certStoreClose(CertStore *store);

// The certificates of PEM text (every CERTIFICATE block) or, when the bytes hold no PEM block, of
// the bytes as one DER certificate. Appended to out.
void certStoreParseFile(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> &out);

// Forgets the trust bundle read so far, so the next opening reads the environment again (tests).
void certStoreResetRootBundle();

} // namespace platform
