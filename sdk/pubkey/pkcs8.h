// Encrypted private keys: PKCS#8 EncryptedPrivateKeyInfo (RFC 5208, RFC 5958) written with PBES2
// (RFC 8018) and read with every scheme the SDK knows: PBES2 with its PRFs and CBC ciphers, PBES1,
// the PKCS#12 schemes (RFC 7292 appendix C), PBEWithMD5AndTripleDES and the key protector of JKS key
// stores. Two outer forms are read: SEQUENCE { AlgorithmIdentifier, OCTET STRING } and the same
// preceded by the PKCS#7 data OID.
//
// Passwords are taken in the process ANSI code page; a password that is not plain ASCII and does not
// decrypt in those bytes is tried once more in UTF-8, the form the Linux tools write keys with. The
// password "..L.Z.R.T.." stands for an absent password (the PKCS#12 schemes then derive from no
// password at all, which differs from an empty one).
#pragma once

#include <cstdint>

namespace sarvik {

class Asn1;
class DataBuffer;
class LogBase;
class StringBuffer;
class XString;
class _svPublicKey;

// The password marker of an absent password.
extern const char kPkcs8NoPassword[];

// Iteration count and salt size of the keys this SDK writes.
static const int kPkcs8WriteIterations = 2048;
static const unsigned kPkcs8WriteSaltBytes = 8;

// PBES2 with a random IV of ivBytes, a random 8-byte salt and 2048 iterations; the password in the
// process code page. False when random bytes cannot be drawn or the encryption fails.
bool getPkcs8Encrypted(const DataBuffer &privateKeyInfo, XString &password, int cipherId, int keyBits, unsigned ivBytes,
                       DataBuffer &out, LogBase &log);
// The EncryptedPrivateKeyInfo of PBES2 with PBKDF2-HMAC-SHA1 (no PRF element) and the cipher of the id:
// AES-128/192/256-CBC (2), RC2-CBC (8, with its key length), DES-EDE3-CBC (7 or 777 with 192 bits)
// or DES-CBC (7 with 64 bits). Other choices are refused rather than written under a wrong OID.
bool encapsulatePbes2(const DataBuffer &privateKeyInfo, const DataBuffer &password, int cipherId, int keyBits,
                      int rc2EffectiveBits, const DataBuffer &iv, const DataBuffer &salt, int iterations,
                      DataBuffer &out, LogBase &log);

// The EncryptedPrivateKeyInfo shape: two or three children, the AlgorithmIdentifier SEQUENCE first
// (or after the data OID) and an OCTET STRING after it, so a SubjectPublicKeyInfo is not taken for one.
bool isPkcs8Encrypted(Asn1 *node, LogBase &log);

// Decrypts an EncryptedPrivateKeyInfo. With a key container the plaintext is loaded into it and that
// is the result; without one, the PrivateKeyInfo DER is left in outDer. An unencrypted PrivateKeyInfo
// loads into the container unchanged. prfName and cipherName receive the PBES2 choices
// ("hmacWithSha256", "aes256-cbc"). failPoint receives the number of the check that failed (0 when
// none did).
bool pkcs8_decrypt(Asn1 *node, XString &password, bool truncatePkcs12Password, DataBuffer &outDer, _svPublicKey *key,
                   StringBuffer &prfName, StringBuffer &cipherName, int &failPoint, LogBase &log);
bool pkcs8_decryptSimple(Asn1 *node, XString &password, bool truncatePkcs12Password, DataBuffer &outDer,
                         _svPublicKey *key, int &failPoint, LogBase &log);

// The JKS key protector: salt (20) || key XOR SHA-1 keystream || SHA-1 check (20), keyed by the
// password in UTF-16BE. out receives the PrivateKeyInfo DER; false (and an empty out) for a
// protected key of 56 bytes or fewer or a wrong password.
bool jksDecrypt(XString &password, const DataBuffer &protectedKey, DataBuffer &out, LogBase &log);

// The bytes a password is tried with: the process code page first, then UTF-8 when that differs.
// Returns the number of forms (1 or 2).
int passwordByteForms(XString &password, DataBuffer &ansi, DataBuffer &utf8);

} // namespace sarvik
