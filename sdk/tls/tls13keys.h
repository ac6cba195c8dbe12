// The TLS 1.3 key schedule's building blocks (RFC 8446 §7.1): HKDF-Extract with TLS 1.3's zero
// defaults, HKDF-Expand-Label with the "tls13 " prefix, and Derive-Secret over a transcript.
#pragma once

#include <cstdint>

namespace sarvik {

class LogBase;

// HKDF-Extract(salt, IKM); a null salt or IKM stands for HashLen zero bytes. HashLen bytes to out.
bool Tls13HkdfExtract(uint8_t *out, const uint8_t *salt, uint32_t saltLen, const uint8_t *ikm, uint32_t ikmLen,
                      int hashId, LogBase &log);

// HKDF-Expand-Label(secret, label, context, length): info = length (2 bytes) ‖ "tls13 " ‖ label
// (with its length byte) ‖ context (with its length byte). Labels are at most 249 bytes and
// contexts at most 255.
bool hkdfExpandLabel(uint8_t *out, uint32_t outLen, const uint8_t *secret, uint32_t secretLen, const char *label,
                     const uint8_t *context, uint32_t contextLen, int hashId, LogBase &log);

// HKDF-Expand-Label with the context Hash(message) (the hash of the empty string for a null
// message). A length of -1 means HashLen.
bool DeriveKeyMsg(uint8_t *out, int length, const uint8_t *secret, const char *label, const uint8_t *message,
                  uint32_t messageLen, int hashId, LogBase &log);

// The HMAC a Finished message carries: HMAC(finished key, Hash(transcript)), HashLen bytes.
bool tls13FinishedVerifyData(int hashId, const uint8_t *finishedKey, const uint8_t *transcript, uint32_t transcriptLen,
                             uint8_t *out);

} // namespace sarvik
