/*
 * Builds and checks the padded blocks that RSA works on: PKCS#1 v1.5 types 1 and 2, the DigestInfo
 * placed inside a signature, OAEP and PSS. Block sizes come from the modulus length in bits, and
 * mgf1 with xorInto is the masking core shared by OAEP and PSS. The OAEP and PSS encoders draw a
 * random seed or salt and pass it to a second function that takes it as an argument, so that part
 * gives the same block for the same input. Decoding of encrypted blocks examines the padding with
 * masks and reports one shared message, while the signature checks log which test failed.
 */
#include "sdk/pubkey/rsapadding.h"

#include "sdk/codecs/oid.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/consttime.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/randomgen.h"

namespace sarvik {

// Shared by type-2 and OAEP decoding, so the log does not say which padding test failed.
const char kRsaDecryptPaddingError[] = "RSA decryption padding is not valid.";

namespace {

uint32_t modulusBytes(uint32_t modulusBits) {
    // Rounds up: 2048 bits give 256 bytes, 2049 give 257.
    return (modulusBits + 7) / 8;
}

// The bytes an EMSA-PSS encoding has: emBits = modulusBits - 1 (RFC 8017 section 8.1.1).
uint32_t pssEmLen(uint32_t modulusBits) {
    // This is (modulusBits - 1) rounded up to bytes. 2048 bits give 256, the same as the modulus,
    // but 1025 bits give 128, one byte less than the 129 of the modulus. Zero is handled apart, as
    // it has no emBits.
    return modulusBits ? (modulusBits + 6) / 8 : 0;
}

bool xorInto(DataBuffer &target, uint32_t offset, const DataBuffer &mask) {
    // The sum is made in 64 bits so that a large offset cannot wrap past the check. A mask shorter
    // than the target leaves the bytes after it as they are.
    if (static_cast<uint64_t>(offset) + mask.getSize() > target.getSize()) return false;
    uint8_t *p = target.getData() + offset;
    for (uint32_t i = 0; i < mask.getSize(); ++i)
        p[i] ^= mask.getData()[i];
    return true;
}

void dumpVerbose(const uint8_t *bytes, uint32_t len, LogBase &log) {
    if (log.isVerbose()) log.logDataHexBytes("pkcsData", bytes, len);
}

// H = Hash(00 x 8 || mHash || salt).
bool pssHash(int hashId, const uint8_t *mHash, uint32_t mHashLen, const uint8_t *salt, uint32_t saltLen,
             DataBuffer &out) {
    static const uint8_t kZeros[8] = {0};
    const uint8_t *ranges[3] = {kZeros, mHash, salt};
    const uint32_t lengths[3] = {8, mHashLen, saltLen};
    uint8_t digest[kMaxHashLen];
    // With an empty salt just two ranges are hashed, so the salt pointer is not used and may be
    // null.
    const unsigned n = hashByteRanges(ranges, lengths, saltLen ? 3 : 2, hashId, digest);
    const int hLen = hashAlgIdToLen(hashId);
    out.clear();
    return n >= static_cast<unsigned>(hLen) && out.append(digest, hLen);
}

// The type-2 checks over a k-byte view, every byte examined whatever is found, so the time taken
// does not tell where the block went wrong. Returns the message offset, or 0 when invalid.
uint32_t type2MessageOffset(const uint8_t *eb, uint32_t k) {
    // The masks are all ones or all zeros, which is what lets them be combined with & and ~ below
    // instead of branches.
    uint32_t good = ctEq(eb[0], 0) & ctEq(eb[1], 2);
    uint32_t zeroIndex = 0, looking = ~0u;
    for (uint32_t i = 2; i < k; ++i) {
        const uint32_t isZero = ctEq(eb[i], 0);
        // Takes the index of the first zero byte only: looking turns to 0 right after it, so later
        // zeros add nothing to zeroIndex.
        zeroIndex |= i & looking & isZero;
        looking &= ~isZero;
    }
    good &= ~looking;                      // a separator exists
    // Bytes 2 to 9 are the eight required padding bytes, so the separator may be at index 10 at
    // the earliest. For 10 the shift gives 0 and the mask is all ones; for 9 the subtraction
    // wraps, the shift gives 1 and the mask is 0.
    good &= ((zeroIndex - 10) >> 31) - 1u; // at least 8 padding bytes before it
    // 0 can stand for invalid because the smallest real offset is 11.
    return good ? zeroIndex + 1 : 0;
}

// The bytes of a DER length: one below 128, else a count byte and up to three bytes.
uint32_t derLengthSize(uint32_t len) {
    // Must agree with addDerLength, since buildDigestInfo works out the outer length before it
    // writes the inner parts.
    return len < 0x80 ? 1 : len < 0x100 ? 2 : len < 0x10000 ? 3 : 4;
}

// Examples: 49 is written as 31, 200 as 81 C8 and 300 as 82 01 2C. The last form holds 24 bits, so
// callers keep len below 1 << 24.
bool addDerLength(ByteWriter &w, uint32_t len) {
    if (len < 0x80) return w.addU8(static_cast<uint8_t>(len));
    if (len < 0x100) return w.addU8(0x81) && w.addU8(static_cast<uint8_t>(len));
    if (len < 0x10000) return w.addU8(0x82) && w.addU16BE(static_cast<uint16_t>(len));
    return w.addU8(0x83) && w.addU24BE(len);
}

} // namespace

bool Pkcs1_5_encode(const uint8_t *msg, uint32_t msgLen, int blockType, uint32_t modulusBits, DataBuffer &out,
                    LogBase &log) {
    out.clear();
    const uint32_t k = modulusBytes(modulusBits);
    // The 11 bytes are 00, the block type, at least eight padding bytes and the 00 separator. The
    // 64-bit sum keeps a huge msgLen from wrapping.
    if (static_cast<uint64_t>(msgLen) + 11 > k) {
        log.logError("PKCS v1.5 message length too large");
        log.logDataUint("MessageLen", msgLen);
        log.logDataUint("ModulusLen", k);
        return false;
    }
    // Fills the block to exactly k bytes: with k = 256 and a 32-byte message, 221 padding bytes,
    // and 2 + 221 + 1 + 32 = 256.
    const uint32_t psLen = k - msgLen - 3;
    if (!out.appendByte(0) || !out.appendByte(static_cast<uint8_t>(blockType))) return false;
    if (blockType == 2) {
        // The padding must hold no zero byte, because the decoder takes the first zero after the
        // type as the separator.
        if (!genRandomNonZeroBytes(psLen, out, log)) {
            out.clear();
            return false;
        }
    } else if (!out.appendByteN(0xFF, psLen)) {
        return false;
    }
    return out.appendByte(0) && (msgLen == 0 || out.append(msg, msgLen));
}

bool Pkcs1_5_decode(const uint8_t *block, uint32_t len, int blockType, uint32_t modulusBits, DataBuffer &out, bool &ok,
                    LogBase &log) {
    ok = false;
    if (!block || len == 0) {
        log.logError("PKCS v1.5 decode NULL input.");
        return false;
    }
    const uint32_t k = modulusBytes(modulusBits);
    // Accepts k bytes or k - 1. With k below 11 there is no room for the fixed bytes and the
    // minimum padding.
    if (len > k || k < 11 || len + 1 < k) {
        if (blockType == 2) return fail(kRsaDecryptPaddingError, log);
        log.logError("Invalid PKCS v1.5 decode length");
        log.logDataUint("messageLen", len);
        log.logDataUint("modulusLen", k);
        return false;
    }
    if (blockType != 1 && blockType != 2) {
        log.logError("Invalid PKCS v1.5 block type.");
        return false;
    }
    // The k-byte view: an input of k - 1 bytes lost its leading 00 in the integer conversion.
    DataBuffer view;
    // A type-2 view holds the decrypted plaintext, so it is marked for wiping; a type-1 view comes
    // from a signature.
    view.setSecure(blockType == 2);
    if ((len < k && !view.appendByte(0)) || !view.append(block, len)) return false;
    const uint8_t *eb = view.getData();

    if (blockType == 2) {
        const uint32_t offset = type2MessageOffset(eb, k);
        if (offset == 0) {
            log.logError(kRsaDecryptPaddingError);
            return false;
        }
        // The message is appended, so bytes the caller already has in out stay in front of it.
        if (!out.append(eb + offset, k - offset)) return false;
        ok = true;
        return true;
    }

    if (eb[0] != 0 || eb[1] != 1) {
        log.logError("PKCS v1.5 block type mismatch.");
        dumpVerbose(block, len, log);
        return false;
    }
    uint32_t pos = 2;
    // A type-1 block has FF padding only, so the first other byte has to be the separator.
    while (pos < k && eb[pos] == 0xFF)
        ++pos;
    if (pos >= k || eb[pos] != 0) {
        log.logError("Invalid PKCS v1.5 PS separator");
        dumpVerbose(block, len, log);
        return false;
    }
    // pos is the separator's index and the padding starts at 2. A separator at index 10 gives 8
    // and passes; one at index 9 gives 7 and is refused.
    if (pos - 2 < 8) {
        log.logError("ps_len is too short for PKCS1.5 padding.");
        log.logDataUint("ps_len", pos - 2);
        dumpVerbose(block, len, log);
        return false;
    }
    // An empty message is valid: the separator is then the last byte and nothing is appended.
    if (pos + 1 == k) log.logInfo("PKCS1.5 contains no data.");
    if (!out.append(eb + pos + 1, k - pos - 1)) return false;
    ok = true;
    return true;
}

// Appends the DER to out. withNull chooses between the two encodings of the algorithm parameters,
// an explicit NULL or none, which differ by two bytes and so do not compare equal.
bool buildDigestInfo(int hashId, const uint8_t *hash, uint32_t hashLen, bool withNull, DataBuffer &out, LogBase &log) {
    Oid oid;
    if (!hashAlgIdToOid(hashId, oid)) {
        log.logError("No OID available for selected hash algorithm");
        log.logDataLong("HashAlg", hashId);
        return false;
    }
    // SEQUENCE { SEQUENCE { OID, NULL or nothing }, OCTET STRING hash }, written straight out: every
    // verification builds two.
    const uint32_t oidLen = oidDerLength(oid.arcs(), oid.numArcs());
    const uint32_t algLen = oidLen + (withNull ? 2 : 0);
    // For SHA-256 with NULL: the OID takes 11 bytes, algLen is 13, and infoLen is 1 + 1 + 13 + 1 +
    // 1 + 32 = 49, for 51 bytes with the outer tag and length.
    const uint64_t infoLen = 1 + derLengthSize(algLen) + algLen + 1 + derLengthSize(hashLen) + uint64_t(hashLen);
    // A zero oidLen means that the OID could not be encoded; the upper bound is what a three-byte
    // DER length can hold.
    if (oidLen == 0 || infoLen >= (1u << 24)) {
        log.logError("Failed to encode the DigestInfo");
        return false;
    }
    const uint32_t start = out.getSize();
    ByteWriter w(out);
    const uint8_t null[2] = {0x05, 0x00};
    bool written = w.addU8(0x30) && addDerLength(w, static_cast<uint32_t>(infoLen)) && w.addU8(0x30) &&
                   addDerLength(w, algLen) && writeOidDer(oid.arcs(), oid.numArcs(), out);
    written = written && (!withNull || w.addBytes(null, 2)) && w.addU8(0x04) && addDerLength(w, hashLen) &&
              w.addBytes(hash, hashLen) && w.finish();
    // Takes off just what this call added, so out returns to the size it had on entry.
    if (!written) out.shorten(out.getSize() - start);
    return written;
}

bool mgf1(int hashId, const uint8_t *seed, uint32_t seedLen, uint32_t maskLen, DataBuffer &out, LogBase &log) {
    out.clear();
    if (!seed || seedLen == 0 || maskLen == 0) {
        log.logError("NULL input param in Mask Generation Function");
        return false;
    }
    // A hash id of 0 selects SHA-256 as the mask hash.
    if (hashId == 0) hashId = kHashSha256;
    const uint32_t hLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    if (hLen == 0 || !out.ensureCapacity(maskLen + hLen)) {
        log.logError("Memory error");
        log.logDataUint("SeedLen", seedLen);
        return false;
    }
    uint8_t digest[kMaxHashLen];
    // Each round hashes the seed followed by a 32-bit big-endian counter from 0. A 223-byte mask
    // with SHA-256 takes seven rounds: six of 32 bytes make 192, and the last gives 31.
    for (uint32_t counter = 0; out.getSize() < maskLen; ++counter) {
        const uint8_t c[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                              static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        const uint8_t *ranges[2] = {seed, c};
        const uint32_t lengths[2] = {seedLen, 4};
        if (hashByteRanges(ranges, lengths, 2, hashId, digest) < hLen) return false;
        const uint32_t take = maskLen - out.getSize() < hLen ? maskLen - out.getSize() : hLen;
        if (!out.append(digest, take)) return false;
    }
    return true;
}

// ---- OAEP ----

bool oaep_encode(const uint8_t *msg, uint32_t msgLen, const uint8_t *label, uint32_t labelLen, uint32_t modulusBits,
                 int hashId, int mgfHashId, DataBuffer &out, LogBase &log) {
    out.clear();
    DataBuffer seed;
    seed.setSecure(true);
    // The seed is as long as the hash output, which is the length oaepEncodeWithSeed reads from
    // the pointer without being told it.
    if (!genRandomBytesDbLog(static_cast<unsigned>(hashAlgIdToLen(hashId)), seed, log)) return false;
    return oaepEncodeWithSeed(msg, msgLen, label, labelLen, modulusBits, hashId, mgfHashId, seed.getData(), out, log);
}

bool oaepEncodeWithSeed(const uint8_t *msg, uint32_t msgLen, const uint8_t *label, uint32_t labelLen,
                        uint32_t modulusBits, int hashId, int mgfHashId, const uint8_t *seed, DataBuffer &out,
                        LogBase &log) {
    out.clear();
    if (!msg && msgLen) {
        log.logError("null input to OAEP encoder");
        return false;
    }
    const int64_t k = modulusBytes(modulusBits);
    const int64_t hLen = hashAlgIdToLen(hashId);
    // Leaves room for at least one message byte beyond the two hash-sized parts, the leading 00
    // and the 01.
    if (2 * hLen >= k - 2) {
        log.logError("Encoded message size too small given hash size in OAEP");
        log.logDataInt64("EncodedLen", k);
        log.logDataInt64("HashLen", hLen);
        return false;
    }
    // With k = 256 and SHA-256 the longest message is 256 - 64 - 2 = 190 bytes.
    if (static_cast<int64_t>(msgLen) > k - 2 * hLen - 2) {
        log.logError("Message length too large for OAEP");
        log.logDataInt64("EncodedLen", k);
        log.logDataInt64("HashLen", hLen);
        log.logDataUint("MessageLen", msgLen);
        return false;
    }
    DataBuffer db, seedMask, dbMask;
    db.setSecure(true);
    seedMask.setSecure(true);
    // DB is the label hash, zeros, a 01 and the message, k - hLen - 1 bytes in all. For a 32-byte
    // message under the sizes above that is 32 + 158 + 1 + 32 = 223. A null label counts as empty.
    if (!hashBytesToDb(label, label ? labelLen : 0, hashId, db) ||
        !db.appendByteN(0, static_cast<size_t>(k - 2 * hLen - msgLen - 2)) || !db.appendByte(1) ||
        (msgLen && !db.append(msg, msgLen)))
        return false;
    // The order matters: DB is masked from the clear seed first, and the seed is then masked from
    // the already masked DB. The decoder can undo this only in reverse.
    if (!mgf1(mgfHashId, seed, static_cast<uint32_t>(hLen), static_cast<uint32_t>(k - hLen - 1), dbMask, log) ||
        !xorInto(db, 0, dbMask))
        return false;
    DataBuffer maskedSeed;
    maskedSeed.setSecure(true);
    if (!maskedSeed.append(seed, static_cast<size_t>(hLen)) ||
        !mgf1(mgfHashId, db.getData(), db.getSize(), static_cast<uint32_t>(hLen), seedMask, log) ||
        !xorInto(maskedSeed, 0, seedMask))
        return false;
    // 00, masked seed and masked DB: 1 + 32 + 223 = 256 bytes for the same sizes.
    if (!out.appendByte(0) || !out.appendDb(maskedSeed) || !out.appendDb(db)) return false;
    if (out.getSize() != k) {
        log.logError("OAEP encoding output size error");
        out.clear();
        return false;
    }
    return true;
}

bool oaepDecodeQuiet(const uint8_t *em, uint32_t emLen, const uint8_t *label, uint32_t labelLen, uint32_t modulusBits,
                     int hashId, int mgfHashId, DataBuffer &out) {
    // Messages of the helpers are dropped here; the caller learns of a failure from the return
    // value alone.
    LogNull quiet;
    const uint32_t k = modulusBytes(modulusBits);
    const uint32_t hLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    // Guards the unsigned subtractions below: after it, k - hLen - 1 cannot wrap and DB is longer
    // than the label hash.
    if (!em || emLen != k || hLen == 0 || 2 * static_cast<int64_t>(hLen) >= static_cast<int64_t>(k) - 2) return false;
    DataBuffer seed, db, mask, lHash;
    seed.setSecure(true);
    db.setSecure(true);
    mask.setSecure(true);
    if (!seed.append(em + 1, hLen) || !db.append(em + 1 + hLen, k - hLen - 1)) return false;
    // Undoes the encoder from the end: the masked DB gives back the seed, and the seed then
    // unmasks DB.
    if (!mgf1(mgfHashId, db.getData(), db.getSize(), hLen, mask, quiet) || !xorInto(seed, 0, mask)) return false;
    if (!mgf1(mgfHashId, seed.getData(), hLen, db.getSize(), mask, quiet) || !xorInto(db, 0, mask)) return false;
    if (!hashBytesToDb(label, label ? labelLen : 0, hashId, lHash)) return false;

    // Every byte is examined whatever is found, so the time taken does not tell which check failed.
    const uint8_t *p = db.getData();
    uint32_t good = ctEq(em[0], 0);
    for (uint32_t i = 0; i < hLen; ++i)
        good &= ctEq(p[i], lHash.getData()[i]);
    uint32_t oneIndex = 0, looking = ~0u;
    for (uint32_t i = hLen; i < db.getSize(); ++i) {
        const uint32_t isOne = ctEq(p[i], 1), isZero = ctEq(p[i], 0);
        // Records the first 01 after the label hash. Later 01 bytes belong to the message and are
        // ignored, since looking is 0 by then.
        oneIndex |= i & looking & isOne;
        good &= ~looking | isOne | isZero; // only zeros may come before the 01
        looking &= ~isOne;
    }
    // If no 01 was found, looking is still all ones and this clears good.
    good &= ~looking;
    if (!good) return false;
    return out.append(p + oneIndex + 1, db.getSize() - oneIndex - 1);
}

bool oaep_decode(const uint8_t *em, uint32_t emLen, const uint8_t *label, uint32_t labelLen, uint32_t modulusBits,
                 int hashId, int mgfHashId, DataBuffer &out, LogBase &log) {
    const int64_t k = modulusBytes(modulusBits);
    const int64_t hLen = hashAlgIdToLen(hashId);
    // Sizes do not depend on the decrypted content, so this failure is logged in detail. Whatever
    // fails after it gets the one shared text.
    if (!em || 2 * hLen >= k - 2 || emLen != k) {
        log.logError("Invalid OAEP hash / message size");
        log.logDataUint("messageLen", emLen);
        log.logDataInt64("hashLen", hLen);
        log.logDataInt64("modulusLen", k);
        return false;
    }
    if (oaepDecodeQuiet(em, emLen, label, labelLen, modulusBits, hashId, mgfHashId, out)) return true;
    log.logError(kRsaDecryptPaddingError);
    return false;
}

// ---- PSS ----

uint32_t pss_max_salt_len(int hashId, uint32_t modulusBits) {
    const int64_t hLen = hashAlgIdToLen(hashId);
    // The 2 stands for the 01 before the salt and the trailing BC. SHA-256 with 2048 bits has room
    // for 222 and gives 32, the hash length; SHA-512 with 1024 bits has 128 - 64 - 2 = 62 and
    // gives 62.
    const int64_t room = static_cast<int64_t>(pssEmLen(modulusBits)) - hLen - 2;
    if (room <= 0) return 0;
    return static_cast<uint32_t>(room < hLen ? room : hLen);
}

bool pss_encode(const uint8_t *mHash, uint32_t mHashLen, int hashId, int saltLen, uint32_t modulusBits, DataBuffer &out,
                LogBase &log) {
    out.clear();
    if (!mHash || mHashLen == 0) {
        log.logError("Null or zero-length input to PSS encoder");
        return false;
    }
    const int64_t emLen = pssEmLen(modulusBits), hLen = hashAlgIdToLen(hashId);
    int64_t sLen = emLen - hLen - 2;
    // A negative saltLen asks for the default, the hash length or less if the room is smaller. A
    // larger request than fits is cut down to the room, not refused.
    if (saltLen < 0)
        sLen = pss_max_salt_len(hashId, modulusBits);
    else if (saltLen < sLen)
        sLen = saltLen;
    if (log.isVerbose()) {
        log.logDataInt64("emLen", emLen);
        log.logDataInt64("pssSaltLen", sLen);
    }
    // If the hash itself does not fit, the room is negative and stays so for a saltLen of 0 or
    // more. The default gives 0 in that case, which the second test catches.
    if (sLen < 0 || emLen < sLen + hLen + 2) {
        log.logError("Invalid size(s) in PSS encoding");
        log.logDataInt64("emLen", emLen);
        log.logDataInt64("hLen", hLen);
        return false;
    }
    DataBuffer salt;
    if (!genRandomBytesDbLog(static_cast<unsigned>(sLen), salt, log)) return false;
    return pssEncodeWithSalt(mHash, mHashLen, hashId, salt.getData(), salt.getSize(), modulusBits, out, log);
}

// The hash that makes H also drives MGF1 here, so the block verifies with mgfHashId equal to
// hashId.
bool pssEncodeWithSalt(const uint8_t *mHash, uint32_t mHashLen, int hashId, const uint8_t *salt, uint32_t saltLen,
                       uint32_t modulusBits, DataBuffer &out, LogBase &log) {
    out.clear();
    if (!mHash || mHashLen == 0) {
        log.logError("Null or zero-length input to PSS encoder");
        return false;
    }
    const int64_t emLen = pssEmLen(modulusBits), hLen = hashAlgIdToLen(hashId);
    if (hLen == 0 || emLen < static_cast<int64_t>(saltLen) + hLen + 2) {
        log.logError("Invalid size(s) in PSS encoding");
        log.logDataInt64("emLen", emLen);
        log.logDataInt64("hLen", hLen);
        return false;
    }
    DataBuffer h, db, mask;
    if (!pssHash(hashId, mHash, mHashLen, salt, saltLen, h)) return false;
    // DB fills all but H and the trailer: for 2048 bits and SHA-256, 256 - 32 - 1 = 223 bytes,
    // made of 190 zeros, the 01 and a 32-byte salt. The size check above keeps the zero count from
    // going negative.
    const uint32_t dbLen = static_cast<uint32_t>(emLen - hLen - 1);
    if (!db.appendByteN(0, dbLen - saltLen - 1) || !db.appendByte(1) || (saltLen && !db.append(salt, saltLen)))
        return false;
    if (!mgf1(hashId, h.getData(), h.getSize(), dbLen, mask, log) || !xorInto(db, 0, mask)) return false;
    // Clears the bits above emBits so that the block, read as an integer, stays below the modulus.
    // For 2048 bits the shift is 2048 - 2047 = 1 and the mask 7F; for 1025 bits it is 0 and
    // nothing is cleared.
    db.getData()[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - (modulusBits - 1)));
    return out.appendDb(db) && out.appendDb(h) && out.appendByte(0xBC);
}

// The return value and match say different things: true means that the encoding was well formed,
// and match alone says whether the digest fits. Callers have to test both.
bool pss_verify(const uint8_t *mHash, uint32_t mHashLen, int hashId, const uint8_t *em, uint32_t emLen, int mgfHashId,
                uint32_t modulusBits, bool &match, LogBase &log) {
    match = false;
    if (!mHash) return fail("mHash is null", log);
    if (mHashLen == 0) return fail("hLen is zero", log);
    if (!em) return fail("EM is null", log);
    if (emLen == 0) return fail("emLen is zero", log);
    const uint32_t hLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    const uint32_t want = pssEmLen(modulusBits);
    // Leading zero bytes up to the modulus length belong to the integer form, not to EM.
    while (emLen > want && *em == 0) {
        ++em;
        --emLen;
    }
    // Runs after the leading zeros are gone, so an emLen still above want means a value too large
    // for this modulus. It also keeps maskedLen below from wrapping.
    if (emLen > want || want < static_cast<uint64_t>(hLen) + 2 || mHashLen != hLen) {
        log.logError("Inconsistent PSS verify params.");
        log.logDataUint("emLen", emLen);
        log.logDataUint("mHashLen", mHashLen);
        return false;
    }
    DataBuffer encoded;
    // Puts back leading zeros that an integer conversion dropped, so the offsets below hold for a
    // full-length block.
    if (!encoded.appendByteN(0, want - emLen) || !encoded.append(em, emLen)) return false;
    const uint8_t *p = encoded.getData();
    if (p[want - 1] != 0xBC) {
        if (log.isVerbose()) log.logInfo("Reversing EM signature bytes...");
        if (p[0] != 0xBC) log.logError("Invalid PSS encoded message content (1)");
        return false;
    }
    // At least one byte of DB (the 01): a digest as long as the salt room allows still verifies,
    // such as SHA-512 with a 1024-bit key.
    const uint32_t maskedLen = want - hLen - 1;
    const uint8_t topMask = static_cast<uint8_t>(0xFF >> (8 * want - (modulusBits - 1)));
    // The encoder cleared these bits, so a set one proves that the block was not made for this
    // modulus length.
    if (p[0] & ~topMask) {
        log.logError("Invalid PSS encoded message content (2)");
        return false;
    }
    DataBuffer db, mask;
    if (!db.append(p, maskedLen) || !mgf1(mgfHashId, p + maskedLen, hLen, maskedLen, mask, log) ||
        !xorInto(db, 0, mask))
        return false;
    // Unmasking fills the top bits with mask bits, since the encoder cleared them after its XOR;
    // they must be cleared again before the zeros are scanned.
    db.getData()[0] &= topMask;
    uint32_t i = 0;
    // The salt length is not passed in: it is whatever follows the first nonzero byte, which must
    // be 01. In a 223-byte DB with the 01 at index 190, the salt is the last 32 bytes.
    while (i < maskedLen && db.getData()[i] == 0)
        ++i;
    if (i == maskedLen) {
        log.logError("Invalid PSS encoded message content (3)");
        return false;
    }
    if (db.getData()[i] != 1) {
        log.logError("Invalid PSS encoded message content (4)");
        if (log.isVerbose()) log.logDataHexBytes("DB", db.getData(), db.getSize());
        return false;
    }
    DataBuffer hPrime;
    if (!pssHash(hashId, mHash, mHashLen, db.getData() + i + 1, maskedLen - i - 1, hPrime)) return false;
    // H is the hLen bytes between the masked DB and the trailer, still in the clear in the block.
    if (!hPrime.equalsBytes(p + maskedLen, hLen)) {
        log.logError("PSS encoding is OK, but hashes do not match");
        log.logDataHexBytes("Hprime", hPrime.getData(), hPrime.getSize());
        log.logDataHexBytes("H", p + maskedLen, hLen);
        log.logDataUint("Hprime_sz", hPrime.getSize());
        log.logDataUint("H_sz", hLen);
        return true;
    }
    if (log.isVerbose()) log.logInfo("Success: PSS encoding is OK and hashes match.");
    match = true;
    return true;
}

bool pss_verify_any_mgf(const uint8_t *mHash, uint32_t mHashLen, int hashId, const uint8_t *em, uint32_t emLen,
                        int mgfHashId, uint32_t modulusBits, LogBase &log) {
    const int tries[4] = {mgfHashId, hashId, kHashSha256, kHashSha1};
    for (int t = 0; t < 4; ++t) {
        bool skip = false;
        // Finds a hash that stands earlier in the list. If mgfHashId and hashId are both SHA-256,
        // entries 1 and 2 repeat entry 0 and are skipped.
        for (int u = 0; u < t; ++u)
            skip = skip || tries[u] == tries[t];
        if (skip) continue;
        bool match = false;
        if (!pss_verify(mHash, mHashLen, hashId, em, emLen, tries[t], modulusBits, match, log)) return false;
        if (match) return true;
    }
    return false;
}

} // namespace sarvik
