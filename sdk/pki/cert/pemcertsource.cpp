/*
 * Turns PEM bodies and DER into certificate items and answers questions about them. Base64 is
 * decoded and passed on as DER, the DER goes into a holder, and the item owns that holder. The
 * item's methods reach the certificate through certificate(); when that gives null they return
 * false or null, apart from bagAttributes, which falls back to attributes of its own.
 */
#include "sdk/pki/cert/pemcertsource.h"

#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/clscert.h"

namespace sarvik {

namespace {

class CertPemSource : public PemCertificateSource {
public:
    PemCertificate *fromPemBody(const StringBuffer &base64, LogBase &log) override {
        DataBuffer der;
        // A body that is not Base64 still makes an item (one that does not parse).
        (void)decodeBase64(base64.getString(), base64.getSize(), der);
        return fromDer(der, log);
    }
    PemCertificate *fromDer(const DataBuffer &der, LogBase &log) override {
        CertificateHolder *holder = CertificateHolder::createFromDer(der.getData(), der.getSize(), log);
        if (!holder) return nullptr;
        CertPemItem *item = new (std::nothrow) CertPemItem(holder);
        // The item takes over the holder once it exists; without an item the holder has to be
        // freed here.
        if (!item) delete holder;
        return item;
    }
};

// Has no state, so one static instance serves every caller, and callers must not delete it.
CertPemSource g_source;

} // namespace

PemCertificateSource *certificatePemSource() {
    return &g_source;
}

CertPemItem::~CertPemItem() {
    delete m_holder;
}

Certificate *CertPemItem::certificate(LogBase &log) {
    LogNull quiet(log);
    return m_holder ? m_holder->getCertPtr(quiet) : nullptr;
}

bool CertPemItem::isValidCert(LogBase &log) {
    return certificate(log) != nullptr;
}

bool CertPemItem::getKeyMatchText(StringBuffer &out, LogBase &log) {
    Certificate *c = certificate(log);
    return c && c->getKeyModulus(out, log);
}

bool CertPemItem::getSubjectDN(XString &out, LogBase &log) {
    Certificate *c = certificate(log);
    return c && c->getSubjectDN(out, log);
}

bool CertPemItem::getIssuerDN(XString &out, LogBase &log) {
    Certificate *c = certificate(log);
    return c && c->getIssuerDN(out, log);
}

bool CertPemItem::isSelfIssued(LogBase &log) {
    Certificate *c = certificate(log);
    return c && c->isSelfIssued(log);
}

bool CertPemItem::getPem(StringBuffer &out, LogBase &log) {
    Certificate *c = certificate(log);
    return c && c->getPem(out, log);
}

SafeBagAttributes &CertPemItem::bagAttributes() {
    LogNull quiet;
    Certificate *c = certificate(quiet);
    // The caller gets a reference and so needs an object even when parsing failed.
    return c ? c->bagAttributes() : m_unparsedAttributes;
}

bool CertPemItem::setPrivateKey(const _svPublicKey &key, LogBase &log) {
    Certificate *c = certificate(log);
    return c && c->setPrivateKey(key, log);
}

ClsBase *CertPemItem::createClsCert(LogBase &log) {
    // createFromCert accepts null, so an item that does not parse gives null here.
    return ClsCert::createFromCert(certificate(log), log);
}

} // namespace sarvik
