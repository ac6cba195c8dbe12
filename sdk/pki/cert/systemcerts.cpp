/*
 * Looks certificates up in memory first, then among the registered trusted roots or in the Windows
 * stores, and copies a hit into memory before handing it out. Most lookups follow one pattern: ask
 * m_repository, let another method add a match to it, then ask m_repository again. Store searches
 * go through searchStores, which walks an ordered list of store names and calls a small callback
 * whose arguments travel behind a void pointer. The private-key lookups build on the certificate
 * lookups. Methods call one another while holding the collection's lock, so that lock must allow
 * re-entry by the same thread.
 */
#include "sdk/pki/cert/systemcerts.h"

#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certstore.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/x509/x509.h"

namespace sarvik {

namespace {

// The values are indexes into both kStoreNames and the first dimension of m_stores, so the order
// here and the order of the names must change together. For example kRoot is 3: kStoreNames[3] is
// "ROOT", m_stores[3][0] is the current user's store and m_stores[3][1] the local machine's.
enum StoreName { kMy, kAddressBook, kCa, kRoot, kCertificationAuthority, kAuthRoot, kTrustedPeople, kTrustedPublisher };

const char16_t *const kStoreNames[SystemCerts::kNumStoreNames] = {u"MY",
                                                                  u"ADDRESSBOOK",
                                                                  u"CA",
                                                                  u"ROOT",
                                                                  u"CertificationAuthority",
                                                                  u"AuthRoot",
                                                                  u"TrustedPeople",
                                                                  u"TrustedPublisher"};

// The search order for lookups that have no reason to prefer one store. It must hold
// kNumStoreNames entries, because that constant is passed as its length.
const int kAllStores[] = {
    kMy, kAddressBook, kCa, kRoot, kCertificationAuthority, kAuthRoot, kTrustedPeople, kTrustedPublisher};

// Arguments for bySerialAndIssuerCn. As with the other argument structs, the callback casts a void
// pointer back to this type, so the compiler cannot notice a callback paired with the wrong
// struct. The pointers are borrowed and need to last only for the search.
struct SerialIssuerArgs {
    const char *serial;
    const char *issuer;
};

struct KeyIdArgs {
    const char *keyId;
    bool preferSelfSigned;
};

struct PartArgs {
    const char *part;
    const char *value;
};

// Shared by two callbacks that read different fields: issuerOf reads only child, byCnAndKeyId only
// issuerCn and keyId. msAddIssuer2 leaves the last two null, so its arguments must not be given to
// byCnAndKeyId, which dereferences them.
struct IssuerArgs {
    MsCertificate *child;
    XString *issuerCn;
    const DataBuffer *keyId;
};

MsCertificate *bySerialAndIssuerCn(CertificateStore &s, int, const void *args, LogBase &log) {
    const SerialIssuerArgs *a = static_cast<const SerialIssuerArgs *>(args);
    return s.findCertBySerialAndIssuerCN(a->serial, a->issuer, log);
}

MsCertificate *bySubjectKeyId(CertificateStore &s, int, const void *args, LogBase &log) {
    const KeyIdArgs *a = static_cast<const KeyIdArgs *>(args);
    return s.findCertBySubjectKeyId(a->keyId, a->preferSelfSigned, log);
}

MsCertificate *bySubjectPart(CertificateStore &s, int, const void *args, LogBase &log) {
    const PartArgs *a = static_cast<const PartArgs *>(args);
    return s.findCertBySubjectPartPreferValid(a->part, a->value, log);
}

MsCertificate *byEmail(CertificateStore &s, int, const void *args, LogBase &log) {
    return s.findCertByEmailAddress(static_cast<const char *>(args), log);
}

MsCertificate *issuerOf(CertificateStore &s, int, const void *args, LogBase &log) {
    return s.msFindIssuer(*static_cast<const IssuerArgs *>(args)->child, log);
}

// The one callback that uses the store index: a self-issued certificate is accepted as the issuer
// only from ROOT or MY. In the other stores, CA for example, acceptSelfIssued is false.
MsCertificate *byCnAndKeyId(CertificateStore &s, int nameIndex, const void *args, LogBase &log) {
    const IssuerArgs *a = static_cast<const IssuerArgs *>(args);
    const bool acceptSelfIssued = nameIndex == kRoot || nameIndex == kMy;
    return s.findCertByCnAndKeyId(*a->issuerCn, *a->keyId, acceptSelfIssued, log);
}

} // namespace

// The empty initializer for m_stores sets all 16 slots (8 names in 2 locations) to null. store()
// relies on this, since null is its sign that a store has not been opened yet.
SystemCerts::SystemCerts() : m_validity(kValidity), m_stores() {}

// The collection owns the stores it opened and closes them here. Slots that were never used are
// still null, and deleting null does nothing.
SystemCerts::~SystemCerts() {
    CritSecExitor lock(this);
    m_validity = 0;
    for (auto &pair : m_stores)
        for (CertificateStore *&s : pair) {
            delete s;
            s = nullptr;
        }
}

// The count is raised here and not by the constructor, so the creator must balance it with one
// decRefCount, as SystemCertsHolder does in its destructor.
SystemCerts *SystemCerts::createNewObject() {
    SystemCerts *certs = new (std::nothrow) SystemCerts();
    if (certs) certs->incRefCount();
    return certs;
}

// Opens a store on first use and keeps it for the life of the collection; callers must not delete
// it. A failed open leaves the slot null, so the next search tries again instead of remembering
// the failure. The open gets the quiet log, since a store that cannot be opened is skipped and not
// treated as an error.
CertificateStore *SystemCerts::store(int nameIndex, bool localMachine, LogBase &log) {
    // A reference to the slot, not a copy of the pointer, so that the assignment below fills the
    // cache.
    CertificateStore *&s = m_stores[nameIndex][localMachine ? 1 : 0];
    if (!s) {
        LogNull quiet(log);
        s = CertificateStore::openCertStore(localMachine, kStoreNames[nameIndex], true, quiet);
    }
    return s;
}

// Returns the first match, so the order of the list decides which certificate wins when several
// stores hold one. For each name the current user's store comes before the local machine's: with
// {kMy, kAddressBook} the sequence is user MY, machine MY, user ADDRESSBOOK, machine ADDRESSBOOK.
// Null means that no store which could be opened had a match.
MsCertificate *SystemCerts::searchStores(const int *order, int count, StoreSearch search, const void *args,
                                         LogBase &log) {
    for (int i = 0; i < count; ++i) {
        for (bool localMachine : {false, true}) {
            CertificateStore *s = store(order[i], localMachine, log);
            if (!s) continue;
            if (MsCertificate *found = search(*s, order[i], args, log)) return found;
        }
    }
    return nullptr;
}

// Searches and puts the first match in the repository. True means it was added, not that a later
// repository lookup will accept it, so callers ask the repository again. The two names msAddCert
// reports are not needed here and are dropped.
bool SystemCerts::addFromStores(const int *order, int count, StoreSearch search, const void *args, bool noExport,
                                LogBase &log) {
    MsCertificate *found = searchStores(order, count, search, args, log);
    XString plain, keyword;
    return found && msAddCert(found, noExport, plain, keyword, log);
}

bool SystemCerts::addCertificate_2(Certificate *cert, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "addCertificate_2");
    return m_repository.addCertificate_3(cert, log);
}

// The local reference ends with this method, so the certificate lives on only through the
// repository. Bytes that do not decode give false and add nothing.
bool SystemCerts::addCertDer(const uint8_t *der, uint32_t n, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "addCertDer");
    RcRef<Certificate> c(certCreateFromDer(der, n, nullptr, log));
    return c && m_repository.addCertificate_3(c.get(), log);
}

// Takes only this collection's own lock. If it also took the other's, two threads merging a pair
// of collections in opposite directions could each hold one lock and wait forever for the other.
bool SystemCerts::mergeSysCerts(SystemCerts &other, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "mergeSysCerts");
    if (&other == this) return true;
    // Only the other's repository is locked, and only while its certificates are taken.
    return m_repository.mergeFrom(other.m_repository, log);
}

// A null address, or one that cannot be copied, gives null before any search. After a store match
// the repository is searched again, so that the caller gets the repository's own object and not
// the store context.
Certificate *SystemCerts::findByEmailAddr(const char *address, bool noExport, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findByEmailAddr");
    XString lower;
    if (!address || !lower.appendUtf8(address)) return nullptr;
    if (Certificate *c = m_repository.crpFindByEmailAddr(lower, log)) return c;
    if (!msFindByEmail(lower.getUtf8(), noExport, log)) return nullptr;
    return m_repository.crpFindByEmailAddr(lower, log);
}

// The two spellings of the name serve different sources: plainDn is matched in the repository and
// the trusted roots, keywordDn in the stores. With plainDn alone the stores are therefore never
// searched. Null and "" both count as not given.
Certificate *SystemCerts::findBySubjectDN(const char *plainDn, const char *keywordDn, bool noExport, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findBySubjectDN");
    if (plainDn && *plainDn) {
        if (Certificate *c = m_repository.crpFindBySubjectDN(plainDn, log)) return c;
        if (addFromTrustedRootsBySubjectDN(plainDn, log))
            if (Certificate *c = m_repository.crpFindBySubjectDN(plainDn, log)) return c;
    }
    if (keywordDn && *keywordDn && msAddBySubjectPart("DN", keywordDn, noExport, log))
        return m_repository.crpFindBySubjectDN(plainDn ? plainDn : "", log);
    return nullptr;
}

SarvikX509 *SystemCerts::findBySubjectDN_x509(const char *plainDn, const char *keywordDn, bool noExport, LogBase &log) {
    LogContextExitor ctx(log, "findBySubjectDN_x509");
    Certificate *c = findBySubjectDN(plainDn, keywordDn, noExport, log);
    return c ? c->getX509() : nullptr;
}

// Besides returning a certificate, this can add one from the stores to the repository, and that
// addition stays even if the caller then rejects the result, as sysCertsFindIssuer may do.
Certificate *SystemCerts::findBySubjectKeyId(const char *keyIdBase64, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findBySubjectKeyId");
    if (Certificate *c = m_repository.crpFindBySubjectKeyId(keyIdBase64, log)) return c;
    if (!msFindCertBySubjectKeyId(keyIdBase64, log)) return nullptr;
    return m_repository.crpFindBySubjectKeyId(keyIdBase64, log);
}

// Tries three sources in turn: the repository, the stores by serial and issuerCn, then the stores
// by serial and issuerDn. A store match is confirmed by findCertB with all the given values. When
// that finds nothing after the search by CN, the search by DN still gets its chance.
Certificate *SystemCerts::findCertificate(const char *serialHex, const char *issuerCn, const char *issuerDn,
                                          LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findCertificate");
    if (Certificate *c = m_repository.findCertB(serialHex, issuerCn, issuerDn, log)) return c;
    XString plain, keyword;
    if (issuerCn) {
        LogContextExitor byCn(log, "searchByIssuerCN");
        if (msAddCertBySerialAndIssuerCN(serialHex, issuerCn, plain, keyword, log)) {
            if (Certificate *c = m_repository.findCertB(serialHex, issuerCn, issuerDn, log)) {
                if (log.isVerbose()) log.logInfo("Found by CN.");
                return c;
            }
            // Two dots mean that a store match was added but findCertB did not return it; the
            // message with one dot below means that nothing was added from the stores.
            if (log.isVerbose()) log.logInfo("Not found by CN..");
        } else if (log.isVerbose()) {
            log.logInfo("Not found by CN.");
        }
    }
    // The trimmed copy only decides whether there is a DN to search for: null, "" and "   " all
    // skip the step. The search itself gets issuerDn as the caller gave it.
    StringBuffer dn(issuerDn ? issuerDn : "");
    dn.trimWhitespace();
    if (!dn.isEmpty()) {
        LogContextExitor byDn(log, "searchByIssuerDN");
        if (msAddCertBySerialAndIssuerCN(serialHex, issuerDn, plain, keyword, log))
            return m_repository.findCertB(serialHex, issuerCn, issuerDn, log);
        if (log.isVerbose()) log.logInfo("Not found by DN.");
    }
    return nullptr;
}

SarvikX509 *SystemCerts::findX509(const char *serialHex, const char *issuerCn, const char *issuerDn, LogBase &log) {
    LogContextExitor ctx(log, "findX509");
    Certificate *c = findCertificate(serialHex, issuerCn, issuerDn, log);
    return c ? c->getX509() : nullptr;
}

// Works from the most specific clue to the widest search: key identifier, repository, trusted
// roots, stores. After the last two add a certificate, certReposFindIssuer is asked again instead
// of returning the addition directly, so the same matching rule decides each time.
Certificate *SystemCerts::sysCertsFindIssuer(Certificate *cert, bool noExport, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sysCertsFindIssuer");
    if (!cert) return nullptr;
    // Passed to probes whose failure is normal, such as reading an authority key identifier that
    // the certificate may not have, so they do not fill the caller's log with errors.
    LogNull quiet(log);
    if (cert->isSelfIssued(quiet)) {
        if (log.isVerbose()) log.logInfo("This is a self-signed cert.");
        return nullptr;
    }
    DataBuffer aki;
    XString akiBase64;
    if (cert->getAuthorityKeyIdBytes(aki, &akiBase64, quiet)) {
        if (log.isVerbose()) {
            log.logDataDb("dbAuthKeyId", aki);
            log.logDataX("dbAuthKeyId_base64", akiBase64);
        }
        // Taken only when its name is the issuer's and its key verifies the certificate, so that the
        // identifiers (labels another certificate may copy) never decide a verdict the names would not:
        // otherwise every certificate under the issuer's name is tried by its key.
        Certificate *c = findBySubjectKeyId(akiBase64.getUtf8(), log);
        if (c && c->getX509() && cert->getX509() && cert->getX509()->isIssuedBy(*c->getX509(), quiet) &&
            cert->verifySignature(c, quiet)) {
            if (log.isVerbose()) log.logInfo("Found issuer using the authority key identifier.");
            return c;
        }
    }
    if (Certificate *c = m_repository.certReposFindIssuer(*cert, log)) {
        if (log.isVerbose()) log.logInfo("Found issuer within in-memory cert repository.");
        return c;
    }
    // The issuer's name is taken as DER, not as text, because the trusted-root lookup compares
    // encoded Names. A certificate without a readable X.509 object skips this step but still goes
    // on to the stores.
    DataBuffer issuerName;
    SarvikX509 *x509 = cert->getX509();
    if (log.isVerbose()) {
        XString issuerDn;
        (void)cert->getIssuerDnNoKeywords(issuerDn, log);
        log.logDataX("issuerDN", issuerDn);
    }
    if (x509 && x509->getNameDer(false, issuerName) && addFromTrustedRootsBySubjectName(issuerName, log)) {
        if (Certificate *c = m_repository.certReposFindIssuer(*cert, log)) {
            if (log.isVerbose())
                log.logInfo("Found trusted root issuer after adding root to in-memory cert repository.");
            return c;
        }
    }
    // An addition by msFindIssuer is not enough: the result stays null unless the repository then
    // recognises a certificate as the issuer.
    Certificate *found = msFindIssuer(*cert, noExport, log) ? m_repository.certReposFindIssuer(*cert, log) : nullptr;
    if (log.isVerbose())
        log.logInfo(found ? "Found issuer in Windows cert stores"
                          : "Did not find issuer in Windows certificate stores.");
    return found;
}

// The common end of the three private-key lookups. A null certificate is allowed and gives false,
// so they can pass on a lookup result unchecked. certDer is optional: when it is null the key
// alone decides the result.
bool SystemCerts::privateKeyOf(Certificate *cert, DataBuffer &keyDer, DataBuffer *certDer, bool &keyStaysInStore,
                               LogBase &log) {
    if (!cert) return false;
    if (!cert->certGetPrivateKeyAsDER(keyDer, keyStaysInStore, log)) {
        log.logInfo("No private key available.");
        return false;
    }
    return !certDer || cert->getDer(*certDer, log);
}

// The three private-key lookups start alike: flag false, key buffer wiped, certificate buffer cleared.
static void startKeyLookup(DataBuffer &keyDer, DataBuffer *certDer, bool &keyStaysInStore) {
    // Runs before any search, so that a lookup which finds nothing does not leave the caller with
    // a key, certificate or flag from an earlier call.
    keyStaysInStore = false;
    keyDer.setSecure(true);
    keyDer.secureClear();
    if (certDer) certDer->clear();
}

bool SystemCerts::findPrivateKey(const char *serialHex, const char *issuerCn, const char *issuerDn, DataBuffer &keyDer,
                                 DataBuffer *certDer, bool &keyStaysInStore, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findPrivateKey");
    startKeyLookup(keyDer, certDer, keyStaysInStore);
    Certificate *c = findCertificate(serialHex, issuerCn, issuerDn, log);
    if (!c && log.isVerbose()) log.logInfo("Did not find matching certificate here..");
    // c may be null here; privateKeyOf turns that into false.
    const bool found = privateKeyOf(c, keyDer, certDer, keyStaysInStore, log);
    if (log.isVerbose()) log.logDataBool("foundPrivateKey", found);
    return found;
}

bool SystemCerts::findPrivateKeyBySubjectKeyId(const char *keyIdBase64, DataBuffer &keyDer, DataBuffer *certDer,
                                               bool &keyStaysInStore, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findPrivateKeyBySubjectKeyId");
    startKeyLookup(keyDer, certDer, keyStaysInStore);
    return privateKeyOf(findBySubjectKeyId(keyIdBase64, log), keyDer, certDer, keyStaysInStore, log);
}

// Looks only at certificates already in memory. Unlike the two lookups above, it never searches
// the stores or adds anything.
bool SystemCerts::findFirstPrivateKeyInRepos(DataBuffer &keyDer, DataBuffer *certDer, bool &keyStaysInStore,
                                             LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findFirstPrivateKeyInRepos");
    startKeyLookup(keyDer, certDer, keyStaysInStore);
    return privateKeyOf(m_repository.crpFindFirstHavingPrivateKey(log), keyDer, certDer, keyStaysInStore, log);
}

bool SystemCerts::addFromTrustedRootsBySubjectDN(const char *plainDn, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "addFromTrustedRootsBySubjectDN");
    if (log.isVerbose()) log.logDataStr("subjectDN", plainDn);
    // The registry's certificate itself is added, not a new decoding of its DER: what is learnt
    // about it (its signature checked once) then serves every collection.
    RcRef<SarvikX509> root(registeredRootBySubjectDN(plainDn));
    RcRef<Certificate> c(root ? Certificate::createFromX509(root.get(), log) : nullptr);
    return c && addCertificate_2(c.get(), log);
}

// Does the same as the lookup by DN text, but with the encoded Name, which sysCertsFindIssuer
// reads straight from the certificate it is working on. False when no root is registered under the
// name or it cannot be added.
bool SystemCerts::addFromTrustedRootsBySubjectName(const DataBuffer &name, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "addFromTrustedRootsBySubjectName");
    RcRef<SarvikX509> root(registeredRootBySubjectName(name));
    RcRef<Certificate> c(root ? Certificate::createFromX509(root.get(), log) : nullptr);
    return c && addCertificate_2(c.get(), log);
}

// Hands back the store context itself and leaves the repository untouched;
// msAddCertBySerialAndIssuerCN runs the same search but adds the match.
MsCertificate *SystemCerts::msFindMsCertBySerialAndIssuerCN(const char *serialHex, const char *issuer, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msFindMsCertBySerialAndIssuerCN");
    const SerialIssuerArgs args = {serialHex, issuer};
    return searchStores(kAllStores, kNumStoreNames, bySerialAndIssuerCn, &args, log);
}

MsCertificate *SystemCerts::msFindMsCertBySubjectKeyId(const char *keyIdBase64, bool preferSelfSigned, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msFindMsCertBySubjectKeyId");
    const KeyIdArgs args = {keyIdBase64, preferSelfSigned};
    return searchStores(kAllStores, kNumStoreNames, bySubjectKeyId, &args, log);
}

// Despite the name, findCertificate passes either a CN or a full DN as issuer. The two output
// names are cleared and filled by msAddCert, so they keep their old contents when no store has a
// match.
bool SystemCerts::msAddCertBySerialAndIssuerCN(const char *serialHex, const char *issuer, XString &plainDn,
                                               XString &keywordDn, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msAddCertBySerialAndIssuerCN");
    const SerialIssuerArgs args = {serialHex, issuer};
    MsCertificate *found = searchStores(kAllStores, kNumStoreNames, bySerialAndIssuerCn, &args, log);
    return found && msAddCert(found, true, plainDn, keywordDn, log);
}

// Searches in two passes because the preference differs. The personal stores take a match as it
// comes, while the authority stores prefer a self-signed one: a root and a cross-signed
// certificate for the same key can carry the same identifier, and the root is then chosen. The
// counts 2 and 6 must equal the array lengths; together they cover all eight names.
bool SystemCerts::msFindCertBySubjectKeyId(const char *keyIdBase64, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msFindCertBySubjectKeyId");
    static const int kPersonal[] = {kMy, kAddressBook};
    static const int kAuthorities[] = {kCa,   kTrustedPeople,          kTrustedPublisher,
                                       kRoot, kCertificationAuthority, kAuthRoot};
    const KeyIdArgs personal = {keyIdBase64, false}, authorities = {keyIdBase64, true};
    MsCertificate *found = searchStores(kPersonal, 2, bySubjectKeyId, &personal, log);
    if (!found) found = searchStores(kAuthorities, 6, bySubjectKeyId, &authorities, log);
    XString plain, keyword;
    return found && msAddCert(found, true, plain, keyword, log);
}

// Only the personal stores are searched, as an address identifies a person's certificate and not
// an authority's.
bool SystemCerts::msFindByEmail(const char *lowerAddress, bool noExport, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msFindByEmail");
    static const int kOrder[] = {kMy, kAddressBook};
    return addFromStores(kOrder, 2, byEmail, lowerAddress, noExport, log);
}

// Covers seven of the eight names, leaving out ADDRESSBOOK. The search gets the caller's log only
// when that is verbose; otherwise its messages go to the quiet one.
bool SystemCerts::msAddBySubjectPart(const char *partName, const char *value, bool noExport, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msAddBySubjectPart");
    static const int kOrder[] = {
        kMy, kCa, kRoot, kCertificationAuthority, kAuthRoot, kTrustedPeople, kTrustedPublisher};
    const PartArgs args = {partName, value};
    LogNull quiet(log);
    return addFromStores(kOrder, 7, bySubjectPart, &args, noExport, log.isVerbose() ? log : quiet);
}

// Lets the store search look for the issuer from the child's context first, and falls back to
// comparing the issuer's CN and key identifier. The lock is held across both, as neither helper
// takes it itself before searching.
bool SystemCerts::msFindIssuer(Certificate &cert, bool noExport, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msFindIssuer");
    if (msAddIssuer2(cert, noExport, log)) {
        if (log.isVerbose()) log.logDataLong("success", 1);
        return true;
    }
    const bool ok = msAddIssuer1(cert, noExport, log);
    if (log.isVerbose()) log.logDataBool("success", ok);
    return ok;
}

bool SystemCerts::msAddIssuer2(Certificate &cert, bool noExport, LogBase &log) {
    LogContextExitor ctx(log, "msAddIssuer2");
    MsCertificate *child = cert.getMsCertificate(log);
    if (!child) return false;
    // CA and ROOT come first because intermediate and root certificates are normally kept there,
    // so an issuer is usually found before the personal stores are opened.
    static const int kOrder[] = {
        kCa, kRoot, kMy, kAddressBook, kCertificationAuthority, kAuthRoot, kTrustedPeople, kTrustedPublisher};
    const IssuerArgs args = {child, nullptr, nullptr};
    if (addFromStores(kOrder, 8, issuerOf, &args, noExport, log)) return true;
    if (log.isVerbose()) log.logInfo("Did not find the issuer certificate.");
    return false;
}

// The fallback matches by values read from the child. Its store context is not used by
// byCnAndKeyId, but without one the method still returns false before searching.
bool SystemCerts::msAddIssuer1(Certificate &cert, bool noExport, LogBase &log) {
    LogContextExitor ctx(log, "msAddIssuer1");
    MsCertificate *child = cert.getMsCertificate(log);
    if (!child) return false;
    DataBuffer keyId;
    XString issuerCn;
    // Neither read below is checked, as a certificate may lack a key identifier or an issuer CN.
    // The search then runs with whatever was obtained.
    LogNull quiet(log);
    (void)cert.getAuthorityKeyIdBytes(keyId, nullptr, quiet);
    (void)cert.getIssuerPart("CN", issuerCn, quiet);
    static const int kOrder[] = {
        kCa, kRoot, kMy, kAddressBook, kCertificationAuthority, kAuthRoot, kTrustedPeople, kTrustedPublisher};
    const IssuerArgs args = {child, &issuerCn, &keyId};
    if (addFromStores(kOrder, 8, byCnAndKeyId, &args, noExport, log)) return true;
    if (log.isVerbose()) log.logInfo("Did not find the issuer certificate.");
    return false;
}

// Every addition from a store passes through here. A null ms is refused before the output names
// are cleared, so they keep their old contents in that case. Failing to read either subject name
// does not stop the certificate from being added.
bool SystemCerts::msAddCert(MsCertificate *ms, bool noExport, XString &plainDn, XString &keywordDn, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msAddCert");
    if (!ms) {
        log.logError("no msCert");
        return false;
    }
    plainDn.clear();
    keywordDn.clear();
    // noExport goes into the new certificate at creation. The local reference is dropped on
    // return, after the repository has been given the certificate.
    RcRef<Certificate> c(createFromMsCert(ms, noExport, log));
    if (!c) {
        log.logError("no pHolder");
        return false;
    }
    (void)c->getSubjectDnNoKeywords(plainDn, log);
    (void)c->getSubjectDN(keywordDn, log);
    return m_repository.addCertificate_3(c.get(), log);
}

// ---- SystemCertsHolder ----

SystemCertsHolder::SystemCertsHolder() : m_systemCerts(SystemCerts::createNewObject()) {}

SystemCertsHolder::~SystemCertsHolder() {
    if (m_systemCerts) m_systemCerts->decRefCount();
    m_systemCerts = nullptr;
}

// The new collection gains its reference before the old one loses its own, so the new one cannot
// disappear if the old was all that kept it alive. For example, with A held and B given, each at
// one reference, B rises to 2 and A falls to 0, while the caller still owns its reference to B.
void SystemCertsHolder::setSystemCerts(SystemCerts *certs) {
    if (!certs || certs == m_systemCerts) return;
    certs->incRefCount();
    if (m_systemCerts) m_systemCerts->decRefCount();
    m_systemCerts = certs;
}

// Having nothing to merge counts as success, including when either holder has no collection. Two
// holders that share one collection get past this test, and mergeSysCerts then returns true for
// merging a collection into itself.
bool SystemCertsHolder::mergeSysCertsFrom(SystemCertsHolder &other, LogBase &log) {
    if (&other == this || !m_systemCerts || !other.m_systemCerts) return true;
    return m_systemCerts->mergeSysCerts(*other.m_systemCerts, log);
}

} // namespace sarvik
