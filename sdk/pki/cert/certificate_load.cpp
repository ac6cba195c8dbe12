// Certificate holders and the factories that make certificates from DER, p7b bundles, PEM text
// (RFC 7468) and Base64.
#include <cstring>
#include <memory>
#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/pemcertsource.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pubkey/clspem.h"

namespace sarvik {

namespace {

const char kBeginCert[] = "-----BEGIN CERTIFICATE-----";
// createFromText and createFromPkcs7Pem accept this marker only at the very start of the text;
// createFromBinary finds it anywhere and passes the text on from there.
const char kBeginPkcs7[] = "-----BEGIN PKCS7-----";

// The search is bounded by n, so the text needs no terminating zero. The result points into the
// caller's text, or is null when the needle is absent.
const char *findInText(const char *text, uint32_t n, const char *needle) {
    const uint8_t *p = DataBuffer::findBytesIn(reinterpret_cast<const uint8_t *>(text), n, needle, strlen(needle));
    return reinterpret_cast<const char *>(p);
}

// The Base64 body after a BEGIN marker: white space skipped, up to "-----END" or the end of the text.
bool decodePemBody(const char *text, uint32_t n, const char *marker, DataBuffer &out) {
    const char *end = text + n;
    // The marker is stepped over without a check, so text must already point at it.
    const char *p = text + strlen(marker);
    while (p < end && isWhite(*p))
        ++p;
    const char *stop = findInText(p, static_cast<uint32_t>(end - p), "-----END");
    if (!stop) stop = end;
    // An empty body counts as a failure, whatever the decoder reports for it.
    return decodeBase64(p, static_cast<uint32_t>(stop - p), out) && !out.isEmpty();
}

// The certificates of a p7b bundle go to the collection the loader was given.
class BundleToCollection : public X509BundleSink {
public:
    // The collection is borrowed: no reference is taken, so it must outlive this object, which
    // certCreateFromDer keeps on its stack for one load.
    explicit BundleToCollection(SystemCerts *certs) : m_certs(certs) {}
    // Null without a collection.
    X509BundleSink *sink() { return m_certs ? this : nullptr; }
    // The result is ignored, so a bundled certificate that the collection refuses does not make
    // the load fail. sink() hands this object out only when m_certs is set, hence no null test
    // here.
    void addBundleCert(const uint8_t *der, uint32_t n, LogBase &log) override {
        (void)m_certs->addCertDer(der, n, log);
    }

private:
    SystemCerts *m_certs;
};

} // namespace

// ---- factories ----

Certificate *certCreateFromDer(const uint8_t *der, uint32_t n, SystemCerts *certs, LogBase &log) {
    LogContextExitor ctx(log, "certCreateFromDer");
    // RcRef drops the new object on the early returns; release() at the end passes its reference
    // to the caller.
    RcRef<Certificate> c(Certificate::createNewObject());
    if (!c) return nullptr;
    SarvikX509 *x = c->getX509();
    BundleToCollection bundle(certs);
    if (!x || !x->loadX509DerAlt(der, n, bundle.sink(), log)) return nullptr;
    return c.release();
}

Certificate *createFromPemCertificate(const char *text, uint32_t n, SystemCerts *certs, LogBase &log) {
    LogContextExitor ctx(log, "createFromPemCertificate");
    // A PEM text Base64-encoded once more is parsed again; the depth is bounded.
    DataBuffer current;
    if (!text || !current.append(text, n)) return nullptr;
    // Plain PEM finishes in round one, because its decoded bytes hold no further marker. PEM that
    // was encoded and wrapped once more finishes in round two. If the fourth decode still shows a
    // marker, the loop ends and the load fails.
    for (int depth = 0; depth < 4; ++depth) {
        const char *t = reinterpret_cast<const char *>(current.getData());
        const char *begin = findInText(t, current.getSize(), kBeginCert);
        if (!begin) {
            log.logError("Did not find -----BEGIN CERTIFICATE-----");
            return nullptr;
        }
        DataBuffer der;
        // The length is what remains from the marker on: with 1500 bytes and the marker at offset
        // 100, the body search gets 1400.
        if (!decodePemBody(begin, static_cast<uint32_t>(current.getSize() - (begin - t)), kBeginCert, der)) {
            log.logError("Decode from base64 failed.");
            return nullptr;
        }
        if (!findInText(reinterpret_cast<const char *>(der.getData()), der.getSize(), kBeginCert))
            return certCreateFromDer(der.getData(), der.getSize(), certs, log);
        // The decoded layer becomes the text of the next round. t and begin point into the earlier
        // contents, so each round computes them afresh.
        current.takeFrom(der);
    }
    log.logError("Too many nested PEM encodings.");
    return nullptr;
}

Certificate *createFromPkcs7Pem(const char *text, uint32_t n, SystemCerts *certs, LogBase &log) {
    // The length test comes first, so the comparison cannot read beyond a text shorter than the
    // marker.
    if (!text || n < strlen(kBeginPkcs7) || strncmp(text, kBeginPkcs7, strlen(kBeginPkcs7)) != 0) return nullptr;
    DataBuffer der;
    if (!decodePemBody(text, n, kBeginPkcs7, der)) return nullptr;
    return certCreateFromDer(der.getData(), der.getSize(), certs, log);
}

Certificate *createFromPemMultiple(ClsPem &pem, SystemCerts *certs, LogBase &log) {
    LogContextExitor ctx(log, "createFromPemMultiple");
    const int numKeys = pem.numPrivateKeys();
    log.logDataLong("numKeys", numKeys);
    ExtPtrArray keys; // UnshroudedKey2, in the container's order
    keys.setOwnsObjects(true);
    ExtPtrArraySb keyTexts;
    keyTexts.setOwnsObjects(true);
    // keys and keyTexts run in parallel: entry k of one belongs to entry k of the other. A skipped
    // key must therefore enter neither list, and a failed append ends the whole load.
    for (int i = 0; i < numKeys; ++i) {
        UnshroudedKey2 *k = UnshroudedKey2::createNewObject();
        if (!k) return nullptr;
        StringBuffer *text = StringBuffer::createNewObject();
        if (!text || !pem.loadPrivateKey(i, k->key, log) || !k->key.getKeyMatchText(*text, log)) {
            delete k;
            StringBuffer::deleteSb(text);
            continue; // a key the container cannot give is skipped
        }
        k->key.logKeyType(log);
        if (!keys.appendObject(k)) {
            delete k;
            StringBuffer::deleteSb(text);
            return nullptr;
        }
        if (!keyTexts.appendSb(text)) return nullptr;
    }
    const int numCerts = pem.numCerts();
    log.logDataLong("numCerts", numCerts);
    Certificate *primary = nullptr;
    bool primaryHasKey = false;
    for (int i = 0; i < numCerts; ++i) {
        CertPemItem *item = dynamic_cast<CertPemItem *>(pem.certItemAt(i));
        Certificate *c = item ? item->certificate(log) : nullptr;
        // An item that is no CertPemItem, or that yields no certificate, is passed over.
        if (!c) continue;
        XString dn;
        (void)c->getSubjectDN(dn, log);
        log.logDataX("subjectDN", dn);
        StringBuffer modulus;
        // Keys are matched by this text, so a certificate without it is left out altogether: it
        // neither becomes the primary nor reaches the collection.
        if (!c->getKeyModulus(modulus, log)) {
            log.logError("Unable to get the certificate public key information...");
            continue;
        }
        bool hasKey = false;
        // Compares the certificate's modulus with each key's match text. The search goes on after
        // a match whose setPrivateKey fails, and stops at the first key that is accepted.
        for (int k = 0; k < keys.getSize() && !hasKey; ++k) {
            if (!keyTexts.sbAt(k)->equalsSb(modulus)) continue;
            log.logDataX("hasPrivateKey", dn);
            hasKey = c->setPrivateKey(static_cast<UnshroudedKey2 *>(keys.elementAt(k))->key, log);
        }
        // The primary is the first certificate with a key, or the last usable one if none has a
        // key. For A, B with a key, then C: A starts as primary, B displaces it and A goes to the
        // collection, then C goes to the collection too.
        if (primary && primaryHasKey) {
            if (certs) (void)certs->addCertificate_2(c, log);
            continue;
        }
        if (primary && certs) (void)certs->addCertificate_2(primary, log);
        primary = c;
        primaryHasKey = hasKey;
    }
    if (!primary) return nullptr;
    DataBuffer der;
    if (!primary->getDer(der, log)) {
        log.logError("Failed to get primary cert DER.");
        return nullptr;
    }
    // The result is built anew from the DER, so it is an object apart from the container's
    // certificate, and createFromBinary can release the container afterwards. The DER carries no
    // private key, which is why the key is set separately below.
    Certificate *result = certCreateFromDer(der.getData(), der.getSize(), certs, log);
    if (!result) return nullptr;
    if (primaryHasKey) (void)result->setPrivateKey(primary->privateKey(), log);
    XString dn;
    (void)result->getSubjectDN(dn, log);
    log.logDataX("primaryCertDN", dn);
    return result;
}

Certificate *createFromText(const char *text, uint32_t n, SystemCerts *certs, LogBase &log) {
    if (!text || n == 0) return nullptr;
    // The marker test must precede the Base64 decode, since PEM text is not itself one Base64
    // body.
    if (findInText(text, n, kBeginCert)) return createFromPemCertificate(text, n, certs, log);
    if (n >= strlen(kBeginPkcs7) && strncmp(text, kBeginPkcs7, strlen(kBeginPkcs7)) == 0)
        return createFromPkcs7Pem(text, n, certs, log);
    DataBuffer bytes;
    // Four Base64 characters give at most three bytes, so 400 characters shrink to 300 or fewer
    // before createFromBinary looks at them again.
    if (!decodeBase64(text, n, bytes) || bytes.isEmpty()) return nullptr;
    // The decoded bytes must be smaller than the text, so this recursion ends.
    return createFromBinary(bytes.getData(), bytes.getSize(), certs, log);
}

Certificate *createFromBinary(const uint8_t *bytes, uint32_t n, SystemCerts *certs, LogBase &log) {
    LogContextExitor ctx(log, "createFromBinary");
    if (!bytes || n == 0) return nullptr;
    const char *text = reinterpret_cast<const char *>(bytes);
    const char *firstCert = findInText(text, n, kBeginCert), *firstP7 = findInText(text, n, kBeginPkcs7);
    bool several = false;
    // The second search starts 10 characters into the first marker, so it cannot match that same
    // marker again. The bounds test keeps the start inside the text and the unsigned length from
    // wrapping.
    if (firstCert && firstCert + 10 < text + n &&
        findInText(firstCert + 10, static_cast<uint32_t>(n - (firstCert + 10 - text)), kBeginCert)) {
        log.logInfo("PEM has multiple certificates.");
        several = true;
    }
    if (firstP7 && firstP7 + 10 < text + n &&
        findInText(firstP7 + 10, static_cast<uint32_t>(n - (firstP7 + 10 - text)), kBeginPkcs7)) {
        log.logInfo("PEM has multiple PKCS7 certificates.");
        several = true;
    }
    // The shorter needle is also contained in "ENCRYPTED PRIVATE KEY-----", so the second search
    // is needed to tell the two apart. A text holding both kinds of key counts as not plain.
    const bool plainKey = findInText(text, n, "PRIVATE KEY-----") && !findInText(text, n, "ENCRYPTED PRIVATE KEY-----");
    if (plainKey) log.logInfo("PEM has an unencrypted private key.");
    if (several || plainKey) {
        // If the container object cannot be created, control falls through to the
        // single-certificate paths below. Once it exists, its outcome is final, even when that is
        // null.
        if (ClsPem *pem = ClsPem::createNewObject()) {
            XString all, password;
            Certificate *c = nullptr;
            if (all.appendUtf8N(text, n) && pem->clsLoadPem(all, password, nullptr, log))
                c = createFromPemMultiple(*pem, certs, log);
            else
                log.logError("Failed to load PEM");
            // The certificate to return holds its own data by now, so the container can go first.
            pem->decRefCount();
            return c;
        }
    }
    if (const char *pem = firstCert) {
        log.logInfo("Found -----BEGIN CERTIFICATE-----");
        return createFromPemCertificate(pem, static_cast<uint32_t>(n - (pem - text)), certs, log);
    }
    if (const char *p7 = firstP7) {
        log.logInfo("Found -----BEGIN PKCS7-----");
        return createFromPkcs7Pem(p7, static_cast<uint32_t>(n - (p7 - text)), certs, log);
    }
    // The Base64 tests come after the marker searches and before the DER fallback, which takes
    // whatever no earlier test recognised.
    if (isBase64Text(text, n)) {
        log.logInfo("Loading cert from base64...");
        return createFromText(text, n, certs, log);
    }
    if (isBase64Utf16Text(bytes, n)) {
        log.logInfo("Loading cert from Utf16LE base64...");
        StringBuffer narrow;
        // Keeps the low byte of each pair whose high byte is zero. 41 00 gives 'A', while a byte
        // order mark FF FE is dropped because FE is not zero. An odd last byte is ignored.
        for (uint32_t i = 0; i + 1 < n; i += 2)
            if (bytes[i + 1] == 0 && isBase64TextByte(bytes[i]) && !narrow.appendChar(static_cast<char>(bytes[i])))
                return nullptr;
        return createFromText(narrow.getString(), narrow.getSize(), certs, log);
    }
    return certCreateFromDer(bytes, n, certs, log);
}

Certificate *createFromMsCert(MsCertificate *ms, bool noExport, LogBase &log) {
    LogContextExitor ctx(log, "createFromMsCert");
    // Ownership of ms passes to this function at once, so it is deleted on the early returns as
    // well.
    std::unique_ptr<MsCertificate> owned(ms);
    if (!ms || !ms->x509()) return nullptr;
    Certificate *c = Certificate::createNewObject();
    if (!c) return nullptr;
    c->x509Holder().setX509(ms->x509());
    // From here the certificate owns ms. The raw pointer stays usable below because c is still
    // held.
    c->setMsCertificate(owned.release());
    LogNull quiet;
    // With noExport set, the provider query writes to the quiet log instead of the caller's.
    const bool haveInfo = ms->getKeyProviderInfo(noExport ? quiet : log);
    if (haveInfo) {
        c->keyProviderInfo().copyFrom(ms->keyProviderInfo(quiet));
        c->keyProviderInfo().copyNamesTo(c->bagAttributes(), log);
    }
    // A key of the stock software providers comes into memory when its policy lets it; keys of
    // tokens and smart cards stay where they are and sign there.
    if (!haveInfo || !c->keyProviderInfo().isSmartCardOrThirdPartyCsp()) {
        DataBuffer der;
        // Set before the buffer is filled, because it is about to receive private key bytes.
        der.setSecure(true);
        bool notExportable = false;
        // A key that cannot be fetched is no error: the certificate is returned without one in
        // memory.
        if (ms->msCertGetPrivateKeyAsDER(der, noExport, notExportable, log) && !der.isEmpty())
            (void)c->setPrivateKeyDer(der, log);
    }
    return c;
}

// ---- holders ----

CertificateHolder::CertificateHolder()
    : m_cert(nullptr), m_pendingPem(nullptr), m_pendingDer(nullptr), m_certs(nullptr), m_validity(kValidity) {}

CertificateHolder::~CertificateHolder() {
    clearPendingData();
    if (m_cert) m_cert->decRefCount();
    if (m_certs) m_certs->decRefCount();
    m_cert = nullptr;
    m_certs = nullptr;
    // getCertPtr and setCert compare this field with kValidity before they do anything else.
    m_validity = 0;
}

CertificateHolder *CertificateHolder::createFromCert(Certificate *cert, LogBase &) {
    if (!cert) return nullptr;
    CertificateHolder *h = new (std::nothrow) CertificateHolder();
    if (!h) return nullptr;
    // The holder takes a reference of its own; the caller keeps and must still drop the one it
    // has.
    cert->incRefCount();
    h->m_cert = cert;
    return h;
}

CertificateHolder *CertificateHolder::createFromDer(const uint8_t *der, uint32_t n, LogBase &) {
    CertificateHolder *h = new (std::nothrow) CertificateHolder();
    if (!h) return nullptr;
    // The bytes are only copied here. They are parsed on the first getCertPtr, so malformed DER
    // still yields a holder and shows up there as null.
    h->m_pendingDer = DataBuffer::createNewObject();
    if (!h->m_pendingDer || !h->m_pendingDer->append(der, n)) {
        delete h;
        return nullptr;
    }
    return h;
}

CertificateHolder *CertificateHolder::createFromPem(const char *text, uint32_t n, SystemCerts *certs) {
    CertificateHolder *h = new (std::nothrow) CertificateHolder();
    if (!h) return nullptr;
    h->m_pendingPem = StringBuffer::createNewObjectFromBytes(text, n);
    if (!h->m_pendingPem) {
        delete h;
        return nullptr;
    }
    // Text taken from XML may carry its CRs as character references.
    h->m_pendingPem->replaceAllOccurrences("&#13;", "");
    // The collection is needed when the text is parsed later, so the holder keeps a reference
    // until its destructor.
    if (certs) certs->incRefCount();
    h->m_certs = certs;
    return h;
}

CertificateHolder *CertificateHolder::createFromX509(SarvikX509 *x509, LogBase &log) {
    // The RcRef gives up the factory's reference on return, which leaves the holder's as the
    // remaining one. A failed factory gives null, which createFromCert turns into a null holder.
    RcRef<Certificate> c(Certificate::createFromX509(x509, log));
    return createFromCert(c.get(), log);
}

CertificateHolder *CertificateHolder::createFromMsCert(MsCertificate *ms, bool noExport, LogBase &log) {
    // The qualifier is required: inside the class, the plain name would find this member and not
    // the free function.
    RcRef<Certificate> c(sarvik::createFromMsCert(ms, noExport, log));
    return createFromCert(c.get(), log);
}

CertificateHolder *CertificateHolder::cloneCertHolder() const {
    CertificateHolder *h = new (std::nothrow) CertificateHolder();
    if (!h) return nullptr;
    // A parsed certificate is shared, not copied, so a private key set through one holder is seen
    // through the other. Pending data, below, is duplicated, and each holder then parses its own.
    if (m_cert) {
        m_cert->incRefCount();
        h->m_cert = m_cert;
        return h;
    }
    if (m_certs) m_certs->incRefCount();
    h->m_certs = m_certs;
    if (m_pendingPem) {
        h->m_pendingPem = StringBuffer::createNewObjectFromSb(*m_pendingPem);
        if (!h->m_pendingPem) {
            delete h;
            return nullptr;
        }
    } else if (m_pendingDer) {
        h->m_pendingDer = DataBuffer::createNewObject();
        if (!h->m_pendingDer || !h->m_pendingDer->appendDb(*m_pendingDer)) {
            delete h;
            return nullptr;
        }
    }
    return h;
}

// The pointer returned is borrowed: no reference is added, so a caller that keeps it beyond the
// holder's life must take one. The first call does the parsing and changes the holder.
Certificate *CertificateHolder::getCertPtr(LogBase &log) {
    if (m_validity != kValidity) return nullptr;
    if (m_cert) return m_cert->isValidCertificate() ? m_cert : nullptr;
    // The holder keeps the factory's reference; a failed parse is not retried.
    if (m_pendingPem)
        m_cert = createFromText(m_pendingPem->getString(), m_pendingPem->getSize(), m_certs, log);
    else if (m_pendingDer)
        m_cert = certCreateFromDer(m_pendingDer->getData(), m_pendingDer->getSize(), nullptr, log);
    clearPendingData();
    return m_cert;
}

void CertificateHolder::setCert(Certificate *cert) {
    if (!cert || cert == m_cert || !cert->isValidCertificate() || m_validity != kValidity) return;
    // Pending data is discarded, as the given certificate replaces whatever it would have
    // produced.
    clearPendingData();
    cert->incRefCount();
    if (m_cert) m_cert->decRefCount();
    m_cert = cert;
}

void CertificateHolder::clearPendingData() {
    // Both pointers are nulled afterwards because the parse, setCert and the destructor may each
    // come here for the same holder.
    StringBuffer::deleteSb(m_pendingPem);
    delete m_pendingDer;
    m_pendingPem = nullptr;
    m_pendingDer = nullptr;
}

bool CertificateHolder::appendCertToList(Certificate *cert, ExtPtrArray &list, LogBase &log) {
    CertificateHolder *h = createFromCert(cert, log);
    if (!h) return false;
    // Once appended, the holder belongs to the list; otherwise it is deleted here, which also
    // drops its reference to the certificate.
    if (list.appendObject(h)) return true;
    delete h;
    return false;
}

Certificate *certAtIndex(ExtPtrArray &list, int index, LogBase &log) {
    // The cast is unchecked, so the list must contain nothing but CertificateHolder objects, such
    // as those appendCertToList puts there.
    CertificateHolder *h = static_cast<CertificateHolder *>(list.elementAt(index));
    return h ? h->getCertPtr(log) : nullptr;
}

bool cloneCertHolderList(const ExtPtrArray &source, ExtPtrArray &dest) {
    for (int i = 0; i < source.getSize(); ++i) {
        const CertificateHolder *h = static_cast<const CertificateHolder *>(source.elementAt(i));
        CertificateHolder *copy = h ? h->cloneCertHolder() : nullptr;
        // Copies are added after whatever dest already holds, and null entries in the source are
        // skipped.
        if (copy && !dest.appendObject(copy)) delete copy;
    }
    return true;
}

} // namespace sarvik
