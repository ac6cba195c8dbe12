// Windows certificate contexts over the run-time loaded crypt32 functions.
#include "sdk/pki/keyhomes/mscertificate.h"

#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"
#include "sdk/pki/x509/x509.h"

namespace sarvik {

namespace {

// The decoded form of a certificate, hung on its Windows context so that it is parsed once. An
// x509 left null records an encoding that did not decode.
class DecodedCert final : public platform::CertContextData {
public:
    ~DecodedCert() override {
        if (fields.x509) fields.x509->decRefCount();
    }
    // Reads the fields of a decoded certificate (one reference taken).
    void fill(SarvikX509 *x509) {
        // The fields need a reference of their own, because msCertFields drops the one it got from
        // decode right after attaching.
        x509->incRefCount();
        fields.x509 = x509;
        LogNull quiet;
        StringBuffer ski;
        // The subject key identifier arrives as base64 text and is stored as raw bytes, the form
        // the authority key identifier already has.
        if (x509->getSubjectKeyIdentifier(ski, quiet))
            (void)decodeBase64(ski.getString(), ski.getSize(), fields.subjectKeyId);
        (void)x509->getAuthorityKeyIdBytes(fields.authorityKeyId, quiet);
        if (x509->getSerialNumberHexSb(fields.serialHex)) fields.serialHex.toLowerCase();
        XString dn;
        if (x509->dn_getDN(true, true, dn, quiet)) (void)fields.subjectDn.appendSb(dn.getUtf8Sb());
        if (x509->dn_getDN(false, true, dn, quiet)) (void)fields.issuerDn.appendSb(dn.getUtf8Sb());
        (void)x509->getNameDer(true, fields.subjectName);
        (void)x509->getSpkiDer(fields.spki, quiet);
    }
    MsCertFields fields;
};

// The encoding decoded into a new certificate; null when it is not one.
SarvikX509 *decode(platform::PCCERT_CONTEXT context) {
    SarvikX509 *x509 = SarvikX509::createNewObject();
    if (!x509) return nullptr;
    LogNull quiet;
    if (x509->loadX509DerAlt(context->pbCertEncoded, context->cbCertEncoded, nullptr, quiet)) return x509;
    // The new object carries one reference; dropping it here frees the certificate that could not
    // be loaded.
    x509->decRefCount();
    return nullptr;
}

// The context's fields, attached to it from the given certificate or its own decoding.
const MsCertFields *attachFields(platform::PCCERT_CONTEXT context, SarvikX509 *x509) {
    DecodedCert *d = new (std::nothrow) DecodedCert();
    if (!d) return nullptr;
    // Without a certificate the empty fields are still attached, so a context that does not decode
    // is not parsed again on the next lookup.
    if (x509) d->fill(x509);
    // The result points into the object the attach call returns, not into d, and is owned by the
    // context: callers must not free it.
    return &static_cast<DecodedCert *>(context->attachDerivedData(d))->fields;
}

} // namespace

void KeyProviderInfo::copyFrom(const KeyProviderInfo &other) {
    // Clearing comes first because the names are appended, so other must be a different object;
    // copying a record onto itself would empty both names.
    providerName.clear();
    containerName.clear();
    (void)providerName.appendSb(other.providerName);
    (void)containerName.appendSb(other.containerName);
    providerType = other.providerType;
    machineKeyset = other.machineKeyset;
    silent = other.silent;
}

// Looks for fields already attached and decodes only when there are none. The returned pointer is
// borrowed from the context, so whoever uses it must keep the context alive meanwhile.
const MsCertFields *msCertFields(platform::PCCERT_CONTEXT context) {
    if (!context) return nullptr;
    // The cast relies on DecodedCert being the only kind of derived data attached to a context.
    if (platform::CertContextData *d = context->derivedData()) return &static_cast<DecodedCert *>(d)->fields;
    SarvikX509 *x509 = decode(context);
    const MsCertFields *fields = attachFields(context, x509);
    if (x509) x509->decRefCount();
    return fields;
}

// ---- MsCertificate ----

MsCertificate *MsCertificate::newMsCertificate() {
    return new (std::nothrow) MsCertificate();
}

// The provider context and the key handle go before the certificate context they were reached
// through.
MsCertificate::~MsCertificate() {
    dropCryptoSP();
    releaseKeyHandle();
    releaseContext();
}

MsCertificate *MsCertificate::msCert_createFromDer(const uint8_t *der, uint32_t n, LogBase &log) {
    LogContextExitor ctx(log, "msCert_createFromDer");
    if (log.isVerbose()) log.logInfo("Creating MS cert context...");
    platform::PCCERT_CONTEXT context =
        cryptLibs().CertCreateCertificateContext(platform::X509_ASN_ENCODING, der, n, log);
    if (!context) {
        log.logError("Microsoft CertCreateCertificateContext function failed.");
        log.logLastWindowsError();
        return nullptr;
    }
    MsCertificate *ms = newMsCertificate();
    // With duplicate false, the object takes over the reference just created. If the object could
    // not be allocated, nobody else holds that reference, so it is freed here.
    if (ms)
        ms->initializeCert(context, false, log);
    else
        (void)cryptLibs().CertFreeCertificateContext(context, log);
    return ms;
}

MsCertificate *MsCertificate::createFromX509(SarvikX509 *x509, LogBase &log) {
    if (!x509 || !x509->isLoaded()) return nullptr;
    const DataBuffer &der = x509->derRef();
    MsCertificate *ms = msCert_createFromDer(der.getData(), der.getSize(), log);
    // Attaching the caller's decoding spares the first field lookup a second parse of the same
    // DER. A context that already has fields keeps them.
    if (ms && !ms->m_context->derivedData()) (void)attachFields(ms->m_context, x509);
    return ms;
}

void MsCertificate::initializeCert(platform::PCCERT_CONTEXT context, bool duplicate, LogBase &log) {
    LogContextExitor ctx(log, "initializeCert");
    CryptLibraries &libs = cryptLibs();
    // For the context already held, releasing first could free the very thing being taken, so
    // m_context stays as it is. A handed-over reference would be one too many and is given back; a
    // duplicate request needs nothing. The cached key is kept too.
    if (context && context == m_context) {
        // Already held: keep exactly one reference.
        if (!duplicate) (void)libs.CertFreeCertificateContext(context, log);
    } else {
        // Wipes the cached private key along with the old context, so a key is not handed out for
        // a different certificate.
        releaseContext();
        m_context = duplicate && context ? libs.CertDuplicateCertificateContext(context, log) : context;
    }
    log.logInfo("MsCertificate.initializeCert finished.");
}

void MsCertificate::releaseContext() {
    // Done before the early return, so the cached key is wiped even when no context is held.
    m_cachedKeyDer.wipe();
    if (!m_context) return;
    LogNull quiet;
    (void)cryptLibs().CertFreeCertificateContext(m_context, quiet);
    m_context = nullptr;
}

bool MsCertificate::getDer(DataBuffer &out, LogBase *log) const {
    if (!m_context) {
        if (log) log->logError("Failed to get DER encoded certificate: no cert context found");
        return false;
    }
    if (!m_context->pbCertEncoded || m_context->cbCertEncoded == 0) {
        if (log) log->logError("Failed to get DER encoded certificate: no encoded data found within cert context");
        return false;
    }
    // Adds to what out already holds; a caller wanting only the certificate must clear it first.
    return out.append(m_context->pbCertEncoded, m_context->cbCertEncoded);
}

void MsCertificate::getSubjectDN(XString &out, LogBase &log) const {
    msCertSubjectDN(m_context, log, out);
}

// The pointer is borrowed from the context's fields: take a reference to keep it beyond the
// context's life.
SarvikX509 *MsCertificate::x509() const {
    const MsCertFields *f = msCertFields(m_context);
    return f ? f->x509 : nullptr;
}

// ---- context functions ----

void msCertIssuerDN(platform::PCCERT_CONTEXT context, LogBase &, XString &out) {
    out.clear();
    if (const MsCertFields *f = msCertFields(context)) (void)out.appendSbUtf8(f->issuerDn);
}

void msCertSubjectDN(platform::PCCERT_CONTEXT context, LogBase &, XString &out) {
    out.clear();
    if (const MsCertFields *f = msCertFields(context)) (void)out.appendSbUtf8(f->subjectDn);
}

void msCertRfc822Name(platform::PCCERT_CONTEXT context, XString &out) {
    out.clear();
    const MsCertFields *f = msCertFields(context);
    LogNull quiet;
    XString names;
    if (!f || !f->x509 || !f->x509->getRfc822Name(names, quiet)) return;
    StringBuffer first;
    if (!first.appendSb(names.getUtf8Sb())) return;
    first.chopAtFirstChar(',');
    (void)out.appendSbUtf8(first);
}

void msCertKeyIds(platform::PCCERT_CONTEXT context, DataBuffer &subjectKeyId, DataBuffer &authorityKeyId) {
    subjectKeyId.clear();
    authorityKeyId.clear();
    if (const MsCertFields *f = msCertFields(context)) {
        (void)subjectKeyId.appendDb(f->subjectKeyId);
        (void)authorityKeyId.appendDb(f->authorityKeyId);
    }
}

void msCertEkuInfo(platform::PCCERT_CONTEXT context, bool &hasEku, bool &allowsEmailProtection) {
    hasEku = allowsEmailProtection = false;
    const MsCertFields *f = msCertFields(context);
    LogNull quiet;
    ExtPtrArraySb oids;
    // The array frees the OID strings put into it when it goes out of scope, on the early return
    // as well.
    oids.setOwnsObjects(true);
    if (!f || !f->x509 || !f->x509->getExtendedKeyUsage(hasEku, oids, quiet)) return;
    // Only the e-mail protection OID itself counts; a certificate listing just anyExtendedKeyUsage
    // gives false. Since a certificate without the extension gives false too, callers need hasEku
    // to tell unrestricted from not permitted.
    allowsEmailProtection = oids.containsExact("1.3.6.1.5.5.7.3.4");
}

void msCertSerialHex(platform::PCCERT_CONTEXT context, StringBuffer &out) {
    out.clear();
    if (const MsCertFields *f = msCertFields(context)) (void)out.appendSb(f->serialHex);
}

// Accepts a wanted serial written without the leading zero byte that DER adds to keep a number
// positive. A serial of "00a1b2" matches "00A1B2" and "A1B2". Only one such byte is skipped, so
// "0000a1" does not match "a1", and a "00" present only in the wanted text is not ignored.
bool serialHexMatches(const StringBuffer &serialHex, const char *wanted) {
    if (!wanted) return false;
    if (serialHex.equalsIgnoreCase(wanted)) return true;
    return serialHex.beginsWith("00") && StringBuffer(serialHex.getString() + 2).equalsIgnoreCase(wanted);
}

bool msCertOutsideValidity(platform::PCCERT_CONTEXT context) {
    const MsCertFields *f = msCertFields(context);
    LogNull quiet;
    // A certificate that cannot be decoded counts as outside its validity, so a search that
    // filters on this passes over it.
    return !f || !f->x509 || f->x509->isExpired(quiet);
}

} // namespace sarvik
