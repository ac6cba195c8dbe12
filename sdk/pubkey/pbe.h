// Password-based encryption of keys: PBKDF1 and PBES1 (RFC 8018 sections 5.1 and 6.1), PBES2 with
// PBKDF2 (RFC 8018 sections 5.2 and 6.2, and AES key wrap, RFC 3394, as its cipher), the PKCS#12 key
// derivation and decryption (RFC 7292 appendices B.2 and C) and the PBEWithMD5AndTripleDES scheme of
// JKS and JCEKS key stores.
//
// Passwords enter as bytes: the caller chooses their form (the process code page for PBES1, PBES2 and
// PBEWithMD5AndTripleDES). Every mode here is CBC with PKCS#7 padding (scheme 0), whose padding the
// decryption checks. Iteration counts outside [1, kPbeMaxIterations] are refused before any work, so
// a file cannot make a load spin or derive from unhashed material.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class XString;

static const int64_t kPbeMaxIterations = 10000000;

// One run of the cipher of the id in the mode (CBC with PKCS#7 padding, or CFB), keyed with the
// bytes given and the IV (which must be one block for a block cipher); out is cleared first and
// marked for wiping. noCipherError is logged for an id without a cipher.
bool pbeCipherRun(bool encrypt, int cipherId, int mode, int keyBits, int rc2EffectiveBits, const uint8_t *key,
                  uint32_t keyLen, const uint8_t *iv, uint32_t ivLen, const DataBuffer &in, DataBuffer &out,
                  const char *noCipherError, LogBase &log);

// True for a count in [1, kPbeMaxIterations]; logs "Invalid iteration count." otherwise.
bool pbeIterationCountOk(int64_t iterations, LogBase &log);

// T = H(password || salt), then iterations - 1 more times T = H(T); out = T cut to keyBytes.
bool pbkdf1(const DataBuffer &password, const char *hashName, const DataBuffer &salt, int64_t iterations,
            uint32_t keyBytes, DataBuffer &out, LogBase &log);
// PBKDF1 of 16 bytes: key (8) and IV (8) of DES-CBC (cipher id 7) or RC2-CBC with 64 effective bits
// (8; any other id is taken as RC2).
bool pbes1Decrypt(const DataBuffer &password, const char *hashName, int cipherId, const DataBuffer &salt,
                  int64_t iterations, const DataBuffer &in, DataBuffer &out, LogBase &log);
// Encrypts when encrypt is set. The salt is 8 bytes; equal halves are first rearranged the way the
// key stores that write this scheme do (s3 s0 s1 s3 for the first half).
bool PBEWithMD5AndTripleDES_decrypt(bool encrypt, const DataBuffer &password, const DataBuffer &salt,
                                    int64_t iterations, const DataBuffer &in, DataBuffer &out, LogBase &log);
// PBKDF2 with HMAC of the named hash over the password bytes.
bool pbkdf2Password(const DataBuffer &password, const char *hashName, const DataBuffer &salt, int64_t iterations,
                    uint32_t keyBytes, DataBuffer &out, LogBase &log);
// PBES2: keyBits / 8 bytes of PBKDF2, then CBC under the cipher id (2 AES, 7 DES or 3DES by key
// length, 777 3DES, 8 RC2 with rc2EffectiveBits), or AES key wrap with that key for id 333. Another
// cipher id, or a key size the cipher does not take (RC2 above 128 bytes, 3DES above 24), is refused.
bool pbes2Decrypt(const DataBuffer &password, const char *prfHashName, int cipherId, int keyBits, int rc2EffectiveBits,
                  const DataBuffer &salt, int64_t iterations, const DataBuffer &iv, const DataBuffer &in,
                  DataBuffer &out, LogBase &log);
bool pbes2Encrypt(const DataBuffer &password, const char *prfHashName, int cipherId, int keyBits, int rc2EffectiveBits,
                  const DataBuffer &salt, int64_t iterations, const DataBuffer &iv, const DataBuffer &in,
                  DataBuffer &out, LogBase &log);
// The PKCS#12 derivation of keyBytes bytes with diversifier id (1 key, 2 IV, 3 MAC). The password is
// taken as UTF-16BE with its two-byte terminator; with nullPassword an empty password is no bytes
// at all; with limit64 only the first 64 bytes of it count.
bool deriveKey_pfx(XString &password, bool limit64, bool nullPassword, const DataBuffer &salt, int id,
                   int64_t iterations, const char *hashName, uint32_t keyBytes, DataBuffer &out, LogBase &log);
// Key and IV by deriveKey_pfx, then CBC decryption under the cipher id with keyBits (also the RC2
// effective bits). A null password is an absent one, which differs from an empty one.
bool decryptPkcs12(const char *passwordUtf8, bool limit64, const char *hashName, int cipherId, int keyBits,
                   const DataBuffer &salt, int64_t iterations, const DataBuffer &in, DataBuffer &out, LogBase &log);

} // namespace sarvik
