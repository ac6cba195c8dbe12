/*
 * Recognises, decrypts and writes password-encrypted private keys in PKCS#8 form. On reading,
 * pkcs8_decrypt checks the outer shape, gathers the inputs in a Pkcs8Job and branches on the
 * algorithm OID to readPbes2 or readPbes1Family. Both parse their parameters, call the matching
 * decryption and pass the result to decodeAndLoad, which fills the caller's DER buffer and key.
 * The job is shared by all these steps and carries the failure code back to the caller. On
 * writing, getPkcs8Encrypted makes a fresh salt and IV, and encapsulatePbes2 encrypts and builds
 * the tree that readPbes2 can read back.
 */
#include "sdk/pubkey/pkcs8.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/crypto/sha1.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pbe.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

// Passed as the password, this text means that there is none. It is compared by content, so a copy
// of it works as well as the constant itself.
const char kPkcs8NoPassword[] = "..L.Z.R.T..";

namespace {

const char kDataOid[] = "1.2.840.113549.1.7.1";
const char kPbes2Oid[] = "1.2.840.113549.1.5.13";
const char kPbkdf2Oid[] = "1.2.840.113549.1.5.12";
const char kHmacSha1Oid[] = "1.2.840.113549.2.7";
const char kRc2CbcOid[] = "1.2.840.113549.3.2";
const char kDesEde3CbcOid[] = "1.2.840.113549.3.7";
const char kDesCbcOid[] = "1.3.14.3.2.7";
const char kJksProtectorOid[] = "1.3.6.1.4.1.42.2.17.1.1";
const char kMd5TripleDesOid[] = "1.3.6.1.4.1.42.2.19.1";

// Bare ASN.1 tag numbers without class or constructed bits: a SEQUENCE is 16 here, although its
// encoded identifier byte is 0x30.
enum { kTagInteger = 2, kTagOctets = 4, kTagOid = 6, kTagSequence = 16 };

// The child at index when its tag number is the one given (any class); null otherwise.
Asn1 *childTagged(Asn1 *node, int index, uint32_t tag) {
    Asn1 *child = node ? node->getSubItem(index) : nullptr;
    return child && child->getTag() == tag ? child : nullptr;
}

// The octets of an OCTET STRING, a constructed one (BER) included.
bool appendOctets(Asn1 *node, DataBuffer &out, int depth = 0) {
    // BER lets the pieces of a constructed string be constructed themselves, so the depth limit
    // keeps a deeply nested input from exhausting the stack.
    if (depth > kAsnMaxDepth) return false;
    if (node->isPrimitive()) return node->getContentDb(out);
    for (int i = 0; i < node->numSubItems(); ++i)
        if (!appendOctets(node->getSubItem(i), out, depth + 1)) return false;
    return true;
}

// RFC 2268's version numbers of the effective key sizes that have one.
int rc2BitsFromVersion(int version) {
    // The parameters carry a version code in place of the bit count: 58 means 128 effective bits,
    // 160 means 40. A value outside the table is taken as the bit count itself, so 256 stays 256.
    switch (version) {
    case 160:
        return 40;
    case 52:
        return 56;
    case 120:
        return 64;
    case 58:
        return 128;
    default:
        return version;
    }
}

// The inverse of rc2BitsFromVersion for the four listed sizes. The two tables must change
// together, or a key written here would be read back with other effective bits.
int rc2VersionFromBits(int bits) {
    switch (bits) {
    case 40:
        return 160;
    case 56:
        return 52;
    case 64:
        return 120;
    case 128:
        return 58;
    default:
        return bits;
    }
}

// One PRF that readPbes2 accepts: hashName goes to the key derivation, while prfName is only
// reported to the caller.
struct Pbes2Prf {
    const char *oid;
    const char *hashName;
    const char *prfName;
};
const Pbes2Prf kPrfs[] = {
    {kHmacSha1Oid, "sha1", "hmacWithSha1"},
    {"1.2.840.113549.2.9", "sha256", "hmacWithSha256"},
    {"1.2.840.113549.2.8", "sha224", "hmacWithSha224"},
    {"1.2.840.113549.2.10", "sha384", "hmacWithSha384"},
    {"1.2.840.113549.2.11", "sha512", "hmacWithSha512"},
    {"1.2.840.113549.2.2", "md2", "hmacWithMd2"},
    {"1.2.840.113549.2.4", "md4", "hmacWithMd4"},
    {"1.2.840.113549.2.5", "md5", "hmacWithMd5"},
};

// One cipher that readPbes2 accepts. defaultKeyBytes applies when the parameters give no key
// length, and for AES it applies even when they do, because each AES OID fixes its size.
struct Pbes2Cipher {
    const char *oid;
    const char *name;
    int cipherId;
    int defaultKeyBytes;
    int maxKeyBytes; // 0: the key size is the OID's, whatever the parameters say
};
const Pbes2Cipher kCiphers[] = {
    {kRc2CbcOid, "rc2-cbc", CRYPT_RC2, 16, 128},
    {kDesEde3CbcOid, "3des-cbc", CRYPT_3DES, 24, 24},
    {kDesCbcOid, "des-cbc", CRYPT_DES, 8, 8},
    {"2.16.840.1.101.3.4.1.2", "aes128-cbc", CRYPT_AES, 16, 0},
    {"2.16.840.1.101.3.4.1.22", "aes192-cbc", CRYPT_AES, 24, 0},
    {"2.16.840.1.101.3.4.1.42", "aes256-cbc", CRYPT_AES, 32, 0},
};

// Selects how readPbes1Family treats the password and the parameters; the OIDs of this older
// family name the whole scheme, key derivation and cipher together.
enum class Pbes1Kind { Pbes1, Pkcs12, Jks, Md5TripleDes };
struct Pbes1Scheme {
    const char *oid;
    Pbes1Kind kind;
    int cipherId;
    int keyBits;
    const char *hashName;
};
// keyBits is passed on only for the Pkcs12 rows, where it tells apart schemes that share a cipher
// id: CRYPT_DES with 192 bits is three-key triple DES, with 128 bits two-key. The last two rows
// leave cipher and hash unset because their decryption functions take neither.
const Pbes1Scheme kPbes1Schemes[] = {
    {"1.2.840.113549.1.5.1", Pbes1Kind::Pbes1, CRYPT_DES, 56, "md2"},
    {"1.2.840.113549.1.5.3", Pbes1Kind::Pbes1, CRYPT_DES, 56, "md5"},
    {"1.2.840.113549.1.5.4", Pbes1Kind::Pbes1, CRYPT_RC2, 64, "md2"},
    {"1.2.840.113549.1.5.6", Pbes1Kind::Pbes1, CRYPT_RC2, 64, "md5"},
    {"1.2.840.113549.1.5.10", Pbes1Kind::Pbes1, CRYPT_DES, 56, "sha1"},
    {"1.2.840.113549.1.5.11", Pbes1Kind::Pbes1, CRYPT_RC2, 64, "sha1"},
    {"1.2.840.113549.1.12.1.1", Pbes1Kind::Pkcs12, CRYPT_ARC4, 128, "sha1"},
    {"1.2.840.113549.1.12.1.2", Pbes1Kind::Pkcs12, CRYPT_ARC4, 40, "sha1"},
    {"1.2.840.113549.1.12.1.3", Pbes1Kind::Pkcs12, CRYPT_DES, 192, "sha1"},
    {"1.2.840.113549.1.12.1.4", Pbes1Kind::Pkcs12, CRYPT_DES, 128, "sha1"},
    {"1.2.840.113549.1.12.1.5", Pbes1Kind::Pkcs12, CRYPT_RC2, 128, "sha1"},
    {"1.2.840.113549.1.12.1.6", Pbes1Kind::Pkcs12, CRYPT_RC2, 40, "sha1"},
    {kJksProtectorOid, Pbes1Kind::Jks, 0, 0, nullptr},
    {kMd5TripleDesOid, Pbes1Kind::Md5TripleDes, 0, 0, nullptr},
};

// Everything one decryption needs, read from the tree.
struct Pkcs8Job {
    Asn1 *root = nullptr;
    // Set when a data OID comes before the AlgorithmIdentifier, which moves the
    // AlgorithmIdentifier and the ciphertext one place along.
    bool dataOidForm = false;
    StringBuffer oid;
    DataBuffer ciphertext;
    // Keeps an absent password apart from an empty one. Only the PKCS#12 schemes use the
    // difference; the others see an empty string in both cases.
    bool absentPassword = false;
    // Borrowed from pkcs8_decrypt, like the key, outDer and failPoint pointers below, so a job
    // must not outlive that call.
    XString *password = nullptr;
    bool truncate = false;
    _svPublicKey *key = nullptr;
    DataBuffer *outDer = nullptr;
    int *failPoint = nullptr;

    // Returns false so that a caller can record its code and leave in one statement. Paths that
    // return a plain false, such as a failed append, leave the code as it was.
    bool fail(int point) {
        *failPoint = point;
        return false;
    }
};

// The decrypted bytes decoded and, with a key container, loaded: what one password attempt must
// reach. decodedPoint is set once the bytes decode.
bool decodeAndLoad(Pkcs8Job &job, DataBuffer &plain, int decodeFailPoint, int decodedPoint, LogBase &log) {
    // A PrivateKeyInfo is one SEQUENCE that uses every byte; a wrong key seldom yields one.
    uint32_t consumed = 0;
    // The length check rejects wrong-key output that happens to start well. If 1000 decrypted
    // bytes begin with 30 03, the SEQUENCE ends after 5 bytes, consumed is 5 and the attempt
    // fails.
    RcRef<Asn1> tree(DecodeToAsn(plain.getData(), plain.getSize(), &consumed, log));
    if (!tree || consumed != plain.getSize() || tree->getTag() != kTagSequence) return job.fail(decodeFailPoint);
    *job.failPoint = decodedPoint;
    if (log.isVerbose()) log.logInfo("Decoding decrypted ASN.1.");
    // The bytes are stored before the key is loaded, so outDer can be filled although the result
    // is false. Clearing first removes what an earlier password attempt may have left.
    job.outDer->secureClear();
    job.outDer->setSecure(true);
    if (!job.outDer->appendDb(plain)) return false;
    // Without a key container, decoding alone counts as success. The failure code then still holds
    // decodedPoint, so callers must go by the return value and not by a zero code.
    return !job.key || job.key->loadAnyAsn(tree.get(), log);
}

// Runs a decryption with each byte form of the password until one decrypts and loads.
template <class Decrypt>
bool tryPasswordForms(Pkcs8Job &job, int decryptFailPoint, int decodeFailPoint, int decodedPoint, LogBase &log,
                      Decrypt &&decrypt) {
    // The process code page form goes first, matching what getPkcs8Encrypted writes. UTF-8 is
    // tried only when its bytes differ, which spares a second costly derivation for a plain ASCII
    // password.
    DataBuffer ansi, utf8;
    const int forms = passwordByteForms(*job.password, ansi, utf8);
    for (int i = 0; i < forms; ++i) {
        if (i > 0) log.logInfo("Trying the password again in UTF-8.");
        // A fresh buffer for each attempt keeps output of a failed decryption out of the next one.
        DataBuffer plain;
        plain.setSecure(true);
        if (!decrypt(i == 0 ? ansi : utf8, plain)) {
            job.fail(decryptFailPoint);
            // A wrong password usually shows up here as bad padding, so the failure ends only this
            // attempt. If the last form fails too, its code is the one the caller sees.
            continue;
        }
        if (decodeAndLoad(job, plain, decodeFailPoint, decodedPoint, log)) return true;
    }
    return false;
}

// Walks the PBES2 parameters, a SEQUENCE of the key derivation and the encryption scheme, each
// with its own OID and parameters. Each structural check has its own failure code, so the number
// tells the caller which element was missing or of the wrong type. prfName and cipherName are
// filled as soon as they are known, and so can be set even when decryption fails later.
bool readPbes2(Pkcs8Job &job, Asn1 *algorithmId, StringBuffer &prfName, StringBuffer &cipherName, LogBase &log) {
    if (log.isVerbose()) log.logInfo("pbes2...");
    Asn1 *params = algorithmId->getSubItem(1);
    if (!params) return job.fail(9);
    if (params->getTag() != kTagSequence) return job.fail(11);
    Asn1 *kdf = params->getSubItem(0);
    if (!kdf) return job.fail(12);
    if (kdf->getTag() != kTagSequence) return job.fail(14);
    Asn1 *scheme = params->getSubItem(1);
    if (!scheme) return job.fail(15);
    if (scheme->getTag() != kTagSequence) return job.fail(17);

    StringBuffer oid;
    Asn1 *kdfOid = kdf->getSubItem(0);
    if (!kdfOid) return job.fail(18);
    if (!kdfOid->getOidText(oid)) return job.fail(19);
    if (!oid.equals(kPbkdf2Oid)) {
        log.logError("Expected PBKDF2 OID (1.2.840.113549.1.5.12)");
        log.logDataSb("oid", oid);
        return job.fail(20);
    }
    Asn1 *kdfParams = kdf->getSubItem(1);
    if (!kdfParams) return job.fail(21);
    if (kdfParams->getTag() != kTagSequence) return job.fail(23);
    Asn1 *saltNode = kdfParams->getSubItem(0);
    if (!saltNode) return job.fail(24);
    if (saltNode->getTag() != kTagOctets) return job.fail(25);
    DataBuffer salt;
    if (!appendOctets(saltNode, salt)) return false;
    if (log.isVerbose()) {
        log.logDataUint("saltSize", salt.getSize());
        log.logDataHexBytes("salt", salt.getData(), salt.getSize());
    }
    Asn1 *countNode = kdfParams->getSubItem(1);
    if (!countNode) return job.fail(26);
    if (countNode->getTag() != kTagInteger) return job.fail(27);
    // Only the integer's fit is checked here. pbes2Decrypt refuses counts outside 1 to
    // kPbeMaxIterations, so a zero or negative count gets as far as that call.
    int32_t iterations = 0;
    if (!countNode->asInt(iterations)) return job.fail(29);
    if (log.isVerbose()) log.logDataLong("iterationCount", iterations);
    int32_t keyLength = 0;
    // The key length is optional and comes before the PRF, so the PRF is child 2 without it and
    // child 3 with it. An INTEGER at index 2 is what shows that the length is present.
    int prfIndex = 2;
    if (Asn1 *keyLengthNode = childTagged(kdfParams, 2, kTagInteger)) {
        if (!keyLengthNode->asInt(keyLength) || keyLength <= 0) return job.fail(30);
        prfIndex = 3;
    }
    StringBuffer prfOid;
    // The standard's default PRF is HMAC-SHA1, and DER leaves a default value out. A file without
    // this element therefore means SHA-1 and is not malformed.
    if (!prfOid.append(kHmacSha1Oid)) return false;
    if (Asn1 *prf = kdfParams->getSubItem(prfIndex)) {
        Asn1 *prfOidNode = prf->getSubItem(0);
        if (!prfOidNode || !prfOidNode->getOidText(prfOid)) {
            log.logError("Unsupported HMAC-hash OID");
            return job.fail(76);
        }
    }
    if (log.isVerbose()) log.logDataSb("hashOid", prfOid);
    const Pbes2Prf *prfRow = nullptr;
    for (const Pbes2Prf &row : kPrfs)
        if (prfOid.equals(row.oid)) prfRow = &row;
    if (!prfRow) {
        log.logError("Unsupported HMAC-hash OID");
        log.logDataSb("oid", prfOid);
        return job.fail(76);
    }
    if (!prfName.append(prfRow->prfName)) return false;

    Asn1 *cipherOidNode = scheme->getSubItem(0);
    if (!cipherOidNode) return job.fail(31);
    StringBuffer cipherOid;
    if (!cipherOidNode->getOidText(cipherOid)) return job.fail(32);
    if (log.isVerbose()) log.logDataSb("encOid", cipherOid);
    const Pbes2Cipher *cipher = nullptr;
    for (const Pbes2Cipher &row : kCiphers)
        if (cipherOid.equals(row.oid)) cipher = &row;
    if (!cipher) {
        log.logError(cipherOid.equals("1.2.840.113549.3.9") ? "RC5 not yet implemented"
                                                            : "Unrecognized Encryption OID");
        log.logDataSb("oid", cipherOid);
        return job.fail(cipherOid.equals("1.2.840.113549.3.9") ? 44 : 45);
    }
    if (!cipherName.append(cipher->name)) return false;
    if (log.isVerbose()) log.logDataStr("cryptAlg", cipher->name);

    DataBuffer iv;
    int rc2Bits = 0;
    Asn1 *cipherParams = scheme->getSubItem(1);
    // RC2 wraps its IV in a SEQUENCE after the version code, while the other ciphers here have the
    // IV as a bare OCTET STRING.
    if (cipher->cipherId == CRYPT_RC2) {
        if (!cipherParams) return job.fail(33);
        if (cipherParams->getTag() != kTagSequence) return job.fail(35);
        Asn1 *version = cipherParams->getSubItem(0);
        if (!version) return job.fail(36);
        if (version->getTag() != kTagInteger) return job.fail(37);
        int32_t v = 0;
        if (!version->asInt(v)) return job.fail(38);
        rc2Bits = rc2BitsFromVersion(v);
        Asn1 *ivNode = cipherParams->getSubItem(1);
        if (!ivNode) return job.fail(39);
        if (ivNode->getTag() != kTagOctets) return job.fail(40);
        if (!appendOctets(ivNode, iv)) return false;
    } else {
        if (!cipherParams) return job.fail(2);
        if (cipherParams->getTag() != kTagOctets) return job.fail(41);
        if (!appendOctets(cipherParams, iv)) return false;
    }
    // A stated key length counts only for ciphers with a nonzero maximum. RC2 with length 5 gives
    // 40 key bits, without one 128; aes256-cbc stays at 32 bytes whatever the file says. The bound
    // also keeps keyBytes * 8 below at 1024 or less.
    int keyBytes = cipher->defaultKeyBytes;
    if (cipher->maxKeyBytes && keyLength) {
        if (keyLength > cipher->maxKeyBytes) {
            log.logError("The key length is too large for the cipher.");
            log.logDataLong("keyLength", keyLength);
            return job.fail(30);
        }
        keyBytes = keyLength;
    }

    if (log.isVerbose()) log.logDataUint("toBeDecryptedSize", job.ciphertext.getSize());
    // The salt, count and IV are parsed once and captured by reference; only the password bytes
    // change between attempts. Code 46 stands for a failed decryption, 47 for output that does not
    // decode and 64 for output that does.
    const bool ok = tryPasswordForms(job, 46, 47, 64, log, [&](const DataBuffer &pw, DataBuffer &plain) {
        return pbes2Decrypt(pw, prfRow->hashName, cipher->cipherId, keyBytes * 8, rc2Bits, salt, iterations, iv,
                            job.ciphertext, plain, log);
    });
    if (log.isVerbose()) log.logDataUint("decryptedAsnSize", job.outDer->getSize());
    if (!ok && *job.failPoint == 64) log.logError("Password may be incorrect.");
    return ok;
}

// Handles each scheme whose OID is not PBES2. Apart from the JKS protector, all of them take a
// SEQUENCE of salt and iteration count; they differ in how the password enters the derivation.
bool readPbes1Family(Pkcs8Job &job, Asn1 *algorithmId, LogBase &log) {
    if (log.isVerbose()) {
        log.logInfo("pbes1...");
        log.logDataSb("oid", job.oid);
    }
    const Pbes1Scheme *scheme = nullptr;
    for (const Pbes1Scheme &row : kPbes1Schemes)
        if (job.oid.equals(row.oid)) scheme = &row;
    if (!scheme) {
        log.logError("Unrecognized OID");
        log.logDataSb("oid", job.oid);
        return job.fail(48);
    }
    // This must come before the parameter checks: the JKS protector keeps its salt inside the
    // protected bytes, so its AlgorithmIdentifier need not carry any parameters.
    if (scheme->kind == Pbes1Kind::Jks) {
        DataBuffer plain;
        plain.setSecure(true);
        if (!jksDecrypt(*job.password, job.ciphertext, plain, log)) return job.fail(80);
        return decodeAndLoad(job, plain, 62, 63, log);
    }
    Asn1 *params = algorithmId->getSubItem(1);
    if (!params) return job.fail(49);
    if (params->getTag() != kTagSequence) return job.fail(51);
    Asn1 *saltNode = params->getSubItem(0);
    if (!saltNode) return job.fail(52);
    if (saltNode->getTag() != kTagOctets) return job.fail(53);
    DataBuffer salt;
    if (!appendOctets(saltNode, salt)) return false;
    Asn1 *countNode = params->getSubItem(1);
    if (!countNode) return job.fail(54);
    if (countNode->getTag() != kTagInteger) return job.fail(55);
    int32_t iterations = 0;
    if (!countNode->asInt(iterations)) return job.fail(57);

    if (scheme->kind == Pbes1Kind::Pkcs12) {
        DataBuffer plain;
        plain.setSecure(true);
        // PKCS#12 derives from UTF-16BE text made from this UTF-8, so there are no byte forms to
        // try in turn. A null pointer stands for the absent password, which derives a different
        // key from an empty one.
        const char *utf8 = job.absentPassword ? nullptr : job.password->getUtf8();
        if (!decryptPkcs12(utf8, job.truncate, scheme->hashName, scheme->cipherId, scheme->keyBits, salt, iterations,
                           job.ciphertext, plain, log))
            return job.fail(60);
        return decodeAndLoad(job, plain, 62, 63, log);
    }
    // Both remaining kinds hash the password as raw bytes, so both byte forms are worth trying.
    return tryPasswordForms(job, 61, 62, 63, log, [&](const DataBuffer &pw, DataBuffer &plain) {
        if (scheme->kind == Pbes1Kind::Md5TripleDes)
            return PBEWithMD5AndTripleDES_decrypt(false, pw, salt, iterations, job.ciphertext, plain, log);
        return pbes1Decrypt(pw, scheme->hashName, scheme->cipherId, salt, iterations, job.ciphertext, plain, log);
    });
}

} // namespace

// Returns how many forms are worth trying, ansi first. "abc" has the same bytes in both and gives
// 1; "é" is E9 in code page 1252 but C3 A9 in UTF-8 and gives 2. A failed copy also gives 1, so
// the second buffer must not be used unless the result is 2.
int passwordByteForms(XString &password, DataBuffer &ansi, DataBuffer &utf8) {
    ansi.secureClear();
    utf8.secureClear();
    ansi.setSecure(true);
    utf8.setSecure(true);
    if (!ansi.appendSb(password.getAnsiSb()) || !utf8.appendSb(password.getUtf8Sb())) return 1;
    return ansi.equals(utf8) ? 1 : 2;
}

bool encapsulatePbes2(const DataBuffer &privateKeyInfo, const DataBuffer &password, int cipherId, int keyBits,
                      int rc2EffectiveBits, const DataBuffer &iv, const DataBuffer &salt, int iterations,
                      DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "encapsulatePbes2");
    out.secureClear();
    if (log.isVerbose()) {
        log.logDataLong("algorithmId", cipherId);
        log.logDataLong("numBits", keyBits);
        log.logDataLong("rc2EffectiveBits", rc2EffectiveBits);
        log.logDataLong("iterationCount", iterations);
        log.logDataUint("ivLen", iv.getSize());
        log.logDataUint("saltLen", salt.getSize());
        log.logDataUint("dbDerInSize", privateKeyInfo.getSize());
    }
    // getPkcs8Encrypted passes 0, which makes the effective bits equal to the key size.
    if (cipherId == CRYPT_RC2 && rc2EffectiveBits <= 0) rc2EffectiveBits = keyBits;
    // The OID must pin down the key size, so only exact sizes are accepted. Triple DES comes under
    // either id with 192 bits, parity bits included, and CRYPT_DES with 64 bits is single DES.
    const char *cipherOid = nullptr;
    if (cipherId == CRYPT_AES)
        cipherOid = keyBits == 128   ? "2.16.840.1.101.3.4.1.2"
                    : keyBits == 192 ? "2.16.840.1.101.3.4.1.22"
                    : keyBits == 256 ? "2.16.840.1.101.3.4.1.42"
                                     : nullptr;
    else if (cipherId == CRYPT_RC2)
        cipherOid = kRc2CbcOid;
    else if ((cipherId == CRYPT_DES || cipherId == CRYPT_3DES) && keyBits == 192)
        cipherOid = kDesEde3CbcOid;
    else if (cipherId == CRYPT_DES && keyBits == 64)
        cipherOid = kDesCbcOid;
    if (!cipherOid) {
        log.logError("Unsupported cipher for PBES2 encryption.");
        log.logDataLong("encAlgId", cipherId);
        log.logDataLong("keyBits", keyBits);
        return false;
    }

    RcRef<Asn1> kdfParams(Asn1::newSequence());
    if (!kdfParams || !kdfParams->appendSubItem(Asn1::newOctetString(salt.getData(), salt.getSize())) ||
        !kdfParams->appendSubItem(Asn1::newInteger(iterations)))
        return false;
    // Only RC2 needs its key length written, 16 for 128 bits, because its OID leaves the size
    // open. No PRF is written either, which readers take as HMAC-SHA1; the "sha1" passed to
    // pbes2Encrypt below must stay in step with that.
    if (cipherId == CRYPT_RC2 && !kdfParams->appendSubItem(Asn1::newInteger(keyBits / 8))) return false;
    RcRef<Asn1> schemes(Asn1::newSequence());
    if (!schemes || !appendAlgorithmId(*schemes, kPbkdf2Oid, kdfParams.release())) return false;
    Asn1 *cipherParams = nullptr;
    if (cipherId == CRYPT_RC2) {
        RcRef<Asn1> rc2(Asn1::newSequence());
        // The order is version code, then IV, as readPbes2 expects: 128 effective bits are stored
        // as 58.
        if (!rc2 || !rc2->appendSubItem(Asn1::newInteger(rc2VersionFromBits(rc2EffectiveBits))) ||
            !rc2->appendSubItem(Asn1::newOctetString(iv.getData(), iv.getSize())))
            return false;
        cipherParams = rc2.release();
    } else {
        cipherParams = Asn1::newOctetString(iv.getData(), iv.getSize());
    }
    if (!appendAlgorithmId(*schemes, cipherOid, cipherParams)) return false;

    DataBuffer ciphertext;
    if (!pbes2Encrypt(password, "sha1", cipherId, keyBits, rc2EffectiveBits, salt, iterations, iv, privateKeyInfo,
                      ciphertext, log))
        return false;
    if (log.isVerbose()) log.logDataUint("pbes2EncryptedSize", ciphertext.getSize());
    // The result is the two-item form: the AlgorithmIdentifier, then the ciphertext as an OCTET
    // STRING. isPkcs8Encrypted recognises this shape.
    RcRef<Asn1> root(Asn1::newSequence());
    if (!root || !appendAlgorithmId(*root, kPbes2Oid, schemes.release()) ||
        !root->appendSubItem(Asn1::newOctetString(ciphertext.getData(), ciphertext.getSize())))
        return false;
    return root->encodeDer(out, false, log);
}

// The cipher id, key bits and IV length must fit together; the values from pemCipherFromName do,
// for example CRYPT_DES, 192 and 8. The salt and IV are drawn anew on each call, so the same key
// and password give different output each time.
bool getPkcs8Encrypted(const DataBuffer &privateKeyInfo, XString &password, int cipherId, int keyBits, unsigned ivBytes,
                       DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "getPkcs8Encrypted");
    password.setSecure(true);
    out.setSecure(true);
    DataBuffer iv, salt, pw;
    pw.setSecure(true);
    if (!genRandomBytesDb(ivBytes, iv) || !genRandomBytesDb(kPkcs8WriteSaltBytes, salt)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    // An absent password leaves pw empty, so the key is derived from no password bytes. Otherwise
    // the code page form is used, which passwordByteForms offers first on reading.
    if (!password.equalsUtf8(kPkcs8NoPassword) && !pw.appendSb(password.getAnsiSb())) return false;
    return encapsulatePbes2(privateKeyInfo, pw, cipherId, keyBits, 0, iv, salt, kPkcs8WriteIterations, out, log);
}

// Judges by shape alone, without looking at the algorithm OID. Two layouts pass:
// AlgorithmIdentifier and OCTET STRING, or the same pair after the data OID. An unencrypted
// PrivateKeyInfo starts with its INTEGER version and so fails the test on the first child.
bool isPkcs8Encrypted(Asn1 *node, LogBase &) {
    if (!node) return false;
    const int n = node->numSubItems();
    if (n != 2 && n != 3) return false;
    Asn1 *first = node->getSubItem(0);
    int algorithmIndex = 0;
    if (first->getTag() != kTagSequence) {
        StringBuffer oid;
        if (first->getTag() != kTagOid || !first->getOidText(oid) || !oid.equals(kDataOid)) return false;
        algorithmIndex = 1;
    }
    return childTagged(node, algorithmIndex, kTagSequence) && childTagged(node, algorithmIndex + 1, kTagOctets);
}

// On entry the names, outDer, failPoint and key are reset, so nothing from an earlier call
// survives a failure. key may be null when only the decrypted DER is wanted.
bool pkcs8_decrypt(Asn1 *node, XString &password, bool truncatePkcs12Password, DataBuffer &outDer, _svPublicKey *key,
                   StringBuffer &prfName, StringBuffer &cipherName, int &failPoint, LogBase &log) {
    LogContextExitor ctx(log, "pkcs8_decrypt");
    prfName.clear();
    cipherName.clear();
    outDer.secureClear();
    outDer.setSecure(true);
    failPoint = 0;
    if (key) key->clearKey();
    if (!node) return false;
    if (node->getTag() != kTagSequence) {
        log.logError("Invalid ASN.1 for PKCS8");
        log.logDataHex("tag", node->getTag());
        return false;
    }
    if (node->numSubItems() == 0) {
        log.logError("Invalid ASN.1 for PKCS8.");
        return false;
    }
    if (!isPkcs8Encrypted(node, log)) {
        if (log.isVerbose()) log.logInfo("PKCS8 is not encrypted.");
        // Unencrypted input is loaded straight into the key and the password is ignored. outDer
        // stays empty on this path, and without a key container the result is false.
        return key && key->loadAnyAsn(node, log);
    }

    XString workingPassword;
    workingPassword.setSecure(true);
    Pkcs8Job job;
    job.root = node;
    // The no-password text itself is never copied, so the working password stays empty and cannot
    // enter a derivation as if it were a real password.
    job.absentPassword = password.equalsUtf8(kPkcs8NoPassword);
    if (!job.absentPassword && !workingPassword.copyFromX(password)) return false;
    job.password = &workingPassword;
    job.truncate = truncatePkcs12Password;
    job.key = key;
    job.outDer = &outDer;
    job.failPoint = &failPoint;

    Asn1 *first = node->getSubItem(0);
    job.dataOidForm = first->getTag() == kTagOid;
    const int algorithmIndex = job.dataOidForm ? 1 : 0;
    Asn1 *algorithmId = node->getSubItem(algorithmIndex);
    if (!algorithmId) return job.fail(job.dataOidForm ? 333 : 3);
    if (algorithmId->getTag() != kTagSequence) return job.fail(4);
    Asn1 *oidNode = algorithmId->getSubItem(0);
    if (!oidNode) return job.fail(5);
    if (oidNode->getTag() != kTagOid) return job.fail(6);
    if (oidNode->getContentLength() == 0) return job.fail(7);
    if (!oidNode->getOidText(job.oid)) return job.fail(8);
    // isPkcs8Encrypted saw the OCTET STRING after the AlgorithmIdentifier.
    if (!appendOctets(node->getSubItem(algorithmIndex + 1), job.ciphertext)) return false;

    if (job.oid.equals(kPbes2Oid)) return readPbes2(job, algorithmId, prfName, cipherName, log);
    return readPbes1Family(job, algorithmId, log);
}

bool pkcs8_decryptSimple(Asn1 *node, XString &password, bool truncatePkcs12Password, DataBuffer &outDer,
                         _svPublicKey *key, int &failPoint, LogBase &log) {
    StringBuffer prfName, cipherName;
    return pkcs8_decrypt(node, password, truncatePkcs12Password, outDer, key, prfName, cipherName, failPoint, log);
}

// Undoes the key protection of JKS stores. The input is a 20-byte salt, the encrypted key and a
// 20-byte SHA-1 check value. The key is XORed with a stream of chained digests: the first is SHA-1
// of password and salt, each later one SHA-1 of password and the digest before it.
bool jksDecrypt(XString &password, const DataBuffer &protectedKey, DataBuffer &out, LogBase &log) {
    out.secureClear();
    out.setSecure(true);
    const uint32_t n = protectedKey.getSize();
    // Ensures that taking 40 off for salt and check value cannot wrap: the shortest accepted
    // input, 57 bytes, leaves a 17-byte key.
    if (n <= 56) return false;
    password.setSecure(true);
    DataBuffer w;
    w.setSecure(true);
    if (!password.equalsUtf8(kPkcs8NoPassword) && !password.getUtf16BEDb(false, w)) return false;
    const uint8_t *salt = protectedKey.getData();
    const uint8_t *encrypted = salt + 20;
    const uint32_t keyLen = n - 40;
    const uint8_t *check = encrypted + keyLen;

    uint8_t digest[20];
    std::memcpy(digest, salt, 20);
    uint8_t *plain = out.getAppendPtr(keyLen);
    if (!plain) return false;
    // With n = 70 the key is 30 bytes, so the loop runs twice and take is 20, then 10. The digest
    // serves as both input and output, which works because update has absorbed it before final
    // overwrites it.
    for (uint32_t done = 0; done < keyLen; done += 20) {
        _svSha1 sha;
        sha.initialize();
        sha.update(w.getData(), w.getSize());
        sha.update(digest, 20);
        sha.final(digest);
        const uint32_t take = keyLen - done < 20 ? keyLen - done : 20;
        for (uint32_t i = 0; i < take; ++i)
            plain[done + i] = uint8_t(encrypted[done + i] ^ digest[i]);
    }
    out.addToSize(keyLen);
    // XOR has no padding to give away a wrong password, so this digest of password and recovered
    // key is what detects one. It must run after addToSize, over the whole plaintext.
    _svSha1 sha;
    sha.initialize();
    sha.update(w.getData(), w.getSize());
    sha.update(out.getData(), keyLen);
    sha.final(digest);
    const bool match = std::memcmp(digest, check, 20) == 0;
    secureWipe(digest, sizeof(digest));
    if (!match) {
        log.logError("Password is incorrect.");
        out.secureClear();
        return false;
    }
    return true;
}

} // namespace sarvik
