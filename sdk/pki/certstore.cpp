// Store contexts and the searches over one system certificate store.
#include "sdk/pki/certstore.h"

#include <cstring>
#include <mutex>
#include <new>

#include "platform/certstore/certstore.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/x509.h"

namespace sarvik {

namespace {

// The subject or issuer text with "," appended, as the part searches compare it.
bool nameWithComma(MsCertificate &c, bool subject, StringBuffer &out) {
    // The added comma also ends the last name part: "O=Test, CN=Root" becomes "O=Test, CN=Root,",
    // so a search for "CN=Root," finds it but does not take "CN=Root 2," for it.
    XString dn;
    if (!(subject ? c.msCertSubjectDN(dn) : c.msCertIssuerDN(dn))) return false;
    out.clear();
    return out.appendSb(dn.getUtf8Sb()) && out.appendChar(',');
}

bool serialMatches(MsCertificate &c, const char *serialHex) {
    StringBuffer serial;
    return c.msCertSerialHex(serial) && serialHexMatches(serial, serialHex);
}

// OR with 0x20 folds ASCII capitals: 'R' is 0x52 and becomes 0x72, 'r'. A shorter name such as
// "roo" fails at its terminating zero, so nothing beyond it is read; "roots" fails the last test.
bool isRootName(const char16_t *name) {
    const char *root = "root";
    for (; *root; ++root, ++name)
        if (!name || (*name | 0x20) != *root) return false;
    return *name == 0;
}

} // namespace

void KeyProviderInfo::copyFrom(const KeyProviderInfo &other) {
    providerName.clear();
    containerName.clear();
    (void)providerName.appendSb(other.providerName);
    (void)containerName.appendSb(other.containerName);
    providerType = other.providerType;
    machineKeyset = other.machineKeyset;
    silent = other.silent;
}

// x509 must not be null: createFromX509 filters null, and the searches pass entries of m_certs
// below m_count. The context's own reference keeps the certificate alive after the store is
// deleted.
MsCertificate::MsCertificate(SarvikX509 *x509) : m_x509(x509) {
    m_x509->incRefCount();
}

MsCertificate::~MsCertificate() {
    if (m_x509) m_x509->decRefCount();
    m_x509 = nullptr;
}

MsCertificate *MsCertificate::createFromX509(SarvikX509 *x509) {
    return x509 ? new (std::nothrow) MsCertificate(x509) : nullptr;
}

MsCertificate *MsCertificate::msCert_createFromDer(const uint8_t *der, uint32_t n, LogBase &log) {
    LogContextExitor ctx(log, "msCert_createFromDer");
    SarvikX509 *x509 = SarvikX509::createNewObject();
    if (!x509) return nullptr;
    // Keeps the new object alive during the parse and is dropped at the end whatever the result.
    // On success the context has taken its own reference by then, so the certificate survives the
    // drop.
    x509->incRefCount();
    MsCertificate *c = nullptr;
    if (x509->loadX509DerAlt(der, n, nullptr, log))
        c = createFromX509(x509);
    else
        log.logError("Microsoft CertCreateCertificateContext function failed.");
    x509->decRefCount();
    return c;
}

bool MsCertificate::getDer(DataBuffer &out, LogBase *log) const {
    if (m_x509 && m_x509->getDer(out)) return true;
    if (log) log->logError("Failed to get DER encoded certificate: no cert context found");
    return false;
}

bool MsCertificate::msCertSerialHex(StringBuffer &out) {
    out.clear();
    if (!m_x509->getSerialNumberHexSb(out)) return false;
    out.toLowerCase();
    return true;
}

bool MsCertificate::msCertSubjectDN(XString &out) {
    LogNull quiet;
    return m_x509->dn_getDN(true, true, out, quiet);
}

bool MsCertificate::msCertIssuerDN(XString &out) {
    LogNull quiet;
    return m_x509->dn_getDN(false, true, out, quiet);
}

void MsCertificate::msCertKeyIds(DataBuffer &subjectKeyId, DataBuffer &authorityKeyId) {
    LogNull quiet;
    subjectKeyId.clear();
    StringBuffer ski;
    // This identifier arrives as Base64 text and is decoded, so that both identifiers are raw
    // bytes and can be compared. A certificate without one leaves subjectKeyId empty.
    if (m_x509->getSubjectKeyIdentifier(ski, quiet)) (void)decodeBase64(ski.getString(), ski.getSize(), subjectKeyId);
    (void)m_x509->getAuthorityKeyIdBytes(authorityKeyId, quiet);
}

bool MsCertificate::msCertRfc822Name(StringBuffer &out) {
    out.clear();
    LogNull quiet;
    XString names;
    if (!m_x509->getRfc822Name(names, quiet)) return false;
    StringBuffer all;
    if (!all.appendSb(names.getUtf8Sb())) return false;
    // Several names come as one text parted by commas, and the first is kept: "first, second"
    // gives "first". findCertByRfc822Name therefore does not find a certificate by a later name.
    all.chopAtFirstChar(',');
    all.trimWhitespace();
    return out.appendSb(all) && !out.isEmpty();
}

bool MsCertificate::msCertOutsideValidity() {
    LogNull quiet;
    return m_x509->isExpired(quiet);
}

bool MsCertificate::getKeyProviderInfo(KeyProviderInfo &, LogBase &log) {
    if (log.isVerbose()) log.logError("No key provider info is available.");
    return false;
}

bool MsCertificate::msHasPrivateKey(bool, LogBase &) {
    return false;
}

bool MsCertificate::msCertGetPrivateKeyAsDER(DataBuffer &out, bool noUi, bool &notExportable, LogBase &log) {
    LogContextExitor ctx(log, "msCertGetPrivateKeyAsDER");
    // Earlier contents of out are wiped although no key follows, so a caller that reuses the
    // buffer cannot take old bytes for this certificate's key.
    out.setSecure(true);
    out.secureClear();
    notExportable = false;
    if (!noUi)
        log.logInfo("(Informational) There is no key provider info (and therefore no private key is available).");
    return false;
}

// DER puts a zero byte before a serial number whose top bit is set, so serial "00a1b2" matches the
// wanted "A1B2". The allowance goes one way: serial "a1b2" does not match the wanted "00a1b2".
bool serialHexMatches(const StringBuffer &serialHex, const char *wanted) {
    if (!wanted) return false;
    if (serialHex.equalsIgnoreCase(wanted)) return true;
    return serialHex.beginsWith("00") && StringBuffer(serialHex.getString() + 2).equalsIgnoreCase(wanted);
}

// ---- CertificateStore ----

CertificateStore::CertificateStore() : m_certs(nullptr), m_count(0) {}

// Each entry below m_count holds one reference of this store. After a load that broke off, m_count
// covers just the entries stored so far, so a partly filled store is released correctly too.
CertificateStore::~CertificateStore() {
    for (int i = 0; i < m_count; ++i)
        if (m_certs[i]) m_certs[i]->decRefCount();
    delete[] m_certs;
}

// The parsed certificates of the last shared store list (the trust bundle, which every collection
// opens): parsed once, then handed to every store object that holds the same list.
struct ParsedStoreCache {
    std::mutex lock;
    platform::CertStore keep; // holds the list alive while its identity is remembered
    SarvikX509 **certs = nullptr;
    int count = 0;
};

ParsedStoreCache &parsedStoreCache() {
    // Created on first use, which C++ makes thread-safe for a static local, and never deleted, so
    // the cache stays usable while other statics are destroyed at exit.
    static ParsedStoreCache *cache = new ParsedStoreCache();
    return *cache;
}

// Expects a fresh object without an array. The lock is held through the parse, so threads that
// open the store together wait for one another. The certificate objects are shared, so a change
// made to one would show in every store that holds it.
bool CertificateStore::loadShared(platform::CertStore &store, LogBase &log) {
    ParsedStoreCache &cache = parsedStoreCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (!cache.certs || cache.keep.identity() != store.identity()) {
        if (!parse(store, log)) return false;
        SarvikX509 **copy = new (std::nothrow) SarvikX509 *[m_count ? m_count : 1]();
        // Without memory for the copy the open still succeeds, since this store is already filled;
        // the cache keeps the list it had.
        if (!copy) return true;
        for (int i = 0; i < cache.count; ++i)
            cache.certs[i]->decRefCount();
        delete[] cache.certs;
        for (int i = 0; i < m_count; ++i) {
            copy[i] = m_certs[i];
            // The certificate now has one reference from this store and one from the cache, so
            // deleting the store leaves the cached list intact.
            copy[i]->incRefCount();
        }
        cache.certs = copy;
        cache.count = m_count;
        cache.keep = store;
        return true;
    }
    // The list is the one parsed last, so no DER is read: this store gets its own array of the
    // same pointers.
    m_certs = new (std::nothrow) SarvikX509 *[cache.count ? cache.count : 1]();
    if (!m_certs) return false;
    for (int i = 0; i < cache.count; ++i) {
        m_certs[i] = cache.certs[i];
        m_certs[i]->incRefCount();
    }
    m_count = cache.count;
    return true;
}

bool CertificateStore::parse(platform::CertStore &store, LogBase &log) {
    const size_t n = store.count();
    if (n > 1000000) return false;
    m_certs = new (std::nothrow) SarvikX509 *[n ? n : 1]();
    if (!m_certs) return false;
    LogNull quiet(log);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<uint8_t> *der = store.derAt(i);
        SarvikX509 *x = SarvikX509::createNewObject();
        // Entries stored so far stay in m_certs; openCertStore deletes the store on failure, and
        // the destructor releases them.
        if (!x) return false;
        x->incRefCount();
        // A file that is not a certificate is passed over, as Windows would not have stored it.
        if (!der || !x->loadX509DerAlt(der->data(), static_cast<uint32_t>(der->size()), nullptr, quiet)) {
            x->decRefCount();
            continue;
        }
        // The reference taken above becomes the store's. Accepted certificates are packed without
        // gaps: of 5 entries with 2 rejected, m_count ends at 3.
        m_certs[m_count++] = x;
    }
    return true;
}

// The unnamed readOnly argument has no effect. Certificates are loaded before the platform store
// is closed, so searches use the parsed copies and do not see later changes to the system store.
CertificateStore *CertificateStore::openCertStore(bool localMachine, const char16_t *name, bool, LogBase &log) {
    LogContextExitor ctx(log, "openCertStore");
    platform::CertStore *store = platform::certStoreOpen(localMachine, name);
    if (!store) {
        log.logError("The system cannot find the file specified.");
        return nullptr;
    }
    CertificateStore *cs = new (std::nothrow) CertificateStore();
    // The local-machine root store alone goes through the cache; other stores are parsed at each
    // open.
    const bool shared = localMachine && isRootName(name);
    if (cs && !(shared ? cs->loadShared(*store, log) : cs->parse(*store, log))) {
        delete cs;
        cs = nullptr;
    }
    platform::certStoreClose(store);
    return cs;
}

CertificateStore *CertificateStore::openMyStoreCurrentUser(bool readOnly, LogBase &log) {
    return openCertStore(false, u"MY", readOnly, log);
}

CertificateStore *CertificateStore::openMyStoreLocalMachine(bool readOnly, LogBase &log) {
    return openCertStore(true, u"MY", readOnly, log);
}

// Turns a search hit into the result. The searches test with a context on the stack, which ends
// with its loop round, so the caller gets a new one from the heap.
MsCertificate *CertificateStore::contextAt(int index) {
    return index >= 0 && index < m_count ? MsCertificate::createFromX509(m_certs[index]) : nullptr;
}

MsCertificate *CertificateStore::findCertBySerialAndIssuerDN(const char *serialHex, const char *issuerDn,
                                                             LogBase &log) {
    LogContextExitor ctx(log, "findCertBySerialAndIssuerDN");
    StringBuffer wanted(issuerDn ? issuerDn : "");
    wanted.trimWhitespace();
    for (int i = 0; i < m_count; ++i) {
        MsCertificate c(m_certs[i]);
        XString issuer;
        if (!serialMatches(c, serialHex) || !c.msCertIssuerDN(issuer) || !issuer.getUtf8Sb().equalsIgnoreCaseSb(wanted))
            continue;
        if (log.isVerbose()) log.logInfo("Found matching certificate.");
        return contextAt(i);
    }
    return nullptr;
}

MsCertificate *CertificateStore::findCertBySerialAndIssuerCN(const char *serialHex, const char *issuer, LogBase &log) {
    LogContextExitor ctx(log, "findCertBySerialAndIssuerCN");
    if (!issuer) return nullptr;
    StringBuffer text(issuer);
    // Text with "CN=" or "OU=" is taken as a full issuer name and compared whole; other text is
    // taken as a bare common name.
    if (text.contains("CN=") || text.contains("OU=")) return findCertBySerialAndIssuerDN(serialHex, issuer, log);
    StringBuffer plain, quoted;
    // For the issuer Test CA the name must hold "CN=Test CA," or the same value in quotes. The
    // comma or the closing quote keeps "CN=Test CA 2" from matching.
    if (!plain.append3("CN=", issuer, ",") || !quoted.append3("CN=\"", issuer, "\"")) return nullptr;
    for (int i = 0; i < m_count; ++i) {
        MsCertificate c(m_certs[i]);
        StringBuffer name;
        if (!serialMatches(c, serialHex) || !nameWithComma(c, false, name)) continue;
        if (!name.contains(plain.getString()) && !name.contains(quoted.getString())) continue;
        if (log.isVerbose()) log.logInfo("Found matching certificate.");
        return contextAt(i);
    }
    return nullptr;
}

MsCertificate *CertificateStore::findCertBySubjectKeyId(const char *keyIdBase64, bool preferSelfSigned, LogBase &log) {
    LogContextExitor ctx(log, "findCertBySubjectKeyId");
    DataBuffer wanted;
    // An empty identifier is refused because msCertKeyIds yields an empty buffer for a certificate
    // that has none, and the two could compare equal.
    if (!keyIdBase64 || !decodeBase64(keyIdBase64, static_cast<uint32_t>(strlen(keyIdBase64)), wanted) ||
        wanted.isEmpty())
        return nullptr;
    int remembered = -1;
    for (int i = 0; i < m_count; ++i) {
        MsCertificate c(m_certs[i]);
        DataBuffer ski, aki;
        c.msCertKeyIds(ski, aki);
        if (!ski.equals(wanted)) continue;
        // Equal subject and authority key identifiers count as self-signed. A root without an
        // authority key identifier does not pass this test and is merely remembered.
        if (!preferSelfSigned || ski.equals(aki)) return contextAt(i);
        if (remembered < 0) remembered = i;
    }
    // Reached with a match when preferSelfSigned found no self-signed one. With matches at 1 and
    // 4, of which 4 is self-signed, the loop has already returned 4; otherwise the answer is 1.
    return remembered >= 0 ? contextAt(remembered) : nullptr;
}

MsCertificate *CertificateStore::findCertByCnAndKeyId(XString &issuerCn, const DataBuffer &keyId, bool acceptSelfIssued,
                                                      LogBase &log) {
    LogContextExitor ctx(log, "findCertByCnAndKeyId");
    StringBuffer plain, quoted;
    if (!plain.append3("CN=", issuerCn.getUtf8(), ",") || !quoted.append3("CN=\"", issuerCn.getUtf8(), "\","))
        return nullptr;
    for (int i = 0; i < m_count; ++i) {
        MsCertificate c(m_certs[i]);
        StringBuffer subject;
        if (!nameWithComma(c, true, subject)) continue;
        if (!subject.contains(plain.getString()) && !subject.contains(quoted.getString())) continue;
        DataBuffer ski, aki;
        c.msCertKeyIds(ski, aki);
        if (!ski.equals(keyId)) {
            if (log.isVerbose()) log.logInfo("Skipping because subject key identifier does not match.");
            continue;
        }
        StringBuffer issuer;
        // Self-issued means that the whole issuer text equals the whole subject text. If the
        // issuer cannot be read, the certificate is not skipped.
        if (!acceptSelfIssued && nameWithComma(c, false, issuer) && issuer.equalsSb(subject)) {
            if (log.isVerbose()) log.logInfo("Skipping because cert is self-issued.");
            continue;
        }
        return contextAt(i);
    }
    return nullptr;
}

MsCertificate *CertificateStore::findCertBySubjectPart(const char *partName, const char *value, bool notValidPass,
                                                       LogBase &log) {
    if (!partName || !value) return nullptr;
    const bool wholeDn = StringBuffer(partName).equals("DN");
    const bool noCase = StringBuffer(partName).equals("E");
    // For "CN" and "Test" the needles are CN=Test, and CN="Test", with their closing commas. For
    // "DN" the first needle is the value as given, without a comma.
    StringBuffer needleA, needleB;
    if (wholeDn ? !needleA.append(value) : !needleA.append2(partName, "=") || !needleA.append2(value, ","))
        return nullptr;
    if (!needleB.append2(partName, "=\"") || !needleB.append2(value, "\",")) return nullptr;
    (void)log;
    for (int i = 0; i < m_count; ++i) {
        MsCertificate c(m_certs[i]);
        // Each call looks at one part of the store: false takes the certificates inside their
        // validity period, true takes the rest.
        if (c.msCertOutsideValidity() != notValidPass) continue;
        XString dn;
        if (!c.msCertSubjectDN(dn)) continue;
        StringBuffer subject;
        if (!subject.appendSb(dn.getUtf8Sb())) return nullptr;
        // A serial number joined with " + " would hide the end of the part before it. "CN=Test +
        // SERIALNUMBER=5" is cut to "CN=Test" and then gets its comma, so "CN=Test," matches; the
        // cut must come first.
        subject.chopAtSubstr(" + SERIALNUMBER=", false);
        if (!subject.appendChar(',')) return nullptr;
        const bool hit =
            noCase ? subject.containsNoCase(needleA.getString()) || subject.containsNoCase(needleB.getString())
                   : subject.contains(needleA.getString()) || subject.contains(needleB.getString());
        if (hit) return contextAt(i);
    }
    return nullptr;
}

MsCertificate *CertificateStore::findCertBySubjectPartPreferValid(const char *partName, const char *value,
                                                                  LogBase &log) {
    // The first pass covers the whole store before the second begins, so a valid certificate at
    // index 4 wins over an expired one at index 0.
    MsCertificate *c = findCertBySubjectPart(partName, value, false, log);
    return c ? c : findCertBySubjectPart(partName, value, true, log);
}

MsCertificate *CertificateStore::findCertByRfc822Name(const char *address, bool notValidPass, LogBase &log) {
    LogContextExitor ctx(log, "findCertByRfc822Name");
    if (!address) return nullptr;
    for (int i = 0; i < m_count; ++i) {
        MsCertificate c(m_certs[i]);
        if (c.msCertOutsideValidity() != notValidPass) continue;
        StringBuffer name;
        if (c.msCertRfc822Name(name) && name.equalsIgnoreCase(address)) return contextAt(i);
    }
    return nullptr;
}

MsCertificate *CertificateStore::findCertByEmailAddress(const char *address, LogBase &log) {
    // Validity counts for more than the place of the address: a valid certificate with it in the
    // alternative name comes before an expired one with it in the subject.
    MsCertificate *c = findCertBySubjectPart("E", address, false, log);
    if (!c) c = findCertByRfc822Name(address, false, log);
    if (!c) c = findCertBySubjectPart("E", address, true, log);
    if (!c) c = findCertByRfc822Name(address, true, log);
    return c;
}

MsCertificate *CertificateStore::msFindIssuer(MsCertificate &child, LogBase &log) {
    LogContextExitor ctx(log, "msFindIssuer");
    LogNull quiet(log);
    // The first match in store order wins. The dates are not looked at here, so a caller that
    // needs a current issuer must test the result.
    for (int i = 0; i < m_count; ++i)
        if (child.x509()->isIssuedBy(*m_certs[i], quiet)) return contextAt(i);
    return nullptr;
}

} // namespace sarvik
