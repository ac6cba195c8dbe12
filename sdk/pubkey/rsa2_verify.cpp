// The signature checks of Rsa2. A PKCS#1 v1.5 check that knows the expected content rebuilds the
// whole encoded block and compares it byte for byte (RFC 8017 section 8.2.2), so nothing in the
// block is left unexamined for a forgery to hide in.
#include "sdk/pubkey/rsa2.h"

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

namespace {

// Differs and NotComputed are kept apart because callers report a failed operation as an error but
// may treat a completed one without a match as a finished check.
enum class BlockMatch { Matched, Differs, NotComputed };

// The public operation on the signature, and on its reversed bytes when that does not match, each
// result compared with the expected blocks. em receives the first block computed, for diagnosis.
BlockMatch matchSignatureBlock(const uint8_t *sig, uint32_t sigLen, const rsa_key &key, int keyType,
                               const DataBuffer *const *expected, int count, DataBuffer &em, LogBase &log) {
    // Expected blocks are full width and begin with a zero byte, which exptmod strips, so each
    // result is padded back to k bytes before the comparison. A 2048-bit key turns 255 bytes into
    // 256.
    const uint32_t k = static_cast<uint32_t>(key.getBitLength() + 7) / 8;
    DataBuffer flipped;
    if (!flipped.append(sig, sigLen)) return BlockMatch::NotComputed;
    flipped.reverseBytes();
    bool computed = false;
    for (const uint8_t *attempt : {sig, static_cast<const uint8_t *>(flipped.getData())}) {
        DataBuffer block;
        // An attempt can fail simply because that byte order is not below n, so the other order
        // still gets its turn.
        if (!Rsa2::exptmod(attempt, sigLen, keyType, key, false, block, log)) continue;
        if (block.getSize() < k) {
            DataBuffer padded;
            if (!padded.appendByteN(0, k - block.getSize()) || !padded.appendDb(block)) return BlockMatch::NotComputed;
            block.takeFrom(padded);
        }
        for (int i = 0; i < count; ++i)
            if (block.equals(*expected[i])) return BlockMatch::Matched;
        // Moving the block out empties it, so this comes after the comparisons. The order as given
        // is tried first, so em holds its result unless only the reversed bytes could be computed.
        if (!computed) em.takeFrom(block);
        computed = true;
    }
    return computed ? BlockMatch::Differs : BlockMatch::NotComputed;
}

// 00 01 FF..FF 00 DigestInfo(hashId, hash), with NULL parameters and without.
bool expectedDigestBlocks(int hashId, const uint8_t *hash, uint32_t hashLen, uint32_t bits, DataBuffer &withNull,
                          DataBuffer &withoutNull, LogBase &log) {
    // Signers differ in whether they write the NULL parameters, so both forms are built. Both must
    // succeed for the check to go ahead, and info is emptied between them so that the second
    // starts clean.
    DataBuffer info;
    if (!buildDigestInfo(hashId, hash, hashLen, true, info, log) ||
        !Pkcs1_5_encode(info.getData(), info.getSize(), 1, bits, withNull, log))
        return false;
    info.clear();
    return buildDigestInfo(hashId, hash, hashLen, false, info, log) &&
           Pkcs1_5_encode(info.getData(), info.getSize(), 1, bits, withoutNull, log);
}

// A PKCS#1 v1.5 DigestInfo check: true with verified set on a match; for a block that does not
// match, false when it is not even a well-formed type 1 block, else true with verified clear.
bool verifyDigestBlock(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, int hashId,
                       bool &verified, const rsa_key &key, int keyType, const char *mismatch, LogBase &log) {
    // verified is written only on a match, so callers must clear it first, as verifyHash and
    // verifyHashSsh do.
    const uint32_t bits = static_cast<uint32_t>(key.getBitLength());
    DataBuffer withNull, withoutNull, em;
    if (!expectedDigestBlocks(hashId, hash, hashLen, bits, withNull, withoutNull, log)) return false;
    const DataBuffer *expected[2] = {&withNull, &withoutNull};
    const BlockMatch m = matchSignatureBlock(sig, sigLen, key, keyType, expected, 2, em, log);
    if (m == BlockMatch::Matched) {
        verified = true;
        return true;
    }
    if (m == BlockMatch::NotComputed) return fail("Modular exponentiation failed.", log);
    DataBuffer content;
    bool ok = false;
    // Decoding here only picks the return value and the message; it cannot set verified. A
    // well-formed block with another hash gives true with verified clear, a malformed one gives
    // false.
    if (!Pkcs1_5_decode(em.getData(), em.getSize(), 1, bits, content, ok, log))
        return fail("PKCS v1.5 decode failed", log);
    log.logError(mismatch);
    return true;
}

// The registry id of an SSH RSA signature's hash, by its length.
int sshHashIdForLength(uint32_t hashLen) {
    // The length alone selects the hash, so 32 bytes are taken as SHA-256. Zero stands for no
    // match, and verifyHashSsh refuses it.
    switch (hashLen) {
    case 20:
        return kHashSha1;
    case 32:
        return kHashSha256;
    case 48:
        return kHashSha384;
    case 64:
        return kHashSha512;
    default:
        return 0;
    }
}

} // namespace

bool Rsa2::verifyHash(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, int hashId,
                      int padding, int mgfHashId, bool &verified, const rsa_key &key, int keyType, LogBase &log) {
    verified = false;
    if (log.isVerbose()) {
        log.logDataStr("keyType", keyType == 1 ? "Private" : "Public");
        log.logDataUint("hashInSize", hashLen);
        log.logDataStr("padding", padding == kRsaPss ? "PSS" : "PKCS v1.5");
    }
    if (!hash || !sig || sigLen == 0 || hashLen == 0) return fail("Null or zero-length input", log);
    if (padding != kRsaPkcs1v15 && padding != kRsaPss) return fail("Invalid padding selector", log);
    if (padding == kRsaPkcs1v15)
        return verifyDigestBlock(sig, sigLen, hash, hashLen, hashId, verified, key, keyType, "Hashes do not match!",
                                 log);

    // A PSS block contains a salt the verifier does not know in advance, so it cannot be rebuilt
    // and compared as above. Each byte order is run through the operation and the PSS check
    // instead.
    const uint32_t bits = static_cast<uint32_t>(key.getBitLength());
    DataBuffer flipped;
    if (!flipped.append(sig, sigLen)) return false;
    flipped.reverseBytes();
    bool computed = false;
    for (const uint8_t *attempt : {sig, static_cast<const uint8_t *>(flipped.getData())}) {
        if (attempt != sig) log.logInfo("Reversing signature bytes...");
        DataBuffer em;
        // The extension applies when the signature is k bytes long and restores the leading zeros
        // that exptmod strips.
        if (!exptmod(attempt, sigLen, keyType, key, true, em, log)) continue;
        computed = true;
        if (pss_verify_any_mgf(hash, hashLen, hashId, em.getData(), em.getSize(), mgfHashId, bits, log)) {
            verified = true;
            return true;
        }
    }
    // A PSS mismatch ends in false, unlike a well-formed PKCS#1 v1.5 mismatch, which returns true
    // with verified clear. Callers must look at both the return value and the flag.
    return fail(computed ? "PSS decode failed" : "Modular exponentiation failed.", log);
}

bool Rsa2::verifySslSig(const uint8_t *sig, uint32_t sigLen, const uint8_t *data, uint32_t dataLen, bool &verified,
                        const rsa_key &key, LogBase &log) {
    verified = false;
    if (!sig || sigLen == 0 || !data || dataLen == 0) return fail("Null or zero-length input", log);
    const uint32_t bits = static_cast<uint32_t>(key.getBitLength());
    DataBuffer expected, em;
    // The expected block is built around the raw data, so there is one form to compare, and key
    // type 0 below fixes the public operation.
    if (!Pkcs1_5_encode(data, dataLen, 1, bits, expected, log)) return false;
    const DataBuffer *blocks[1] = {&expected};
    const BlockMatch m = matchSignatureBlock(sig, sigLen, key, 0, blocks, 1, em, log);
    if (m == BlockMatch::Matched) {
        verified = true;
        return true;
    }
    if (m == BlockMatch::NotComputed) return fail("Modular exponentiation failed.", log);
    DataBuffer content;
    bool ok = false;
    if (!Pkcs1_5_decode(em.getData(), em.getSize(), 1, bits, content, ok, log))
        return fail("PKCS v1.5 decoding failed", log);
    // Content of the wrong length returns false, while content of the right length that differs
    // returns true with verified clear, so true alone does not mean the signature matched.
    if (content.getSize() != dataLen) {
        log.logError("Decoded length is incorrect.");
        log.logDataUint("decodedLength", content.getSize());
        log.logDataUint("originalLength", dataLen);
        return false;
    }
    log.logError("Decoded result does not match!");
    return true;
}

bool Rsa2::verifyRsaPss(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, int hashId,
                        int mgfHashId, const rsa_key &key, LogBase &log) {
    if (!sig || sigLen == 0) return fail("Null or zero-length input", log);
    DataBuffer em;
    // Only the byte order given is tried here, unlike in verifyHash, and there is no separate
    // flag: the result of the PSS check is the return value.
    if (!exptmod(sig, sigLen, 0, key, true, em, log)) return fail("exptmod failed.", log);
    return pss_verify_any_mgf(hash, hashLen, hashId, em.getData(), em.getSize(), mgfHashId,
                              static_cast<uint32_t>(key.getBitLength()), log);
}

bool Rsa2::unsignSslSig(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, const rsa_key &key,
                        int padding, int pssHashId, DataBuffer &out, LogBase &log) {
    out.clear();
    if (!sig || sigLen == 0) return fail("Null or zero-length input", log);
    // hash is used only on this path, which leaves out empty even on success because a PSS block
    // yields no content to hand back.
    if (padding != kRsaPkcs1v15) return verifyRsaPss(sig, sigLen, hash, hashLen, pssHashId, pssHashId, key, log);
    DataBuffer em;
    if (!exptmod(sig, sigLen, 0, key, true, em, log)) {
        log.logDataHexBytes("signature", sig, sigLen);
        return fail("exptmod failed.", log);
    }
    bool ok = false;
    // Success means the block was well formed; its content goes to out without being compared with
    // hash, which remains the caller's task.
    if (!Pkcs1_5_decode(em.getData(), em.getSize(), 1, static_cast<uint32_t>(key.getBitLength()), out, ok, log)) {
        log.logError("Failed to PKCS 1.5 decode.");
        log.logDataHexBytes("exptmod_out", em.getData(), em.getSize());
        return false;
    }
    return true;
}

bool Rsa2::verifyHashSsh(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, bool &verified,
                         const rsa_key &key, LogBase &log) {
    verified = false;
    if (!sig || sigLen == 0 || !hash || hashLen == 0) return fail("Null or zero-length input", log);
    // The hash is settled before any arithmetic, so a length such as 28 is refused without running
    // the public operation.
    const int hashId = sshHashIdForLength(hashLen);
    if (hashId == 0) {
        log.logError("Unexpected hash length for an SSH RSA signature.");
        log.logDataUint("hashLen", hashLen);
        return false;
    }
    return verifyDigestBlock(sig, sigLen, hash, hashLen, hashId, verified, key, 0, "Hashes do not match.", log);
}

} // namespace sarvik
