// Certificate extensions (RFC 5280 section 4.2): key identifiers, subject alternative names, basic
// constraints and key usage; the public key, its SubjectPublicKeyInfo fingerprint and TLS pin sets
// (the SPKI pins of RFC 7469).
#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pki/x509/x509text.h"
#include "sdk/pubkey/asnxml.h"
#include "sdk/pubkey/keyoids.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

namespace {

// Reads a loaded certificate's extensions and public key straight from its stored DER. The
// extension getters go through findExtension, which returns a reader over the extnValue content,
// and each getter then decodes its own ASN.1 type from that reader. The key getters work from
// spans recorded at load time; two of them keep a copy of what they extracted, in m_publicKeyCache
// and m_spkiCache. Methods that touch these members take the object's lock first and may call one
// another while holding it, so the lock has to be re-entrant. Pin matching builds on the key
// fingerprint, and issuer matching on the Names and key identifiers.
const char kSkiOid[] = "2.5.29.14";
const char kAkiOid[] = "2.5.29.35";
const char kSanOid[] = "2.5.29.17";
const char kBasicConstraintsOid[] = "2.5.29.19";
const char kExtKeyUsageOid[] = "2.5.29.37";
// x509_getPublicKey refuses keys that carry this algorithm OID.
const char kGostOid[] = "1.2.804.2.1.1.1.1.3.1.1";

// GeneralName tags of the subject alternative name (RFC 5280 section 4.2.1.6).
const uint8_t kRfc822Name = 0x81;
// In a GeneralName tag, 0x80 marks a primitive context-specific value and the low bits give the
// number of the choice: 0x82 is choice [2] and 0x87 is choice [7].
const uint8_t kDnsName = 0x82;
const uint8_t kIpAddress = 0x87;

bool appendBase64Line(const ByteReader &bytes, StringBuffer &out) {
    return encodeBase64(bytes.data(), static_cast<uint32_t>(bytes.remaining()), out);
}

} // namespace

// Walks the extensions in encoding order and stops at the first one with the OID. The value it
// hands back is a view of the certificate's bytes, not a copy, so callers hold the lock until they
// have finished with it. False covers an empty certificate, a null OID, no match and an entry that
// does not read.
bool SarvikX509::findExtension(const char *oid, ByteReader &value) {
    if (!m_loaded || m_extensions.length == 0 || !oid) return false;
    ByteReader exts = reader(m_extensions);
    while (!exts.empty()) {
        // critical has a DEFAULT of FALSE, and DER leaves out default values, so the BOOLEAN is
        // usually absent. It is read only to step over it to the OCTET STRING.
        der::Value ext, type, critical, octets;
        bool present = false;
        if (!der::read(exts, der::kSequence, ext) || !der::read(ext.content, der::kOid, type) ||
            !der::readOptional(ext.content, der::kBoolean, critical, present) ||
            !der::read(ext.content, der::kOctetString, octets))
            return false;
        if (der::oidEquals(type.content, oid)) {
            value = octets.content;
            return true;
        }
    }
    return false;
}

bool SarvikX509::hasExtension(const char *oid) {
    CritSecExitor lock(this);
    ByteReader v;
    return findExtension(oid, v);
}

bool SarvikX509::getExtensionDer(const char *oid, DataBuffer &out, LogBase &) {
    CritSecExitor lock(this);
    out.clear();
    ByteReader v;
    return findExtension(oid, v) && out.append(v.data(), v.remaining());
}

// getExtensionDer takes the lock and copies the value, so the conversion to XML runs on a private
// copy without the lock. Conversion errors go to the quiet log, and the caller sees only false.
bool SarvikX509::getExtensionXml(const char *oid, StringBuffer &out, LogBase &log) {
    out.clear();
    DataBuffer der;
    LogNull quiet(log);
    return getExtensionDer(oid, der, log) && der_to_xml(der, false, true, out, nullptr, quiet);
}

bool SarvikX509::getSubjectKeyIdentifier(StringBuffer &out, LogBase &) {
    CritSecExitor lock(this);
    out.clear();
    ByteReader v;
    der::Value id;
    // The identifier is wrapped twice: findExtension has removed the extnValue OCTET STRING, and
    // this read removes the inner one. For example, content 04 14 followed by 20 bytes gives those
    // 20 bytes, which become 28 Base64 characters.
    if (!findExtension(kSkiOid, v) || !der::read(v, der::kOctetString, id)) return false;
    return appendBase64Line(id.content, out) && !out.isEmpty();
}

// The keyIdentifier [0] of the authority key identifier; the issuer and serial fields are not used.
bool SarvikX509::getKeyIdentifierFromAki(ByteReader &keyId) {
    ByteReader v;
    der::Value seq, id;
    bool present = false;
    // 0x80 is the primitive context tag [0]. The field is optional, so a well-formed extension
    // that names the issuer only by its other fields also ends here with false.
    if (!findExtension(kAkiOid, v) || !der::read(v, der::kSequence, seq) ||
        !der::readOptional(seq.content, 0x80, id, present) || !present)
        return false;
    keyId = id.content;
    // An identifier of zero length counts as missing, so callers never compare or encode an empty
    // one.
    return !keyId.empty();
}

bool SarvikX509::getAuthorityKeyIdentifier(StringBuffer &out, LogBase &) {
    CritSecExitor lock(this);
    out.clear();
    ByteReader id;
    return getKeyIdentifierFromAki(id) && appendBase64Line(id, out) && !out.isEmpty();
}

bool SarvikX509::getAuthorityKeyIdBytes(DataBuffer &out, LogBase &) {
    CritSecExitor lock(this);
    out.clear();
    ByteReader id;
    return getKeyIdentifierFromAki(id) && out.append(id.data(), id.remaining());
}

bool SarvikX509::getRfc822Name(XString &out, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getRfc822Name");
    out.clear();
    ByteReader v;
    der::Value names;
    if (!findExtension(kSanOid, v)) return false;
    if (!der::read(v, der::kSequence, names)) return fail("Unexpected SubjectAltName", log);
    StringBuffer joined;
    while (!names.content.empty()) {
        der::Value name;
        // An entry that does not read ends the walk but keeps the addresses collected so far,
        // whereas getSubjectAltNames fails in the same case.
        if (!der::readAny(names.content, name)) break;
        if (name.tag != kRfc822Name || name.content.empty()) continue;
        if ((!joined.isEmpty() && !joined.appendChar(',')) ||
            !joined.appendN(name.content.data(), name.content.remaining()))
            return false;
    }
    // Also reached when the extension is well formed but holds no e-mail address, for instance
    // only DNS names.
    if (joined.isEmpty()) return fail("Unexpected SubjectAltName", log);
    return out.appendSbUtf8(joined);
}

bool SarvikX509::getEmailAddress(XString &out, LogBase &log) {
    out.clear();
    // A certificate without an e-mail address is an ordinary case, so neither lookup reports its
    // failure in the caller's log.
    LogNull quiet(log);
    if (getSubjectE(out, quiet) && !out.isEmpty()) return true;
    return getRfc822Name(out, quiet);
}

// Either list may be null, and entries of that kind are then skipped. Results are added to what
// the lists already hold, and on failure the entries appended before the bad one stay there, so
// use the lists only when true is returned.
bool SarvikX509::getSubjectAltNames(ExtPtrArraySb *dnsNames, ExtPtrArray *ipAddresses, LogBase &log) {
    CritSecExitor lock(this);
    ByteReader v;
    der::Value names;
    if (!findExtension(kSanOid, v)) return false;
    if (!der::read(v, der::kSequence, names)) return fail("Malformed subjectAltName.", log);
    while (!names.content.empty()) {
        der::Value name;
        if (!der::readAny(names.content, name)) return fail("Malformed subjectAltName.", log);
        if (name.tag == kDnsName && dnsNames) {
            StringBuffer *sb = StringBuffer::createNewObject();
            if (!sb || (!name.content.empty() && !sb->appendN(name.content.data(), name.content.remaining())) ||
                !dnsNames->appendSb(sb)) {
                // The list did not take the string, so it is still owned here and must be
                // released.
                StringBuffer::deleteSb(sb);
                return false;
            }
        } else if (name.tag == kIpAddress && ipAddresses) {
            DataBuffer *db = DataBuffer::createNewObject();
            if (!db || !db->append(name.content.data(), name.content.remaining()) || !ipAddresses->appendObject(db)) {
                delete db;
                return false;
            }
        }
    }
    return true;
}

// An absent extension is a success with present false, so callers have to test present as well as
// the return value. After a false return out may be partly filled, for example with isCa already
// set when pathLen turns out to be malformed.
bool SarvikX509::getBasicConstraints(X509BasicConstraints &out, LogBase &log) {
    CritSecExitor lock(this);
    out = X509BasicConstraints();
    ByteReader v;
    if (!findExtension(kBasicConstraintsOid, v)) return true;
    out.present = true;
    der::Value seq, ca, pathLen;
    bool hasCa = false, hasPathLen = false;
    uint8_t b = 0;
    // Both fields are optional and must come in this order, with nothing after them. For example,
    // 30 06 01 01 FF 02 01 00 gives isCa true and pathLen 0, while an empty SEQUENCE gives isCa
    // false and pathLen -1.
    if (!der::read(v, der::kSequence, seq) || !der::readOptional(seq.content, der::kBoolean, ca, hasCa) ||
        !der::readOptional(seq.content, der::kInteger, pathLen, hasPathLen) || !seq.content.empty())
        return fail("Malformed basicConstraints.", log);
    if (hasCa) {
        if (ca.content.remaining() != 1 || !ca.content.peekU8(b)) return fail("Malformed basicConstraints.", log);
        out.isCa = b != 0;
    }
    if (hasPathLen) {
        ByteReader n = pathLen.content;
        // A set top bit in the first byte means a negative INTEGER, which cannot be a path length.
        // The byte is only peeked at, so the loop below still reads it as the first digit.
        if (n.empty() || !n.peekU8(b) || (b & 0x80)) return fail("Malformed basicConstraints.", log);
        // Builds the big-endian number and holds it at 0x7fffffff once it gets that large, so an
        // INTEGER of any length can neither overflow the 64-bit value nor turn negative in the
        // int. For example, bytes 01 00 give 256.
        uint64_t value = 0;
        while (n.getU8(b))
            value = value < 0x7fffffff ? (value << 8) | b : 0x7fffffff;
        out.pathLen = static_cast<int>(value > 0x7fffffff ? 0x7fffffff : value);
    }
    return true;
}

bool SarvikX509::getKeyUsage(bool &present, uint32_t &bits, LogBase &log) {
    CritSecExitor lock(this);
    present = false;
    bits = 0;
    ByteReader v;
    if (!findExtension(kKeyUsageOid, v)) return true;
    present = true;
    der::Value bs;
    uint8_t unused = 0;
    // The first octet of a BIT STRING counts the unused bits of its last byte, so it can only be 0
    // to 7.
    if (!der::read(v, der::kBitString, bs) || !bs.content.getU8(unused) || unused > 7)
        return fail("Malformed keyUsage.", log);
    uint32_t bit = 0;
    uint8_t b = 0;
    // ASN.1 numbers bits from the top of each byte, while the mask puts bit 0 lowest, so the order
    // is reversed. Byte 0x06 has k = 2 and k = 1 set, which are bits 5 and 6, giving 0x60
    // (kKuKeyCertSign and kKuCrlSign). A second byte of 0x80 gives bit 8, kKuDecipherOnly. The
    // limit of 32 keeps the shift within the width of bits.
    while (bit < 32 && bs.content.getU8(b)) {
        for (int k = 7; k >= 0 && bit < 32; --k, ++bit)
            if (b & (1u << k)) bits |= 1u << bit;
    }
    return true;
}

// The OIDs are added to whatever oids already holds, and those read before a malformed entry stay
// in it. An empty SEQUENCE is malformed, because the extension must name at least one purpose.
bool SarvikX509::getExtendedKeyUsage(bool &present, ExtPtrArraySb &oids, LogBase &log) {
    CritSecExitor lock(this);
    present = false;
    ByteReader v;
    if (!findExtension(kExtKeyUsageOid, v)) return true;
    present = true;
    der::Value seq;
    if (!der::read(v, der::kSequence, seq) || seq.content.empty()) return fail("Malformed extKeyUsage.", log);
    while (!seq.content.empty()) {
        der::Value purpose;
        StringBuffer *text = StringBuffer::createNewObject();
        if (!text) return false;
        if (!der::read(seq.content, der::kOid, purpose) || !der::oidText(purpose.content, *text)) {
            StringBuffer::deleteSb(text);
            return fail("Malformed extKeyUsage.", log);
        }
        if (!oids.appendSb(text)) {
            StringBuffer::deleteSb(text);
            return false;
        }
    }
    return true;
}

bool SarvikX509::getKeyAlgorithmOid(StringBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    return m_loaded && der::oidText(reader(m_keyAlgOid), out);
}

bool SarvikX509::getSpkiDer(DataBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!m_loaded) return fail("No SubjectPublicKeyInfo found in ASN.1", log);
    const ByteReader r = reader(m_spki);
    return out.append(r.data(), r.remaining());
}

// The form returned depends on the algorithm, so the OID is examined before the key bits are used.
// Only the bare key bytes are cached; the branches that return the SubjectPublicKeyInfo leave
// before that point and copy it on each call.
bool SarvikX509::x509_getPublicKey(DataBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "x509_getPublicKey");
    out.clear();
    // A filled cache answers without looking at m_loaded or the algorithm again, so it must be
    // emptied whenever the certificate's content is replaced.
    if (!m_publicKeyCache.isEmpty()) return out.appendDb(m_publicKeyCache);
    if (!m_loaded) return false;
    StringBuffer oid;
    (void)getKeyAlgorithmOid(oid);
    // The curve or domain parameters of these keys sit in the AlgorithmIdentifier, not in the key
    // bits, so the bits alone would not be enough to rebuild the key.
    if (oid.equals(kDsaOid) || oid.equals(kEcPublicKeyOid)) {
        if (log.isVerbose()) log.logInfo("Returning DSA or ECDSA public key from X.509 cert...");
        const ByteReader r = reader(m_spki);
        return out.append(r.data(), r.remaining());
    }
    // The bare 32 bytes of an Edwards or Montgomery key say nothing of their algorithm, so no key
    // loader could take them: these keys too come as their SubjectPublicKeyInfo.
    if (oid.equals(kEd25519Oid) || oid.equals(kX25519Oid)) {
        const ByteReader r = reader(m_spki);
        return out.append(r.data(), r.remaining());
    }
    if (oid.equals(kGostOid)) {
        LogContextExitor unsupported(log, "unsupportedAlgorithm");
        log.logDataSb("oid", oid);
        log.logDataStr("algorithmName", "Gost34310WithGost34311");
        return fail("Sarvik does not support Gost34310WithGost34311", log);
    }
    // The span starts with the unused-bits octet, which is taken off here. Keys are whole bytes,
    // so it must be 0: for RSA, 00 30 ... becomes the RSAPublicKey starting at 30.
    ByteReader key = reader(m_publicKey);
    uint8_t unused = 0;
    if (!key.getU8(unused) || unused != 0) return fail("Unexpected public key BIT STRING.", log);
    return m_publicKeyCache.append(key.data(), key.remaining()) && out.appendDb(m_publicKeyCache);
}

// Unlike x509_getPublicKey, this gives the bare bits for DSA and EC keys too. For an uncompressed
// P-256 key that is the 65-byte point rather than the SubjectPublicKeyInfo.
bool SarvikX509::getSubjectPublicKeyBits(DataBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!m_loaded) return false;
    ByteReader key = reader(m_publicKey);
    uint8_t unused = 0;
    if (!key.getU8(unused) || unused != 0) return fail("Unexpected public key BIT STRING.", log);
    return out.append(key.data(), key.remaining());
}

bool SarvikX509::x509GetKeyModulus(StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "x509GetKeyModulus");
    out.clear();
    DataBuffer der;
    _svPublicKey key;
    // x509_getPublicKey returns one of two forms depending on the algorithm, so the key is loaded
    // with loadAnyDer, which takes either.
    return x509_getPublicKey(der, log) && key.loadAnyDer(der, log) && key.getKeyMatchText(out, log);
}

bool SarvikX509::getSpkiFingerprint(const char *hashName, const char *encoding, XString &out, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getSpkiFingerprint");
    // The SubjectPublicKeyInfo is copied once and reused for later fingerprints under any hash. As
    // with the public key cache, it must not outlive the content it was copied from.
    if (m_spkiCache.isEmpty()) {
        if (!m_loaded) return fail("No SubjectPublicKeyInfo found in ASN.1", log);
        const ByteReader r = reader(m_spki);
        if (!m_spkiCache.append(r.data(), r.remaining()))
            return fail("Error encoding SubjectPublicKeyInfo to DER.", log);
    }
    DataBuffer digest;
    StringBuffer text;
    const int hashId = hashAlgIdFromName(hashName);
    // Text is added to out only after both the hashing and the encoding have succeeded.
    return hashBytesToDb(m_spkiCache.getData(), m_spkiCache.getSize(), hashId, digest) &&
           digest.encodeToSb(encoding, text) && out.appendSbUtf8(text);
}

bool SarvikX509::matchesPinSet(const char *pinSet, LogBase &log) {
    LogContextExitor ctx(log, "matchesPinSet");
    StringBuffer set(pinSet ? pinSet : "");
    ExtPtrArraySb parts;
    parts.setOwnsObjects(true);
    // Three parts are the minimum: hash, encoding and one pin. For example,
    // "sha256,base64,AAA,BBB" has four parts, and the pins start at index 2.
    if (!set.split(parts, ',', true, false) || parts.getSize() < 3) {
        log.logError("Not enough strings in the pinset.");
        log.logDataSb("pinset", set);
        return false;
    }
    for (int i = 0; i < parts.getSize(); ++i)
        parts.sbAt(i)->trimWhitespace();
    // These references point into strings owned by parts, so parts has to outlive them.
    StringBuffer &hashName = *parts.sbAt(0), &encoding = *parts.sbAt(1);
    XString fingerprint;
    if (!getSpkiFingerprint(hashName.getString(), encoding.getString(), fingerprint, log)) return false;
    // Hexadecimal digits mean the same in either case, so both sides are lower-cased for any
    // encoding name that begins with "hex". Base64 is case-sensitive and is compared exactly as
    // written.
    const bool hex = encoding.beginsWithNoCase("hex");
    StringBuffer ours;
    if (!ours.appendSb(fingerprint.getUtf8Sb())) return false;
    if (hex) ours.toLowerCase();
    const bool debug = log.isVerbose();
    if (debug) {
        log.logDataSb("hashAlg", hashName);
        log.logDataSb("encoding", encoding);
        log.logDataSb("server_spki_fingerprint", ours);
    }
    for (int i = 2; i < parts.getSize(); ++i) {
        StringBuffer &pin = *parts.sbAt(i);
        if (hex) pin.toLowerCase();
        if (debug) log.logDataSb("acceptablePin", pin);
        if (pin.equalsSb(ours)) {
            if (debug) log.logInfo("spki_pinning_match");
            return true;
        }
    }
    return fail("No SPKI pinning match found.", log);
}

// The issuer Name must match the candidate's subject in every case; key identifiers can only rule
// a candidate out, never make up for differing Names. The signature is not examined here. No lock
// is held across the calls, so two threads comparing the same pair in opposite directions cannot
// block each other.
bool SarvikX509::isIssuedBy(SarvikX509 &candidate, LogBase &log) {
    if (&candidate == this) return isSelfIssued(log);
    DataBuffer ourIssuer, theirSubject;
    if (!getNameDer(false, ourIssuer) || !candidate.getNameDer(true, theirSubject)) return false;
    if (!x509NamesMatch(ourIssuer, theirSubject)) return false;
    // With both identifiers present they must agree too (RFC 5280 section 4.2.1.1).
    StringBuffer aki, ski;
    LogNull quiet(log);
    // When either certificate lacks its identifier there is nothing to compare, and the Name match
    // alone decides.
    if (getAuthorityKeyIdentifier(aki, quiet) && candidate.getSubjectKeyIdentifier(ski, quiet))
        return aki.equalsSb(ski);
    return true;
}

} // namespace sarvik
