// The searches over one system certificate store.
#include "sdk/pki/cert/certstore.h"

#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"
#include "sdk/pki/x509/x509.h"

namespace sarvik {

using platform::PCCERT_CONTEXT;

namespace {

// The name text with "," appended, as the part searches compare it.
bool withComma(const StringBuffer &name, StringBuffer &out) {
    // The comma closes the last RDN in the way the others are closed, so one needle ending in ","
    // fits an RDN anywhere in the name: "CN=Ann," is found in "CN=Ann" but not in "CN=Anna".
    out.clear();
    return out.appendSb(name) && out.appendChar(',');
}

// The CN needles: "CN=<cn>," and "CN="<cn>"" followed by quoteEnd.
bool cnNeedles(const char *cn, const char *quoteEnd, StringBuffer &plain, StringBuffer &quoted) {
    // Both buffers must come in empty, since the parts are appended. The quoted form finds a CN
    // that the name text puts in quotes. quoteEnd decides how strictly it ends: a quote alone, or
    // a quote and the comma that closes the RDN.
    return plain.append3("CN=", cn, ",") && quoted.append3("CN=\"", cn, quoteEnd);
}

bool containsEither(const StringBuffer &text, const StringBuffer &a, const StringBuffer &b, bool noCase) {
    if (noCase) return text.containsNoCase(a.getString()) || text.containsNoCase(b.getString());
    return text.contains(a.getString()) || text.contains(b.getString());
}

} // namespace

// The caller owns the store object and deletes it, which closes the handle.
CertificateStore *CertificateStore::openCertStore(bool localMachine, const char16_t *name, bool readOnly,
                                                  LogBase &log) {
    LogContextExitor ctx(log, "openCertStore");
    platform::DWORD flags =
        localMachine ? platform::CERT_SYSTEM_STORE_LOCAL_MACHINE : platform::CERT_SYSTEM_STORE_CURRENT_USER;
    if (readOnly) flags |= platform::CERT_STORE_READONLY_FLAG;
    platform::HCERTSTORE h = cryptLibs().CertOpenStore(platform::certStoreProvSystemW(), 0, 0, flags, name, log);
    if (!h) {
        log.logLastWindowsError();
        return nullptr;
    }
    CertificateStore *store = new (std::nothrow) CertificateStore(h);
    // With no object to own it, the handle has to be closed here or it would leak.
    if (!store) (void)cryptLibs().CertCloseStore(h, platform::CERT_CLOSE_STORE_CHECK_FLAG, log);
    return store;
}

CertificateStore *CertificateStore::openMyStoreCurrentUser(bool readOnly, LogBase &log) {
    return openCertStore(false, u"MY", readOnly, log);
}

CertificateStore *CertificateStore::openMyStoreLocalMachine(bool readOnly, LogBase &log) {
    return openCertStore(true, u"MY", readOnly, log);
}

// Closing with the check flag does not force open contexts away, so certificates handed out by the
// searches outlive the store object. The result is ignored because a destructor has nobody to
// report it to.
CertificateStore::~CertificateStore() {
    LogNull quiet;
    (void)cryptLibs().CertCloseStore(m_store, platform::CERT_CLOSE_STORE_CHECK_FLAG, quiet);
}

// The platform call frees the context passed in as the previous one, so rejected contexts are
// released by the next step and nothing is left over at the end. The predicate must therefore
// neither free a context nor keep it without a reference of its own. Stopping early leaves the
// accepted context unfreed, and that reference goes to the caller.
template <class Accept> PCCERT_CONTEXT CertificateStore::firstContext(Accept accept, LogBase &log) {
    CryptLibraries &libs = cryptLibs();
    PCCERT_CONTEXT c = nullptr;
    while ((c = libs.CertEnumCertificatesInStore(m_store, c, log)) != nullptr)
        if (accept(c)) return c;
    return nullptr;
}

template <class Accept> MsCertificate *CertificateStore::firstMatch(Accept accept, LogBase &log) {
    PCCERT_CONTEXT c = firstContext(
        [&accept](PCCERT_CONTEXT context) {
            // A context whose fields cannot be had is skipped, so the predicates need not test for
            // null and one such certificate does not end the search.
            const MsCertFields *f = msCertFields(context);
            return f && accept(context, *f);
        },
        log);
    return c ? adopt(c, log) : nullptr;
}

// The context's reference is used up on both paths: the new object takes it over, or it is freed
// here. Callers must not free the context afterwards.
MsCertificate *CertificateStore::adopt(PCCERT_CONTEXT context, LogBase &log) {
    MsCertificate *ms = MsCertificate::newMsCertificate();
    if (ms)
        ms->initializeCert(context, false, log);
    else
        (void)cryptLibs().CertFreeCertificateContext(context, log);
    return ms;
}

// The whole issuer text has to match, apart from case and the spaces around the wanted one. A null
// issuerDn is searched as an empty name, not as a wildcard.
MsCertificate *CertificateStore::findCertBySerialAndIssuerDN(const char *serialHex, const char *issuerDn,
                                                             LogBase &log) {
    LogContextExitor ctx(log, "findCertBySerialAndIssuerDN");
    StringBuffer wanted(issuerDn ? issuerDn : "");
    wanted.trimWhitespace();
    return firstMatch(
        [&](PCCERT_CONTEXT, const MsCertFields &f) {
            if (!serialHexMatches(f.serialHex, serialHex) || !f.issuerDn.equalsIgnoreCaseSb(wanted)) return false;
            if (log.isVerbose()) log.logInfo("Found matching certificate.");
            return true;
        },
        log);
}

MsCertificate *CertificateStore::findCertBySerialAndIssuerCN(const char *serialHex, const char *issuer, LogBase &log) {
    LogContextExitor ctx(log, "findCertBySerialAndIssuerCN");
    if (!issuer) return nullptr;
    StringBuffer text(issuer);
    // A text with "CN=" or "OU=" in it is taken for a full DN and compared whole. Anything else is
    // a bare CN: "Acme CA" is looked for as CN=Acme CA, within the issuer text, and there case
    // counts.
    if (text.contains("CN=") || text.contains("OU=")) return findCertBySerialAndIssuerDN(serialHex, issuer, log);
    StringBuffer plain, quoted;
    if (!cnNeedles(issuer, "\"", plain, quoted)) return nullptr;
    return firstMatch(
        [&](PCCERT_CONTEXT, const MsCertFields &f) {
            StringBuffer name;
            if (!serialHexMatches(f.serialHex, serialHex) || !withComma(f.issuerDn, name) ||
                !containsEither(name, plain, quoted, false))
                return false;
            if (log.isVerbose()) log.logInfo("Found matching certificate.");
            return true;
        },
        log);
}

MsCertificate *CertificateStore::findCertBySubjectKeyId(const char *keyIdBase64, bool preferSelfSigned, LogBase &log) {
    LogContextExitor ctx(log, "findCertBySubjectKeyId");
    DataBuffer wanted;
    // An empty identifier is refused after decoding, because it would equal the empty field of a
    // certificate that has none.
    if (!keyIdBase64 || !decodeBase64(keyIdBase64, static_cast<uint32_t>(strlen(keyIdBase64)), wanted) ||
        wanted.isEmpty())
        return nullptr;
    // With prefer-self-signed, a certificate whose identifiers say it signed itself wins over an
    // earlier cross-certificate of the same key.
    MsCertificate *remembered = nullptr;
    MsCertificate *found = firstMatch(
        [&](PCCERT_CONTEXT c, const MsCertFields &f) {
            if (!f.subjectKeyId.equals(wanted)) return false;
            // Without the preference the first certificate with the key identifier ends the walk.
            // With it, only one whose authority key identifier is the same as its own does.
            if (!preferSelfSigned || f.subjectKeyId.equals(f.authorityKeyId)) return true;
            // Only the first passed-over match is kept, so the fallback is the one a search
            // without the preference would return. The walk goes on and its next step frees this
            // context, hence true here where adopt, which takes the reference over, passes false.
            if (!remembered && (remembered = MsCertificate::newMsCertificate()) != nullptr)
                remembered->initializeCert(c, true, log);
            return false;
        },
        log);
    // The remembered certificate is returned only when the walk found no better one; otherwise it
    // is deleted, as the caller receives a single object.
    if (!found) return remembered;
    delete remembered;
    return found;
}

// The CN comes from a child's issuer name but is compared with the subjects in the store, since
// the certificate sought is the issuer's own. Name and key identifier must both fit, which
// separates CAs that share a CN.
MsCertificate *CertificateStore::findCertByCnAndKeyId(XString &issuerCn, const DataBuffer &keyId, bool acceptSelfIssued,
                                                      LogBase &log) {
    LogContextExitor ctx(log, "findCertByCnAndKeyId");
    StringBuffer plain, quoted;
    if (!cnNeedles(issuerCn.getUtf8(), "\",", plain, quoted)) return nullptr;
    return firstMatch(
        [&](PCCERT_CONTEXT, const MsCertFields &f) {
            StringBuffer subject;
            if (!withComma(f.subjectDn, subject) || !containsEither(subject, plain, quoted, false)) return false;
            if (!f.subjectKeyId.equals(keyId)) {
                if (log.isVerbose()) log.logInfo("Skipping because subject key identifier does not match.");
                return false;
            }
            // Self-issued is judged by the two DN texts being identical, case included.
            if (!acceptSelfIssued && f.issuerDn.equalsSb(f.subjectDn)) {
                if (log.isVerbose()) log.logInfo("Skipping because cert is self-issued.");
                return false;
            }
            return true;
        },
        log);
}

MsCertificate *CertificateStore::findCertBySubjectPart(const char *partName, const char *value, bool notValidPass,
                                                       LogBase &log) {
    if (!partName || !value) return nullptr;
    const bool wholeDn = StringBuffer(partName).equals("DN");
    const bool noCase = StringBuffer(partName).equals("E");
    StringBuffer needleA, needleB;
    // For partName "O" and value "Acme" the needles are O=Acme, and O="Acme", with the closing
    // comma included, so that "O=Acme Ltd" is not taken. A "DN" value is used as it stands,
    // without a comma.
    if (wholeDn ? !needleA.append(value) : !needleA.append2(partName, "=") || !needleA.append2(value, ","))
        return nullptr;
    if (!needleB.append2(partName, "=\"") || !needleB.append2(value, "\",")) return nullptr;
    return firstMatch(
        [&](PCCERT_CONTEXT c, const MsCertFields &f) {
            // A pass sees one half of the store: the certificates within their validity period, or
            // with notValidPass those outside it. Callers that accept both run two passes.
            if (msCertOutsideValidity(c) != notValidPass) return false;
            StringBuffer subject;
            if (!subject.appendSb(f.subjectDn)) return false;
            // A multi-valued last RDN is compared without its serial number.
            subject.chopAtSubstr(" + SERIALNUMBER=", false);
            return subject.appendChar(',') && containsEither(subject, needleA, needleB, noCase);
        },
        log);
}

// The second walk runs only when no certificate within its validity period matches, so store order
// cannot put an expired one first.
MsCertificate *CertificateStore::findCertBySubjectPartPreferValid(const char *partName, const char *value,
                                                                  LogBase &log) {
    MsCertificate *c = findCertBySubjectPart(partName, value, false, log);
    return c ? c : findCertBySubjectPart(partName, value, true, log);
}

MsCertificate *CertificateStore::findCertByRfc822Name(const char *address, bool notValidPass, LogBase &log) {
    LogContextExitor ctx(log, "findCertByRfc822Name");
    if (!address) return nullptr;
    return firstMatch(
        [&](PCCERT_CONTEXT c, const MsCertFields &) {
            if (msCertOutsideValidity(c) != notValidPass) return false;
            XString name;
            msCertRfc822Name(c, name);
            StringBuffer trimmed;
            if (!trimmed.appendSb(name.getUtf8Sb())) return false;
            trimmed.trimWhitespace();
            // An empty name is ruled out first, so a certificate without an address does not match
            // an empty search text.
            return !trimmed.isEmpty() && trimmed.equalsIgnoreCase(address);
        },
        log);
}

// Validity outranks the place where the address stands: a current certificate with the address
// only as its RFC 822 name is preferred to an expired one with it in the subject's E part.
MsCertificate *CertificateStore::findCertByEmailAddress(const char *address, LogBase &log) {
    MsCertificate *c = findCertBySubjectPart("E", address, false, log);
    if (!c) c = findCertByRfc822Name(address, false, log);
    if (!c) c = findCertBySubjectPart("E", address, true, log);
    if (!c) c = findCertByRfc822Name(address, true, log);
    return c;
}

MsCertificate *CertificateStore::msFindIssuer(MsCertificate &child, LogBase &log) {
    LogContextExitor ctx(log, "msFindIssuer");
    if (!child.context()) return nullptr;
    // The null previous context makes this a single search from the start of the store, so only
    // the first issuer the platform finds is returned, even if several share the name.
    PCCERT_CONTEXT c =
        cryptLibs().CertFindCertificateInStore(m_store, platform::X509_ASN_ENCODING | platform::PKCS_7_ASN_ENCODING, 0,
                                               platform::CERT_FIND_ISSUER_OF, child.context(), nullptr, log);
    LogNull quiet;
    return c ? adopt(c, quiet) : nullptr;
}

bool CertificateStore::holdsAnchor(SarvikX509 &cert) {
    LogNull quiet;
    DataBuffer subject, spki;
    // The name and key are read once, before the walk. If either cannot be had the answer is
    // false, without comparing any DER.
    if (!cert.getNameDer(true, subject) || !cert.getSpkiDer(spki, quiet)) return false;
    const DataBuffer &der = cert.derRef();
    PCCERT_CONTEXT c = firstContext(
        [&](PCCERT_CONTEXT context) {
            // Equal DER settles it without the parsed fields. The second test also accepts a root
            // reissued with the same name and key but, say, new dates; there the names must agree
            // byte for byte.
            if (der.equalsBytes(context->pbCertEncoded, context->cbCertEncoded)) return true;
            const MsCertFields *f = msCertFields(context);
            return f && f->subjectName.equals(subject) && f->spki.equals(spki);
        },
        quiet);
    // Only a yes or no leaves this method, so the reference from firstContext is released here.
    if (c) (void)cryptLibs().CertFreeCertificateContext(c, quiet);
    return c != nullptr;
}

} // namespace sarvik
