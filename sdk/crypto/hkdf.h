// HKDF (RFC 5869): extract a pseudo-random key from input keying material, and expand it to the
// length asked for, over the HMAC of any hash of the registry.
#pragma once

#include <cstdint>

namespace sarvik {

// PRK = HMAC-Hash(salt, IKM), hashAlgIdToLen(hashId) bytes into prk. A null salt stands for HashLen
// zero bytes (RFC 5869 §2.2). False when the hash cannot key an HMAC or prk is null.
bool hkdfExtract(int hashId, const uint8_t *salt, uint32_t saltLen, const uint8_t *ikm, uint32_t ikmLen, uint8_t *prk);

// The first outLen bytes of T(1) ‖ T(2) ‖ ..., T(i) = HMAC-Hash(PRK, T(i-1) ‖ info ‖ i). False for
// a null out, outLen 0 or above 255 × HashLen (RFC 5869 §2.3).
bool hkdfExpand(int hashId, const uint8_t *prk, uint32_t prkLen, const uint8_t *info, uint32_t infoLen, uint8_t *out,
                uint32_t outLen);

} // namespace sarvik
