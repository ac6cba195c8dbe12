// Rsa2: the RSA operations (RFC 8017) over an rsa_key: the raw public and private operation,
// RSAES-OAEP and RSAES-PKCS1-v1_5 encryption, RSASSA-PKCS1-v1_5 and RSASSA-PSS signatures, the
// TLS 1.0/1.1 signature over raw bytes, the SSH "ssh-rsa" check (RFC 4253, RFC 8332) and
// fingerprint. Private operations are blinded and their result is checked with the public key
// before it leaves. Integers travel as unsigned big-endian bytes.
//
// Key-type arguments: 0 the public operation, 1 the private one. Padding ids are those of
// rsapadding.h, hash ids those of the hash registry. Verifications return false when the check
// could not be made and true with the verified flag telling the outcome.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class mp_int;
class rsa_key;

class Rsa2 {
public:
    Rsa2() {}
    virtual ~Rsa2() {}

    // x^e mod n (public) or the blinded CRT private operation, appended to out without leading zero
    // bytes; with zeroExtend, a result shorter than a k-byte input is first extended to k bytes.
    // An input longer than the modulus or not below n fails without a message.
    static bool exptmod(const uint8_t *in, uint32_t inLen, int keyType, const rsa_key &key, bool zeroExtend,
                        DataBuffer &out, LogBase &log);
    // The private operation as exactly k big-endian bytes (k the modulus length) written straight
    // from the result's words: no leading zero is stripped or put back, so nothing branches on the
    // result (a TLS server's RSA pre-master block). out is set to k bytes, zero when the operation
    // fails; an input longer than k or not below n fails without a message.
    [[nodiscard]] static bool privateBlock(const uint8_t *in, uint32_t inLen, const rsa_key &key, DataBuffer &out,
                                           LogBase &log);
    // exptmod, then, when that fails, exptmod of the byte-reversed input (signatures stored
    // little-endian by some Windows callers); reversed tells which succeeded. out is cleared first.
    static bool exptmodTryReversed(const uint8_t *in, uint32_t inLen, const rsa_key &key, int keyType, bool zeroExtend,
                                   DataBuffer &out, LogBase &log, bool &reversed);

    // Encrypts with OAEP (padding 2) or PKCS#1 v1.5 (any other id); k bytes appended.
    static bool padAndEncrypt(const uint8_t *data, uint32_t dataLen, const uint8_t *label, uint32_t labelLen,
                              int oaepHashId, int mgfHashId, int padding, const rsa_key &key, int keyType,
                              DataBuffer &out, LogBase &log);
    // Decrypts a k-byte ciphertext (k - 1 and k - 2 bytes are zero-extended) and appends the message;
    // with raw the block itself. OAEP falls back to the hash pairs of SHA-256, SHA-1, SHA-512 and
    // SHA-384 when the pair given does not decode. Every padding failure logs one same line.
    static bool decryptAndUnpad(const uint8_t *data, uint32_t dataLen, const uint8_t *label, uint32_t labelLen,
                                int oaepHashId, int mgfHashId, int padding, bool raw, const rsa_key &key, int keyType,
                                DataBuffer &out, LogBase &log);

    // Signs a digest: PKCS#1 v1.5 with its DigestInfo (padding 1) or PSS (padding 3; saltLen < 0 the
    // largest salt). out (cleared first) always has k bytes.
    static bool padAndSignHash(const uint8_t *hash, uint32_t hashLen, int padding, int hashId, int saltLen,
                               const rsa_key &key, int keyType, bool zeroExtend, DataBuffer &out, LogBase &log);
    // PKCS#1 v1.5: the whole block must equal 00 01 FF..FF 00 DigestInfo(hashId, hash), with or without
    // NULL parameters. PSS: any salt length, the MGF1 hash given and then the usual others.
    static bool verifyHash(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, int hashId,
                           int padding, int mgfHashId, bool &verified, const rsa_key &key, int keyType, LogBase &log);
    // TLS 1.0/1.1: the block must equal 00 01 FF..FF 00 data.
    static bool verifySslSig(const uint8_t *sig, uint32_t sigLen, const uint8_t *data, uint32_t dataLen, bool &verified,
                             const rsa_key &key, LogBase &log);
    // PKCS#1 v1.5 type 1 over raw bytes (a DigestInfo, or the TLS 1.0/1.1 MD5 and SHA-1 pair).
    static bool signSslSig(const uint8_t *data, uint32_t dataLen, const rsa_key &key, DataBuffer &out, LogBase &log);
    static bool signPss(const uint8_t *hash, uint32_t hashLen, const rsa_key &key, int hashId, int saltLen,
                        DataBuffer &out, LogBase &log);
    // True only when the PSS signature matches.
    static bool verifyRsaPss(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, int hashId,
                             int mgfHashId, const rsa_key &key, LogBase &log);
    // Padding 1: the content of a strictly checked type 1 block into out (cleared first), for callers
    // that compare it themselves. Other paddings: verifyRsaPss with the PSS hash for both hashes.
    static bool unsignSslSig(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen,
                             const rsa_key &key, int padding, int pssHashId, DataBuffer &out, LogBase &log);
    // ssh-rsa, rsa-sha2-256 and rsa-sha2-512: the hash (20, 32, 48 or 64 bytes) names the algorithm.
    static bool verifyHashSsh(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen,
                              bool &verified, const rsa_key &key, LogBase &log);

    // Encrypts with a public key given as DER: PKCS#1 v1.5 with pkcs15, else OAEP.
    static bool simpleEncrypt(const DataBuffer &publicKeyDer, int oaepHashId, int mgfHashId, bool pkcs15,
                              const DataBuffer &data, DataBuffer &out, LogBase &log);
    static bool simpleDecrypt(const DataBuffer &privateKeyDer, bool oaep, int oaepHashId, int mgfHashId,
                              const uint8_t *label, uint32_t labelLen, const DataBuffer &data, DataBuffer &out,
                              LogBase &log);

    // "ssh-rsa <bits> <md5 of the blob as lower-case hex with colons>".
    static bool sshRsaFingerprint(const rsa_key &key, StringBuffer &out, LogBase &log);
    // A private key from its primes (PuTTY and OpenSSH key files). Refuses p or q <= 1, a qInv that is
    // not q^-1 mod p and a d with e * d != 1 mod lcm(p - 1, q - 1); the key is left cleared then.
    static bool buildRsaKeyFromPrimes(const mp_int &p, const mp_int &q, uint32_t e, const mp_int &d, const mp_int &qInv,
                                      rsa_key &key, LogBase &log);
};

} // namespace sarvik
