// Certificate signatures (RFC 5280 section 4.1.1.2; RFC 8017 for RSA, RFC 4055 for RSASSA-PSS,
// RFC 5758 for ECDSA and DSA with SHA-2, FIPS 186), trust anchors and the CA checks (RFC 5280
// sections 4.2.1.3, 4.2.1.9 and 6.1.4).
#include "sdk/pki/cert/certverify.h"

#include <cstring>
#include <mutex>
#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/cert/certstore.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pki/x509/x509text.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

namespace {

// verifySignedBytes pairs these kinds with the type of the issuer's key, so an algorithm cannot be
// run with a key of another type.
enum SigKind { kSigRsa, kSigRsaPss, kSigEcdsa, kSigDsa, kSigEd25519 };

struct SignatureAlgorithm {
    const char *oid;
    SigKind kind;
    // Not read for the RSASSA-PSS entry, whose hash comes from the parameters in the
    // AlgorithmIdentifier.
    int hashId;
};

// Each OID names its own hash. MD2 and MD5 are not accepted.
const SignatureAlgorithm kSignatureAlgorithms[] = {
    {"1.2.840.113549.1.1.5", kSigRsa, kHashSha1},
    {"1.3.14.3.2.29", kSigRsa, kHashSha1},
    {"1.2.840.113549.1.1.11", kSigRsa, kHashSha256},
    {"1.2.840.113549.1.1.12", kSigRsa, kHashSha384},
    {"1.2.840.113549.1.1.13", kSigRsa, kHashSha512},
    {"2.16.840.1.101.3.4.3.13", kSigRsa, kHashSha3_224},
    {"2.16.840.1.101.3.4.3.14", kSigRsa, kHashSha3_256},
    {"2.16.840.1.101.3.4.3.15", kSigRsa, kHashSha3_384},
    {"2.16.840.1.101.3.4.3.16", kSigRsa, kHashSha3_512},
    {"1.2.840.113549.1.1.10", kSigRsaPss, kHashSha1},
    {"1.2.840.10045.4.1", kSigEcdsa, kHashSha1},
    {"1.2.840.10045.4.3.2", kSigEcdsa, kHashSha256},
    {"1.2.840.10045.4.3.3", kSigEcdsa, kHashSha384},
    {"1.2.840.10045.4.3.4", kSigEcdsa, kHashSha512},
    {"2.16.840.1.101.3.4.3.9", kSigEcdsa, kHashSha3_224},
    {"2.16.840.1.101.3.4.3.10", kSigEcdsa, kHashSha3_256},
    {"2.16.840.1.101.3.4.3.11", kSigEcdsa, kHashSha3_384},
    {"2.16.840.1.101.3.4.3.12", kSigEcdsa, kHashSha3_512},
    {"1.2.840.10040.4.3", kSigDsa, kHashSha1},
    {"2.16.840.1.101.3.4.3.2", kSigDsa, kHashSha256},
    {"1.3.101.112", kSigEd25519, kHashNone},
};

// The dotted text must match exactly. An OID missing from the table gives null, which
// verifySignedBytes reports as unsupported, so the table is the whole list of accepted algorithms.
const SignatureAlgorithm *findSignatureAlgorithm(const StringBuffer &oid) {
    for (const SignatureAlgorithm &a : kSignatureAlgorithms)
        if (oid.equals(a.oid)) return &a;
    return nullptr;
}

// The hash is appended to digest, as the mask loop in pssSaltLength relies on too, so callers pass
// an empty buffer.
bool hashTbs(const DataBuffer &tbs, int hashId, DataBuffer &digest) {
    return hashBytesToDb(tbs.getData(), tbs.getSize(), hashId, digest);
}

// As in the other verify functions here, the return value says whether the check could be carried
// out and verified says how it ended. A wrong signature normally gives true with verified false,
// so callers must look at both.
bool verifyRsaPkcs1(const rsa_key &key, const DataBuffer &tbs, int hashId, const DataBuffer &sig, bool &verified,
                    LogBase &log) {
    DataBuffer digest;
    // RFC 8017 section 8.2.2: the signature is exactly as long as the modulus.
    if (sig.getSize() != static_cast<uint32_t>((key.getBitLength() + 7) / 8))
        return fail("The signature is not as long as the modulus.", log);
    if (!hashTbs(tbs, hashId, digest)) return false;
    // The DigestInfo is rebuilt with the signature algorithm's hash and the whole block compared.
    if (!Rsa2::verifyHash(sig.getData(), sig.getSize(), digest.getData(), digest.getSize(), hashId, kRsaPkcs1v15, 0,
                          verified, key, 0, log))
        return fail("Failed to unsign certificate signature.", log);
    if (!verified) log.logError("Failed to verify certificate's signature.");
    return true;
}

// The salt length of a well-formed EMSA-PSS encoding (RFC 8017 section 9.1.2): the zero bytes and
// the 01 byte of the unmasked DB end where the salt begins. -1 when the DB has no such form.
int pssSaltLength(const DataBuffer &em, uint32_t modBits, int hashId, int mgfHashId) {
    // The encoding is one bit shorter than the modulus. For 2048 bits emBits is 2047 and emLen
    // 256; for 2049 bits emBits is 2048 and emLen still 256, one byte less than the modulus.
    const uint32_t emBits = modBits - 1, emLen = (emBits + 7) / 8;
    const uint32_t hLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    // This guard keeps the subtractions below from wrapping: em must hold emLen bytes, and those
    // must have room for the hash, the 01 byte and the trailer byte.
    if (em.getSize() < emLen || emLen < hLen + 2) return -1;
    // The encoding is the tail of em, so an extra leading byte, as with a 2049-bit modulus, is
    // passed over.
    const uint8_t *e = em.getData() + (em.getSize() - emLen);
    // The DB comes first, then the hash, then one trailer byte. With a 256-byte encoding and
    // SHA-256 the DB has 256 - 32 - 1 = 223 bytes.
    const uint32_t dbLen = emLen - hLen - 1;
    DataBuffer mask;
    // MGF1: the hash that follows the DB is hashed again with a four-byte big-endian counter, and
    // the outputs are joined until they cover the DB. For 223 bytes and SHA-256 that takes 7
    // rounds, 224 bytes; the last one is not used.
    for (uint32_t counter = 0; mask.getSize() < dbLen; ++counter) {
        uint8_t block[kMaxHashLen + 4];
        memcpy(block, e + dbLen, hLen);
        for (int k = 0; k < 4; ++k)
            block[hLen + k] = static_cast<uint8_t>(counter >> (24 - 8 * k));
        if (!hashBytesToDb(block, hLen + 4, mgfHashId, mask)) return -1;
    }
    uint32_t i = 0;
    for (; i < dbLen; ++i) {
        uint8_t b = e[i] ^ mask.getData()[i];
        // The bits of the first byte that lie above emBits are not part of the encoding and are
        // masked off. With 2048 bits, 8 * 256 - 2047 = 1, so the mask is 0x7f; with 2049 bits it
        // is 0xff.
        if (i == 0) b &= static_cast<uint8_t>(0xff >> (8 * emLen - emBits));
        if (b == 1) break;
        if (b != 0) return -1;
    }
    // What follows the 01 byte is the salt. In a DB of 223 bytes with the 01 at index 190, that is
    // 223 - 190 - 1 = 32 bytes. A DB of nothing but zeros has no 01 byte and gives -1.
    return i < dbLen ? static_cast<int>(dbLen - i - 1) : -1;
}

bool verifyRsaPss(const rsa_key &key, const DataBuffer &tbs, const DataBuffer &sigAlgDer, const DataBuffer &sig,
                  bool &verified, LogBase &log) {
    // The defaults of RFC 4055 for parameters that are left out: SHA-1, MGF1 with SHA-1 and a salt
    // of 20 bytes.
    int hashId = kHashSha1, mgfHashId = kHashSha1, saltLength = 20;
    RcRef<Asn1> alg(decodeWholeDer(sigAlgDer.getData(), sigAlgDer.getSize(), log));
    if (!alg || !parseRsaSsaPssParams(alg.get(), hashId, mgfHashId, saltLength, log)) {
        log.logError("Failed to parse RSASSA-PSS params.");
        hashId = mgfHashId = kHashSha1;
        saltLength = 20;
    }
    const uint32_t bits = static_cast<uint32_t>(key.getBitLength());
    if (sig.getSize() != (bits + 7) / 8) return fail("The signature is not as long as the modulus.", log);
    DataBuffer digest, em;
    if (!hashTbs(tbs, hashId, digest)) return false;
    if (!Rsa2::exptmod(sig.getData(), sig.getSize(), 0, key, true, em, log))
        return fail("Failed to unsign certificate signature.", log);
    bool match = false;
    // A false return from pss_verify is counted as a signature that does not verify, not as a
    // check that could not be made, so the caller gets true with verified false.
    if (!pss_verify(digest.getData(), digest.getSize(), hashId, em.getData(), em.getSize(), mgfHashId, bits, match,
                    log)) {
        verified = false;
        return true;
    }
    // The parameters state the salt length the signer used.
    verified = match && pssSaltLength(em, bits, hashId, mgfHashId) == saltLength;
    if (!verified) log.logError("Failed to verify certificate's signature.");
    return true;
}

// The digest is made with the hash that the signature algorithm names, whatever the curve. A false
// return means that hashing or the check itself failed; a signature that is merely wrong is logged
// and reported through verified.
bool verifyEcdsa(const _svEccKey &key, const DataBuffer &tbs, int hashId, const DataBuffer &sig, bool &verified,
                 LogBase &log) {
    DataBuffer digest;
    if (!hashTbs(tbs, hashId, digest)) return false;
    if (!key.eccVerifyHash(sig.getData(), sig.getSize(), false, 0, digest.getData(), digest.getSize(), verified, log))
        return fail("Failed to verify ECC signature.", log);
    if (verified) {
        if (log.isVerbose()) log.logInfo("ECC signature verified.");
    } else {
        log.logError("x509 ECC signature is invalid.");
    }
    return true;
}

// Follows the same contract as verifyEcdsa; the signature is passed on in its ASN.1 form, as it
// stands in the certificate.
bool verifyDsa(const dsa_key &key, const DataBuffer &tbs, int hashId, const DataBuffer &sig, bool &verified,
               LogBase &log) {
    DataBuffer digest;
    if (!hashTbs(tbs, hashId, digest)) return false;
    if (!dsaVerifyAsnSig(sig.getData(), sig.getSize(), digest.getData(), digest.getSize(), key, verified, log))
        return fail("Failed to verify DSA signature.", log);
    if (verified) {
        if (log.isVerbose()) log.logInfo("DSA signature verified.");
    } else {
        log.logError("DSA signature is invalid.");
    }
    return true;
}

// The signature check itself; verified tells the outcome when it returns true.
bool checkSignature(SarvikX509 &cert, SarvikX509 &issuer, bool &verified, LogBase &log) {
    verified = false;
    DataBuffer keyDer, tbs, sigAlgDer, sig;
    StringBuffer oid;
    if (!issuer.x509_getPublicKey(keyDer, log)) return fail("Failed to get issuer public key.", log);
    // The signed bytes are those of the certificate while the key is the issuer's. The OID text
    // filled in here is not passed on: verifySignedBytes reads it again from sigAlgDer, so the
    // algorithm and its parameters come from the same bytes.
    if (!cert.getSignedParts(tbs, oid, sigAlgDer, sig, log)) return false;
    return verifySignedBytes(tbs, sigAlgDer, sig, keyDer, verified, log);
}

// ---- registries ----

struct RootEntry : public NonRefCountedObj {
    // The entry owns one reference and gives it up when it is deleted. It may be null only while
    // add is still building the entry.
    SarvikX509 *x509 = nullptr;
    // Kept as text when the root is added, so a lookup by DN needs no parsing.
    XString subjectDn;
    ~RootEntry() override {
        if (x509) x509->decRefCount();
    }
};

// A list of parsed roots shared between threads. The public methods call init first, then test
// that the lock and the list exist, and hold the lock while they touch the list. Certificates
// leave it with a reference of their own.
class RootRegistry {
public:
    bool add(const DataBuffer &der, LogBase &log);
    void removeAll();
    // The root with that plain subject DN text, one reference for the caller; null when none.
    SarvikX509 *findBySubjectDn(const char *dn);
    // The root whose subject matches the Name (DER) as RFC 5280 compares Names; the same.
    SarvikX509 *findBySubjectName(const DataBuffer &name);
    bool anchors(SarvikX509 &cert);

private:
    void init();
    std::once_flag m_once;
    SarvikCritSec *m_lock = nullptr;
    ExtPtrArray *m_entries = nullptr;
};

void RootRegistry::init() {
    // The lock and the list are made on first use, by one thread while others wait. If an
    // allocation fails the pointer stays null for good, since the block is not run again; this is
    // why the methods test both.
    std::call_once(m_once, [this] {
        m_lock = new (std::nothrow) SarvikCritSec();
        m_entries = ExtPtrArray::createNewObject();
        // The list deletes its entries when they are removed, and with them their certificate
        // references.
        if (m_entries) m_entries->setOwnsObjects(true);
    });
}

bool RootRegistry::add(const DataBuffer &der, LogBase &log) {
    init();
    if (!m_lock || !m_entries) return false;
    RootEntry *e = new (std::nothrow) RootEntry();
    if (!e) return false;
    e->x509 = SarvikX509::createNewObject();
    // Parsing and the DN text are done before the lock is taken, so a slow or failing certificate
    // does not hold up lookups. Deleting the entry on failure also releases the certificate, if
    // there is one.
    if (!e->x509 || !e->x509->loadX509Der(der, log) || !e->x509->dn_getDN(true, false, e->subjectDn, log)) {
        delete e;
        return false;
    }
    CritSecExitor lock(m_lock);
    // Duplicates are not looked for: a root added twice has two entries, and searches stop at the
    // first.
    if (m_entries->appendObject(e)) return true;
    delete e;
    return false;
}

void RootRegistry::removeAll() {
    init();
    if (!m_lock || !m_entries) return;
    CritSecExitor lock(m_lock);
    // Certificates that callers got from the find methods stay usable, as they hold their own
    // references.
    m_entries->removeAllObjects();
}

SarvikX509 *RootRegistry::findBySubjectDn(const char *dn) {
    init();
    if (!dn || !m_lock || !m_entries) return nullptr;
    CritSecExitor lock(m_lock);
    for (int i = 0; i < m_entries->getSize(); ++i) {
        RootEntry *e = static_cast<RootEntry *>(m_entries->elementAt(i));
        if (e && e->subjectDn.equalsUtf8(dn)) {
            // The reference has to be added while the lock is held; after it is released,
            // removeAll on another thread could free the certificate before the caller uses it.
            e->x509->incRefCount();
            return e->x509;
        }
    }
    return nullptr;
}

SarvikX509 *RootRegistry::findBySubjectName(const DataBuffer &name) {
    init();
    if (!m_lock || !m_entries) return nullptr;
    CritSecExitor lock(m_lock);
    for (int i = 0; i < m_entries->getSize(); ++i) {
        RootEntry *e = static_cast<RootEntry *>(m_entries->elementAt(i));
        DataBuffer subject;
        // An entry whose subject Name cannot be read is passed over. Matching is on the encoded
        // Name and not on the cached text, so two Names can match here although their DN texts
        // differ.
        if (e && e->x509->getNameDer(true, subject) && x509NamesMatch(subject, name)) {
            e->x509->incRefCount();
            return e->x509;
        }
    }
    return nullptr;
}

// The DER of a registered root (cleared first).
bool registeredRootDer(RootRegistry &registry, const char *dn, DataBuffer &der) {
    der.clear();
    SarvikX509 *root = registry.findBySubjectDn(dn);
    if (!root) return false;
    const bool ok = root->getDer(der);
    // findBySubjectDn added a reference, and it is released once the DER has been taken, whether
    // or not that worked.
    root->decRefCount();
    return ok;
}

// The same certificate: equal DER, or equal subject and SubjectPublicKeyInfo.
bool sameAnchor(SarvikX509 &cert, SarvikX509 &root) {
    // Equal DER is the quick answer. Otherwise name and key decide, so a root reissued under the
    // same key still counts; the names are compared as bytes, the same rule
    // CertificateStore::holdsAnchor applies to system stores.
    if (cert.derRef().equals(root.derRef())) return true;
    DataBuffer a, b, ka, kb;
    LogNull quiet;
    return cert.getNameDer(true, a) && root.getNameDer(true, b) && a.equals(b) && cert.getSpkiDer(ka, quiet) &&
           root.getSpkiDer(kb, quiet) && ka.equals(kb);
}

bool RootRegistry::anchors(SarvikX509 &cert) {
    init();
    if (!m_lock || !m_entries) return false;
    // The lock is held for the whole scan, which uses the entries' certificates without adding
    // references.
    CritSecExitor lock(m_lock);
    for (int i = 0; i < m_entries->getSize(); ++i) {
        RootEntry *e = static_cast<RootEntry *>(m_entries->elementAt(i));
        if (e && sameAnchor(cert, *e->x509)) return true;
    }
    return false;
}

RootRegistry g_trustedRoots;
// Being in this registry does not make a root a trust anchor: isTrustAnchor asks g_trustedRoots
// and the system stores. This one serves only the lookups by subject, after g_trustedRoots where
// both are searched.
RootRegistry g_rootCerts;

bool storeAnchors(bool localMachine, SarvikX509 &cert) {
    LogNull quiet;
    // The store is opened anew for each question, so a root installed or removed meanwhile is
    // noticed. One that cannot be opened counts as not holding the certificate.
    CertificateStore *store = CertificateStore::openCertStore(localMachine, u"ROOT", true, quiet);
    const bool found = store && store->holdsAnchor(cert);
    delete store;
    return found;
}

} // namespace

bool verifySignedBytes(const DataBuffer &signedBytes, const DataBuffer &sigAlgDer, const DataBuffer &signature,
                       const DataBuffer &keyDer, bool &verified, LogBase &log) {
    // Cleared before anything can fail, so a caller never sees an old outcome beside a false
    // return.
    verified = false;
    ByteReader r(sigAlgDer);
    der::Value seq, oidValue;
    StringBuffer oid;
    if (!der::read(r, der::kSequence, seq) || !der::read(seq.content, der::kOid, oidValue) ||
        !der::oidText(oidValue.content, oid))
        return fail("Failed to get signature algorithm OID.", log);
    if (log.isVerbose()) log.logDataSb("CertSignatureAlgorithmOid", oid);
    if (signedBytes.isEmpty()) return fail("Failed to get certificate DER.", log);
    if (signature.isEmpty()) return fail("Failed to get signature bytes.", log);
    _svPublicKey key;
    if (!key.loadAnyDer(keyDer, log)) return fail("Invalid DER public key.", log);
    // The algorithm is looked up by the signature's OID alone; the tests below then demand a key
    // of the fitting type. An ECDSA OID with an RSA key, for example, is refused instead of being
    // tried.
    const SignatureAlgorithm *alg = findSignatureAlgorithm(oid);
    if (!alg) {
        log.logDataSb("signatureAlgorithm", oid);
        return fail("Unsupported certificate signature algorithm.", log);
    }
    if (key.isRsa() && alg->kind == kSigRsa)
        return verifyRsaPkcs1(*key.getRsaKey(), signedBytes, alg->hashId, signature, verified, log);
    if (key.isRsa() && alg->kind == kSigRsaPss)
        return verifyRsaPss(*key.getRsaKey(), signedBytes, sigAlgDer, signature, verified, log);
    if (key.isEcdsa() && alg->kind == kSigEcdsa) {
        log.logDataLong("modulusBitLen", key.getBitLength());
        return verifyEcdsa(*key.getEccKey(), signedBytes, alg->hashId, signature, verified, log);
    }
    if (key.isDsa() && alg->kind == kSigDsa)
        return verifyDsa(*key.getDsaKey(), signedBytes, alg->hashId, signature, verified, log);
    // Two different failures: the key's type is known but belongs to another algorithm, or the key
    // is of none of the three types handled above.
    if (key.isRsa() || key.isEcdsa() || key.isDsa())
        return fail("The signature algorithm does not match the issuer's key.", log);
    return fail("Unrecognized public key type.", log);
}

// Here the return value is the whole verdict, unlike in verifySignedBytes. It covers the signature
// and, for self-issued certificates, the trust anchor; whether the issuer may sign certificates at
// all is for checkIssuerIsCa.
bool verifyX509CertSignature(SarvikX509 &cert, SarvikX509 *issuer, LogBase &log) {
    LogContextExitor ctx(log, "verifyX509CertSignature");
    if (log.isVerbose()) {
        XString subjectDn;
        (void)cert.dn_getDN(true, false, subjectDn, log);
        log.logDataX("certSubject", subjectDn);
    }
    const bool selfIssued = cert.isSelfIssued(log);
    // A self-issued certificate with no issuer given, or given as its own issuer, is the end of a
    // chain. With another issuer its signature is checked below like any other.
    if (selfIssued && (!issuer || issuer == &cert)) {
        // A root is trusted for being a trust anchor, whose name and key are what a path is
        // validated from (RFC 5280 section 6.1); its signature under its own key adds nothing.
        if (isTrustAnchor(cert, log)) return true;
        return fail("This is not a trusted root certificate.", log);
    }
    if (!issuer) return fail("Cannot verify certificate without issuer's public key.", log);
    if (log.isVerbose()) {
        XString issuerDn, serial;
        (void)issuer->dn_getDN(true, false, issuerDn, log);
        (void)issuer->getSerialNumberHex(serial);
        log.logDataX("issuerDN", issuerDn);
        log.logDataX("issuerSerialNumber", serial);
    }
    bool verified = false;
    // A check that could not be made and a signature that does not fit both end in false.
    if (!checkSignature(cert, *issuer, verified, log) || !verified) return false;
    if (log.isVerbose()) log.logDataBool("signatureVerified", true);
    // For an ordinary certificate the good signature is enough here; the issuer has to be judged
    // by a call of its own.
    if (!selfIssued) return true;
    // A self-issued certificate under another key (a re-keyed CA's link) ends a chain only as an anchor.
    if (isTrustAnchor(cert, log)) return true;
    return fail("This is not a trusted root certificate.", log);
}

bool isFoundInAnyTrustedCaRootsStore(SarvikX509 &cert, LogBase &log) {
    LogContextExitor ctx(log, "isFoundInAnyTrustedCaRootsStore");
    // The certificate stays locked while both stores are searched, as its name, key and DER are
    // read during the walks. The local machine's store is opened only when the current user's does
    // not hold it.
    CritSecExitor lock(&cert);
    if (storeAnchors(false, cert) || storeAnchors(true, cert)) {
        if (log.isVerbose()) log.logInfo("This cert was found in a trusted CA roots store on this system.");
        return true;
    }
    return false;
}

bool isTrustAnchor(SarvikX509 &cert, LogBase &log) {
    // A certificate that is not self-issued is no anchor even if it was added to the trusted
    // roots, so an intermediate placed there does not end a chain.
    if (!cert.isLoaded() || !cert.isSelfIssued(log)) return false;
    // The registry in memory is asked first, which spares opening the system stores for roots the
    // program added itself.
    if (g_trustedRoots.anchors(cert) || isFoundInAnyTrustedCaRootsStore(cert, log)) {
        if (log.isVerbose()) log.logInfo("This is a trusted root certificate.");
        return true;
    }
    return false;
}

bool checkIssuerIsCa(SarvikX509 &issuer, int intermediatesBelow, LogBase &log) {
    LogContextExitor ctx(log, "checkIssuerIsCa");
    X509BasicConstraints bc;
    bool kuPresent = false;
    uint32_t ku = 0;
    // An extension that cannot be read fails the check rather than counting as absent.
    if (!issuer.getBasicConstraints(bc, log) || !issuer.getKeyUsage(kuPresent, ku, log)) return false;
    // A certificate without basicConstraints is refused too, which includes version 1
    // certificates, as these cannot carry extensions.
    if (!bc.present || !bc.isCa) return fail("The issuer is not a CA (basicConstraints cA is not TRUE).", log);
    // A missing keyUsage sets no limit; one that is present must have the keyCertSign bit.
    if (kuPresent && !(ku & kKuKeyCertSign)) return fail("The issuer's keyUsage does not allow keyCertSign.", log);
    // A negative pathLen means there is no limit. With pathLen 0 the issuer may sign end
    // certificates but have no intermediate below it: intermediatesBelow 0 passes and 1 fails.
    if (bc.pathLen >= 0 && intermediatesBelow > bc.pathLen) {
        log.logDataLong("pathLenConstraint", bc.pathLen);
        return fail("The issuer's path length constraint is exceeded.", log);
    }
    return true;
}

bool trustedRootsAdd(const DataBuffer &der, LogBase &log) {
    LogContextExitor ctx(log, "trustedRootsAdd");
    // Whatever parses is accepted, self-issued or not; that test is made in isTrustAnchor when the
    // root is used.
    return g_trustedRoots.add(der, log);
}

void trustedRootsRemoveAll() {
    g_trustedRoots.removeAll();
}

bool trustedRootsFindBySubjectDN(const char *subjectDn, DataBuffer &der, bool &implicit) {
    // False on every path, found or not, because this lookup searches only the roots added
    // explicitly.
    implicit = false;
    return registeredRootDer(g_trustedRoots, subjectDn, der);
}

bool rootCertsFindBySubjectDN(const char *subjectDn, DataBuffer &der, LogBase &) {
    return registeredRootDer(g_rootCerts, subjectDn, der);
}

// The caller receives a reference and must release it. A root in both registries comes from the
// trusted ones.
SarvikX509 *registeredRootBySubjectDN(const char *subjectDn) {
    SarvikX509 *root = g_trustedRoots.findBySubjectDn(subjectDn);
    return root ? root : g_rootCerts.findBySubjectDn(subjectDn);
}

// The counterpart for a Name in DER, with the same order and ownership. It suits a search by a
// certificate's issuer field, as it compares Names by the RFC 5280 rules and not by their text.
SarvikX509 *registeredRootBySubjectName(const DataBuffer &name) {
    SarvikX509 *root = g_trustedRoots.findBySubjectName(name);
    return root ? root : g_rootCerts.findBySubjectName(name);
}

} // namespace sarvik
