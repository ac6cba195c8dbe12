// RSA encodings (RFC 8017): PKCS#1 v1.5 block types 1 and 2 (EMSA-PKCS1-v1_5, RSAES-PKCS1-v1_5),
// MGF1, OAEP and EMSA-PSS. Free functions over bytes; none holds a key. Each takes the modulus size in
// bits; blocks have the modulus byte length k, PSS encodings ceil((bits - 1) / 8) bytes.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

// RSA padding ids, shared by every RSA operation.
enum RsaPadding { kRsaPkcs1v15 = 1, kRsaOaep = 2, kRsaPss = 3 };

// The one line every padding failure of a decryption writes, whatever was wrong, so the log tells
// an attacker nothing about the decrypted block.
extern const char kRsaDecryptPaddingError[];

// 00, the block type, the padding string (type 1: FF bytes; type 2: random non-zero bytes), 00 and
// the message, k bytes in all. False when the message is longer than k - 11 or the random source
// fails.
bool Pkcs1_5_encode(const uint8_t *msg, uint32_t msgLen, int blockType, uint32_t modulusBits, DataBuffer &out,
                    LogBase &log);
// Checks a block strictly and appends its content: the block (k bytes, or k - 1 when the integer
// conversion dropped its leading 00) must be 00, the expected type byte, at least 8 padding bytes
// (type 1: FF; type 2: non-zero), 00 and the content. ok is set to the result. Type 2 failures all
// log kRsaDecryptPaddingError.
bool Pkcs1_5_decode(const uint8_t *block, uint32_t len, int blockType, uint32_t modulusBits, DataBuffer &out, bool &ok,
                    LogBase &log);

// The DER DigestInfo of a digest under a hash id (RFC 8017 section 9.2), with or without the NULL
// parameters. False for an id without an OID.
bool buildDigestInfo(int hashId, const uint8_t *hash, uint32_t hashLen, bool withNull, DataBuffer &out, LogBase &log);

// MGF1 with the hash id (0 means SHA-256): exactly maskLen bytes into out (cleared first).
bool mgf1(int hashId, const uint8_t *seed, uint32_t seedLen, uint32_t maskLen, DataBuffer &out, LogBase &log);

// OAEP with a fresh random seed; the k-byte encoded message into out (cleared first). An absent
// label is the empty label.
bool oaep_encode(const uint8_t *msg, uint32_t msgLen, const uint8_t *label, uint32_t labelLen, uint32_t modulusBits,
                 int hashId, int mgfHashId, DataBuffer &out, LogBase &log);
// The same with the seed given (hLen bytes): the deterministic core, also used by known-answer tests.
bool oaepEncodeWithSeed(const uint8_t *msg, uint32_t msgLen, const uint8_t *label, uint32_t labelLen,
                        uint32_t modulusBits, int hashId, int mgfHashId, const uint8_t *seed, DataBuffer &out,
                        LogBase &log);
// Appends the message of a k-byte encoding. Every failure of the padding itself logs
// kRsaDecryptPaddingError and nothing else.
bool oaep_decode(const uint8_t *em, uint32_t emLen, const uint8_t *label, uint32_t labelLen, uint32_t modulusBits,
                 int hashId, int mgfHashId, DataBuffer &out, LogBase &log);
// oaep_decode without any log line: the form the decryption's fall-back tries use.
bool oaepDecodeQuiet(const uint8_t *em, uint32_t emLen, const uint8_t *label, uint32_t labelLen, uint32_t modulusBits,
                     int hashId, int mgfHashId, DataBuffer &out);

// EMSA-PSS with a random salt; saltLen < 0 asks for the largest salt (pss_max_salt_len), a larger
// request is cut to what fits. MGF1 uses the same hash. ceil((modulusBits - 1) / 8) bytes into out.
bool pss_encode(const uint8_t *mHash, uint32_t mHashLen, int hashId, int saltLen, uint32_t modulusBits, DataBuffer &out,
                LogBase &log);
// The same with the salt given: the deterministic core, also used by known-answer tests.
bool pssEncodeWithSalt(const uint8_t *mHash, uint32_t mHashLen, int hashId, const uint8_t *salt, uint32_t saltLen,
                       uint32_t modulusBits, DataBuffer &out, LogBase &log);
// Checks an encoding of any salt length. em may carry leading zero bytes up to the modulus length.
// False for a malformed encoding; true when well formed, with match telling whether the hashes agree.
bool pss_verify(const uint8_t *mHash, uint32_t mHashLen, int hashId, const uint8_t *em, uint32_t emLen, int mgfHashId,
                uint32_t modulusBits, bool &match, LogBase &log);
// pss_verify with the MGF1 hash given, then, while the padding decodes but the hashes differ, with
// the signature's hash, SHA-256 and SHA-1 as MGF1 hash. True only for a match.
bool pss_verify_any_mgf(const uint8_t *mHash, uint32_t mHashLen, int hashId, const uint8_t *em, uint32_t emLen,
                        int mgfHashId, uint32_t modulusBits, LogBase &log);
// min(hLen, emLen - hLen - 2), 0 when the key is too small for the hash.
uint32_t pss_max_salt_len(int hashId, uint32_t modulusBits);

} // namespace sarvik
