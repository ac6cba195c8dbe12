/*
 * Reads, holds and writes an AlgorithmIdentifier, the OID with parameters that names a cipher,
 * padding or hash in CMS and PKCS#12 data. loadXml takes the XML form of the ASN.1 and uses the
 * OID to choose a loader for the parameters, while setSymmetricAlg fills the same fields for a new
 * encryption. getByAlgorithmIdentifier then turns them into cipher settings and a cipher object,
 * and generateEncryptAsn or generateDigestAsn writes them as ASN.1. All of them share one set of
 * fields, and the OID decides which of these are read. The free functions at the end build
 * identifiers from their arguments alone.
 */
#include "sdk/pki/x509/algorithmid.h"

#include <new>

#include "sdk/core/log.h"
#include "sdk/core/numutil.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/x509/cmsnodes.h"
#include "sdk/pki/x509/cmsxml.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pubkey/asn1.h"

namespace sarvik {

namespace {

const char kOidMgf1[] = "1.2.840.113549.1.1.8";
const char kOidSha256WithRsa[] = "1.2.840.113549.1.1.11";
const char kOidAes128Cbc[] = "2.16.840.1.101.3.4.1.2";
const char kOidAes192Cbc[] = "2.16.840.1.101.3.4.1.22";
const char kOidAes256Cbc[] = "2.16.840.1.101.3.4.1.42";
const char kOidAes256Gcm[] = "2.16.840.1.101.3.4.1.46";
const char kOidDesCbc[] = "1.3.14.3.2.7";
const char kOidDesEde3Cbc[] = "1.2.840.113549.3.7";
const char kOidRc2Cbc[] = "1.2.840.113549.3.2";
const char kOidPkcs12PbePrefix[] = "1.2.840.113549.1.12.1";
const char kOidPbkdf2[] = "1.2.840.113549.1.5.12";

// DES-CBC keys are 64 bits with their parity bits.
const uint32_t kDesKeyBits = 64;

// RFC 2268 section 6: the RC2 parameter version of an effective key size, and back.
struct Rc2Version {
    int version;
    uint32_t bits;
};
// Searched in both directions, by rc2VersionOf when writing and by loadRc2Params when reading, so
// a row added here serves both.
const Rc2Version kRc2Versions[] = {{160, 40}, {52, 56}, {120, 64}, {58, 128}};

// Sizes of 256 bits and more are their own version number; smaller ones go through the table, so
// 40 gives 160 and 128 gives 58.
int rc2VersionOf(uint32_t bits) {
    if (bits >= 256) return int(bits);
    for (const Rc2Version &v : kRc2Versions)
        if (v.bits == bits) return v.version;
    return 58;
}

// Explicit tagging: the child keeps its own tag inside the context wrapper. algExplicit(2, INTEGER
// 32) encodes as A2 03 02 01 20.
Asn1 *algExplicit(uint32_t tag, Asn1 *child) {
    return cmsNode(Asn1::newContextConstructed(tag), {child});
}

// SEQUENCE { OID of the hash id, NULL } of RSAES-OAEP's parameters.
Asn1 *algHashWithNull(uint32_t hashId) {
    StringBuffer oid;
    (void)hashAlgIdToOidText(int(hashId), oid);
    return algorithmIdAsn(oid.getString(), true);
}

// A content of hexadecimal digits as a number, as the int elements of the XML form hold it.
int algHexValue(const StringBuffer &text) {
    // The digits are hexadecimal even for counts that people write in decimal: "0800" is 2048
    // iterations, and "3A" is RC2 version 58.
    return parseHexInt(text.getString());
}

// A prefix test, because each PKCS#12 password scheme adds its own last number to this OID, and
// all of them share the same salt and iteration parameters.
bool algIsPkcs12Pbe(const StringBuffer &oid) {
    return oid.beginsWith(kOidPkcs12PbePrefix);
}

} // namespace

// The 12 byte tag length is the default of the GCM parameters, and hash id 1 is the value
// loadRsaPaddingParams falls back to, so a fresh object agrees with one loaded from parameters
// that leave these fields out.
AlgorithmIdentifier::AlgorithmIdentifier()
    : m_iterations(0), m_icvLen(12), m_keyLengthInBits(0), m_hashAlg(1), m_mgfHashAlg(1), m_hasNullParams(false) {}

AlgorithmIdentifier::~AlgorithmIdentifier() {
    m_salt.secureClear();
    m_iv.secureClear();
}

AlgorithmIdentifier *AlgorithmIdentifier::createNewObject() {
    return new (std::nothrow) AlgorithmIdentifier();
}

// The first child must be the OID; what follows depends on it. An OID that no branch knows is
// still a success with just the OID stored, since hash and signature identifiers come through here
// too, and it is getByAlgorithmIdentifier that refuses an unknown cipher.
bool AlgorithmIdentifier::loadXml(ClsXml &xml, LogBase &log) {
    LogContextExitor ctx(log, "AlgorithmIdentifier_loadXml");
    m_hasNullParams = false;
    if (!xml.tagEquals("sequence") || xml.get_NumChildren() < 1)
        return fail("Invalid XML for AlgorithmIdentifier", log);
    StringBuffer firstTag(xml.getChildTagByIndex(0));
    if (!firstTag.equals("oid")) return fail("Invalid XML(2) for AlgorithmIdentifier", log);
    m_oid.clear();
    if (!m_oid.append(xml.getChildContentRawByIndex(0))) return false;
    // Done before the comparisons below, which are exact and would miss an OID with white space
    // around it.
    m_oid.trimWhitespace();
    StringBuffer secondTag(xml.getChildTagByIndex(1));
    // Noted before the dispatch, so it is recorded for every OID, including those whose branch
    // returns early.
    if (secondTag.equals("null")) m_hasNullParams = true;
    if (log.isVerbose()) log.logDataSb("oid", m_oid);

    if (m_oid.equals(kOidRsaPss) || m_oid.equals(kOidRsaOaep)) return loadRsaPaddingParams(xml, log);
    if (m_oid.equals(kOidRc2Cbc)) return loadRc2Params(xml, log);
    if (m_oid.equals(kOidAes128Cbc) || m_oid.equals(kOidAes192Cbc) || m_oid.equals(kOidAes256Cbc) ||
        m_oid.equals(kOidDesCbc) || m_oid.equals(kOidDesEde3Cbc))
        return loadCbcIv(xml, log);
    // The key length is not part of RC4's parameters, so m_keyLengthInBits keeps the value it had.
    if (m_oid.equals(kOidRc4)) {
        log.logDataSb("encryptionAlgorithmOid", m_oid);
        return true;
    }
    if (m_oid.beginsWith(kOidPbes2)) {
        // The PBES2 parameters are read where the content is decrypted.
        log.logInfo("PBES2...");
        return true;
    }
    if (algIsPkcs12Pbe(m_oid)) return loadPkcs12PbeParams(xml, log);
    if (m_oid.beginsWith(kOidAes256Gcm)) return loadGcmParams(xml, log);
    return true;
}

// PSS and OAEP share this reader because both put the hash in [0] and the mask function in [1].
// They part at [2], an OAEP label source but a PSS salt length: the path asks for octets inside a
// sequence, so the integer of PSS does not match it.
bool AlgorithmIdentifier::loadRsaPaddingParams(ClsXml &xml, LogBase &log) {
    const bool verbose = log.isVerbose();
    StringBuffer text;
    // Set back to 1 before looking, since the encoding leaves out a field that has its default
    // value and an earlier load must not show through. An OID that hashAlgIdFromOid maps to 0 also
    // ends as 1.
    m_hashAlg = 1;
    if (cmsPathText(xml, "sequence|contextSpecific|sequence|oid|*", text)) {
        if (verbose) log.logDataSb("pss_or_oaep_hashAlg", text);
        const int id = hashAlgIdFromOid(text);
        m_hashAlg = id ? uint32_t(id) : 1;
    }
    m_mgfHashAlg = 1;
    // One sequence deeper than the hash above: [1] holds the MGF1 identifier, and the mask's hash
    // is the parameter inside it.
    if (cmsPathText(xml, "sequence|contextSpecific[1]|sequence|sequence|oid|*", text)) {
        if (verbose) log.logDataSb("mgf_hashAlg", text);
        const int id = hashAlgIdFromOid(text);
        m_mgfHashAlg = id ? uint32_t(id) : 1;
    }
    if (cmsPathText(xml, "sequence|contextSpecific[2]|sequence|octets|*", text)) {
        if (verbose) log.logDataSb("P", text);
        if (!appendBase64Decoded(text.getString(), text.getSize(), m_oaepLabel)) return false;
    }
    return true;
}

bool AlgorithmIdentifier::loadRc2Params(ClsXml &xml, LogBase &log) {
    log.logInfo("RC2_CBC");
    StringBuffer text;
    if (cmsPathText(xml, "sequence|octets|*", text)) {
        log.logDataSb("IV", text);
        if (!appendBase64Decoded(text.getString(), text.getSize(), m_iv)) return false;
    }
    // No table row has version 0, so parameters without the integer end as an unsupported version.
    int version = 0;
    if (cmsPathText(xml, "sequence|int|*", text)) version = algHexValue(text);
    bool known = false;
    for (const Rc2Version &v : kRc2Versions) {
        if (v.version != version) continue;
        // The version is turned into the effective key size, so 160 becomes 40 bits and 58 becomes
        // 128. getByAlgorithmIdentifier needs this, as RC2's OID does not tell the size. An
        // unknown version leaves the old size in place and fails the load.
        m_keyLengthInBits = v.bits;
        known = true;
    }
    log.logDataLong("KeyLength", int32_t(m_keyLengthInBits));
    if (!known) log.logError("Unsupported RC2 parameter version.");
    return known;
}

// For these ciphers the parameter is the IV itself, an octet string directly beside the OID,
// whereas RC2 wraps its IV in a sequence with the version.
bool AlgorithmIdentifier::loadCbcIv(ClsXml &xml, LogBase &log) {
    log.logDataSb("encryptionAlgorithmOid", m_oid);
    StringBuffer text;
    (void)cmsPathText(xml, "octets|*", text);
    log.logDataSb("IV", text);
    return appendBase64Decoded(text.getString(), text.getSize(), m_iv);
}

// Salt and iteration count are read independently: one that is absent keeps its present value and
// does not fail the load. A salt that is present replaces the old one.
bool AlgorithmIdentifier::loadPkcs12PbeParams(ClsXml &xml, LogBase &log) {
    log.logInfo("PBE encryption.");
    StringBuffer text;
    if (cmsPathText(xml, "sequence|octets|*", text)) {
        log.logDataSb("Salt", text);
        m_salt.clear();
        if (!appendBase64Decoded(text.getString(), text.getSize(), m_salt)) return false;
    }
    if (cmsPathText(xml, "sequence|int|*", text)) {
        m_iterations = algHexValue(text);
        log.logDataLong("Iterations", m_iterations);
    }
    return true;
}

bool AlgorithmIdentifier::loadGcmParams(ClsXml &xml, LogBase &log) {
    log.logInfo("AES GCM.");
    StringBuffer text;
    if (cmsPathText(xml, "sequence|octets|*", text)) {
        log.logDataSb("nonce", text);
        m_nonce.clear();
        if (!appendBase64Decoded(text.getString(), text.getSize(), m_nonce)) return false;
        log.logDataLong("nonce_len", int32_t(m_nonce.getSize()));
    }
    // DER leaves out a value equal to its default, so a missing integer means 12 bytes, not a
    // value left from an earlier load. A 16 byte tag arrives as hexadecimal "10".
    m_icvLen = 12;
    if (cmsPathText(xml, "sequence|int|*", text)) {
        m_icvLen = uint32_t(algHexValue(text));
        log.logDataLong("icvLen", int32_t(m_icvLen));
    }
    return true;
}

void AlgorithmIdentifier::logAlgorithmIdentifier(LogBase &log) {
    LogContextExitor ctx(log, "AlgorithmIdentifier");
    log.logDataSb("oid", m_oid);
    // Zero and empty fields are skipped, so the log shows just what this algorithm has set.
    if (m_iterations != 0) log.logDataLong("numIterations", m_iterations);
    if (!m_salt.isEmpty()) log.logDataDb("salt", m_salt);
    if (m_keyLengthInBits != 0) log.logDataLong("keyLengthInBits", int32_t(m_keyLengthInBits));
    if (!m_iv.isEmpty()) log.logDataDb("iv", m_iv);
    // Under the PKCS#1 arc, 7 is OAEP and 10 is PSS. Both log the hash, while the mask's hash is
    // logged for OAEP only.
    const bool oaep = m_oid.endsWith("1.1.7");
    if (oaep || m_oid.endsWith("1.1.10")) {
        StringBuffer name;
        (void)hashAlgIdToName(int(m_hashAlg), name);
        log.logDataSb("rsaPaddingHashAlg", name);
        if (oaep) {
            name.clear();
            (void)hashAlgIdToName(int(m_mgfHashAlg), name);
            log.logDataSb("mgfHashAlg", name);
        }
    }
}

// Prepares the identifier for a new encryption, with a fresh random IV of the cipher's block size:
// 16 bytes for AES, 8 for DES and RC2, none for RC4.
bool AlgorithmIdentifier::setSymmetricAlg(int cipherId, int keyBits, LogBase &log) {
    const char *oid = nullptr;
    uint32_t bits = uint32_t(keyBits);
    unsigned ivBytes = 0;
    switch (cipherId) {
    case CRYPT_AES:
        ivBytes = 16;
        // The OID itself fixes the AES key size, so a request is rounded up to the next size that
        // has one and bits follows it: 160 becomes 192, and anything above 192 becomes 256.
        oid = keyBits <= 128 ? kOidAes128Cbc : keyBits <= 192 ? kOidAes192Cbc : kOidAes256Cbc;
        bits = keyBits <= 128 ? 128 : keyBits <= 192 ? 192 : 256;
        break;
    case CRYPT_DES:
        ivBytes = 8;
        oid = keyBits > 40 ? kOidDesEde3Cbc : kOidDesCbc;
        bits = keyBits > 40 ? 192 : kDesKeyBits;
        break;
    case CRYPT_RC2:
        ivBytes = 8;
        oid = kOidRc2Cbc;
        break;
    case CRYPT_ARC4:
        oid = kOidRc4;
        break;
    default:
        log.logError("Unsupported encryption algorithm for PKCS7.");
        log.logDataLong("encryptionAlgId", cipherId);
        return false;
    }
    // Drawn into a local buffer before any field changes, so an unknown cipher or a failed draw
    // leaves the object as it was.
    DataBuffer iv;
    if (!genRandomBytesDbLog(ivBytes, iv, log)) return false;
    m_oid.clear();
    if (!m_oid.append(oid)) return false;
    m_keyLengthInBits = bits;
    // Salt and iterations belong to password-based schemes, and none of the OIDs set here is one;
    // values from an earlier use must not linger.
    m_salt.clear();
    m_iterations = 0;
    m_iv.clear();
    m_iv.takeFrom(iv);
    return true;
}

// Looks the OID up in a table, fills settings with mode, key length and IV, and returns a new
// cipher object, or null for an unknown OID or an IV that cannot be stored. The key itself is left
// to the caller. With record set, the algorithm is also noted in the log's JSON.
_svCrypt *AlgorithmIdentifier::getByAlgorithmIdentifier(_svSymSettings &settings, bool record, LogBase &log) {
    LogContextExitor ctx(log, "getByAlgorithmIdentifier", log.isVerbose());
    log.logDataSb("algId_oid", m_oid);
    settings.iv.clear();

    // keyBits 0: the object's own key length.
    struct Row {
        const char *oid;
        const char *info;
        const char *name;
        int cipherId;
        int mode;
        int keyBits;
    };
    static const Row kRows[] = {
        {kOidRc2Cbc, "RC2_CBC", "rc2", CRYPT_RC2, CIPHER_MODE_CBC, 0},
        {kOidAes128Cbc, "AES128_CBC", "aes", CRYPT_AES, CIPHER_MODE_CBC, 128},
        {kOidAes192Cbc, "AES192_CBC", "aes", CRYPT_AES, CIPHER_MODE_CBC, 192},
        {kOidAes256Cbc, "AES256_CBC", "aes", CRYPT_AES, CIPHER_MODE_CBC, 256},
        {kOidAes256Gcm, "AES256_GCM", "aes-gcm", CRYPT_AES, CIPHER_MODE_GCM, 256},
        {kOidDesEde3Cbc, "DES3_CBC", "3des", CRYPT_DES, CIPHER_MODE_CBC, 168},
        {kOidDesCbc, "DES", "des", CRYPT_DES, CIPHER_MODE_CBC, int(kDesKeyBits)},
        {kOidRc4, "ARC4", "arc4", CRYPT_ARC4, CIPHER_MODE_CBC, 0},
    };
    const Row *row = nullptr;
    for (const Row &r : kRows)
        if (m_oid.equals(r.oid)) row = &r;
    if (!row) {
        log.logError("Unrecognized OID for symmetric encryption algorithm.");
        log.logDataSb("oid", m_oid);
        return nullptr;
    }
    // RC2 and RC4 have no size in their row, so m_keyLengthInBits must be set by now, through
    // setSymmetricAlg or, for RC2, by loadXml.
    const int keyBits = row->keyBits ? row->keyBits : int(m_keyLengthInBits);
    log.logInfo(row->info);
    if (row->cipherId == CRYPT_RC2 || row->cipherId == CRYPT_ARC4) log.logDataLong("keyLength", keyBits);

    if (record) {
        if (auto *json = static_cast<ClsJsonObject *>(log.getLastJsonData())) {
            LogNull quiet;
            const int size = json->arraySizeAtPath("pkcs7.decrypt", quiet);
            // The index becomes the current array size, so the [i] below addresses a new entry at
            // the end: with two entries it is 2. A negative size, meaning no array to count,
            // starts at 0.
            log.setLastJsonIndex(size < 0 ? 0 : size);
            log.updateLastJsonString("pkcs7.decrypt[i].alg.name", row->name);
            log.updateLastJsonInt("pkcs7.decrypt[i].alg.keySize", keyBits);
        }
    }

    settings.cipherMode = row->mode;
    settings.setKeyLength(keyBits, row->cipherId);
    // RC2 has an effective key size apart from the length of its key; here both get the same
    // number.
    if (row->cipherId == CRYPT_RC2) settings.rc2EffectiveBits = keyBits;
    if (row->mode == CIPHER_MODE_GCM) {
        settings.paddingScheme = 3;
        // GCM takes its IV from m_nonce, which loadGcmParams fills, and not from the m_iv that the
        // CBC ciphers use. RC4 takes none, so settings.iv stays cleared for it.
        if (!settings.setIvDb(m_nonce)) return nullptr;
    } else if (row->cipherId != CRYPT_ARC4 && !settings.setIvDb(m_iv)) {
        return nullptr;
    }
    return _svCrypt::createNewObject(row->cipherId);
}

// The parameters are built first, so an OID without a known form returns null before the outer
// sequence is begun.
Asn1 *AlgorithmIdentifier::generateEncryptAsn(LogBase &log) {
    LogContextExitor ctx(log, "generateEncryptAsn");
    Asn1 *params = encryptParams(log);
    if (!params) return nullptr;
    return cmsSequence({cmsOid(m_oid.getString()), params});
}

// Gives the second element of the identifier, in the shape the OID calls for: NULL for plain RSA,
// a bare IV for CBC ciphers, a sequence for the others. Null means failure, with an unknown OID
// logged.
Asn1 *AlgorithmIdentifier::encryptParams(LogBase &log) {
    if (m_oid.equals(kOidRsaEncryption) || m_oid.equals(kOidSha256WithRsa)) return Asn1::newNull();
    // RC4 has no IV: its parameter is the empty IV OCTET STRING, the only form openssl reads.
    if (m_oid.equals(kOidRc4)) return Asn1::newOctetString(nullptr, 0);
    if (m_oid.equals(kOidRsaOaep)) {
        Asn1 *mgf = cmsSequence({cmsOid(kOidMgf1), algHashWithNull(m_mgfHashAlg)});
        return cmsSequence({algExplicit(0, algHashWithNull(m_hashAlg)), algExplicit(1, mgf)});
    }
    if (m_oid.equals(kOidAes128Cbc) || m_oid.equals(kOidAes192Cbc) || m_oid.equals(kOidAes256Cbc) ||
        m_oid.equals(kOidDesCbc) || m_oid.equals(kOidDesEde3Cbc))
        return Asn1::newOctetString(m_iv.getData(), m_iv.getSize());
    if (algIsPkcs12Pbe(m_oid))
        return cmsSequence({Asn1::newOctetString(m_salt.getData(), m_salt.getSize()), Asn1::newInteger(m_iterations)});
    // PBES2 nests two identifiers: PBKDF2 with salt, iterations and PRF, then the cipher with its
    // IV. loadXml reads none of these for PBES2, so the salt, iteration count, IV and both inner
    // OIDs must have been set on the object beforehand.
    if (m_oid.equals(kOidPbes2)) {
        Asn1 *prf = algorithmIdAsn(m_pbes2PrfOid.getString(), true);
        Asn1 *kdfParams = cmsSequence(
            {Asn1::newOctetString(m_salt.getData(), m_salt.getSize()), Asn1::newInteger(m_iterations), prf});
        Asn1 *kdf = cmsSequence({cmsOid(kOidPbkdf2), kdfParams});
        Asn1 *enc =
            cmsSequence({cmsOid(m_pbes2EncOid.getString()), Asn1::newOctetString(m_iv.getData(), m_iv.getSize())});
        return cmsSequence({kdf, enc});
    }
    if (m_oid.equals(kOidRc2Cbc)) {
        // RC2's block is 8 bytes, so an IV of another length is replaced by a random one. It is
        // stored in m_iv, so cipher settings must be taken after this call, or they would carry a
        // different IV from the one written out.
        if (m_iv.getSize() != 8) {
            DataBuffer iv;
            if (!genRandomBytesDbLog(8, iv, log)) return nullptr;
            m_iv.clear();
            m_iv.takeFrom(iv);
        }
        return cmsSequence(
            {Asn1::newInteger(rc2VersionOf(m_keyLengthInBits)), Asn1::newOctetString(m_iv.getData(), m_iv.getSize())});
    }
    log.logError("Unrecognized encryption algorithm OID");
    log.logDataSb("oid", m_oid);
    return nullptr;
}

Asn1 *AlgorithmIdentifier::generateDigestAsn(LogBase &, bool withNull) {
    // An identifier without an OID becomes SHA-1, and the object keeps that OID afterwards.
    if (m_oid.isEmpty() && !m_oid.append(kOidSha1)) return nullptr;
    return algorithmIdAsn(m_oid.getString(), withNull);
}

// Writes into m_oid, the OID that generateDigestAsn encodes.
bool AlgorithmIdentifier::setHashAlgId(int hashId) {
    return hashAlgIdToOidText(hashId, m_oid);
}

// Uses one hash both for the message and for the MGF1 mask, each written without a NULL.
// saltLength is in bytes and goes into [2]; with SHA-256 a salt as long as the hash is 32.
Asn1 *createPssAlgorithmIdentifier(const char *hashOid, int saltLength) {
    Asn1 *mgf = cmsSequence({cmsOid(kOidMgf1), algorithmIdAsn(hashOid, false)});
    Asn1 *params = cmsSequence({algExplicit(0, algorithmIdAsn(hashOid, false)), algExplicit(1, mgf),
                                algExplicit(2, Asn1::newInteger(saltLength))});
    return cmsSequence({cmsOid(kOidRsaPss), params});
}

Asn1 *algorithmIdAsn(const char *oid, bool withNull) {
    // Some algorithms, such as RSA's, expect an explicit NULL, while ECDSA identifiers must have
    // no parameters at all. The two encode differently, so the choice matters wherever the bytes
    // are compared or signed.
    if (withNull) return cmsSequence({cmsOid(oid), Asn1::newNull()});
    return cmsSequence({cmsOid(oid)});
}

// Maps a key type and hash to a combined signature OID held in static storage, which the caller
// must not free.
const char *signatureAlgorithmOid(int keyType, int hashId) {
    struct SignatureOid {
        int keyType;
        int hashId;
        const char *oid;
    };
    static const SignatureOid kSignatureOids[] = {
        {1, kHashSha256, "1.2.840.113549.1.1.11"},  {1, kHashSha384, "1.2.840.113549.1.1.12"},
        {1, kHashSha512, "1.2.840.113549.1.1.13"},  {3, kHashSha1, "1.2.840.10045.4.1"},
        {3, kHashSha256, "1.2.840.10045.4.3.2"},    {3, kHashSha384, "1.2.840.10045.4.3.3"},
        {3, kHashSha512, "1.2.840.10045.4.3.4"},    {2, kHashSha1, "1.2.840.10040.4.3"},
        {2, kHashSha256, "2.16.840.1.101.3.4.3.2"}, {2, kHashSha384, "2.16.840.1.101.3.4.3.3"},
        {2, kHashSha512, "2.16.840.1.101.3.4.3.4"},
    };
    for (const SignatureOid &s : kSignatureOids)
        if (s.keyType == keyType && s.hashId == hashId) return s.oid;
    // An RSA pair outside the table, such as one with SHA-1, gets the plain RSA OID, which CMS
    // accepts because the digest algorithm is named separately. DSA and ECDSA have no such general
    // OID, so an unlisted hash gives null there and callers must check.
    return keyType == 1 ? kOidRsaEncryption : nullptr;
}

} // namespace sarvik
