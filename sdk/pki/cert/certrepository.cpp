/*
 * Keeps certificates in memory and finds them again by serial number and issuer, subject key
 * identifier, email address or subject name. Holders sit in one map, under a key made of the
 * serial and the issuer's DER and, where there is one, under the subject key identifier. The other
 * indexes store only the first kind of key as text, so their lookups take two steps: name to hash
 * key, then hash key to holder. Adding a certificate fills the holder map first and the name
 * indexes after it. Public operations hold the object's lock and call one another under it, so
 * that lock must be re-entrant.
 */
#include "sdk/pki/cert/certrepository.h"

#include <algorithm>
#include <vector>

#include "sdk/core/extptrarray.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/x509/distinguishedname.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pki/x509/x509text.h"

namespace sarvik {

namespace {

// The constructor stores this in m_validity and the destructor overwrites it with zero.
const uint32_t kValidity = 0x66890aff;
const uint32_t kBuckets = 400;

// The issuer is taken without surrounding whitespace: the names a CMS signer or recipient gives
// come trimmed from their XML form, while a certificate's own may keep spaces (RFC 5280 7.1 compares
// names without them).
bool makeKey(StringBuffer &key, const char *serialHex, const char *issuer) {
    key.clear();
    if (!key.append(serialHex)) return false;
    key.toUpperCase();
    StringBuffer name(issuer);
    name.trimWhitespace();
    return key.appendChar(':') && key.appendSb(name);
}

// The key of a certificate's subject or issuer Name under the RFC 5280 comparison.
bool nameKeyOf(Certificate &cert, bool subject, StringBuffer &key) {
    SarvikX509 *x509 = cert.getX509();
    DataBuffer name;
    return x509 && x509->getNameDer(subject, name) && x509NameKey(name, key);
}

// A certificate whose issuer matches its subject only as the comparison folds them is no issuer of
// its own.
bool sameCertificate(Certificate &a, Certificate &b) {
    // Two objects parsed from the same bytes count as one certificate, not just two pointers to
    // the same object.
    return &a == &b || (a.getX509() && b.getX509() && a.getX509()->derRef().equals(b.getX509()->derRef()));
}

} // namespace

CertRepository::CertRepository()
    : m_validity(kValidity), m_bySubjectDn(nullptr), m_byTextKey(nullptr), m_byEmail(nullptr), m_holders(nullptr) {
    // m_keys deletes its strings itself, unlike the four maps, which the destructor deletes by
    // hand.
    m_keys.setOwnsObjects(true);
}

CertRepository::~CertRepository() {
    CritSecExitor lock(this);
    delete m_bySubjectDn;
    delete m_byTextKey;
    delete m_byEmail;
    delete m_holders;
    m_bySubjectDn = m_byTextKey = m_byEmail = m_holders = nullptr;
    m_validity = 0;
}

bool CertRepository::crpEnsureHashMaps(LogBase &log) {
    // Walks the addresses of the members, so the assignment below reaches the members themselves.
    // Maps that exist are kept, and after a failure the next call creates just those still absent.
    for (_svHashMap **map : {&m_bySubjectDn, &m_byTextKey, &m_byEmail, &m_holders}) {
        if (*map) continue;
        *map = _svHashMap::createNewObject(kBuckets);
        if (!*map) return fail("Failed to create cert repository hash map.", log);
    }
    return true;
}

bool CertRepository::constructSerialIssuerHashKey(Certificate &cert, StringBuffer &key, LogBase &log) {
    LogContextExitor ctx(log, "constructSerialIssuerHashKey");
    key.clear();
    XString serial;
    LogNull quiet(log);
    SarvikX509 *x509 = cert.getX509();
    DataBuffer issuer;
    if (!cert.getSerialNumber(serial, quiet) || serial.isEmpty()) return fail("Certificate has no serial number.", log);
    // The issuer goes in as encoded, not as text: two encodings of the same visible name give
    // different keys. That makes this key stricter than the text key below.
    if (!x509 || !x509->getNameDer(false, issuer)) return fail("No Issuer DN.", log);
    if (!key.append(serial.getUtf8())) return false;
    // Upper-casing happens before the issuer is appended, so it touches only the serial.
    key.toUpperCase();
    return key.appendChar(':') && DataBuffer::appendHexWith(issuer.getData(), issuer.getSize(), false, 0, key);
}

bool CertRepository::constructSerialIssuerTextKey(Certificate &cert, XString &plainSubjectDn, StringBuffer &key,
                                                  LogBase &log) {
    key.clear();
    XString serial, issuer;
    LogNull quiet(log);
    if (!cert.getSerialNumber(serial, quiet) || serial.isEmpty()) return fail("Certificate has no serial number.", log);
    // For a self-issued certificate, subject and issuer are the same name, so the subject's CN
    // stands in for the issuer's, or the whole plain subject DN if it has no CN.
    if (cert.isSelfIssued(quiet)) {
        if (cert.getSubjectPart("CN", issuer, quiet) && !issuer.isEmpty()) {
            if (log.isVerbose()) log.logInfo("using subjectCN for self-issued certificate.");
        } else {
            if (log.isVerbose()) log.logInfo("using issuerDN for self-issued certificate.");
            (void)issuer.copyFromX(plainSubjectDn);
        }
    } else if (!cert.getIssuerPart("CN", issuer, quiet) || issuer.isEmpty()) {
        // Callers often know an issuer by its CN, so that is preferred; the full DN without
        // keywords is the fallback. findCertB tries both forms for this reason.
        if (log.isVerbose()) log.logInfo("using issuerDN because no issuerCN exists. (this is not an error)");
        if (!cert.getIssuerDnNoKeywords(issuer, quiet) || issuer.isEmpty()) return fail("No Issuer DN.", log);
    }
    return makeKey(key, serial.getUtf8(), issuer.getUtf8());
}

Certificate *CertRepository::crpFindByTextKey(const char *key, LogBase &log) {
    StringBuffer hashKey;
    if (!key || !m_byTextKey) return nullptr;
    // A serial may be written with or without a leading zero byte. If "008F01:CA" is not found,
    // "8F01:CA" is tried; just one "00" is removed, and none is ever added here.
    if (!m_byTextKey->hashLookupString(key, hashKey) &&
        !(key[0] == '0' && key[1] == '0' && m_byTextKey->hashLookupString(key + 2, hashKey)))
        return nullptr;
    return crpFindByHashKey(hashKey.getString(), log);
}

Certificate *CertRepository::crpFindByHashKey(const char *key, LogBase &log) {
    if (!key || !m_holders) return nullptr;
    // The holder map also contains "SubjectKeyId:" entries, but those do not start with "00", so
    // the retry below concerns serial keys alone.
    CertificateHolder *h = static_cast<CertificateHolder *>(m_holders->hashLookup(key));
    if (!h && key[0] == '0' && key[1] == '0') h = static_cast<CertificateHolder *>(m_holders->hashLookup(key + 2));
    return h ? h->getCertPtr(log) : nullptr;
}

bool CertRepository::crpReplaceCert(const char *key, Certificate *cert, LogBase &) {
    if (!key || !m_holders) return false;
    CertificateHolder *h = static_cast<CertificateHolder *>(m_holders->hashLookup(key));
    if (!h && key[0] == '0' && key[1] == '0') h = static_cast<CertificateHolder *>(m_holders->hashLookup(key + 2));
    if (!h) return false;
    // The certificate is swapped inside the existing holder, so the key and all index entries that
    // refer to it remain in place.
    h->setCert(cert);
    return true;
}

bool CertRepository::insertHolder(const StringBuffer &key, Certificate *cert, LogBase &log) {
    CertificateHolder *h = CertificateHolder::createFromCert(cert, log);
    // After a successful insert the map keeps the holder. A failed insert leaves it here to be
    // deleted, and deleting null does nothing.
    if (h && m_holders->hashInsertSb(key, h)) return true;
    delete h;
    return false;
}

bool CertRepository::addCertificate_3(Certificate *cert, LogBase &log) {
    LogContextExitor ctx(log, "addCertificate_3");
    return addCert(cert, true, log);
}

bool CertRepository::addCertificateKeepStored(Certificate *cert, LogBase &log) {
    LogContextExitor ctx(log, "addCertificateKeepStored");
    return addCert(cert, false, log);
}

bool CertRepository::addCert(Certificate *cert, bool replaceStored, LogBase &log) {
    // The lock spans the whole add, so no other thread sees a holder whose name entries are still
    // being written.
    CritSecExitor lock(this);
    if (!cert) return fail("no pcert!", log);
    if (!crpEnsureHashMaps(log)) return false;
    XString subjectDn;
    // The plain subject is obtained before anything is stored, so a certificate without one leaves
    // the maps unchanged.
    if (!cert->getSubjectDnNoKeywords(subjectDn, log)) return fail("Failed to get subject DN", log);
    StringBuffer hashKey;
    if (!constructSerialIssuerHashKey(*cert, hashKey, log) || hashKey.isEmpty()) return false;
    LogNull quiet(log);
    const bool known = m_holders->hashContains(hashKey.getString());
    if (known) {
        Certificate *stored = crpFindByHashKey(hashKey.getString(), log);
        // Adding the very same object again needs no comparison and goes straight on to the
        // indexes.
        if (stored && stored != cert) {
            DataBuffer a, b;
            (void)stored->getPublicKeyDer(a, quiet);
            (void)cert->getPublicKeyDer(b, quiet);
            // Same issuer and serial but another public key means a different certificate. Both
            // outcomes return before indexNames, so the name indexes keep the entries made for the
            // earlier one; certReposFindIssuer checks subjects again on that account.
            if (!a.equals(b)) {
                log.logError("Warning: Certificates found having the same issuer:serialNum but with a different "
                             "public keys!");
                log.logDataSb("hashKey", hashKey);
                if (!replaceStored) {
                    log.logError("The certificate already stored is kept.");
                    return true;
                }
                return crpReplaceCert(hashKey.getString(), cert, log);
            }
            _svPublicKey &storedKey = stored->privateKey();
            // A private key moves over only when the stored certificate has none and the new one
            // does. The stored object stays in use, so those already holding it see the key as
            // well.
            if ((storedKey.isEmpty() || !storedKey.isPrivateKey()) && !cert->privateKey().isEmpty() &&
                cert->privateKey().isPrivateKey()) {
                log.logInfo("Adding the private key to the cached cert.");
                (void)stored->setPrivateKey(cert->privateKey(), log);
            }
        }
    } else {
        if (log.isVerbose()) log.logDataSb("certHashEntryB", hashKey);
        if (!insertHolder(hashKey, cert, log)) return fail("hashInsert-1 failed.", log);
    }
    // A known certificate passes through the indexes too: this fills in entries that are absent,
    // while firstAdd keeps it from being listed twice.
    return indexNames(*cert, subjectDn, hashKey, replaceStored, !known, log);
}

bool CertRepository::indexNames(Certificate &cert, const XString &plainSubjectDn, const StringBuffer &hashKey,
                                bool replaceStored, bool firstAdd, LogBase &log) {
    LogNull quiet(log);
    StringBuffer ski;
    if (cert.getSubjectKeyId(ski, quiet) && !ski.isEmpty()) {
        // The prefix keeps these entries apart from the serial keys in the same map. A certificate
        // with an identifier thus has two holders but one entry in m_keys, so crpNumCerts counts
        // it once.
        StringBuffer skiKey("SubjectKeyId:");
        if (!skiKey.appendSb(ski)) return false;
        skiKey.trimWhitespace();
        if (log.isVerbose()) log.logDataSb("skiHashKey", skiKey);
        const bool present = m_holders->hashContains(skiKey.getString());
        if (present) {
            if (log.isVerbose()) log.logInfo("The cert hash map already contains this skiHashKey...");
            // The old entry is removed first so that the insert below puts the new certificate
            // under this identifier. With replaceStored false, the first one keeps it.
            if (replaceStored) m_holders->hashDeleteSb(skiKey);
        }
        if ((replaceStored || !present) && !insertHolder(skiKey, &cert, log)) return fail("hashInsert-2 failed.", log);
    }
    // constructSerialIssuerTextKey takes a non-const string, so it gets a copy.
    XString dn;
    (void)dn.copyFromX(plainSubjectDn);
    // The first certificate with a given subject keeps this entry. Later ones with the same
    // subject are reachable through m_bySubjectName, which holds a list for each name.
    if (!m_bySubjectDn->hashContains(dn.getUtf8()) &&
        !m_bySubjectDn->hashInsertString(dn.getUtf8(), hashKey.getString()))
        return fail("hashInsert-3 failed.", log);
    // Listed once: every message that carries a known certificate adds it again, and a list that
    // grew with each would hold memory without bound and slow every pass over the certificates.
    if (firstAdd && !m_keys.appendString(hashKey.getString())) return false;
    StringBuffer nameKey;
    if (nameKeyOf(cert, true, nameKey)) {
        std::vector<std::string> &keys = m_bySubjectName[nameKey.getString()];
        // A certificate added again must not appear twice in the list for its name.
        if (std::find(keys.begin(), keys.end(), hashKey.getString()) == keys.end())
            keys.emplace_back(hashKey.getString());
    }
    // The serial and issuer text a caller names a certificate by: the first certificate added under it.
    StringBuffer textKey;
    if (!constructSerialIssuerTextKey(cert, dn, textKey, log)) return false;
    if (!m_byTextKey->hashContains(textKey.getString()) &&
        !m_byTextKey->hashInsertString(textKey.getString(), hashKey.getString()))
        return fail("hashInsert-4 failed.", log);
    XString email;
    if (cert.getEmailAddress(email, quiet) && !email.isEmpty()) {
        StringBuffer address;
        if (!address.appendSb(email.getUtf8Sb())) return false;
        if (!m_byEmail->hashContains(address.getString()) &&
            !m_byEmail->hashInsertString(address.getString(), hashKey.getString()))
            return fail("hashInsert-5 failed.", log);
        StringBuffer lower;
        if (!lower.appendSb(address)) return false;
        lower.toLowerCase();
        // An address with capitals gets two entries, one as written and one in lower case; one
        // already in lower case gets a single entry. crpFindByEmailAddr relies on the lower-case
        // form.
        if (!lower.equalsSb(address) && !m_byEmail->hashContains(lower.getString()) &&
            !m_byEmail->hashInsertString(lower.getString(), hashKey.getString()))
            return fail("hashInsert-5a failed.", log);
    }
    return true;
}

Certificate *CertRepository::findCertB(const char *serialHex, const char *issuerCn, const char *issuerDn,
                                       LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findCertB");
    if (!serialHex || !crpEnsureHashMaps(log)) return nullptr;
    StringBuffer key, prefixed("00");
    // Covers certificates stored with a leading zero byte when the caller gives none. Asked for
    // "8F01" with "008F01" stored, the first key fails and the prefixed one matches. The reverse
    // case is handled in crpFindByTextKey, which strips the zeros.
    if (!prefixed.append(serialHex)) return nullptr;
    auto tryIssuer = [&](const char *issuer) -> Certificate * {
        for (const char *serial : {serialHex, prefixed.getString()}) {
            if (!makeKey(key, serial, issuer)) return nullptr;
            if (Certificate *c = crpFindByTextKey(key.getString(), log)) return c;
        }
        return nullptr;
    };
    // Goes from the most specific hint to the derived one: the CN given, then the whole DN, then
    // the CN taken out of that DN. The first hit ends the search.
    if (issuerCn)
        if (Certificate *c = tryIssuer(issuerCn)) return c;
    StringBuffer dn(issuerDn ? issuerDn : "");
    dn.trimWhitespace();
    // This also covers a null issuerDn, which must not reach the steps below.
    if (dn.isEmpty()) return nullptr;
    if (Certificate *c = tryIssuer(issuerDn)) return c;
    StringBuffer cn;
    if (!getDnPart(issuerDn, "CN", cn, log)) return nullptr;
    cn.trimWhitespace();
    if (log.isVerbose()) log.logDataSb("sbCN", cn);
    return tryIssuer(cn.getString());
}

Certificate *CertRepository::crpFindBySubjectKeyId(const char *keyIdBase64, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "crpFindBySubjectKeyId");
    if (!crpEnsureHashMaps(log)) {
        log.logError("Failed to create hash maps.");
        return nullptr;
    }
    // The prefix must be spelled exactly as in indexNames, or no entry will match.
    StringBuffer key("SubjectKeyId:");
    if (!keyIdBase64 || !key.append(keyIdBase64)) return nullptr;
    if (log.isVerbose()) log.logDataSb("findCertBySubjectKeyId", key);
    CertificateHolder *h = static_cast<CertificateHolder *>(m_holders->hashLookupSb(key));
    return h ? h->getCertPtr(log) : nullptr;
}

Certificate *CertRepository::crpFindByEmailAddr(XString &address, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "crpFindByEmailAddr");
    if (address.isEmpty() || !crpEnsureHashMaps(log)) return nullptr;
    StringBuffer lower;
    if (!lower.appendSb(address.getUtf8Sb())) return nullptr;
    lower.toLowerCase();
    // The caller's string is changed as well: it comes back in lower case, whether or not a
    // certificate is found.
    address.clear();
    (void)address.appendSbUtf8(lower);
    StringBuffer hashKey;
    if (!m_byEmail->hashLookupString(lower.getString(), hashKey)) return nullptr;
    return crpFindByHashKey(hashKey.getString(), log);
}

Certificate *CertRepository::crpFindBySubjectDN(const char *plainDn, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer hashKey;
    // The lookup is exact, so the DN must have the form getSubjectDnNoKeywords gives, the one it
    // was indexed under.
    if (!plainDn || !crpEnsureHashMaps(log) || !m_bySubjectDn->hashLookupString(plainDn, hashKey)) return nullptr;
    return crpFindByHashKey(hashKey.getString(), log);
}

Certificate *CertRepository::certReposFindIssuer(Certificate &cert, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "certReposFindIssuer");
    LogNull quiet(log);
    StringBuffer wanted, subject;
    // A self-issued certificate has no separate issuer to look for, so the answer is null and a
    // walk up the chain ends here.
    if (cert.isSelfIssued(quiet) || !nameKeyOf(cert, false, wanted)) return nullptr;
    // Every certificate whose subject the comparison matches to the issuer Name is a candidate; of
    // several (a CA re-keyed under its name), the first whose key verifies the certificate. The index
    // gives them without a pass over the whole collection; a certificate replaced under its hash key
    // since may have another subject.
    std::vector<Certificate *> candidates;
    const auto named = m_bySubjectName.find(wanted.getString());
    if (named != m_bySubjectName.end())
        for (const std::string &key : named->second) {
            Certificate *c = crpFindByHashKey(key.c_str(), quiet);
            // Drops the certificate itself, entries whose subject no longer matches the wanted
            // name, and repeats of the same object.
            if (c && !sameCertificate(*c, cert) && nameKeyOf(*c, true, subject) && subject.equalsSb(wanted) &&
                std::find(candidates.begin(), candidates.end(), c) == candidates.end())
                candidates.push_back(c);
        }
    if (candidates.empty()) {
        if (log.isVerbose()) log.logError("Did not find issuer certificate.");
        return nullptr;
    }
    // Signatures are checked only to choose between several candidates. A single candidate, or the
    // first when none verifies, is returned on its name alone, so callers must not take the result
    // as proof of a signature.
    if (candidates.size() > 1)
        for (Certificate *c : candidates)
            if (cert.verifySignature(c, quiet)) return c;
    return candidates.front();
}

int CertRepository::crpNumCerts() {
    CritSecExitor lock(this);
    // Counts distinct issuer and serial keys, in the order in which they were first added.
    return m_keys.getSize();
}

Certificate *CertRepository::crpGetNthCert(int index, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer *key = m_keys.sbAt(index);
    // The certificate is looked up by key, so after a replacement the same index gives the new
    // one.
    return key ? crpFindByHashKey(key->getString(), log) : nullptr;
}

Certificate *CertRepository::crpFindFirstHavingPrivateKey(LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "crpFindFirstHavingPrivateKey");
    for (int i = 0; i < m_keys.getSize(); ++i) {
        // Takes the lock a second time on the same thread, which is why it must be re-entrant.
        Certificate *c = crpGetNthCert(i, log);
        if (c && c->hasPrivateKey(false, log)) return c;
    }
    return nullptr;
}

bool CertRepository::mergeFrom(CertRepository &other, LogBase &log) {
    // Merging with itself would add nothing, so it ends before any lock is taken.
    if (&other == this) return true;
    // The other's certificates are taken first under its lock alone, then added under ours: two
    // repositories merging into each other at once never wait on each other.
    ExtPtrArray taken;
    // The list owns its holders, and each holds a reference, so the certificates stay alive after
    // the other repository's lock is released.
    taken.setOwnsObjects(true);
    {
        CritSecExitor otherLock(other);
        for (int i = 0; i < other.m_keys.getSize(); ++i) {
            Certificate *c = other.crpGetNthCert(i, log);
            if (c && !CertificateHolder::appendCertToList(c, taken, log)) return false;
        }
    }
    // Certificates are added with replacement, so on a clash of issuer and serial with differing
    // keys the other repository's certificate wins. A failure stops the merge, but those already
    // added stay.
    CritSecExitor lock(this);
    for (int i = 0; i < taken.getSize(); ++i)
        if (!addCertificate_3(certAtIndex(taken, i, log), log)) return false;
    return true;
}

} // namespace sarvik
