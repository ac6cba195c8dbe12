// The certificate messages a peer receives (RFC 5246 §7.4.2, §7.4.4, §7.4.8; RFC 8446 §4.3.2,
// §4.4.2, §4.4.3; RFC 6066 §8 for CertificateStatus): the message objects and the engine's parsers,
// which read through the codecs, keep what the drivers need and queue it; judging what they hold is
// the drivers' business.

#include "sdk/tls/tlscertmsgs.h"

#include <new>

#include "sdk/core/bytereader.h"
#include "sdk/core/log.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/distinguishedname.h"
#include "sdk/pki/x509.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

template <class T> T *newMessage() {
    T *m = new (std::nothrow) T();
    if (m) m->incRefCount();
    return m;
}

const char *certTypeName(int type) {
    switch (type) {
    case 1:
        return "RSA Sign";
    case 2:
        return "DSS Sign";
    case 3:
        return "RSA Fixed DH";
    case 4:
        return "DSS Fixed DH";
    case 64:
        return "ECDSA Sign";
    default:
        return nullptr;
    }
}

// "name[index]" under the report prefix.
void reportAt(const char *name, int index, const char *value, StringBuffer &prefix, LogBase &log) {
    StringBuffer member;
    if (member.append(name) && member.appendChar('[') && member.appendInt(index) && member.appendChar(']'))
        log.updateLastJsonStringAt(prefix, member.getString(), value);
}

void appendSigPairText(int sig, int hash, StringBuffer &out) {
    static const char *const sigNames[] = {"anonymous", "rsa", "dsa", "ecdsa"};
    static const char *const hashNames[] = {"none", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
    (void)(sig >= 0 && sig <= 3 ? out.append(sigNames[sig]) : out.appendInt(sig));
    (void)out.appendChar(',');
    (void)(hash >= 0 && hash <= 6 ? out.append(hashNames[hash]) : out.appendInt(hash));
}

void logReceivedCert(SarvikX509 &x, LogBase &log) {
    LogContextExitor ctx(log, "Certificate");
    XString dn, serial, issuer;
    if (x.dn_getDN(true, true, dn, log)) log.logDataX("certDN", dn);
    if (x.getSerialNumberHex(serial)) log.logDataX("certSerial", serial);
    if (x.getIssuerCN(issuer, log)) log.logDataX("certIssuerCN", issuer);
    SarvikSysTime validTo;
    if (x.getValidityDate(false, validTo, log)) log.logDataDateTime("validTo", validTo);
    log.logDataBool("certExpired", x.isExpired(log));
    log.logDataBool("selfIssued", x.isSelfIssued(log));
}

bool tooShort(int where, LogBase &log) {
    log.logDataLong("tooShortLoc", where);
    log.logError("CertificateRequest message too short");
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The message objects

TlsCertificates::TlsCertificates() : TlsHandshakeMessage(kHsCertificate) {
    m_holders.setOwnsObjects(true);
}

TlsCertificates::~TlsCertificates() {}

TlsCertificates *TlsCertificates::createNewObject() {
    return newMessage<TlsCertificates>();
}

SarvikX509 *TlsCertificates::certAt(int index) const {
    const SarvikX509Holder *h = static_cast<const SarvikX509Holder *>(m_holders.elementAt(index));
    return h ? h->getX509() : nullptr;
}

SarvikX509 *TlsCertificates::getCert(int index, LogBase &log) const {
    SarvikX509 *x = certAt(index);
    if (x == nullptr) log.logError("Certificate not available in TlsCertificates object.");
    return x;
}

bool TlsCertificates::appendCert(SarvikX509 *x509, LogBase &log) {
    return appendX509ToList(x509, m_holders, log);
}

void TlsCertificates::orderChain(LogBase &log) {
    const int n = m_holders.getSize();
    for (int i = 0, rounds = 0; i < n && rounds < 25; ++rounds) {
        SarvikX509 *cert = getCert(i, log);
        if (cert == nullptr) {
            ++i;
            continue;
        }
        SarvikX509 *next = i + 1 < n ? getCert(i + 1, log) : nullptr;
        const bool inPlace = next ? cert->isIssuedBy(*next, log) : cert->isSelfIssued(log);
        int j = -1;
        for (int k = 0; !inPlace && k < n && j < 0; ++k) {
            SarvikX509 *candidate = k == i ? nullptr : certAt(k);
            if (candidate && cert->isIssuedBy(*candidate, log)) j = k;
        }
        if (j < 0) {
            ++i;
            continue;
        }
        // The issuer moves right after the certificate.
        SarvikObject *issuer = m_holders.removeAt(j);
        if (j < i) --i;
        if (!m_holders.insertAt(i + 1, issuer)) {
            SarvikObject::deleteObject(issuer);
            return;
        }
        ++i;
    }
}

void TlsCertificates::logCertificates(LogBase &log) {
    LogContextExitor ctx(log, "certificates");
    for (int i = 0; i < m_holders.getSize(); ++i) {
        SarvikX509 *x = certAt(i);
        if (x == nullptr) continue;
        LogContextExitor one(log, "certificate");
        XString cn, serial, issuer;
        StringBuffer aki, ski;
        if (x->getSubjectCN(cn, log)) log.logDataX("CN", cn);
        if (x->getSerialNumberHex(serial)) log.logDataX("SerialNumber", serial);
        if (x->getIssuerCN(issuer, log)) log.logDataX("IssuerCN", issuer);
        if (x->getAuthorityKeyIdentifier(aki, log)) log.logDataSb("AuthorityKeyIdentifier", aki);
        if (x->getSubjectKeyIdentifier(ski, log)) log.logDataSb("SubjectKeyIdentifier", ski);
    }
}

TlsCertificateVerify *TlsCertificateVerify::createNewObject() {
    return newMessage<TlsCertificateVerify>();
}

TlsCertificateRequest::~TlsCertificateRequest() {
    m_caNames.setOwnsObjects(true);
}

TlsCertificateRequest *TlsCertificateRequest::createNewObject() {
    return newMessage<TlsCertificateRequest>();
}

bool TlsCertificateRequest::appendCaName(const uint8_t *der, uint32_t len, LogBase &log) {
    DataBuffer bytes;
    DistinguishedName dn;
    XString text;
    if (!bytes.append(der, len)) return false;
    if (!dn.loadDnDer(bytes, log) || !dn.toDnString(text, log)) {
        log.logError("Invalid DistinguishedName DER");
        return false;
    }
    StringBuffer *sb = StringBuffer::createNewObjectFromStr(text.getUtf8());
    if (sb && m_caNames.appendSb(sb)) return true;
    delete sb;
    return false;
}

const char *TlsCertificateRequest::getCaName(int index) const {
    const StringBuffer *sb = static_cast<const StringBuffer *>(m_caNames.elementAt(index));
    return sb ? sb->getString() : nullptr;
}

bool TlsCertificateRequest::chooseCertVerifyHash(int signatureCode, int &hashId, LogBase &log) const {
    hashId = kHashSha1;
    if (numSigPairs == 0) {
        log.logError("There are no sig and hash algs to choose from..");
        return false;
    }
    // SHA-1 first, as the server is most likely to take it; MD5 is never signed with.
    static const struct {
        int hashByte;
        int hashId;
    } order[] = {{2, kHashSha1}, {4, kHashSha256}, {5, kHashSha384}, {6, kHashSha512}};
    for (const auto &o : order) {
        for (int i = 0; i < numSigPairs; ++i) {
            if (sigBytes[i] == signatureCode && hashBytes[i] == o.hashByte) {
                hashId = o.hashId;
                return true;
            }
        }
    }
    log.logError("No valid hash alg chosen...");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Certificate

bool TlsProtocol::processTlsCertificates(const uint8_t *body, uint32_t len, LogBase &log) {
    TlsCertificates *certs = TlsCertificates::createNewObject();
    if (certs == nullptr) return false;
    const auto keep = [&](const uint8_t *der, uint32_t derLen) {
        SarvikX509Holder *holder = SarvikX509Holder::createFromDer(der, derLen, log);
        SarvikX509 *x509 = holder ? holder->getX509() : nullptr;
        bool kept = x509 != nullptr;
        if (kept && log.isVerbose()) logReceivedCert(*x509, log);
        // An expired issuer may have a current replacement among the system's certificates.
        if (kept && certs->numCerts() > 0 && x509->isExpired(log)) {
            log.logInfo("This root or intermediate root certificate is expired...");
            log.logInfo("It may be that a newer (non-expired) certificate is already installed on the local system.");
            log.logInfo("Sarvik will try to find and use it.");
        } else if (kept) {
            kept = certs->appendCert(x509, log);
        }
        delete holder;
        return kept;
    };
    TlsMsgError err;
    if (!readCertificateMsg(body, len, negotiatedTls13(), m_certRequestContext, keep, err, log)) {
        if (err.text) log.logError(err.text);
        certs->decRefCount();
        return false;
    }
    if (log.isVerbose()) log.logInfo("Queueing Certificates message.");
    return queueMessage(certs);
}

bool TlsProtocol::processCertificateStatus(const uint8_t *body, uint32_t len, LogBase &log) {
    return readCertificateStatus(body, len, log);
}

// ---------------------------------------------------------------------------------------------
// CertificateVerify

bool TlsProtocol::processCertificateVerify(const uint8_t *body, uint32_t len, LogBase &log) {
    TlsCertificateVerify *cv = TlsCertificateVerify::createNewObject();
    if (cv == nullptr) return false;
    TlsMsgError err;
    if (!readCertificateVerify(body, len, m_negotiatedMinor >= kTls12, *cv, err, log)) {
        if (err.text) log.logError(err.text);
        cv->decRefCount();
        return false;
    }
    if (log.isVerbose()) log.logInfo("Queueing CertificateVerify message.");
    return queueMessage(cv);
}

// ---------------------------------------------------------------------------------------------
// CertificateRequest

bool TlsProtocol::processCaDistinguishedNamesExtension(TlsCertificateRequest &req, const uint8_t *bytes, uint32_t len,
                                                       StringBuffer &prefix, LogBase &log) {
    ByteReader r(bytes, len);
    uint16_t total = 0;
    if (!r.getU16BE(total)) return tooShort(2, log);
    if (total != r.remaining()) {
        log.logDataUint("totalLen", total);
        log.logDataUint("msgLen", len);
        return tooShort(3, log);
    }
    while (!r.empty()) {
        uint16_t n = 0;
        ByteReader name;
        if (!r.getU16BE(n)) return tooShort(4, log);
        if (!r.getBytes(n, name)) return tooShort(5, log);
        if (!req.appendCaName(name.data(), n, log)) return false;
        const int index = req.numCaNames() - 1;
        log.logData("DistinguishedName", req.getCaName(index));
        reportAt("acceptableCertAuthDNs", index, req.getCaName(index), prefix, log);
    }
    log.logDataLong("NumDistinguishedNames", req.numCaNames());
    return true;
}

bool TlsProtocol::parseCertificateRequest13(TlsCertificateRequest &req, ByteReader &r, StringBuffer &prefix,
                                            LogBase &log) {
    ByteReader context, exts;
    if (!r.getU8LengthPrefixed(context)) return tooShort(111, log);
    if (!req.context.append(context.data(), static_cast<uint32_t>(context.remaining()))) return false;
    if (!r.getU16LengthPrefixed(exts)) return tooShort(112, log);
    if (!req.extensions.append(exts.data(), static_cast<uint32_t>(exts.remaining()))) return false;
    if (exts.remaining() < 3) return true;
    if (log.isVerbose()) log.logDataUint("clientHelloExtensionsLen", static_cast<uint32_t>(exts.remaining()));
    if (exts.remaining() < 4) {
        log.logError("CertificateRequest extensions length too short.");
        return false;
    }
    while (exts.remaining() >= 4) {
        uint16_t type = 0;
        ByteReader data;
        if (!exts.getU16BE(type)) return false;
        log.logDataLong("extensionType", type);
        if (!exts.getU16LengthPrefixed(data)) {
            log.logError("Specific CertificateRequest extension length too long.");
            return false;
        }
        // certificate_authorities (RFC 8446 §4.2.4); signature_algorithms and the rest are not read.
        if (type == 47 && !processCaDistinguishedNamesExtension(req, data.data(),
                                                                static_cast<uint32_t>(data.remaining()), prefix, log))
            return false;
    }
    return true;
}

bool TlsProtocol::parseCertificateRequest12(TlsCertificateRequest &req, ByteReader &r, StringBuffer &prefix,
                                            LogBase &log) {
    uint8_t numTypes = 0;
    if (!r.getU8(numTypes)) return tooShort(1, log);
    log.logDataLong("NumCertificateTypes", numTypes);
    for (int i = 0; i < numTypes; ++i) {
        uint8_t type = 0;
        if (!r.getU8(type) || r.empty()) return tooShort(1, log);
        const char *name = certTypeName(type);
        StringBuffer number;
        if (!name) {
            (void)number.appendInt(type);
            log.logDataLong("certType", type);
        }
        reportAt("allowedCertTypes", i, name ? name : number.getString(), prefix, log);
        if (req.numCertTypes < TlsCertificateRequest::kMaxCertTypes) req.certTypes[req.numCertTypes++] = type;
    }
    if (r.remaining() < 2) return tooShort(22, log);
    if (m_negotiatedMinor == kTls12) {
        uint16_t pairsLen = 0;
        ByteReader pairs;
        if (!r.getU16BE(pairsLen) || pairsLen >= r.remaining() || !r.getBytes(pairsLen, pairs))
            return tooShort(23, log);
        for (int i = 0; pairs.remaining() >= 2; ++i) {
            uint8_t hash = 0, sig = 0;
            if (!pairs.getU8(hash) || !pairs.getU8(sig)) return false;
            StringBuffer text;
            appendSigPairText(sig, hash, text);
            reportAt("serverSupportedSigAlgs", i, text.getString(), prefix, log);
            if (log.isVerbose()) {
                LogContextExitor ctx(log, "signatureAndHashAlgorithm");
                log.logDataLong("hashAlg", hash);
                log.logDataLong("sigAlg", sig);
            }
            // Room for 32 pairs; a longer list keeps its first 32.
            if (req.numSigPairs < TlsCertificateRequest::kMaxSigPairs) {
                req.hashBytes[req.numSigPairs] = hash;
                req.sigBytes[req.numSigPairs] = sig;
                ++req.numSigPairs;
            }
        }
    }
    return processCaDistinguishedNamesExtension(req, r.data(), static_cast<uint32_t>(r.remaining()), prefix, log);
}

bool TlsProtocol::processCertificateRequest(const uint8_t *body, uint32_t len, LogBase &log) {
    if (body == nullptr || len <= 2) {
        log.logError("Invalid CertificateRequest message");
        return false;
    }
    TlsCertificateRequest *req = TlsCertificateRequest::createNewObject();
    if (req == nullptr) return false;
    StringBuffer prefix;
    if (!prefix.appendSb(m_jsonPrefix) || !prefix.append(".certificateRequest")) {
        req->decRefCount();
        return false;
    }
    ByteReader r(body, len);
    const bool ok = negotiatedTls13() ? parseCertificateRequest13(*req, r, prefix, log)
                                      : parseCertificateRequest12(*req, r, prefix, log);
    if (!ok) {
        req->decRefCount();
        return false;
    }
    if (log.isVerbose()) {
        log.logInfo("CertificateRequest message is OK.");
        log.logInfo("Queueing CertificateRequest message.");
    }
    return queueMessage(req);
}

} // namespace sarvik
