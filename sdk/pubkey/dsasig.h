// DSA signatures (FIPS 186-4) over a dsa_key in the three forms the system meets: the raw pair
// (r, s), the DER SEQUENCE { r, s } of X.509 and CMS (RFC 3279), and the SSH "ssh-dss" form (RFC 4253
// section 6.6) with r and s as two 20-byte fields. Nonces are deterministic (RFC 6979). The hash is
// cut to the leftmost bit length of q when signing and verifying.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class dsa_key;
class mp_int;

// Retries of a fresh nonce when r or s comes out zero before signing gives up.
static const int kDsaSignRetries = 100;

// The DSA and ECDSA signature in DER, SEQUENCE { INTEGER r, INTEGER s } (RFC 3279), appended.
bool encodeDerSignature(const mp_int &r, const mp_int &s, DataBuffer &out, LogBase &log);
// The same from r and s as len big-endian bytes each (leading zeros allowed; len at least 1).
bool encodeDerSignature(const uint8_t *r, const uint8_t *s, uint32_t len, DataBuffer &out, LogBase &log);
// A group order size of 15 or less is set to 20 in the key (as SSH pads); 512 or more is refused.
bool dsaSignHashRaw(const uint8_t *hash, uint32_t hashLen, mp_int &r, mp_int &s, dsa_key &key, LogBase &log);
// The DER SEQUENCE { INTEGER r, INTEGER s } into out (cleared first).
bool dsaSignHashAsn(const uint8_t *hash, uint32_t hashLen, dsa_key &key, DataBuffer &out, LogBase &log);
// r then s, each left-padded with zeros to at least 20 bytes, into out (cleared first).
bool dsaSignHashSsh(const uint8_t *hash, uint32_t hashLen, dsa_key &key, DataBuffer &out, LogBase &log);

// True when the check could be made; valid tells the outcome. r and s must lie in [1, q - 1].
bool dsaVerifyRaw(const mp_int &r, const mp_int &s, const uint8_t *hash, uint32_t hashLen, const dsa_key &key,
                  bool &valid, LogBase &log);
// The signature must be exactly the DER SEQUENCE of two INTEGERs: no other encoding, no bytes after it.
bool dsaVerifyAsnSig(const uint8_t *sig, uint32_t sigLen, const uint8_t *hash, uint32_t hashLen, const dsa_key &key,
                     bool &valid, LogBase &log);
// An SSH host-key signature: 40 bytes r || s, or the blob string "ssh-dss" and a 40-byte string.
// With isHash the data is the hash; otherwise its SHA-1 digest is.
bool dssVerifySig(const dsa_key &key, const uint8_t *sig, uint32_t sigLen, bool isHash, const uint8_t *data,
                  uint32_t dataLen, bool &valid, LogBase &log);

// "ssh-dss <bits of p> <md5 of the public-key blob as lower-case hex with colons>".
bool sshDssFingerprint(const dsa_key &key, StringBuffer &out);

} // namespace sarvik
