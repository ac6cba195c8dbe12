// The certificate object: accessors over its SarvikX509, its private key and its store context.
#include "sdk/pki/cert/certificate.h"

#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/keyhomes/pkcs11.h"
#include "sdk/pki/keyhomes/scminidriver.h"
#include "sdk/pki/x509/derreader.h"

namespace sarvik {

namespace {

// Answers questions about one certificate and keeps the places where its private key may live.
// Accessors lock the object, test ready() and then ask the parsed SarvikX509, so a certificate
// that is not loaded fails instead of being dereferenced. A private key is looked for in memory
// first and then through the platform store context, which is made on demand and kept; PKCS#11 and
// minidriver sessions are separate links, each holding one reference. Locked methods call other
// locked methods, as getPem does through getEncodedBase64 to getDer, so the lock must allow the
// same thread to enter again.
const char kAiaOid[] = "1.3.6.1.5.5.7.1.1";
const char kOcspOid[] = "1.3.6.1.5.5.7.48.1";

// issuerToo false limits a keyword to subject lookups; an issuer lookup passes over that row.
struct PartKeyword {
    const char *keyword;
    const char *oid;
    bool issuerToo;
};

const PartKeyword kPartKeywords[] = {
    {"CN", "2.5.4.3", true},
    {"C", "2.5.4.6", true},
    {"L", "2.5.4.7", true},
    {"O", "2.5.4.10", true},
    {"OU", "2.5.4.11", true},
    {"S", "2.5.4.8", true},
    {"ST", "2.5.4.8", true},
    {"E", "1.2.840.113549.1.9.1", true},
    {"SERIALNUMBER", "2.5.4.5", false},
};

} // namespace

Certificate::Certificate()
    : m_validity(kValidity), m_stopOnWrongPin(false), m_msCert(nullptr), m_scMinidriver(nullptr), m_scKeyIndex(0),
      m_scFlag(true) {}

// The marker is cleared first, so isValidCertificate() and ready() are false for the rest of the
// teardown. The store context is owned and deleted; the token sessions are shared, so only this
// object's reference to each is given up.
Certificate::~Certificate() {
    m_validity = 0;
    delete m_msCert;
    m_msCert = nullptr;
    if (m_pkcs11.session) m_pkcs11.session->decRefCount();
    if (m_scMinidriver) m_scMinidriver->decRefCount();
    m_pkcs11 = Pkcs11KeyLink();
    m_scMinidriver = nullptr;
    m_privateKey.clearKey();
}

Certificate *Certificate::createNewObject() {
    Certificate *c = new (std::nothrow) Certificate();
    if (c) c->incRefCount();
    return c;
}

// An x509 that is set but not yet loaded is accepted; the accessors then fail through ready()
// until it is loaded.
Certificate *Certificate::createFromX509(SarvikX509 *x509, LogBase &) {
    if (!x509) return nullptr;
    Certificate *c = createNewObject();
    if (c) c->m_x509.setX509(x509);
    return c;
}

// The tests run from the marker to the pointer to the loaded state, and getX509() may be
// dereferenced only after this returned true.
bool Certificate::ready() const {
    return m_validity == kValidity && m_x509.getX509() && m_x509.getX509()->isLoaded();
}

bool Certificate::isSelfIssued(LogBase &log) {
    CritSecExitor lock(this);
    return ready() && getX509()->isSelfIssued(log);
}

// In dn_getDN the first flag picks the subject (true) or the issuer (false) and the second asks
// for keywords; the four DN getters differ only in these two flags.
bool Certificate::getSubjectDN(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->dn_getDN(true, true, out, log);
}

bool Certificate::getIssuerDN(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->dn_getDN(false, true, out, log);
}

bool Certificate::getSubjectDnNoKeywords(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->dn_getDN(true, false, out, log);
}

bool Certificate::getIssuerDnNoKeywords(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->dn_getDN(false, false, out, log);
}

bool Certificate::partByKeyword(bool subject, const char *part, XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!part || !ready()) return false;
    SarvikX509 &x = *getX509();
    for (const PartKeyword &k : kPartKeywords) {
        // For an issuer, "SERIALNUMBER" matches its row but is skipped here, so it reaches the
        // lookup below as literal text.
        if (!StringBuffer(part).equals(k.keyword) || (!subject && !k.issuerToo)) continue;
        // A certificate without a well-known part is an ordinary case, so it gives false without
        // an error in the caller's log.
        LogNull quiet(log);
        return subject ? x.getSubjectPart(k.oid, out, quiet) : x.getIssuerPart(k.oid, out, quiet);
    }
    if (subject ? x.getSubjectPart(part, out, log) : x.getIssuerPart(part, out, log)) return true;
    log.logError(subject ? "Unrecognized certificate subject part" : "Unrecognized certificate issuer part");
    log.logDataStr("part", part);
    return false;
}

bool Certificate::getSubjectPart(const char *part, XString &out, LogBase &log) {
    return partByKeyword(true, part, out, log);
}

bool Certificate::getIssuerPart(const char *part, XString &out, LogBase &log) {
    return partByKeyword(false, part, out, log);
}

bool Certificate::getSerialNumber(XString &out, LogBase &) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->getSerialNumberHex(out);
}

Asn1 *Certificate::getSubjectNameAsn(LogBase &log) {
    CritSecExitor lock(this);
    return ready() ? getX509()->getNameAsn(true, log) : nullptr;
}

Asn1 *Certificate::getIssuerNameAsn(LogBase &log) {
    CritSecExitor lock(this);
    return ready() ? getX509()->getNameAsn(false, log) : nullptr;
}

bool Certificate::getSubjectKeyId(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->getSubjectKeyIdentifier(out, log);
}

// A key identifier that is present but empty counts as a failure. When the Base64 step fails, the
// result is false although out already holds the bytes.
bool Certificate::getAuthorityKeyIdBytes(DataBuffer &out, XString *textOut, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (textOut) textOut->clear();
    if (!ready() || !getX509()->getAuthorityKeyIdBytes(out, log)) return false;
    StringBuffer b64;
    if (textOut && (!encodeBase64(out.getData(), out.getSize(), b64) || !textOut->appendSbUtf8(b64))) return false;
    return !out.isEmpty();
}

bool Certificate::getExtensionXml(const char *oid, StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->getExtensionXml(oid, out, log);
}

bool Certificate::getRfc822Name(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->getRfc822Name(out, log);
}

bool Certificate::getEmailAddress(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->getEmailAddress(out, log);
}

// Walks the access descriptions in order and returns the URI of the first OCSP entry that has one.
// Entries with another method, such as CA issuers, are passed over.
bool Certificate::getOcspUrl(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    DataBuffer aia;
    if (!ready() || !getX509()->getExtensionDer(kAiaOid, aia, log)) {
        log.logInfo("No AuthorityAccessInfo (OCSP) extension.");
        return false;
    }
    // AuthorityInfoAccessSyntax (RFC 5280 section 4.2.2.1): SEQUENCE OF { method OID, location GeneralName }.
    ByteReader r(aia);
    der::Value seq;
    if (der::read(r, der::kSequence, seq)) {
        // Each read takes its element off the front of seq.content, which is what ends the loop. A
        // malformed entry stops the walk, and entries after it are not looked at.
        while (!seq.content.empty()) {
            der::Value desc, method, location;
            if (!der::read(seq.content, der::kSequence, desc) || !der::read(desc.content, der::kOid, method) ||
                !der::readAny(desc.content, location))
                break;
            // 0x86 is the context tag [6] (0x80 + 6), the uniformResourceIdentifier form of
            // GeneralName. The first match decides: an empty URI returns false without trying
            // later entries.
            if (der::oidEquals(method.content, kOcspOid) && location.tag == 0x86)
                return out.appendN(location.content.data(), location.content.remaining()) && !out.isEmpty();
        }
    }
    log.logError("No OCSP OID.");
    return false;
}

bool Certificate::getKeyModulus(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->x509GetKeyModulus(out, log);
}

bool Certificate::getPublicKeyDer(DataBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    return ready() && getX509()->x509_getPublicKey(out, log);
}

// out is not cleared here, so a certificate that is not loaded leaves the buffer as it was.
bool Certificate::getDer(DataBuffer &out, LogBase &) {
    CritSecExitor lock(this);
    return ready() && getX509()->getDer(out);
}

bool Certificate::getEncodedBase64(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    DataBuffer der;
    if (!getDer(der, log)) return false;
    ContentCoding lines;
    lines.setLineLength(64);
    return lines.encodeBase64Lines(der.getData(), der.getSize(), out);
}

// The body is built in a local buffer first, so a certificate that cannot be encoded leaves out
// unchanged.
bool Certificate::getPem(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer body;
    if (!getEncodedBase64(body, log)) return false;
    // The BEGIN line must start its own line when blocks are appended one after another; an empty
    // out gets no leading blank line.
    if (!out.isEmpty() && !out.endsWith("\r\n") && !out.append("\r\n")) return false;
    if (!body.endsWith("\r\n") && !body.append("\r\n")) return false;
    return out.append("-----BEGIN CERTIFICATE-----\r\n") && out.appendSb(body) &&
           out.append("-----END CERTIFICATE-----\r\n");
}

bool Certificate::getPartDer(int which, DataBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!ready()) return false;
    // The comparison doubles as the subject flag: 1 gives true for the subject, 0 gives false for
    // the issuer.
    if (which == 0 || which == 1) return getX509()->getNameDer(which == 1, out);
    return getX509()->x509_getPublicKey(out, log);
}

// A missing or unloaded issuer is not refused here; it is handed on as null, and
// verifyX509CertSignature decides the result.
bool Certificate::verifySignature(Certificate *issuer, LogBase &log) {
    CritSecExitor lock(this);
    if (!ready()) return false;
    SarvikX509 *issuerX509 = issuer && issuer->ready() ? issuer->getX509() : nullptr;
    return verifyX509CertSignature(*getX509(), issuerX509, log);
}

bool Certificate::getCertPublicKey(_svPublicKey &out, LogBase &log) {
    LogContextExitor ctx(log, "getCertPublicKey");
    DataBuffer der;
    if (!getPublicKeyDer(der, log)) {
        log.logError("Unable to get certificate's public key DER.");
        return false;
    }
    if (out.loadAnyDer(der, log)) return true;
    log.logError("Unable to load public key DER.");
    return false;
}

// A type of 0 with bits 0 is the answer when the key cannot be read, since bits is reset before
// the attempt.
int Certificate::getCertPublicKeyAndType(int &bits, _svPublicKey &key, LogBase &log) {
    bits = 0;
    if (!getCertPublicKey(key, log)) return 0;
    bits = key.getBitLength();
    return key.getKeyTypeCode();
}

int Certificate::getPublicKeyType(int &bits, LogBase &log) {
    _svPublicKey key;
    return getCertPublicKeyAndType(bits, key, log);
}

// The string is marked secure before the PIN enters it, and the old PIN is wiped first, so it is
// gone even if the append fails.
bool Certificate::setSmartCardPin(XString &pin) {
    CritSecExitor lock(this);
    m_smartCardPin.setSecure(true);
    m_smartCardPin.secureClear();
    return m_smartCardPin.appendX(pin);
}

// An empty PIN gives false, so "none set" and a failed copy look the same to the caller.
bool Certificate::getSmartCardPin(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    return out.appendX(m_smartCardPin) && !out.isEmpty();
}

// The old key is dropped before the copy, so a failure does not leave it in place.
bool Certificate::setPrivateKey(const _svPublicKey &key, LogBase &log) {
    CritSecExitor lock(this);
    m_privateKey.clearKey();
    return m_privateKey.copyFrom(key, log);
}

// Empty input still clears the key held so far before it returns false.
bool Certificate::setPrivateKeyDer(DataBuffer &der, LogBase &log) {
    CritSecExitor lock(this);
    der.setSecure(true);
    m_privateKey.clearKey();
    return !der.isEmpty() && m_privateKey.loadAnyDer(der, log);
}

bool Certificate::getPrivateKeyDer(DataBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.setSecure(true);
    out.secureClear();
    return !m_privateKey.isEmpty() && m_privateKey.toPrivKeyDer(true, out, log) && !out.isEmpty();
}

// Asking the store can create and keep a context as a side effect. Token links are not consulted
// here; hasTokenKey() covers those.
bool Certificate::hasPrivateKey(bool tryStore, LogBase &log) {
    CritSecExitor lock(this);
    if (!m_privateKey.isEmpty() && m_privateKey.isPrivateKey()) return true;
    if (!tryStore || !buildMsCertContext(log) || !m_msCert) return false;
    return m_msCert->msHasPrivateKey(true, log);
}

// The flag is reset before any source is tried, so it can be true only when the store call sets
// it. Callers should read it separately from the return value.
bool Certificate::certGetPrivateKeyAsDER(DataBuffer &out, bool &keyStaysInStore, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "certGetPrivateKeyAsDER");
    out.setSecure(true);
    out.secureClear();
    keyStaysInStore = false;
    if (!m_privateKey.isEmpty() && m_privateKey.isPrivateKey()) return m_privateKey.toPrivKeyDer(true, out, log);
    if (log.isVerbose()) log.logInfo("Checking via Crypto API for a private key...");
    if (!buildMsCertContext(log) || !m_msCert) {
        log.logError("Failed to get as MsCertificate.");
        return false;
    }
    // An exported key is also loaded into memory, so a later call can be answered without the
    // store. That load may fail without harm to this result, because out already holds the DER.
    if (!m_msCert->msCertGetPrivateKeyAsDER(out, true, keyStaysInStore, log)) return false;
    (void)m_privateKey.loadAnyDer(out, log);
    return true;
}

// The context is made once and reused until setMsCertificate replaces it.
bool Certificate::buildMsCertContext(LogBase &log) {
    CritSecExitor lock(this);
    if (m_msCert) return true;
    if (!ready()) return false;
    LogContextExitor ctx(log, "buildMsCertContext");
    // The stores are searched by the collection; a context made from the certificate has no key.
    m_msCert = MsCertificate::createFromX509(getX509(), log);
    return m_msCert != nullptr;
}

// The pointer stays owned by the certificate; it is valid only until setMsCertificate replaces the
// context or the certificate is destroyed.
MsCertificate *Certificate::getMsCertificate(LogBase &log) {
    CritSecExitor lock(this);
    return buildMsCertContext(log) ? m_msCert : nullptr;
}

void Certificate::setMsCertificate(MsCertificate *ms) {
    CritSecExitor lock(this);
    // Passing the context already held must do nothing, as the delete below would free the object
    // that is then stored.
    if (ms == m_msCert) return;
    delete m_msCert;
    m_msCert = ms;
}

void Certificate::attachPkcs11Key(Pkcs11Session *session, unsigned long keyHandle, uint32_t keyType,
                                  uint32_t maxSigLen) {
    CritSecExitor lock(this);
    // The new reference is taken before the old one is released. If the same session is attached
    // again and this link holds its only reference, the count goes 1, 2, 1; the other order would
    // reach 0 and destroy it.
    if (session) session->incRefCount();
    if (m_pkcs11.session) m_pkcs11.session->decRefCount();
    m_pkcs11.session = session;
    m_pkcs11.handle = keyHandle;
    m_pkcs11.keyType = keyType;
    m_pkcs11.maxSigLen = maxSigLen;
}

// Harmless to repeat, since the session pointer is null after the first call. The key type and
// signature size keep their old values until the next attach.
void Certificate::detachPkcs11Key() {
    CritSecExitor lock(this);
    if (m_pkcs11.session) m_pkcs11.session->decRefCount();
    m_pkcs11.session = nullptr;
    m_pkcs11.handle = 0;
}

// Takes and releases references in the same order as attachPkcs11Key, for the same reason. A null
// session removes the link.
void Certificate::setScMinidriverSession(ScMinidriver *session, uint32_t keyIndex, bool flag) {
    CritSecExitor lock(this);
    if (session) session->incRefCount();
    if (m_scMinidriver) m_scMinidriver->decRefCount();
    m_scMinidriver = session;
    m_scKeyIndex = keyIndex;
    m_scFlag = flag;
}

PrivateKeyOps *Certificate::getMinidriverKey(LogBase &log) {
    CritSecExitor lock(this);
    if (!m_scMinidriver) return nullptr;
    return ScMinidriverKey::createFor(*m_scMinidriver, m_scKeyIndex, m_scFlag, m_smartCardPin, log);
}

// The link is not tested here; createFor receives it as it is. If the public key cannot be read,
// bits stays 0 and the call still goes ahead.
PrivateKeyOps *Certificate::getPkcs11Key(const char *alreadyLoggedInLine, LogBase &log) {
    CritSecExitor lock(this);
    LogNull quiet; // the key's size only: the lines are the token key's
    int bits = 0;
    (void)getPublicKeyType(bits, quiet);
    return Pkcs11LoginKey::createFor(m_pkcs11, bits, m_smartCardPin, alreadyLoggedInLine, log);
}

} // namespace sarvik
