// The RSA primitive, encryption, decryption, signing and the key helpers of Rsa2.
#include "sdk/pubkey/rsa2.h"

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"
#include "sdk/pubkey/sarvikbignum.h"

#include <cstring>
#include <memory>
#include <new>

namespace sarvik {

namespace {

// Fresh tries for a blinding value before giving up: a value without an inverse modulo n would
// mean a factor of n had been drawn.
constexpr int kBlindingTries = 8;

// Gives the modulus length in whole bytes, while paddingBits keeps the exact bit count, which the
// encoders need when the top byte is only partly used: a 2047-bit modulus takes 256 bytes here but
// stays 2047 there.
uint32_t modulusByteCount(const rsa_key &key) {
    return static_cast<uint32_t>(mp_int::byteCount(&key.n));
}

uint32_t paddingBits(const rsa_key &key) {
    return static_cast<uint32_t>(key.getBitLength());
}

// Zeros in front leave a big-endian integer's value alone. The whole buffer counts toward size, so
// db may hold nothing but the integer: 254 bytes with size 256 gain two zeros, and a longer buffer
// is left as it is.
bool prependZeros(DataBuffer &db, uint32_t size) {
    if (db.getSize() >= size) return true;
    DataBuffer zeros;
    return zeros.appendByteN(0, size - db.getSize()) && db.prepend(zeros.getData(), zeros.getSize());
}

// The key's workspace for one operation: the idle one when it still matches the key, else a new
// one; given back to the key at the end unless the operation found it faulty.
class WorkspaceLease {
public:
    // dP and dQ are not part of the match because rsaOperation hands them over afresh with each
    // private operation. A workspace that does not match is dropped when the new one takes its
    // place; if building fails, get() returns null and the caller must check for it.
    WorkspaceLease(const rsa_key &key, bool priv, LogBase &log) : m_key(key), m_ws(key.workspaces.take()) {
        const bool fits = m_ws && (priv ? m_ws->isFor(key.n, key.e, &key.p, &key.q, &key.qInv)
                                        : m_ws->isFor(key.n, key.e, nullptr, nullptr, nullptr));
        if (!fits) m_ws = build(priv, log);
    }
    // After discard() there is nothing left to return, so a workspace that produced a bad result
    // cannot serve a later operation.
    ~WorkspaceLease() {
        if (m_ws) m_key.workspaces.giveBack(std::move(m_ws));
    }
    WorkspaceLease(const WorkspaceLease &) = delete;
    WorkspaceLease &operator=(const WorkspaceLease &) = delete;

    RsaWorkspace *get() const { return m_ws.get(); }
    void discard() { m_ws.reset(); }

private:
    std::unique_ptr<RsaWorkspace> build(bool priv, LogBase &log) const {
        std::unique_ptr<RsaWorkspace> ws(new (std::nothrow) RsaWorkspace);
        if (!ws || ws->initPublic(m_key.n, m_key.e) != mp_int::kOk) return nullptr;
        if (!priv) return ws;
        // Only a value error gets its own message here, since it means p and q do not fit n; other
        // failures are reported by rsaOperation through the null workspace.
        const int rc = ws->initPrivate(m_key.p, m_key.q, m_key.qInv);
        if (rc != mp_int::kOk) {
            if (rc == mp_int::kErrVal) log.logError("The RSA primes do not match the modulus.");
            return nullptr;
        }
        // A blinding value without an inverse modulo n would mean a factor of n had been drawn.
        const int k = mp_int::byteCount(&m_key.n);
        // Values skipped as too small use up a try as well, so the loop ends after kBlindingTries
        // draws whatever the random source delivers.
        for (int i = 0; i < kBlindingTries; ++i) {
            mp_int r;
            // k random bytes can exceed n, so the draw is reduced modulo n before use.
            if (!mp_int::loadRandom(&r, k) || mp_int::mod(&r, &m_key.n, &r) != mp_int::kOk) {
                log.logError("Failed to generate random bytes.");
                return nullptr;
            }
            // 0 has no inverse to unblind with, and 1 would leave the input unchanged, so neither
            // can serve as a blinding value.
            if (mp_int::compareDigit(&r, 1) <= 0) continue;
            const int blinded = ws->setBlinding(r);
            if (blinded == mp_int::kOk) return ws;
            // Running out of memory would not be cured by another draw, so it ends the loop; other
            // failures lead to a fresh value.
            if (blinded == mp_int::kErrMem) break;
        }
        log.logError("Failed to choose an RSA blinding value.");
        return nullptr;
    }

    const rsa_key &m_key;
    std::unique_ptr<RsaWorkspace> m_ws;
};

// in (inLen big-endian bytes, at most 8 n) as n limbs.
void bytesToLimbs(const uint8_t *in, uint32_t inLen, int n, uint64_t *x) {
    // Limbs are stored least significant first, so the bytes are read from the end. With inLen 10,
    // i = 9 takes in[0], the top byte, into x[1] at shift 8. Clearing first matters because the
    // loop only ORs bits in and may not reach the upper limbs.
    memset(x, 0, static_cast<size_t>(n) * sizeof(uint64_t));
    for (uint32_t i = 0; i < inLen; ++i)
        x[i / 8] |= static_cast<uint64_t>(in[inLen - 1 - i]) << (8 * (i % 8));
}

// Whether a < b, both n limbs (public values: the operation's input against n).
bool limbsBelow(const uint64_t *a, const uint64_t *b, int n) {
    // The highest limb that differs decides. Equal numbers fall through to false, so an input
    // equal to n is refused like a larger one.
    for (int i = n - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

// y = x^e mod n, or x^d mod n blinded through the CRT and checked with the public exponent, so a
// fault in the CRT values or the arithmetic never releases a wrong value (which would give away a
// factor of n). x is inLen big-endian bytes (at most k, none for a null in): the operation fails
// without a message when it is not below n, before the key's values are set up. take(limbs, n)
// receives y while it is still in the operation's wiped words.
template <class Take>
bool rsaOperation(const uint8_t *inBytes, uint32_t inLen, bool priv, const rsa_key &key, LogBase &log,
                  const Take &take) {
    // One wiped allocation holds three numbers of n limbs each: the input, the result and the
    // recomputed input. The result's area first serves to hold the modulus for the range check and
    // is overwritten by the operation.
    const int n = montgomery::limbsFor(&key.n);
    montgomery::SecureWords work(3 * static_cast<int64_t>(n));
    if (!work.get()) return false;
    uint64_t *in = work.get(), *out = in + n, *check = out + n;
    montgomery::toLimbs(&key.n, n, out);
    bytesToLimbs(inBytes, inBytes ? inLen : 0, n, in);
    // Besides refusing bad input early, this makes the later comparison valid: a value below n is
    // its own residue, so raising the result to e must give back exactly these limbs.
    if (!limbsBelow(in, out, n)) return false;
    WorkspaceLease lease(key, priv, log);
    RsaWorkspace *ws = lease.get();
    // The limb count must agree as well, because the operations write n limbs into areas sized
    // from this key's modulus.
    if (!ws || ws->limbs() != n)
        return fail(priv ? "Modular exponentiation (B) failed" : "Modular exponentiation (A) failed", log);
    if (!priv) {
        if (ws->publicOp(in, out) != mp_int::kOk) return fail("Modular exponentiation (A) failed", log);
    } else {
        // The second call runs only when the CRT step succeeded and raises its result to the
        // public exponent, leaving x^(d*e) mod n in check. On failure the workspace is discarded
        // before the lease's destructor could return it to the key.
        if (ws->blindedCrt(in, key.dP, key.dQ, out) != mp_int::kOk || ws->publicOp(out, check) != mp_int::kOk) {
            lease.discard();
            return fail("Modular exponentiation (B) failed", log);
        }
        if (memcmp(check, in, static_cast<size_t>(n) * sizeof(uint64_t)) != 0) {
            lease.discard();
            return fail("RSA private operation does not match the public key.", log);
        }
    }
    // The limbs belong to work and are gone once this function returns, so take must copy what it
    // needs and must not keep the pointer.
    return take(out, n);
}

// Whether the operation's input has at most k bytes (fails without a message otherwise).
bool inputFits(uint32_t inLen, const rsa_key &key) {
    // Leading zeros count toward the length: with a 256-byte modulus, 257 bytes are refused even
    // if the first is zero. The limit also keeps bytesToLimbs inside its n limbs, and a zero
    // modulus is refused because nothing can be reduced by it.
    return inLen <= modulusByteCount(key) && !mp_int::isZero(&key.n);
}

// The big-endian bytes of n limbs without leading zeros (none for zero), appended to out.
bool appendLimbs(const uint64_t *limbs, int n, DataBuffer &out) {
    // Counts down from the top byte until one is non-zero. A single limb holding 0x1234 goes from
    // 8 to 2, since byte 1 is 0x12; a zero value ends at 0 and appends nothing.
    uint32_t bytes = 8 * static_cast<uint32_t>(n);
    while (bytes > 0 && ((limbs[(bytes - 1) / 8] >> (8 * ((bytes - 1) % 8))) & 0xff) == 0)
        --bytes;
    // The old size is noted before growing, and the data pointer is fetched after it, because
    // growing may move the buffer.
    const size_t at = out.getSize();
    if (!out.appendByteN(0, bytes)) return false;
    montgomery::toBigEndian(limbs, n, out.getData() + at, bytes);
    return true;
}

// The private operation on a k-byte encoded block, zero-extended to k bytes.
bool signBlock(const DataBuffer &block, const rsa_key &key, DataBuffer &out, LogBase &log) {
    // out must be empty on entry, as signSslSig and signPss ensure: exptmod appends to it and the
    // final padding measures the whole buffer. That padding is still needed after exptmod's own
    // extension, which skips blocks shorter than k and zero results.
    if (!key.isPrivate()) return fail("Private key required, but not provided", log);
    if (!Rsa2::exptmod(block.getData(), block.getSize(), 1, key, true, out, log)) return false;
    return prependZeros(out, modulusByteCount(key));
}

} // namespace

bool Rsa2::exptmod(const uint8_t *in, uint32_t inLen, int keyType, const rsa_key &key, bool zeroExtend, DataBuffer &out,
                   LogBase &log) {
    if (keyType == 1 && !key.isPrivate()) return fail("Private key required, but not provided", log);
    if (keyType != 0 && keyType != 1) return fail("Invalid public/private key choice", log);
    const uint32_t k = modulusByteCount(key);
    if (!inputFits(inLen, key)) return false;
    // The result is collected apart from out, so the size checks see this operation's bytes alone
    // and a failed operation adds nothing to what the caller already holds.
    DataBuffer result;
    result.setSecure(keyType == 1);
    const auto toBytes = [&result](const uint64_t *limbs, int n) { return appendLimbs(limbs, n, result); };
    if (!rsaOperation(in, inLen, keyType == 1, key, log, toBytes)) return false;
    if (result.getSize() > k) return fail("Modular exponentiation output size is invalid", log);
    // Applies only to input of full length: with k = 256, a 256-byte input and a 254-byte result,
    // two zeros go in front. A zero result has no bytes and stays empty, so callers needing k
    // bytes must check or pad themselves.
    if (zeroExtend && !result.isEmpty() && inLen == k && result.getSize() < k) {
        if (log.isVerbose()) log.logInfo("Zero-extending to match modulus byte length");
        if (!prependZeros(result, k)) return false;
    }
    return out.appendDb(result);
}

bool Rsa2::privateBlock(const uint8_t *in, uint32_t inLen, const rsa_key &key, DataBuffer &out, LogBase &log) {
    const uint32_t k = modulusByteCount(key);
    // The zeros are laid down before the checks, so a call refused for a public key or an
    // oversized input still leaves k bytes for the caller to work with.
    out.clear();
    if (!out.appendByteN(0, k)) return false;
    if (!key.isPrivate()) return fail("Private key required, but not provided", log);
    if (!inputFits(inLen, key)) return false;
    // The pointer stays valid because out is not resized again; toBigEndian fills the fixed width
    // of k bytes in place.
    uint8_t *block = out.getData();
    const auto toBlock = [block, k](const uint64_t *limbs, int n) {
        montgomery::toBigEndian(limbs, n, block, k);
        return true;
    };
    return rsaOperation(in, inLen, true, key, log, toBlock);
}

bool Rsa2::exptmodTryReversed(const uint8_t *in, uint32_t inLen, const rsa_key &key, int keyType, bool zeroExtend,
                              DataBuffer &out, LogBase &log, bool &reversed) {
    reversed = false;
    out.clear();
    // Success here means only that the operation ran, not that the result has a sensible encoding.
    // The reversed order is therefore tried when the input was refused or the arithmetic failed,
    // not when the result looks wrong.
    if (exptmod(in, inLen, keyType, key, zeroExtend, out, log)) return true;
    out.clear();
    DataBuffer flipped;
    if (!flipped.append(in, in ? inLen : 0)) return false;
    flipped.reverseBytes();
    if (exptmod(flipped.getData(), flipped.getSize(), keyType, key, zeroExtend, out, log)) {
        reversed = true;
        return true;
    }
    out.clear();
    return fail("Modular exponentiation failed.", log);
}

bool Rsa2::padAndEncrypt(const uint8_t *data, uint32_t dataLen, const uint8_t *label, uint32_t labelLen, int oaepHashId,
                         int mgfHashId, int padding, const rsa_key &key, int keyType, DataBuffer &out, LogBase &log) {
    const uint32_t bits = paddingBits(key);
    if (log.isVerbose()) {
        log.logDataUint("modulus_bitlen", bits);
        log.logDataStr("padding", padding == kRsaOaep ? "OAEP" : "PKCS 1.5");
    }
    DataBuffer block;
    // The encoded block contains the plaintext, so it is marked secure before anything is written
    // to it.
    block.setSecure(true);
    const bool encoded = padding == kRsaOaep
                             ? oaep_encode(data, dataLen, label, labelLen, bits, oaepHashId, mgfHashId, block, log)
                             : Pkcs1_5_encode(data, dataLen, 2, bits, block, log);
    if (!encoded) return false;
    DataBuffer result;
    if (!exptmod(block.getData(), block.getSize(), keyType, key, true, result, log)) return false;
    const uint32_t k = modulusByteCount(key);
    // exptmod extends a short result only for a k-byte block and leaves a zero result empty, so
    // this is where other lengths are caught, before out is touched.
    if (result.getSize() != k) {
        log.logError("Output of RSA encryption not equal to modulus size.");
        log.logDataUint("modulus_bytelen", k);
        log.logDataUint("InLength", block.getSize());
        log.logDataUint("OutputLength", result.getSize());
        return false;
    }
    return out.appendDb(result);
}

bool Rsa2::decryptAndUnpad(const uint8_t *data, uint32_t dataLen, const uint8_t *label, uint32_t labelLen,
                           int oaepHashId, int mgfHashId, int padding, bool raw, const rsa_key &key, int keyType,
                           DataBuffer &out, LogBase &log) {
    // Empty input counts as success and leaves out as it was, so the caller cannot tell it from an
    // empty message by the return value.
    if (!data || dataLen == 0) {
        if (log.isVerbose()) log.logInfo("Nothing to RSA decrypt.");
        return true;
    }
    if (padding != kRsaPkcs1v15 && padding != kRsaOaep) {
        log.logError("Invalid padding selection.");
        log.logDataLong("padding", padding);
        return false;
    }
    const uint32_t k = modulusByteCount(key);
    DataBuffer input;
    if (!input.append(data, dataLen)) return false;
    // Some senders drop leading zeros of the ciphertext integer. For k = 256, lengths 254 and 255
    // are filled up; 253 and 257 fail the check below.
    if (dataLen + 2 >= k && dataLen < k && !prependZeros(input, k)) return false;
    if (input.getSize() != k) {
        log.logError("Input length not equal to modulus length");
        log.logDataUint("ModulusLen", k);
        log.logDataUint("InputLen", dataLen);
        return false;
    }
    DataBuffer block;
    block.setSecure(true);
    if (!exptmod(input.getData(), k, keyType, key, false, block, log)) return false;
    // Raw callers get the number without its leading zeros, as exptmod stripped them, yet they
    // still need a valid padding id to come this far.
    if (raw) return out.appendDb(block);

    const uint32_t bits = paddingBits(key);
    // Encoded blocks start with a zero byte that exptmod has stripped. The decoders work on the
    // full width, so it is put back: 2048 bits give 256 bytes.
    if (!prependZeros(block, (bits + 7) / 8)) return false;
    if (padding == kRsaPkcs1v15) {
        bool ok = false;
        if (!Pkcs1_5_decode(block.getData(), block.getSize(), 2, bits, out, ok, log)) return false;
        if (log.isVerbose()) log.logDataUint("sizeAfterPkcs15_decode", out.getSize());
        return true;
    }
    if (oaepDecodeQuiet(block.getData(), block.getSize(), label, labelLen, bits, oaepHashId, mgfHashId, out))
        return true;
    // The fallback tries every OAEP and MGF1 pairing of these four hashes, 16 at most, and skips
    // the pair already tried. All attempts decode the same block, so the private operation runs
    // once; the label stays the same throughout.
    static const int kOrder[4] = {kHashSha256, kHashSha1, kHashSha512, kHashSha384};
    for (int oaepHash : kOrder) {
        for (int mgfHash : kOrder) {
            if (oaepHash == oaepHashId && mgfHash == mgfHashId) continue;
            if (log.isVerbose()) {
                StringBuffer a, b;
                hashAlgIdToName(oaepHash, a);
                hashAlgIdToName(mgfHash, b);
                log.logDataSb("try_oaepHash", a);
                log.logDataSb("try_oaepMgfHash", b);
            }
            if (oaepDecodeQuiet(block.getData(), block.getSize(), label, labelLen, bits, oaepHash, mgfHash, out))
                return true;
        }
    }
    // Reached only after the last pair, so the log does not tell which step of the decoding
    // failed.
    return fail(kRsaDecryptPaddingError, log);
}

bool Rsa2::padAndSignHash(const uint8_t *hash, uint32_t hashLen, int padding, int hashId, int saltLen,
                          const rsa_key &key, int keyType, bool zeroExtend, DataBuffer &out, LogBase &log) {
    out.clear();
    if (log.isVerbose()) {
        log.logDataStr("keyType", keyType == 1 ? "Private" : "Public");
        log.logDataUint("hashInSize", hashLen);
        log.logDataStr("padding", padding == kRsaPss ? "PSS" : "PKCS v1.5");
        if (padding == kRsaPss) logHashAlg(hashId, log);
    }
    if (!hash || hashLen == 0) return fail("Null or empty input", log);
    if (padding != kRsaPkcs1v15 && padding != kRsaPss) return fail("Invalid padding selection", log);
    const uint32_t bits = paddingBits(key);
    DataBuffer block;
    if (padding == kRsaPss) {
        if (!pss_encode(hash, hashLen, hashId, saltLen, bits, block, log)) return fail("PSS encoding failed.", log);
    } else {
        DataBuffer digestInfo;
        // The hash is wrapped in a DigestInfo with NULL parameters, the first of the two forms
        // verifyDigestBlock accepts.
        if (!buildDigestInfo(hashId, hash, hashLen, true, digestInfo, log)) return false;
        if (!Pkcs1_5_encode(digestInfo.getData(), digestInfo.getSize(), 1, bits, block, log))
            return fail("PKCS_v1_5 failed.", log);
    }
    // A failure here does not return at once: out is still filled up to the modulus length, with
    // zeros if nothing was appended. Callers must therefore go by the return value and not by the
    // length of out.
    const bool ok = exptmod(block.getData(), block.getSize(), keyType, key, zeroExtend, out, log);
    if (!ok) log.logError("exptmod failed.");
    const uint32_t k = modulusByteCount(key);
    if (out.getSize() < k && log.isVerbose()) log.logDataUint("numNullsPrepended", k - out.getSize());
    prependZeros(out, k);
    return ok;
}

bool Rsa2::signSslSig(const uint8_t *data, uint32_t dataLen, const rsa_key &key, DataBuffer &out, LogBase &log) {
    out.clear();
    if (!data || dataLen == 0) return fail("Null or zero-length input", log);
    DataBuffer block;
    // Block type 1 goes around the data as given, without a DigestInfo; verifySslSig rebuilds the
    // same block to check it.
    if (!Pkcs1_5_encode(data, dataLen, 1, paddingBits(key), block, log)) return false;
    return signBlock(block, key, out, log);
}

bool Rsa2::signPss(const uint8_t *hash, uint32_t hashLen, const rsa_key &key, int hashId, int saltLen, DataBuffer &out,
                   LogBase &log) {
    out.clear();
    if (!hash || hashLen == 0) return fail("Null or zero-length input", log);
    DataBuffer block;
    if (!pss_encode(hash, hashLen, hashId, saltLen, paddingBits(key), block, log)) return false;
    return signBlock(block, key, out, log);
}

bool Rsa2::simpleEncrypt(const DataBuffer &publicKeyDer, int oaepHashId, int mgfHashId, bool pkcs15,
                         const DataBuffer &data, DataBuffer &out, LogBase &log) {
    rsa_key key;
    if (!key.loadRsaDer(publicKeyDer, log)) return fail("Invalid public key.", log);
    if (!pkcs15 && log.isVerbose()) {
        StringBuffer a, b;
        hashAlgIdToName(oaepHashId, a);
        hashAlgIdToName(mgfHashId, b);
        log.logDataSb("oaepHashAlg", a);
        log.logDataSb("oaepMgfHashAlg", b);
    }
    // The fixed key type 0 selects the public operation, and OAEP runs with an empty label, so the
    // receiver must decrypt without one too.
    return padAndEncrypt(data.getData(), data.getSize(), nullptr, 0, oaepHashId, mgfHashId,
                         pkcs15 ? kRsaPkcs1v15 : kRsaOaep, key, 0, out, log);
}

bool Rsa2::simpleDecrypt(const DataBuffer &privateKeyDer, bool oaep, int oaepHashId, int mgfHashId,
                         const uint8_t *label, uint32_t labelLen, const DataBuffer &data, DataBuffer &out,
                         LogBase &log) {
    rsa_key key;
    if (!key.loadRsaDer(privateKeyDer, log)) return false;
    // The key type is fixed to 1, so DER holding just a public key loads but is refused in
    // exptmod.
    return decryptAndUnpad(data.getData(), data.getSize(), label, labelLen, oaepHashId, mgfHashId,
                           oaep ? kRsaOaep : kRsaPkcs1v15, false, key, 1, out, log);
}

bool Rsa2::sshRsaFingerprint(const rsa_key &key, StringBuffer &out, LogBase &) {
    DataBuffer blob, digest;
    if (!key.toSshPublicKeyBlob(blob) || !hashBytesToDb(blob.getData(), blob.getSize(), kHashMd5, digest)) return false;
    // Text is appended piece by piece, so a failure partway can leave a partial line in out. A
    // 2048-bit key gives "ssh-rsa 2048 " and then 16 hex pairs joined by colons.
    return out.append("ssh-rsa ") && out.appendInt(key.getBitLength()) && out.appendChar(' ') &&
           DataBuffer::appendHexWith(digest.getData(), digest.getSize(), true, ':', out);
}

bool Rsa2::buildRsaKeyFromPrimes(const mp_int &p, const mp_int &q, uint32_t e, const mp_int &d, const mp_int &qInv,
                                 rsa_key &key, LogBase &log) {
    // Clearing comes first, so the arguments must not refer to the key's own fields, or their
    // values would be lost before they are copied.
    key.clear();
    // With p or q equal to 1, the reductions modulo p - 1 and q - 1 below would divide by zero.
    if (mp_int::compareDigit(&p, 1) <= 0 || mp_int::compareDigit(&q, 1) <= 0)
        return fail("RSA primes must be greater than 1.", log);
    mp_int pm1, qm1, lambda, check;
    // Each step runs only if those before it succeeded. For p = 5, q = 11, e = 3, d = 7 and qInv =
    // 1 this gives n = 55, dP = 7 mod 4 = 3, dQ = 7 mod 10 = 7 and lambda = lcm(4, 10) = 20.
    bool ok = mp_int::setUint32(&key.e, e) == mp_int::kOk && mp_int::copyValue(&p, &key.p) == mp_int::kOk &&
              mp_int::copyValue(&q, &key.q) == mp_int::kOk && mp_int::copyValue(&d, &key.d) == mp_int::kOk &&
              mp_int::copyValue(&qInv, &key.qInv) == mp_int::kOk && mp_int::mul(&p, &q, &key.n) == mp_int::kOk &&
              mp_int::subDigit(&p, 1, &pm1) == mp_int::kOk && mp_int::subDigit(&q, 1, &qm1) == mp_int::kOk &&
              mp_int::mod(&d, &pm1, &key.dP) == mp_int::kOk && mp_int::mod(&d, &qm1, &key.dQ) == mp_int::kOk &&
              mp_int::lcm(&pm1, &qm1, &lambda) == mp_int::kOk;
    if (!ok) {
        key.clear();
        return fail("Failed to build the RSA key from its primes.", log);
    }
    // e * d = 1 mod lcm(p - 1, q - 1), and q * qInv = 1 mod p.
    ok = mp_int::mulMod(&key.e, &d, &lambda, &check) == mp_int::kOk && mp_int::compareDigit(&check, 1) == 0 &&
         mp_int::mulMod(&q, &qInv, &p, &check) == mp_int::kOk && mp_int::compareDigit(&check, 1) == 0;
    // In that example 3 * 7 = 21 = 1 mod 20 and 11 * 1 = 1 mod 5, so the key passes. Using the lcm
    // admits d = 27 as well, the exponent found modulo (p - 1)(q - 1) = 40.
    if (!ok) {
        key.clear();
        return fail("The RSA private exponent or CRT coefficient does not match the primes.", log);
    }
    key.keyType = 1;
    if (!key.isSane(log)) {
        key.clear();
        return false;
    }
    return true;
}

} // namespace sarvik
