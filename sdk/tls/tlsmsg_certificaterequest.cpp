// CertificateRequest (RFC 5246 §7.4.4, RFC 8446 §4.3.2 with certificate_authorities of §4.2.4):
// the certificate types, the signature pairs of TLS 1.2 and the acceptable CA names, read and
// reported as the log's JSON results.

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/x509/distinguishedname.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

namespace {

// Returns nullptr for a type without a name, which tells readRequest12 to report the number
// instead.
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

// Puts the signature before the hash, the reverse of the wire order. Hash 4 with signature 1 gives
// "rsa,sha256"; values beyond the tables stay numeric, so hash 8 with signature 4 gives "4,8".
void appendSigPairText(int sig, int hash, StringBuffer &out) {
    static const char *const sigNames[] = {"anonymous", "rsa", "dsa", "ecdsa"};
    static const char *const hashNames[] = {"none", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
    (void)(sig >= 0 && sig <= 3 ? out.append(sigNames[sig]) : out.appendInt(sig));
    (void)out.appendChar(',');
    (void)(hash >= 0 && hash <= 6 ? out.append(hashNames[hash]) : out.appendInt(hash));
}

// The location number tells apart failures that share one error text. The result is false in every
// case, so callers can return it directly.
bool requestTooShort(int where, LogBase &log) {
    log.logDataLong("tooShortLoc", where);
    log.logError("CertificateRequest message too short");
    return false;
}

} // namespace

TlsCertificateRequestFields::TlsCertificateRequestFields() {}

TlsCertificateRequestFields::~TlsCertificateRequestFields() {
    // The list holds StringBuffer objects allocated by appendCaName. Ownership is switched on
    // here, before the member's own destructor runs, so that the list frees them.
    m_caNames.setOwnsObjects(true);
}

int TlsCertificateRequestFields::numCaNames() const {
    return m_caNames.getSize();
}

// Parses the DER name and stores its text form as UTF-8. Nothing joins the list unless both the
// parse and the conversion succeed.
bool TlsCertificateRequestFields::appendCaName(const uint8_t *der, uint32_t len, LogBase &log) {
    DataBuffer bytes;
    DistinguishedName dn;
    XString text;
    if (!bytes.append(der, len)) return false;
    if (!dn.loadDnDer(bytes, log) || !dn.toDnString(text, log)) {
        log.logError("Invalid DistinguishedName DER");
        return false;
    }
    StringBuffer *sb = StringBuffer::createNewObjectFromStr(text.getUtf8());
    // Once appendSb succeeds the list is responsible for the object; otherwise it is deleted here,
    // where a null pointer does no harm.
    if (sb && m_caNames.appendSb(sb)) return true;
    delete sb;
    return false;
}

// The text still belongs to the stored entry, so the pointer must not be freed or used after this
// object is gone.
const char *TlsCertificateRequestFields::getCaName(int index) const {
    const StringBuffer *sb = static_cast<const StringBuffer *>(m_caNames.elementAt(index));
    return sb ? sb->getString() : nullptr;
}

// Leaves the body length and the CA list length open. Call addCaName for each name, then
// closeCertificateRequest; with no names the list is simply empty.
bool openCertificateRequest(ByteWriter &w, bool tls12) {
    // RSA sign and DSS sign; in TLS 1.2 SHA-256 and SHA-1 with RSA (RFC 5246 §7.4.4).
    static const uint8_t types[] = {2, 1, 2};
    // The first two bytes are the list length, 4, followed by two pairs with the hash byte first.
    // The length has to change along with the pairs, as does the leading count in the types array.
    static const uint8_t pairs[] = {0, 4, 4, 1, 2, 1};
    return w.addU8(kHsCertificateRequest) && w.openLengthPrefix(3) && w.addBytes(types, sizeof types) &&
           (!tls12 || w.addBytes(pairs, sizeof pairs)) && w.openLengthPrefix(2);
}

bool addCaName(ByteWriter &w, const DataBuffer &der) {
    return w.openLengthPrefix(2) && w.addBytes(der.getData(), der.getSize()) && w.closeLengthPrefix();
}

bool closeCertificateRequest(ByteWriter &w) {
    return w.closeLengthPrefix() && w.closeLengthPrefix() && w.finish();
}

// Serves both the tail of the older message and the TLS 1.3 certificate_authorities extension. The
// input starts with a two-byte total that must equal what follows it; the bytes 00 00 alone are a
// valid list of no names.
bool readCaNames(const uint8_t *bytes, uint32_t len, TlsCertificateRequestFields &req, StringBuffer &prefix,
                 LogBase &log) {
    ByteReader r(bytes, len);
    uint16_t total = 0;
    if (!r.getU16BE(total)) return requestTooShort(2, log);
    if (total != r.remaining()) {
        log.logDataUint("totalLen", total);
        log.logDataUint("msgLen", len);
        return requestTooShort(3, log);
    }
    while (!r.empty()) {
        uint16_t n = 0;
        ByteReader name;
        if (!r.getU16BE(n)) return requestTooShort(4, log);
        if (!r.getBytes(n, name)) return requestTooShort(5, log);
        if (!req.appendCaName(name.data(), n, log)) return false;
        // The index comes from the stored list and not from a loop counter, so it stays right when
        // req already holds names from an earlier call.
        const int index = req.numCaNames() - 1;
        log.logData("DistinguishedName", req.getCaName(index));
        reportAt("acceptableCertAuthDNs", index, req.getCaName(index), prefix, log);
    }
    log.logDataLong("NumDistinguishedNames", req.numCaNames());
    return true;
}

namespace {

// Copies the context and the raw extension block into req before walking the extensions, so both
// remain filled even if a later extension is refused.
bool readRequest13(ByteReader &r, TlsCertificateRequestFields &req, StringBuffer &prefix, LogBase &log) {
    ByteReader context, exts;
    if (!r.getU8LengthPrefixed(context)) return requestTooShort(111, log);
    if (!req.context.append(context.data(), static_cast<uint32_t>(context.remaining()))) return false;
    if (!r.getU16LengthPrefixed(exts)) return requestTooShort(112, log);
    if (!req.extensions.append(exts.data(), static_cast<uint32_t>(exts.remaining()))) return false;
    // A block of 0 to 2 bytes counts as having no extensions and is accepted; exactly 3 bytes is
    // refused below, because an extension header alone takes 4.
    if (exts.remaining() < 3) return true;
    if (log.isVerbose()) log.logDataUint("clientHelloExtensionsLen", static_cast<uint32_t>(exts.remaining()));
    if (exts.remaining() < 4) {
        log.logError("CertificateRequest extensions length too short.");
        return false;
    }
    // Each round needs a two-byte type and a two-byte length. One to three bytes left after the
    // last extension end the loop without an error.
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
        if (type == 47 && !readCaNames(data.data(), static_cast<uint32_t>(data.remaining()), req, prefix, log))
            return false;
    }
    return true;
}

// Reads the certificate types, then the signature pairs if tls12 is set, then the CA names. Every
// type and pair is reported, even those that no longer fit in req's arrays.
bool readRequest12(ByteReader &r, bool tls12, TlsCertificateRequestFields &req, StringBuffer &prefix, LogBase &log) {
    uint8_t numTypes = 0;
    if (!r.getU8(numTypes)) return requestTooShort(1, log);
    log.logDataLong("NumCertificateTypes", numTypes);
    for (int i = 0; i < numTypes; ++i) {
        uint8_t type = 0;
        // The body may not end with the last type, since at least the CA list length has to
        // follow.
        if (!r.getU8(type) || r.empty()) return requestTooShort(1, log);
        const char *name = certTypeName(type);
        StringBuffer number;
        if (!name) {
            (void)number.appendInt(type);
            log.logDataLong("certType", type);
        }
        reportAt("allowedCertTypes", i, name ? name : number.getString(), prefix, log);
        if (req.numCertTypes < TlsCertificateRequestFields::kMaxCertTypes) req.certTypes[req.numCertTypes++] = type;
    }
    if (r.remaining() < 2) return requestTooShort(22, log);
    if (tls12) {
        uint16_t pairsLen = 0;
        ByteReader pairs;
        // The comparison is strict because the CA list must still follow. With pairsLen 4, 6 bytes
        // left pass and leave 2 for an empty CA list, while 4 bytes left are refused.
        if (!r.getU16BE(pairsLen) || pairsLen >= r.remaining() || !r.getBytes(pairsLen, pairs))
            return requestTooShort(23, log);
        // An odd last byte is ignored. The index i counts reported pairs and can run past
        // numSigPairs, which stops at the array size.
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
            if (req.numSigPairs < TlsCertificateRequestFields::kMaxSigPairs) {
                req.hashBytes[req.numSigPairs] = hash;
                req.sigBytes[req.numSigPairs] = sig;
                ++req.numSigPairs;
            }
        }
    }
    // The CA list takes all that remains, and readCaNames refuses it unless its length matches
    // exactly.
    return readCaNames(r.data(), static_cast<uint32_t>(r.remaining()), req, prefix, log);
}

} // namespace

// The tls12 flag matters only when tls13 is false. Both readers add to out without clearing it, so
// pass a fresh object for each message.
bool readCertificateRequest(const uint8_t *body, uint32_t len, bool tls13, bool tls12, TlsCertificateRequestFields &out,
                            StringBuffer &prefix, LogBase &log) {
    ByteReader r(body, len);
    return tls13 ? readRequest13(r, out, prefix, log) : readRequest12(r, tls12, out, prefix, log);
}

} // namespace sarvik
