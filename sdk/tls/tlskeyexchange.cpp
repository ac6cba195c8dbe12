/*
 * Turns the server's key and its signed key-exchange parameters into a verdict, and holds the
 * tables for named groups and signature schemes. A check starts with a TlsPublicKey filled by
 * loadDer, whose type then steers everything. verifyServerKeyExchangeSignature picks the algorithm
 * and hash, has composeVerifyData digest both randoms and the parameters, and passes that digest
 * to the RSA, DSA or ECC verifier. The digest's form depends on the version and key type, so both
 * functions must be given the same ones. The message classes add only reference-counted creation.
 */
#include "sdk/tls/tlskeyexchange.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

// ---------------------------------------------------------------------------------------------
// Groups and signature schemes

bool curveNameFromId(int namedCurve, StringBuffer &out) {
    // False can also come from the append itself, so it does not prove that the id is unknown.
    switch (namedCurve) {
    case kGroupSecp256r1:
        return out.append("secp256r1");
    case kGroupSecp384r1:
        return out.append("secp384r1");
    case kGroupSecp521r1:
        return out.append("secp521r1");
    case kGroupX25519:
        return out.append("x25519");
    default:
        return false;
    }
}

// An uncompressed point is one format byte and two coordinates: 1 + 2*32 = 65, 1 + 2*48 = 97, and
// 1 + 2*66 = 133, as 521 bits round up to 66 bytes. An X25519 value is a bare 32-byte string.
uint32_t tlsGroupKeyLength(int namedCurve) {
    switch (namedCurve) {
    case kGroupSecp256r1:
        return 65;
    case kGroupSecp384r1:
        return 97;
    case kGroupSecp521r1:
        return 133;
    case kGroupX25519:
        return 32;
    default:
        return 0;
    }
}

const TlsSignatureScheme kTlsSignatureSchemes[] = {
    {0x0401, false}, // rsa_pkcs1_sha256
    {0x0501, false}, // rsa_pkcs1_sha384
    {0x0601, false}, // rsa_pkcs1_sha512
    {0x0804, false}, // rsa_pss_rsae_sha256
    {0x0805, false}, // rsa_pss_rsae_sha384
    {0x0806, false}, // rsa_pss_rsae_sha512
    {0x0809, false}, // rsa_pss_pss_sha256
    {0x080a, false}, // rsa_pss_pss_sha384
    {0x080b, false}, // rsa_pss_pss_sha512
    {0x0201, true},  // rsa_pkcs1_sha1
    {0x0403, false}, // ecdsa_secp256r1_sha256
    {0x0503, false}, // ecdsa_secp384r1_sha384
    {0x0603, false}, // ecdsa_secp521r1_sha512
    {0x0203, true},  // ecdsa_sha1
};
// Counted here because the header declares the array without a size, so sizeof cannot work on it
// elsewhere.
const int kTlsSignatureSchemeCount = static_cast<int>(sizeof(kTlsSignatureSchemes) / sizeof(kTlsSignatureSchemes[0]));

bool tlsSignatureSchemeOffered(uint8_t hashByte, uint8_t signatureByte) {
    // The hash byte is the high half: 0x08 and 0x04 give 0x0804, which is in the table.
    const uint16_t id = static_cast<uint16_t>(hashByte << 8 | signatureByte);
    for (const TlsSignatureScheme &s : kTlsSignatureSchemes)
        if (s.id == id) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The server's public key

void TlsPublicKey::clear() {
    m_type = kNone;
    m_rsa.clear();
    m_dsa.clear();
    m_ecc.clearKey();
}

// Tries RSA, then DSA, then ECC, and sets the type only after a load succeeds, so a failure leaves
// kNone. The failed tries log to a LogNull; otherwise each ECC key would leave RSA and DSA errors
// in the log.
bool TlsPublicKey::loadDer(const DataBuffer &der, LogBase &log) {
    clear();
    LogNull quiet;
    if (m_rsa.loadRsaDer(der, quiet)) {
        m_type = kRsa;
        return true;
    }
    if (m_dsa.loadDsaDer(der, quiet)) {
        m_type = kDsa;
        return true;
    }
    if (m_ecc.loadEccDer(der, quiet)) {
        m_type = kEcc;
        return true;
    }
    log.logError("Invalid public key DER.");
    return false;
}

bool tlsLoadEcPoint(int namedCurve, const uint8_t *point, uint32_t len, _svEccKey &out, LogBase &log) {
    StringBuffer name;
    // X25519 needs its own test because curveNameFromId knows its name and would let it through to
    // a loader meant here for points on the secp curves.
    if (namedCurve == kGroupX25519 || !curveNameFromId(namedCurve, name)) return false;
    DataBuffer bytes;
    return bytes.append(point, len) && out.loadSshPubKey(name.getString(), bytes, log);
}

// ---------------------------------------------------------------------------------------------
// ServerKeyExchange

TlsServerKeyExchange::TlsServerKeyExchange() : TlsHandshakeMessage(kHsServerKeyExchange) {}

// The caller owns the one reference taken here; null means the allocation failed.
TlsServerKeyExchange *TlsServerKeyExchange::createNewObject() {
    TlsServerKeyExchange *m = new (std::nothrow) TlsServerKeyExchange();
    if (m) m->incRefCount();
    return m;
}

// ---------------------------------------------------------------------------------------------
// The ServerKeyExchange signature

namespace {

// The digest of a TLS 1.2 hash byte; for 8 (RSASSA-PSS) the signature byte names it, and a byte
// not listed is taken as SHA-256.
int hashIdOfHashByte(int hashByte, int signatureByte) {
    // The signature byte is the low half of the scheme id: 5 and 10 are 0x0805 and 0x080a, both
    // SHA-384, while 4 and 9 fall through to SHA-256.
    if (hashByte == 8) {
        if (signatureByte == 5 || signatureByte == 10) return kHashSha384;
        if (signatureByte == 6 || signatureByte == 11) return kHashSha512;
        return kHashSha256;
    }
    const int hashId = tlsHashIdOfByte(hashByte);
    // Byte 0 is kept out of the SHA-256 fallback so that a signature naming no hash can be refused
    // by the caller.
    return hashId != 0 || hashByte == 0 ? hashId : kHashSha256;
}

const char kCannotVerify[] = "Failed to verify server key exchange signature with server certificate's public key.";

} // namespace

bool composeVerifyData(const TlsServerKeyExchange &ske, const DataBuffer &clientRandom, const DataBuffer &serverRandom,
                       bool tls12, int keyType, int hashId, DataBuffer &digest, LogBase &log) {
    // The order is part of what was signed: swapping the randoms gives another digest and a valid
    // signature would fail.
    const uint8_t *parts[3] = {clientRandom.getData(), serverRandom.getData(), ske.signedParams.getData()};
    const uint32_t lengths[3] = {clientRandom.getSize(), serverRandom.getSize(), ske.signedParams.getSize()};
    uint8_t out[kMaxHashLen];
    digest.clear();
    if (!tls12) {
        if (keyType == TlsPublicKey::kRsa) {
            // MD5 fills bytes 0 to 15 and SHA-1 bytes 16 to 35, hence the 36 bytes appended.
            hashByteRanges(parts, lengths, 3, kHashMd5, out);
            hashByteRanges(parts, lengths, 3, kHashSha1, out + 16);
            return digest.append(out, 36);
        }
        hashByteRanges(parts, lengths, 3, kHashSha1, out);
        return digest.append(out, 20);
    }
    // Success with an empty digest: a caller must test for that before verifying anything.
    if (hashId == kHashNone) return true;
    if (hashId != kHashMd5 && hashId != kHashSha1 && hashId != kHashSha256 && hashId != kHashSha384 &&
        hashId != kHashSha512) {
        log.logError("Unsupported server key exchange hash algorithm");
        log.logDataLong("hashAlg", hashId);
        return false;
    }
    const unsigned n = hashByteRanges(parts, lengths, 3, hashId, out);
    return n != 0 && digest.append(out, n);
}

TlsSignatureCheck verifyServerKeyExchangeSignature(const TlsServerKeyExchange &ske, const DataBuffer &clientRandom,
                                                   const DataBuffer &serverRandom, bool tls12, const TlsPublicKey &key,
                                                   LogBase &log) {
    // Both flags start false, so each early return reports a check that did not run.
    TlsSignatureCheck result;
    int sigAlg;
    // 1 is RSA, 2 DSA and 3 ECDSA. With hash byte 8 the signature byte names a PSS variant, so the
    // pair 8, 4 becomes 1, while 4, 3 stays 3. Without a signature byte the key's type decides;
    // kNone ends up as 2 and is stopped by the DSA key test.
    if (tls12 && ske.signatureByte != 0)
        sigAlg = ske.hashByte == 8 ? 1 : ske.signatureByte;
    else
        sigAlg = key.type() == TlsPublicKey::kRsa ? 1 : (key.type() == TlsPublicKey::kEcc ? 3 : 2);
    const int hashId = tls12 ? hashIdOfHashByte(ske.hashByte, ske.signatureByte) : kHashNone;
    DataBuffer digest;
    if (!composeVerifyData(ske, clientRandom, serverRandom, tls12, key.type(), hashId, digest, log)) {
        log.logError(kCannotVerify);
        return result;
    }
    if (digest.isEmpty()) {
        // A signature over nothing proves nothing: hash byte 0 is refused.
        log.logError("ServerKeyExchange names no hash for its signature.");
        log.logError(kCannotVerify);
        return result;
    }
    const uint8_t *sig = ske.signature.getData();
    const uint32_t sigLen = ske.signature.getSize();
    bool valid = false;
    switch (sigAlg) {
    case 1: {
        // The algorithm may come from the message but the key comes from elsewhere, so each case
        // confirms they agree before using the key. A mismatch leaves ran false.
        if (key.type() != TlsPublicKey::kRsa) {
            log.logError("Unable to parse RSA public key.");
            break;
        }
        if (!tls12) {
            result.ran = Rsa2::verifySslSig(sig, sigLen, digest.getData(), digest.getSize(), valid, key.rsa(), log);
        } else if (ske.hashByte == 8) {
            // This verifier returns only its verdict, so ran is set by hand and any PSS failure
            // counts as an invalid signature, not as a check that could not run.
            valid = Rsa2::verifyRsaPss(sig, sigLen, digest.getData(), digest.getSize(), hashId, hashId, key.rsa(), log);
            result.ran = true;
        } else {
            result.ran = Rsa2::verifyHash(sig, sigLen, digest.getData(), digest.getSize(), hashId, kRsaPkcs1v15, hashId,
                                          valid, key.rsa(), 0, log);
        }
        break;
    }
    case 2:
        if (log.isVerbose()) log.logInfo(tls12 ? "bSelectable DSA..." : "non-Selectable DSA...");
        if (key.type() != TlsPublicKey::kDsa) {
            log.logError("Unable to parse DSA public key.");
            break;
        }
        result.ran = dsaVerifyAsnSig(sig, sigLen, digest.getData(), digest.getSize(), key.dsa(), valid, log);
        break;
    case 3:
        if (key.type() != TlsPublicKey::kEcc) {
            log.logError("Unable to parse ECC public key.");
            break;
        }
        result.ran = key.ecc().eccVerifyHash(sig, sigLen, false, 0, digest.getData(), digest.getSize(), valid, log);
        break;
    default:
        log.logError("Unsupported kex signature algorithm.");
        log.logDataLong("sigAlg", sigAlg);
        break;
    }
    if (!result.ran) {
        log.logError(kCannotVerify);
        return result;
    }
    // Copied only once ran is known to be true, so valid is never set without ran.
    result.valid = valid;
    if (!valid)
        log.logError("Server key exchange signature was not valid.");
    else if (log.isVerbose())
        log.logInfo("ServerKeyExchange signature is valid.");
    return result;
}

// ---------------------------------------------------------------------------------------------
// ClientKeyExchange

TlsClientKeyExchange *TlsClientKeyExchange::createNewObject() {
    // As above, the new message comes with one reference that the caller must release.
    TlsClientKeyExchange *m = new (std::nothrow) TlsClientKeyExchange();
    if (m) m->incRefCount();
    return m;
}

} // namespace sarvik
