// S/MIME through CryptoAPI: an opaque signed message and a detached signature checked signer by
// signer (the signer certificates come back as holders for the caller), and a message enveloped
// for recipient certificates with the strongest cipher the first recipient's provider offers, and
// opened again with a recipient key that Windows holds.
#pragma once

#include <cstdint>

namespace sarvik {

class CertificateHolder;
class DataBuffer;
class ExtPtrArray;
class LogBase;

// Verifies signer 0 of an opaque signed message; content receives what was signed. The signer's
// certificate is appended to signers (as a CertificateHolder, owned by the list) even when the
// signature does not verify.
bool msLegacyVerifySignature(const DataBuffer &message, DataBuffer &content, ExtPtrArray &signers, LogBase &log);
// Verifies the signers of a detached signature in turn until one is missing; true when signer 0
// verified. Each signer's certificate that CryptoAPI hands back is appended to signers, also that of
// the signer whose failure ends the walk.
bool msLegacyVerifyDetachedSignature(const DataBuffer &signature, const uint8_t *content, uint32_t length,
                                     ExtPtrArray &signers, LogBase &log);

// Envelops the content for the recipients (CertificateHolders, each with a Windows context).
bool msLegacyEncrypt(const uint8_t *content, uint32_t length, DataBuffer &out, ExtPtrArray &recipients, LogBase &log);

// Decrypts an enveloped message with a recipient key held by Windows: the whole message through
// the current-user and local-machine "MY" stores first, then step by step with the current user's
// recipient certificate and its provider. cert, when given, receives the recipient's certificate
// (the caller owns it; null when the step-by-step route decrypted).
bool msDecrypt(const DataBuffer &encrypted, DataBuffer &content, CertificateHolder **cert, LogBase &log);

} // namespace sarvik
