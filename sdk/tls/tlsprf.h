// The key-derivation functions of SSL 3.0 (RFC 6101 §6.1, §6.2.2, §5.6.9), TLS 1.0 and 1.1 (RFC 2246
// §5, RFC 4346 §5: P_MD5 XOR P_SHA-1) and TLS 1.2 (RFC 5246 §5: P_SHA-256 or P_SHA-384).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;

// P_hash(secret, label ‖ seed) cut to outLen bytes (RFC 5246 §5). False when the hash cannot key
// an HMAC.
bool tlsPHash(int hashId, const uint8_t *secret, uint32_t secretLen, const char *label, const uint8_t *seed,
              uint32_t seedLen, uint8_t *out, uint32_t outLen);

// The TLS 1.0/1.1 PRF: the secret cut into two halves of ceil(L/2) bytes (sharing the middle byte
// when L is odd), P_MD5 of the first XOR P_SHA-1 of the second.
bool prfTls10(const uint8_t *secret, uint32_t secretLen, const char *label, const uint8_t *seed, uint32_t seedLen,
              uint8_t *out, uint32_t outLen);

// The TLS 1.2 PRF: P_SHA-384 for hash id 2, P_SHA-256 otherwise.
bool prfTls12(int prfHashId, const uint8_t *secret, uint32_t secretLen, const char *label, const uint8_t *seed,
              uint32_t seedLen, uint8_t *out, uint32_t outLen);

// SSL 3.0's expansion: MD5(secret ‖ SHA-1("A" ‖ secret ‖ seed)) ‖ MD5(secret ‖ SHA-1("BB" ‖ ...)) ...,
// the master secret (seed = client random ‖ server random, 48 bytes) and the key block (seed =
// server random ‖ client random). At most 16 blocks (256 bytes).
bool ssl3Expand(const uint8_t *secret, uint32_t secretLen, const uint8_t *seed, uint32_t seedLen, uint8_t *out,
                uint32_t outLen);

// SSL 3.0's Finished: MD5(master ‖ pad2 ‖ MD5(transcript ‖ sender ‖ master ‖ pad1)) ‖ the same with
// SHA-1, 36 bytes; sender is "CLNT" or "SRVR".
void ssl3Finished(const uint8_t *transcript, uint32_t transcriptLen, const char *sender, const uint8_t *master,
                  uint32_t masterLen, uint8_t out[36]);

} // namespace sarvik
