// The certificates of a PKCS#11 token, each paired with its private key on the token.
#include "sdk/pki/cert/clspkcs11.h"

#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/clscert.h"

namespace sarvik {

namespace {

// The largest signature of the certificate's key: an RSA modulus, or two halves for DSA and ECDSA.
uint32_t p11MaxSigLen(Certificate &cert, int keyType, LogBase &log) {
    int bits = 0;
    (void)cert.getPublicKeyType(bits, log);
    // Bits round up to whole bytes: 2048 gives 256 for RSA, and a 521-bit curve gives 66, so 132
    // for the two ECC halves. An unknown size (0 bits) falls back to 512 or 132, the room for a
    // 4096-bit modulus or that same curve.
    const uint32_t bytes = static_cast<uint32_t>(bits > 0 ? (bits + 7) / 8 : 0);
    if (keyType == ClsPkcs11::kKeyRsa) return bytes ? bytes : 512;
    if (keyType == ClsPkcs11::kKeyEcc) return bytes ? 2 * bytes : 132;
    return 64; // DSA: r and s are at most 256 bits each
}

} // namespace

ClsPkcs11::ClsPkcs11() {
    m_certCache.setOwnsObjects(true);
}

ClsPkcs11::~ClsPkcs11() {
    if (!isValidObject()) return;
    CritSecExitor lock(this);
    LogNull quiet;
    // Closed here rather than left to the base class: once this destructor ends, the
    // unlinkCertificates override can no longer be reached.
    if (hasSession()) (void)closePkcs11Session(quiet);
    clearPkcs11CertCache(quiet);
}

ClsPkcs11 *ClsPkcs11::createNewObject() {
    return new (std::nothrow) ClsPkcs11();
}

bool ClsPkcs11::findCertificates(LogBase &log) {
    LogContextExitor ctx(log, "findPkcs11Certificates");
    clearPkcs11CertCache(log);
    const bool listed = listCertificates(
        [&](const DataBuffer &der, const TokenKey *key) {
            RcRef<Certificate> cert(certCreateFromDer(der.getData(), der.getSize(), nullptr, log));
            // A certificate that does not parse is skipped and does not count as a failure.
            if (!cert) return true;
            CertificateHolder *holder = CertificateHolder::createFromCert(cert.get(), log);
            if (!holder || !m_certCache.appendObject(holder)) {
                SarvikObject::deleteObject(holder);
                return fail("Out of memory error.", log);
            }
            // Linked after the cache has taken the holder, so a certificate that could not be
            // stored gets no link; one without a key on the token is cached unlinked.
            if (key)
                cert->attachPkcs11Key(this, key->handle, static_cast<uint32_t>(key->keyType),
                                      p11MaxSigLen(*cert, key->keyType, log));
            return true;
        },
        log);
    // Certificates cached before the failure are not removed here; the next clearing drops them.
    if (!listed) return false;
    log.logDataLong("numCerts", m_certCache.getSize());
    return true;
}

int ClsPkcs11::numCertificates() {
    CritSecExitor lock(this);
    return m_certCache.getSize();
}

Certificate *ClsPkcs11::certificateAt(int index) {
    CritSecExitor lock(this);
    auto *holder = static_cast<CertificateHolder *>(m_certCache.elementAt(index));
    LogNull quiet;
    return holder ? holder->getCertPtr(quiet) : nullptr;
}

ClsCert *ClsPkcs11::clsCertAt(int index, LogBase &log) {
    CritSecExitor lock(this);
    Certificate *cert = certificateAt(index);
    ClsCert *cls = cert ? ClsCert::createFromCert(cert, log) : nullptr;
    if (cls) cls->holdPkcs11(this);
    return cls;
}

void ClsPkcs11::clearPkcs11CertCache(LogBase &log) {
    const int n = m_certCache.getSize();
    for (int i = 0; i < n; ++i) {
        auto *holder = static_cast<CertificateHolder *>(m_certCache.elementAt(i));
        if (Certificate *cert = holder ? holder->getCertPtr(log) : nullptr) {
            // A certificate that has since been linked to another session keeps that link.
            if (cert->pkcs11Link().session == this) cert->detachPkcs11Key();
        }
    }
    // Removal comes after unlinking because a certificate referenced elsewhere survives it and
    // would keep a key handle of this session.
    m_certCache.removeAllObjects();
}

} // namespace sarvik
